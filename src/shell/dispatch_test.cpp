/*
 * Checks MainQueue and the dispatch rule through FakeShell: work posted from other threads runs
 * only when the main thread drains or pumps, in posting order, while calls on the main thread run
 * at once. Queries from workers wait for that pump, but changes and emits return without waiting.
 * Once the loop ends, queued work is dropped and later queries and posts fail with loop_ended's
 * message.
 */
#include "shell/dispatch.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/fake/fake_shell.h"

#include "app/test_app.h"

namespace wobbin::shell {
namespace {

using namespace std::chrono_literals;

const config::Config& built() { return testing::test_config(); }

// A shell with one hidden pet window at (10, 20).
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowOptions options;
    options.label = "pet-1";
    options.width = options.height = 100;
    // Given a position, so create_window does not centre the window on the first monitor.
    options.position = Position{10, 20};
    // The fixture runs on the thread that built the shell, which is its queue's main thread, so
    // this query runs at once.
    ASSERT_TRUE(shell.create_window(options));
  }
  FakeShell shell{built()};
};

TEST(MainQueue, RunsPostsInOrderAndRefusesThemOnceEnded) {
  MainQueue queue;
  std::vector<int> ran;
  ASSERT_TRUE(queue.post([&] { ran.push_back(1); }));
  ASSERT_TRUE(queue.post([&] {
    ran.push_back(2);
    // Posted while draining: runs in the same drain, after what was queued before it.
    (void)queue.post([&] { ran.push_back(4); });
  }));
  ASSERT_TRUE(queue.post([&] { ran.push_back(3); }));
  // The count includes the closure posted during the drain.
  EXPECT_EQ(queue.drain(), 4);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));

  ASSERT_TRUE(queue.post([&] { ran.push_back(5); }));
  queue.end();
  EXPECT_TRUE(queue.ended());
  EXPECT_FALSE(queue.post([&] { ran.push_back(6); }));
  EXPECT_EQ(queue.drain(), 0) << "what was queued when the loop ended is dropped";
  EXPECT_EQ(ran.size(), 4u);
}

TEST(MainQueue, AQueryWaitingWhenTheLoopEndsFails) {
  std::promise<void> posted;
  // The hook runs on the worker inside post, after the query is queued, so ending the queue then
  // drops a query that is already waiting.
  MainQueue queue([&] { posted.set_value(); });  // the wake hook runs once the query is queued
  std::future<Result<int>> answer = std::async(std::launch::async, [&] { return ask<int>(queue, [] { return 7; }); });
  posted.get_future().wait();
  // Dropping the queued closure destroys the promise's only owner; the worker's get throws, and
  // ask turns that into the loop-ended error.
  queue.end();
  Result<int> r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the event loop has ended");
}

TEST_F(DispatchTest, OnTheMainThreadOperationsRunAtOnce) {
  ASSERT_TRUE(shell.show("pet-1"));
  EXPECT_TRUE(shell.window("pet-1")->visible);
  ASSERT_TRUE(shell.set_position("pet-1", {300, 400}));
  EXPECT_EQ(shell.window("pet-1")->position, (Position{300, 400}));
  // Queries answer at once too (from the main thread a queued query could never be answered).
  Result<Position> p = shell.outer_position("pet-1");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Position{300, 400}));
  Result<bool> v = shell.is_visible("pet-1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(*v);
  EXPECT_EQ(shell.show("pet-9").error().message, "window not found");
}

TEST_F(DispatchTest, AQueryFromAWorkerIsAnsweredByThePump) {
  auto answer = std::async(std::launch::async, [&] { return shell.outer_position("pet-1"); });
  int ran = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // This thread is the main thread, so it must pump for the worker's query to be answered; the
  // deadline keeps a hang from lasting.
  while (answer.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    ran += shell.pump();
  }
  Result<Position> p = answer.get();
  EXPECT_EQ(ran, 1) << "the query ran on the main thread";
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Position{10, 20}));
}

TEST_F(DispatchTest, AChangeFromAWorkerReturnsBeforeItRuns) {
  // From a worker, show only posts the change and returns Ok.
  std::thread([&] { EXPECT_TRUE(shell.show("pet-1")); }).join();
  EXPECT_FALSE(shell.window("pet-1")->visible);
  EXPECT_EQ(shell.pump(), 1);
  EXPECT_TRUE(shell.window("pet-1")->visible);
}

TEST_F(DispatchTest, EmittingFromAWorkerNeverWaitsForTheMainThread) {
  std::vector<json::Value> heard;
  shell.listen("pets-changed", [&](const json::Value& payload) { heard.push_back(payload); });

  // The worker emits while holding a lock the main thread's work would need; nothing is pumped.
  std::mutex pets;
  auto emitted = std::async(std::launch::async, [&] {
    std::lock_guard lock(pets);
    shell.emit("pets-changed", json::Value{{"count", 2}});
  });
  ASSERT_EQ(emitted.wait_for(5s), std::future_status::ready);

  ASSERT_EQ(shell.app_events().size(), 1u);
  // emit records the event on every window, including the hidden pet-1.
  EXPECT_EQ(shell.window("pet-1")->events.size(), 1u);
  EXPECT_TRUE(heard.empty()) << "back-end listeners hear it on the main thread";
  shell.pump();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["count"], 2);
}

TEST_F(DispatchTest, QueriesFailOnceTheLoopHasEnded) {
  shell.end_loop();
  auto answer = std::async(std::launch::async, [&] { return shell.is_visible("pet-1"); });
  Result<bool> r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the event loop has ended");
  // run_on_main off the main thread returns post's result, which is false once the queue has
  // ended.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return shell.run_on_main([] {}); }).get());
}

}  // namespace
}  // namespace wobbin::shell
