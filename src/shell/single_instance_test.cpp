#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace wobbin::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wobbin-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);  // 0700, as the instance folder must be
    folder = tmpl;
  }
  void TearDown() override { fs::remove_all(folder); }

  // A peer that connects and then sends nothing.
  int silent_peer() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder / "socket").c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // What the first instance applied, in order.
  std::vector<std::string> applied() {
    std::lock_guard lock(mutex);
    return firsts;
  }
  SingleInstance::Received recorder(std::chrono::milliseconds slow_first = 0ms) {
    return [this, slow_first](std::vector<std::string> args, std::string) {
      EXPECT_EQ(++running, 1) << "two hand-overs applied at once";
      if (applied().empty()) std::this_thread::sleep_for(slow_first);
      {
        std::lock_guard lock(mutex);
        firsts.push_back(args.at(1));
      }
      --running;
    };
  }

  fs::path folder;
  std::mutex mutex;
  std::vector<std::string> firsts;
  std::atomic<int> running{0};
};

TEST_F(SingleInstanceTest, SilentPeersHoldUpNoSecondStart) {
  SingleInstance first(folder);
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.serve(recorder()));
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(silent_peer());

  SingleInstance second(folder);
  EXPECT_FALSE(second.acquire()) << "the lock is the first instance's";
  auto begun = Clock::now();
  auto handed = second.hand_over({"wobbin-pet", "a.zudiduzoz"}, "/tmp");
  EXPECT_TRUE(handed) << handed.error().message;
  EXPECT_LT(Clock::now() - begun, 1s) << "confirmed without waiting for the silent peers";
  for (int fd : silent) close(fd);
  // Applied once the silent peers before it have been given up on.
  auto deadline = Clock::now() + SingleInstance::peer_time + 3s;
  while (applied().empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(applied(), std::vector<std::string>{"a.zudiduzoz"});
}

TEST_F(SingleInstanceTest, HandOversAreAppliedOneAtATimeInTheOrderTheyCame) {
  SingleInstance first(folder);
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.serve(recorder(300ms)));

  // The first peer connects first but is slow to send; the others are quick.
  std::thread slow([&] {
    int fd = silent_peer();
    std::string body = R"({"args":["wobbin-pet","zudiduzoz://reminders?data=first"],"cwd":"/"})";
    auto size = static_cast<std::uint32_t>(body.size());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(send(fd, &size, sizeof size, 0), static_cast<ssize_t>(sizeof size));
    EXPECT_EQ(send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    char ack[2];
    EXPECT_EQ(recv(fd, ack, 2, MSG_WAITALL), 2);
    close(fd);
  });
  std::this_thread::sleep_for(100ms);
  SingleInstance second(folder);
  for (const char* link : {"zudiduzoz://reminders?data=second", "zudiduzoz://reminders?data=third"}) {
    ASSERT_TRUE(second.hand_over({"wobbin-pet", link}, "/"));
  }
  slow.join();
  auto deadline = Clock::now() + 5s;
  while (applied().size() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(applied(), (std::vector<std::string>{"zudiduzoz://reminders?data=first", "zudiduzoz://reminders?data=second",
                                                 "zudiduzoz://reminders?data=third"}));
}

TEST_F(SingleInstanceTest, AStartThatFindsTheLockHeldNeverBecomesAnInstance) {
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const std::string id = "pet.wobbin.test";
  auto claimed = claim_instance(id, {"wobbin-pet"}, "/");
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(claimed->instance) << "nobody held the lock: the first instance";
  ASSERT_TRUE(claimed->instance->serve(recorder()));

  auto second = claim_instance(id, {"wobbin-pet", "b.zudiduzoz"}, "/");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->instance);

  // Arguments too long to hand over: an error, never a second instance.
  std::vector<std::string> big{"wobbin-pet"};
  for (int i = 0; i < 10; ++i) big.push_back(std::string(120 * 1024, 'a'));
  auto refused = claim_instance(id, big, "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Wobbin Pet is already running and did not take over this start: the arguments are longer than 1 MiB");

  // Once the first instance has gone, the next start takes its place.
  claimed->instance.reset();
  auto next = claim_instance(id, {"wobbin-pet"}, "/");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->instance);
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace wobbin::shell
