#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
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
  // Waits until `count` hand-overs were applied; the limit only ends a failing test.
  bool wait_applied(std::size_t count) {
    auto deadline = Clock::now() + 20s;
    while (applied().size() < count && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return applied().size() >= count;
  }
  SingleInstance::Received recorder() {
    return [this](std::vector<std::string> args, std::string) {
      EXPECT_EQ(++running, 1) << "two hand-overs applied at once";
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

TEST_F(SingleInstanceTest, HandOversAreAppliedInTheOrderTheyArriveWithoutWaitingForSilentPeers) {
  // Nobody falls silent for long enough to be dropped here: this is about who waits for whom.
  SingleInstance first(folder, std::chrono::hours(1));
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.serve(recorder()));
  int late = silent_peer();  // connects first, sends last
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(silent_peer());

  SingleInstance second(folder);
  for (const char* link : {"zudiduzoz://reminders?data=second", "zudiduzoz://reminders?data=third"}) {
    auto handed = second.hand_over({"wobbin-pet", link}, "/");
    ASSERT_TRUE(handed) << handed.error().message;
  }
  EXPECT_TRUE(wait_applied(2)) << "waited for the peers that connected before and send nothing";
  EXPECT_EQ(applied(), (std::vector<std::string>{"zudiduzoz://reminders?data=second",
                                                 "zudiduzoz://reminders?data=third"}));

  std::string body = R"({"args":["wobbin-pet","zudiduzoz://reminders?data=first"],"cwd":"/"})";
  auto size = static_cast<std::uint32_t>(body.size());
  ASSERT_EQ(send(late, &size, sizeof size, 0), static_cast<ssize_t>(sizeof size));
  ASSERT_EQ(send(late, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
  char ack[2];
  EXPECT_EQ(recv(late, ack, 2, MSG_WAITALL), 2);
  EXPECT_TRUE(wait_applied(3));
  EXPECT_EQ(applied(), (std::vector<std::string>{"zudiduzoz://reminders?data=second",
                                                 "zudiduzoz://reminders?data=third",
                                                 "zudiduzoz://reminders?data=first"}));
  close(late);
  for (int fd : silent) close(fd);
}

TEST_F(SingleInstanceTest, APeerThatSendsNothingIsLetGo) {
  SingleInstance first(folder);
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.serve(recorder()));
  int silent = silent_peer();
  // The first instance closes the connection: the read sees its end, not our own time limit.
  pollfd pfd{silent, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 30000), 1) << "still held after 30 s";
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);
  EXPECT_TRUE(applied().empty());
  close(silent);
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

TEST_F(SingleInstanceTest, AStartHandedToAFrozenFirstInstanceWaitsForItsReplyAndIsAppliedOnce) {
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const std::string id = "pet.wobbin.test";
  auto place = SingleInstance::folder_for(id);
  ASSERT_TRUE(place);
  // The first instance listens but reads nothing, as while it is stopped or starved.
  SingleInstance first(*place);
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.open());
  std::optional<Result<Claimed>> second;
  std::thread starting([&] { second.emplace(claim_instance(id, {"wobbin-pet", "a.zudiduzoz"}, "/")); });
  std::this_thread::sleep_for(6s);  // longer than a second start once waited for the reply
  ASSERT_TRUE(first.serve(recorder()));
  starting.join();
  ASSERT_TRUE(*second) << second->error().message;
  EXPECT_TRUE((*second)->handed_over);

  // A later start is applied after every copy of the first that reached the first instance.
  auto third = claim_instance(id, {"wobbin-pet", "b.zudiduzoz"}, "/");
  ASSERT_TRUE(third && third->handed_over);
  EXPECT_TRUE(wait_applied(2));
  EXPECT_EQ(applied(), (std::vector<std::string>{"a.zudiduzoz", "b.zudiduzoz"}));
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstanceTest, AStartWaitingOnAFirstInstanceThatEndsTakesItsPlace) {
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const std::string id = "pet.wobbin.test";
  auto place = SingleInstance::folder_for(id);
  ASSERT_TRUE(place);
  auto first = std::make_unique<SingleInstance>(*place);
  ASSERT_TRUE(first->acquire());
  ASSERT_TRUE(first->open());  // never reads: the start below waits for its reply
  std::optional<Result<Claimed>> second;
  std::thread starting([&] { second.emplace(claim_instance(id, {"wobbin-pet", "a.zudiduzoz"}, "/")); });
  std::this_thread::sleep_for(200ms);
  first.reset();  // ends without a reply
  starting.join();
  ASSERT_TRUE(*second) << second->error().message;
  EXPECT_TRUE((*second)->instance) << "the start runs as the first instance";
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstanceTest, AHandOverSentAgainUnderItsIdIsConfirmedAndAppliedOnce) {
  SingleInstance first(folder);
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.serve(recorder()));
  SingleInstance second(folder);
  const std::pair<const char*, const char*> sent[] = {
      {"a", "id-1"}, {"a", "id-1"}, {"b", "id-2"}, {"c", ""}, {"c", ""}, {"a", "id-1"}};
  for (const auto& [arg, handover_id] : sent) {
    auto handed = second.hand_over({"wobbin-pet", arg}, "/", handover_id);
    EXPECT_TRUE(handed) << arg << " " << handover_id;
  }
  EXPECT_TRUE(wait_applied(4));
  // Hand-overs are applied in order: a marker after them shows that no repeat is still coming.
  ASSERT_TRUE(second.hand_over({"wobbin-pet", "end"}, "/", "id-3"));
  EXPECT_TRUE(wait_applied(5));
  EXPECT_EQ(applied(), (std::vector<std::string>{"a", "b", "c", "c", "end"}))
      << "a hand-over without an id is never a repeat";
}

TEST_F(SingleInstanceTest, AfterAnUpdateTheNewProgramWaitsForTheOldOneInsteadOfHandingItTheStart) {
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const std::string id = "pet.wobbin.test";
  auto old = claim_instance(id, {"wobbin-pet"}, "/");
  ASSERT_TRUE(old && old->instance);
  ASSERT_TRUE(old->instance->serve(recorder()));

  // The old program is this process, still on its way out for a moment after the new one started.
  const std::vector<std::string> relaunch = {"wobbin-pet", "--after-update", std::to_string(getpid()), "0.6.1"};
  std::optional<Result<Claimed>> fresh;
  std::thread starting([&] { fresh.emplace(claim_instance(id, relaunch, "/", getpid())); });
  std::this_thread::sleep_for(500ms);
  old->instance.reset();  // the old program ends
  starting.join();
  ASSERT_TRUE(*fresh) << fresh->error().message;
  ASSERT_TRUE((*fresh)->instance) << "the new program runs";
  EXPECT_FALSE((*fresh)->handed_over);
  EXPECT_TRUE(applied().empty()) << "the old program was handed the new one's start";

  // A first instance that is not the old program is handed the start as any other.
  ASSERT_TRUE((*fresh)->instance->serve(recorder()));
  auto later = claim_instance(id, {"wobbin-pet", "x.zudiduzoz", "--after-update", "1", "0.6.0"}, "/", 1);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->handed_over);
  EXPECT_TRUE(wait_applied(1));
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace wobbin::shell
