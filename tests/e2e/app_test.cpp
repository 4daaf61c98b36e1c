// Start-up of the real program: its statistics files, crash reports, the wait after an update,
// update leftovers, and a second start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "harness.h"

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

// The program's data folder under the desktop's XDG data home; every file the tests below read
// lives here.
fs::path data_dir(Desktop& desk) { return desk.data_home() / "pet.wobbin.app"; }
// An empty optional means the file is not there, so ASSERT_TRUE on it tells "not written" apart
// from "written wrong".
std::optional<std::string> data(Desktop& desk, const char* name) { return read_file(data_dir(desk) / name); }

TEST(App, AFirstStartWritesANewInstall) {
  Desktop desk;
  Process& app = desk.app();
  // telemetry.json appearing is taken as the sign that start-up got through; the 20 s are
  // stretched by the harness's slowdown on a loaded machine.
  ASSERT_TRUE(wait_for_file(data_dir(desk) / "telemetry.json", 20s)) << app.errors();
  auto text = data(desk, "telemetry.json");
  ASSERT_TRUE(text);
  // regex_match must cover the whole text: the id is 32 lowercase hex digits, every counter is
  // zero and nothing has been sent yet, so an extra field or a changed order fails.
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\{"id":"[0-9a-f]{32}","off":false,"first_sent":false,"day":0,)"
                                                 R"("pokes":0,"pets":0,"reminded":0,"naps":0,"woke":0\})")))
      << *text;
  EXPECT_TRUE(app.running());
}

TEST(App, AnInternalFailureLeavesCrashTxtAndTheNextStartReportsIt) {
  Desktop desk;
  // Without a display the desktop cannot be opened: an unhandled internal failure.
  StartOptions no_display;
  no_display.env["DISPLAY"] = ":999";
  Process& broken = desk.app({}, no_display);
  // A signal shows up as 128 plus its number, so EXPECT_NE passes whether the program exited with
  // an error or was killed.
  auto status = broken.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  auto crash = data(desk, "crash.txt");
  ASSERT_TRUE(crash) << broken.errors();
  // One line: the source file and line where the failure was caught, then the message.
  EXPECT_TRUE(std::regex_match(*crash, std::regex(R"(program\.cpp:\d+ error while starting Wobbin Pet: .+)"))) << *crash;
  EXPECT_NE(broken.errors().find("error while starting Wobbin Pet"), std::string::npos);

  // The next start queues the report; the telemetry thread's first pass writes it to pending.json.
  Process& app = desk.app();
  // The report reaches pending.json only on the telemetry thread's first pass, hence the longer
  // wait.
  ASSERT_TRUE(wait_for_file(data_dir(desk) / "pending.json", 90s)) << app.errors();
  auto pending = data(desk, "pending.json");
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->find(R"("props":{"detail":"program.cpp:)"), std::string::npos) << *pending;
  EXPECT_NE(pending->find(R"("reason":"panic","where":"panic"})"), std::string::npos) << *pending;
  EXPECT_TRUE(data(desk, "crash.txt")) << "kept until a delivered batch held the report";
}

TEST(App, AfterAnUpdateTheStartWaitsForTheOldProcess) {
  Desktop desk;
  // A process that has ended: no wait.
  Process& gone = desk.start({"true"});
  // `true` ends at once, so by the time the program is told to wait for it, its pid no longer
  // belongs to a running process.
  ASSERT_EQ(gone.wait(10s), 0);
  desk.app({"--after-update", std::to_string(gone.pid()), "0.5.0"});
  EXPECT_TRUE(wait_for_file(data_dir(desk) / "telemetry.json", 8s)) << "no wait for a process that is gone";

  // A live one: about ten seconds, then the start goes on. Judged by the file's own time.
  Desktop other;
  Process& old = other.start({"sleep", "60"});
  // Taken before the start, on the clock file times use, so it can be subtracted from
  // last_write_time directly.
  const auto launched = fs::file_time_type::clock::now();
  other.app({"--after-update", std::to_string(old.pid()), "0.5.0"});
  ASSERT_TRUE(wait_for_file(data_dir(other) / "telemetry.json", 30s));
  // At least 9 s between the launch and the first write: the wait of about ten seconds, less some
  // slack.
  EXPECT_GE(fs::last_write_time(data_dir(other) / "telemetry.json") - launched, 9s)
      << "started while the old process still ran";
  // The program only waits for the old process; it does not end it.
  EXPECT_TRUE(old.running());
}

TEST(App, UpdateLeftoversBesideTheBundleAreRemovedAndNothingElse) {
  Desktop desk;
  fs::path apps = desk.root() / "Applications";
  fs::path bundle = apps / "Wobbin Pet.app";
  // A bundle layout inside the desktop's root with a copy of the real binary, so the program finds
  // its leftovers in the folder beside its bundle.
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::copy_file(WOBBIN_BINARY, bundle / "Contents" / "MacOS" / "wobbin-pet");

  fs::path outside = desk.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::path old = apps / "Wobbin Pet.old";
  fs::create_directories(old / "Contents");
  std::ofstream(old / "Contents" / "file") << "x";
  // The leftover holds a link out of it: removing the leftover must remove the link itself and
  // leave outside/keep.txt alone.
  fs::create_directory_symlink(outside, old / "Contents" / "link");
  // The staging leftover is a plain file, not a folder, so both kinds must be removed.
  std::ofstream(apps / "Wobbin Pet.update") << "staging left as a file";
  std::ofstream(apps / "Wobbin Pet.other") << "not a leftover";

  Process& app = desk.start({(bundle / "Contents" / "MacOS" / "wobbin-pet").string()});
  ASSERT_TRUE(wait_for_file(data_dir(desk) / "telemetry.json", 20s)) << app.errors();
  // symlink_status looks at the path itself, not at whatever a link there points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(apps / "Wobbin Pet.update")));
  EXPECT_TRUE(fs::exists(apps / "Wobbin Pet.other"));
  EXPECT_TRUE(fs::exists(bundle / "Contents" / "MacOS" / "wobbin-pet"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link inside a leftover was followed";
}

TEST(App, ASecondStartHandsOverAndEndsWithStatusZero) {
  Desktop desk;
  Process& first = desk.app();
  ASSERT_TRUE(wait_for_file(data_dir(desk) / "telemetry.json", 20s)) << first.errors();
  // Started while the first one runs: it hands over and ends with status 0, and the first keeps
  // running.
  Process& second = desk.app({"nothing-to-do"});
  EXPECT_EQ(second.wait(20s), 0) << second.errors();
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace wobbin::e2e
