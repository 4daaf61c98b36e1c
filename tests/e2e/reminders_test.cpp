// Reminders on the real desktop: links that reach the running app through a second start or at
// launch, and a reminder that falls due, each seen in the first pet's speech bubble.
#include "harness.h"
#include "pet_bubble.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

// Relative to the data home, so it serves write_data, wait_for_change (with data_home prepended)
// and read_data alike.
const fs::path reminders_json = fs::path("pet.wobbin.app") / "reminders.json";

// The first pet, drawn.
std::optional<WindowInfo> drawn_pet(Desktop& desk, Process& app) {
  // Returns the window only once its page has painted something, so bubble checks later start from
  // a drawn pet.
  auto w = desk.wait_for_window("pet-1", 30s);
  if (!w) {
    ADD_FAILURE() << "no pet window: " << app.errors();
    return std::nullopt;
  }
  const int cx = w->geometry.x + 160, cy = w->geometry.y + 230;
  // The background is sampled once at screen point (5, 5) before waiting, so the wait ends when
  // the point 160 right and 230 down of the window's corner first differs from it.
  const Rgb background = desk.pixel(5, 5);
  if (!wait_until([&] { return !(desk.pixel(cx, cy) == background); }, 30s)) {
    ADD_FAILURE() << "the pet was not drawn";
    return std::nullopt;
  }
  return w;
}

// The program's web processes.
std::vector<pid_t> web_processes(pid_t app) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With the error_code form, failing to open /proc gives an empty result instead of an exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Skips non-process entries such as "self" or "sys".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file(entry.path() / "stat").value_or("");
    // The command name in stat sits in parentheses and may itself hold spaces or ')', so the state
    // and parent pid are read after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    // Zombies are skipped; the prefix has 15 characters because the kernel cuts comm to 15, so
    // "WebKitWebProcess" reads as "WebKitWebProces".
    if (ppid == app && state != 'Z' && read_file(entry.path() / "comm").value_or("").rfind("WebKitWebProces", 0) == 0)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Keeps alphanumerics and - _ . *, turns a space into '+', and writes every other byte as %XX in
// upper-case hex, so '[' becomes %5B and '"' becomes %22.
std::string form_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first: 0x5B gives hex[5] then hex[11], that is "5B".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Whole seconds since the Unix epoch, the unit the next_at field is compared against.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void write_data(Desktop& desk, const fs::path& relative, const std::string& text) {
  // The data folder may not exist yet in a fresh desktop, and ofstream creates no directories.
  fs::create_directories((desk.data_home() / relative).parent_path());
  std::ofstream(desk.data_home() / relative) << text;
}

const std::string two_reminders =
    R"([{"id":"lunch","text":"  Lunch time  ","kind":"at","time":"12:30","days":"weekdays","minutes":5,"repeat":false},)"
    R"({"id":"bad-id","text":"dropped","kind":"at","time":"08:00","days":"every","minutes":5,"repeat":false},)"
    R"({"id":"walk","text":"Walk","kind":"At","time":"7:00","days":"Weekends","minutes":15,"repeat":true}])";
// Expected bytes after the app saves: "bad-id" is gone, the lunch text is trimmed, "At" is
// lower-cased, walk is stored as 09:00, every day, 10 minutes, and each entry gains next_at 0.
const std::string two_stored =
    R"([{"id":"lunch","text":"Lunch time","kind":"at","time":"12:30","days":"weekdays","minutes":5,"repeat":false,"next_at":0},)"
    R"({"id":"walk","text":"Walk","kind":"at","time":"09:00","days":"every","minutes":10,"repeat":true,"next_at":0}])";

TEST(Reminders, ASecondStartWithALinkReplacesTheListAndThePetConfirms) {
  Desktop desk;
  write_data(desk, reminders_json, "[]");
  Process& app = desk.app();
  auto pet = drawn_pet(desk, app);
  ASSERT_TRUE(pet);

  Process& second = desk.app({"zudiduzoz://reminders?data=" + form_encode(two_reminders)});
  EXPECT_EQ(second.wait(20s), 0) << second.errors();
  // Waits for the file to differ from the "[]" seeded above, which shows the running app, not the
  // second start, took the list.
  auto saved = wait_for_change(desk.data_home() / reminders_json, "[]", 10s);
  ASSERT_TRUE(saved) << app.errors();
  EXPECT_EQ(*saved, two_stored);

  EXPECT_TRUE(long_bubble_shown(desk, *pet, 15s)) << "no confirmation bubble";
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "reminders-confirmation.png", pet->geometry);
  EXPECT_TRUE(app.running());
  EXPECT_FALSE(desk.find_window("pet-2")) << "a link opens no window";
}

// The page comes up late, as on a busy machine: its process is held from its start until well
// after the program said its confirmation (3 s after the link), which still reaches the pet.
TEST(Reminders, ALaunchLinkIsHandledAtStartAndConfirmedOnceThePageIsUp) {
  Desktop desk;
  Process& app = desk.app({"zudiduzoz://reminders?data=%5B%5D"});
  std::vector<pid_t> web;
  // Polls every millisecond so the web processes are stopped as soon as they appear, before the
  // page can load.
  ASSERT_TRUE(wait_until([&] { return !(web = web_processes(app.pid())).empty(); }, 30s, 1ms)) << app.errors();
  for (pid_t pid : web) ::kill(pid, SIGSTOP);
  const fs::path file = desk.data_home() / reminders_json;
  const bool handled = wait_for_file(file, 30s);
  if (handled) std::this_thread::sleep_for(fs::last_write_time(file) + 5s - fs::file_time_type::clock::now());
  // Resumed before the assertion below, so a failure never leaves the web processes stopped.
  for (pid_t pid : web) ::kill(pid, SIGCONT);
  ASSERT_TRUE(handled) << app.errors();
  EXPECT_EQ(desk.read_data(reminders_json), "[]");

  auto pet = drawn_pet(desk, app);
  ASSERT_TRUE(pet);
  EXPECT_TRUE(long_bubble_shown(desk, *pet, 20s)) << "no \"Reminders cleared\" bubble";
}

TEST(Reminders, AReminderDueWithinAMinuteIsShownByThePet) {
  Desktop desk;
  // Due 25 s after the start: the first pass finds it early, one of the next ones fires it.
  const std::uint64_t due = unix_now() + 25;
  const std::string written =
      R"([{"id":"tea","text":"Time for a cup of tea","kind":"after","time":"09:00","days":"every",)"
      R"("minutes":5,"repeat":false,"next_at":)" +
      std::to_string(due) + "}]";
  write_data(desk, reminders_json, written);
  Process& app = desk.app();
  auto pet = drawn_pet(desk, app);
  ASSERT_TRUE(pet);

  // Fired once and gone: the thread saves the shorter list in the same pass.
  auto saved = wait_for_change(desk.data_home() / reminders_json, written, 60s);
  ASSERT_TRUE(saved) << app.errors();
  EXPECT_EQ(*saved, "[]");
  // A save before the due second would mean the reminder fired early.
  EXPECT_GE(unix_now(), due);
  EXPECT_TRUE(long_bubble_shown(desk, *pet, 15s)) << "the reminder was not shown";
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "reminders-due.png", pet->geometry);
}

}  // namespace
}  // namespace wobbin::e2e
