// The main-thread queue behind the main-thread rule (see shell.h), shared by both shells.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result.h"

namespace wobbin::shell {

class MainQueue {
 public:
  // `wake` asks the event loop to call drain() soon; it may be called from any thread.
  explicit MainQueue(std::function<void()> wake = {});

  // The thread that runs the event loop; the constructing thread until told otherwise.
  void set_main_thread(std::thread::id id);
  bool on_main_thread() const;

  // Queues `fn` for the main thread. False once the loop has ended: `fn` will never run.
  bool post(std::function<void()> fn);
  // Runs what is queued, in order; called on the main thread. Returns how many ran.
  int drain();
  // The loop has ended: what is queued is dropped, so waiting queries fail, and later posts fail.
  void end();
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> wake_;
  std::thread::id main_;
  bool ended_ = false;
};

inline Error loop_ended() { return Error{"the event loop has ended"}; }

// A query: runs `fn` at once on the main thread, or from another thread waits for the main
// thread to run it.
template <class T, class F>
Result<T> ask(MainQueue& queue, F fn) {
  if (queue.on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  // The queued call must own the promise alone: when the loop ends and drops it, the promise
  // breaks and the wait below ends.
  if (!queue.post([promise = std::move(promise), fn = std::move(fn)]() mutable { promise->set_value(fn()); })) {
    return loop_ended();
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return loop_ended();  // dropped when the loop ended
  }
}

// A change: runs `fn` at once on the main thread, or posts it and returns.
template <class F>
Result<void> tell(MainQueue& queue, F fn) {
  if (queue.on_main_thread()) return fn();
  if (!queue.post([fn = std::move(fn)]() mutable { (void)fn(); })) return loop_ended();
  return Ok();
}

}  // namespace wobbin::shell
