// How WebKit renders the pages on this machine. Without a GPU, Mesa draws GL on the CPU
// (llvmpipe): WebKit's GL rasterising and its DMA-BUF surfaces then cost more than they give, so
// the pages are rasterised by Skia on the CPU and handed over in shared memory. With a GPU
// nothing is changed and WebKit keeps its hardware acceleration. WebKit's compositing mode stays
// on in both: without it a page that turns transparent again leaves stale pixels.
#pragma once

#include <future>
#include <string>

namespace wobbin::shell {

// Asks EGL on the X display, on a thread of its own, whether its GL device is a software one
// (Mesa's EGL_MESA_device_software: what WebKit's GPU report shows as an llvmpipe renderer).
std::future<bool> probe_software_gl(const std::string& display_name);

// Sets WebKit's rendering variables for a machine without a GPU, unless the user set them.
// Before the first web view: WebKit reads them once per process.
void choose_rendering(bool software_gl);

}  // namespace wobbin::shell
