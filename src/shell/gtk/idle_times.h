// How long the user has been idle: since any input (XScreenSaver) and since the last key press
// (XInput2 raw key events, watched on a display connection of its own).
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/result.h"

namespace wobbin::shell {

class IdleTimes {
 public:
  IdleTimes();
  ~IdleTimes();
  IdleTimes(const IdleTimes&) = delete;
  IdleTimes& operator=(const IdleTimes&) = delete;

  Result<double> since_input();
  Result<double> since_key();

 private:
  void watch_keys();

  std::mutex mutex_;
  Display* display_ = nullptr;
  std::once_flag watcher_;
  std::atomic<bool> watching_{false};
  std::atomic<std::int64_t> last_key_ms_{-1};  // steady clock, -1: no key seen yet
  std::chrono::steady_clock::time_point start_;
};

}  // namespace wobbin::shell
