/*
 * Probes on a thread and X connection of its own whether EGL's device is Mesa's software one. If
 * it is, WebKit's environment variables are set for CPU rendering. The probe's result must be
 * awaited before choose_rendering, which in turn must run before the first web view.
 */
#include "shell/gtk/rendering.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <cstring>

namespace wobbin::shell {
namespace {

bool software_device(const std::string& display_name) {
  // A private connection keeps the probe off GDK's display from another thread. Any failure (no
  // display, EGL not starting, missing extension functions) answers false.
  Display* x = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!x) return false;
  bool software = false;
  EGLDisplay egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x));
  EGLint major = 0, minor = 0;
  if (egl != EGL_NO_DISPLAY && eglInitialize(egl, &major, &minor)) {
    // These extension functions are looked up at run time and are null where EGL lacks them.
    auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
    auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    EGLAttrib device = 0;
    if (query_display && query_device && query_display(egl, EGL_DEVICE_EXT, &device) && device) {
      const char* extensions = query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
      software = extensions && std::strstr(extensions, "EGL_MESA_device_software") != nullptr;
    }
    eglTerminate(egl);
  }
  XCloseDisplay(x);
  return software;
}

}  // namespace

std::future<bool> probe_software_gl(const std::string& display_name) {
  return std::async(std::launch::async, [display_name] { return software_device(display_name); });
}

void choose_rendering(bool software_gl) {
  if (!software_gl) return;
  // Measured under Xvfb with five pets: the X server's share fell from about 5 % of a core to
  // under 1 %, and the memory per added pet by about half.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

}  // namespace wobbin::shell
