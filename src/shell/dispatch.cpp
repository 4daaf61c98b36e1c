/*
 * MainQueue keeps its queue, ended flag and main thread id under one mutex. post queues work and
 * wakes the loop, drain runs the work in order, and end drops it and refuses all later posts.
 */
#include "shell/dispatch.h"

namespace wobbin::shell {

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)), main_(std::this_thread::get_id()) {}

void MainQueue::set_main_thread(std::thread::id id) {
  std::lock_guard lock(mutex_);
  main_ = id;
}

bool MainQueue::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_;
}

bool MainQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
  }
  // Called after the lock is released, so a wake hook that posts or drains does not deadlock on
  // mutex_.
  if (wake_) wake_();
  return true;
}

int MainQueue::drain() {
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so fn may post more work, which this same drain then runs.
    fn();
    ++ran;
  }
}

void MainQueue::end() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped query's promise breaks and its waiter gets an error.
}

bool MainQueue::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace wobbin::shell
