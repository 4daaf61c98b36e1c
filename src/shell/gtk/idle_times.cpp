/*
 * Measures how long the X user has been idle, both since any input and since the last key press.
 * Idle time for any input comes from the XScreenSaver extension, on a display that is opened
 * lazily and guarded by a mutex. Key presses are watched on a separate display by a detached
 * thread listening for XInput2 raw key events, which stores the time of the latest press in an
 * atomic. since_key starts that watcher on its first call.
 */
#include "shell/gtk/idle_times.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <thread>

namespace wobbin::shell {
namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

IdleTimes::IdleTimes() : start_(std::chrono::steady_clock::now()) {}

IdleTimes::~IdleTimes() {
  if (display_) XCloseDisplay(display_);
}

Result<double> IdleTimes::since_input() {
  std::lock_guard lock(mutex_);
  // Opened on the first call and kept until destruction; a failed open is tried again on the next
  // call.
  if (!display_) display_ = XOpenDisplay(nullptr);
  if (!display_) return Error{"cannot open the X display"};
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(display_, &event_base, &error_base)) return Error{"no XScreenSaver extension"};
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return Error{"out of memory"};
  Status ok = XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info);
  // The idle field is in milliseconds, so 2500 becomes 2.5 seconds.
  double seconds = info->idle / 1000.0;
  XFree(info);
  if (!ok) return Error{"XScreenSaverQueryInfo failed"};
  return seconds;
}

Result<double> IdleTimes::since_key() {
  std::call_once(watcher_, [this] { watch_keys(); });
  // call_once runs the watcher setup only once, so if XInput2 setup failed, every later call
  // returns this error.
  if (!watching_) return Error{"no XInput2 raw key events"};
  std::int64_t last = last_key_ms_.load();
  if (last >= 0) return (steady_ms() - last) / 1000.0;
  // No key seen since the start: at least that long, and at least the time since any input.
  double since_start = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  auto any = since_input();
  // If since_input fails it counts as 0, and the time since start is used. If the server has been
  // idle longer than this object has existed, that longer idle time is used.
  return std::max(since_start, any ? *any : 0.0);
}

void IdleTimes::watch_keys() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return;
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  // XSync flushes the selection before watching_ is set.
  XSync(d, False);
  watching_ = true;
  std::thread([this, d, opcode] {
    for (;;) {
      XEvent ev;
      XNextEvent(d, &ev);
      // Raw events arrive as generic-event cookies, whose data must be fetched before evtype can
      // be read, and then freed.
      if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode && XGetEventData(d, &ev.xcookie)) {
        if (ev.xcookie.evtype == XI_RawKeyPress) last_key_ms_ = steady_ms();
        XFreeEventData(d, &ev.xcookie);
      }
    }
  }).detach();
}

}  // namespace wobbin::shell
