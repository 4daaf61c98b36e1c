/*
 * Gives each polling thread its own X connection, kept in a thread_local together with what was
 * learned about XInput 2 on it. The connection serves two uses: reading the pointer position, and
 * sleeping until raw input arrives. open_here opens it on first use and waits one second after a
 * failure before trying again. wait_for_x_input selects raw events on the root once per
 * connection, drains what is already queued, then polls the connection's socket until an event of
 * the wanted kind arrives or the timeout passes.
 */
#include "shell/gtk/x_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

namespace wobbin::shell {
namespace {

using Clock = std::chrono::steady_clock;

struct ThreadDisplay {
  Display* display = nullptr;
  Clock::time_point retry_at{};
  int xi_opcode = -1;         // -1: not asked yet; 0: no XInput 2
  bool any_selected = false;  // keys and buttons too, not only motion
  ~ThreadDisplay() {
    if (display) XCloseDisplay(display);
  }
};

thread_local ThreadDisplay here;

Display* open_here(const std::string& name) {
  if (here.display) return here.display;
  // A display that would not open is tried again a second later, not on every pass.
  auto now = Clock::now();
  if (now < here.retry_at) return nullptr;
  here.display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!here.display) here.retry_at = now + std::chrono::seconds(1);
  return here.display;
}

bool select_raw_events(Display* d, InputKind kind) {
  // XInput 2.0 is asked for only once per connection, and raw motion is always selected at that
  // point. When the extension or version query fails, xi_opcode stays 0, so later calls return
  // false without asking again.
  if (here.xi_opcode < 0) {
    int event = 0, error = 0, major = 2, minor = 0;
    here.xi_opcode = 0;
    if (XQueryExtension(d, "XInputExtension", &here.xi_opcode, &event, &error) &&
        XIQueryVersion(d, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
      XFlush(d);
    } else {
      here.xi_opcode = 0;
    }
  }
  if (here.xi_opcode == 0) return false;
  // Keys and buttons are added the first time a caller waits for any input, and the selection
  // stays for later motion-only waits; drain filters by kind anyway.
  if (kind == InputKind::any && !here.any_selected) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawMotion, XI_RawKeyPress, XI_RawButtonPress}) XISetMask(bits, type);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XFlush(d);
    here.any_selected = true;
  }
  return true;
}

// Reads every queued event; true when one of them is input of `kind`.
bool drain(Display* d, InputKind kind) {
  bool input = false;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    // Only generic events carrying this connection's XInput opcode count. Everything else is read
    // and dropped, so the loop ends with XPending at zero.
    if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != here.xi_opcode) continue;
    int type = ev.xcookie.evtype;
    if (type == XI_RawMotion || (kind == InputKind::any && (type == XI_RawKeyPress || type == XI_RawButtonPress))) {
      input = true;
    }
  }
  return input;
}

}  // namespace

Result<CursorPos> cursor_from_x(const std::string& display_name, bool xwayland) {
  Display* d = open_here(display_name);
  if (!d) return Error{"cannot open the X display"};
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int buttons = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &x, &y, &buttons)) {
    return Error{"the pointer is on another screen"};
  }
  // With xwayland set, a child of 0 means no X window is under the pointer, which is reported as
  // being over a Wayland window.
  return CursorPos{static_cast<double>(root_x), static_cast<double>(root_y), xwayland && child == 0};
}

Result<bool> wait_for_x_input(const std::string& display_name, InputKind kind, std::chrono::milliseconds timeout) {
  Display* d = open_here(display_name);
  if (!d) return Error{"cannot open the X display"};
  if (!select_raw_events(d, kind)) return Error{"no XInput 2 raw events"};
  // Input queued since the last wait may have come after the caller's last look: it counts.
  if (drain(d, kind)) return true;
  const auto until = Clock::now() + timeout;
  for (;;) {
    // The time left is worked out again on each pass, so wake-ups with no matching event do not
    // extend the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0 && drain(d, kind)) return true;
  }
}

}  // namespace wobbin::shell
