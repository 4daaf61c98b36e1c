/*
 * Reads the pointer's root-window position over an X connection kept per thread in a thread_local.
 * The connection is opened on the thread's first call and closed when the thread exits, and a
 * failed open blocks further attempts for one second.
 */
#include "shell/gtk/x_cursor.h"

#include <X11/Xlib.h>

#include <chrono>

namespace wobbin::shell {
namespace {

struct ThreadDisplay {
  Display* display = nullptr;
  std::chrono::steady_clock::time_point retry_at{};
  ~ThreadDisplay() {
    if (display) XCloseDisplay(display);
  }
};

thread_local ThreadDisplay here;

}  // namespace

Result<CursorPos> cursor_from_x(const std::string& display_name) {
  if (!here.display) {
    // A display that would not open is tried again a second later, not on every pass.
    auto now = std::chrono::steady_clock::now();
    // Until retry_at has passed, the call fails at once without trying to open the display.
    if (now < here.retry_at) return Error{"cannot open the X display"};
    here.display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!here.display) {
      here.retry_at = now + std::chrono::seconds(1);
      return Error{"cannot open the X display"};
    }
  }
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int buttons = 0;
  // XQueryPointer returns false when the pointer is on another screen than this root; the
  // coordinates are then not used.
  if (!XQueryPointer(here.display, DefaultRootWindow(here.display), &root, &child, &root_x, &root_y, &x, &y,
                     &buttons)) {
    return Error{"the pointer is on another screen"};
  }
  return CursorPos{static_cast<double>(root_x), static_cast<double>(root_y)};
}

}  // namespace wobbin::shell
