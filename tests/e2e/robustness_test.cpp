// The real program against what goes wrong around it: a data folder it cannot use, a start
// killed halfway, files nested too deep, second starts that cannot hand over or have no
// display, and a web process that dies.
#include "harness.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "robustness"; }
fs::path data_dir(Desktop& desk) { return desk.data_home() / "pet.wobbin.app"; }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Children of `parent` whose command name starts with `name`.
std::set<pid_t> children_named(pid_t parent, const std::string& name) {
  std::set<pid_t> out;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    auto comm = read_file("/proc/" + std::to_string(pid) + "/comm").value_or("");
    if (comm.rfind(name, 0) == 0) out.insert(pid);
  }
  closedir(proc);
  return out;
}

std::vector<WindowInfo> pet_windows(Desktop& desk) {
  std::vector<WindowInfo> out;
  for (const WindowInfo& w : desk.windows()) {
    if (w.role.rfind("pet-", 0) == 0) out.push_back(w);
  }
  return out;
}

bool has_window(Desktop& desk, Window w, const char* name, bool in_tray = false) {
  Display* x = desk.x();
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(x, w, &attrs) || attrs.map_state != IsViewable) return false;
  XTextProperty text{};
  std::string own;
  if (XGetWMName(x, w, &text) && text.value) {
    own.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    XFree(text.value);
  }
  if (in_tray && own == name) return true;
  XClassHint hint{};
  if (XGetClassHint(x, w, &hint)) {
    in_tray = in_tray || (hint.res_class && std::string(hint.res_class) == "trayer");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  bool found = false;
  if (XQueryTree(x, w, &root, &parent, &kids, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) found = has_window(desk, kids[i], name, in_tray);
    if (kids) XFree(kids);
  }
  return found;
}

// Our icon, embedded in the tray host's panel.
bool tray_icon_shown(Desktop& desk) { return has_window(desk, DefaultRootWindow(desk.x()), "Wobbin Pet"); }

TEST(Robustness, WithoutAUsableDataFolderThePetAndTrayAppearAndADeadWebProcessIsReplaced) {
  Desktop desk({.dbus = false, .tray = true});
  // A regular file where the data folder should be.
  write_text(data_dir(desk), "not a folder");
  Process& app = desk.app();
  auto pet = desk.wait_for_window("pet-1", 60s);
  ASSERT_TRUE(pet) << app.errors();
  EXPECT_TRUE(wait_until([&] { return tray_icon_shown(desk); }, 30s)) << "no tray icon";
  const int cx = pet->geometry.x + 160, cy = pet->geometry.y + 230;
  const Rgb background = desk.pixel(5, kScreenHeight - 5);
  ASSERT_TRUE(wait_until([&] { return !(desk.pixel(cx, cy) == background); }, 30s)) << "the pet was not drawn";
  desk.screenshot(artifacts() / "no-data-folder.png");
  EXPECT_TRUE(fs::is_regular_file(data_dir(desk))) << "the file in the way is left alone";

  // The shared web process dies: the pet goes blank, then its page loads again in a new one.
  std::set<pid_t> web;
  ASSERT_TRUE(wait_until([&] { return !(web = children_named(app.pid(), "WebKitWebProces")).empty(); }, 20s));
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return desk.pixel(cx, cy) == background; }, 20s, 5ms)) << "the old picture stays";
  desk.screenshot(artifacts() / "web-process-killed.png", pet->geometry);
  std::set<pid_t> replaced;
  EXPECT_TRUE(wait_until(
      [&] {
        replaced = children_named(app.pid(), "WebKitWebProces");
        for (pid_t pid : web) replaced.erase(pid);
        return !replaced.empty();
      },
      30s))
      << "no new web process";
  EXPECT_TRUE(wait_until([&] { return !(desk.pixel(cx, cy) == background); }, 30s)) << "the pet stays blank";
  desk.screenshot(artifacts() / "web-process-replaced.png", pet->geometry);
  EXPECT_TRUE(app.running()) << app.errors();
}

TEST(Robustness, AStartKilledDuringTheRestoreLosesNoPetAndSecondStartsNeverBecomeInstances) {
  Desktop desk;
  // Twenty pets on a grid, and a statistics queue nested far too deep.
  std::string places = "{";
  for (int i = 1; i <= 20; ++i) {
    const int x = 40 + (i - 1) % 5 * 220, y = 20 + (i - 1) / 5 * 100;
    places += (i > 1 ? "," : "") + std::string("\"pet-") + std::to_string(i) + "\":{\"x\":" + std::to_string(x) +
              ",\"y\":" + std::to_string(y) + ",\"pet\":\"" + (i % 2 ? "deza" : "veder") + "\"}";
  }
  places += "}";
  write_text(data_dir(desk) / "pets.json", places);
  write_text(data_dir(desk) / "pending.json", std::string(100'000, '[') + std::string(100'000, ']'));

  Process& killed = desk.app();
  ASSERT_TRUE(wait_until([&] { return pet_windows(desk).size() >= 2; }, 60s)) << killed.errors();
  killed.kill();
  const std::size_t shown = pet_windows(desk).size();
  EXPECT_LT(shown, 20u) << "killed too late to show anything";
  auto saved = read_file(data_dir(desk) / "pets.json").value_or("");
  std::size_t listed = 0;
  for (auto at = saved.find("\"pet-"); at != std::string::npos; at = saved.find("\"pet-", at + 1)) ++listed;
  EXPECT_EQ(listed, 20u) << saved;

  // The next start brings all twenty back, the deep queue notwithstanding.
  Process& app = desk.app();
  EXPECT_TRUE(wait_until([&] { return pet_windows(desk).size() == 20; }, 120s))
      << pet_windows(desk).size() << " pets; " << app.errors();
  EXPECT_TRUE(wait_until([&] { return !(desk.pixel(200, 250) == desk.pixel(5, kScreenHeight - 5)); }, 60s))
      << "pet-1 was not drawn";
  desk.screenshot(artifacts() / "twenty-restored.png");
  ASSERT_TRUE(app.running()) << app.errors();

  // Arguments too long to hand over: the second start says so and ends, never a second instance.
  std::vector<std::string> big;
  for (int i = 0; i < 10; ++i) big.push_back(std::string(120 * 1024, 'a'));
  Process& oversized = desk.app(big);
  EXPECT_EQ(oversized.wait(30s), 1);
  EXPECT_NE(oversized.errors().find("Wobbin Pet is already running"), std::string::npos) << oversized.errors();

  // No display: a second start hands its link over all the same and ends with 0.
  StartOptions no_display;
  no_display.unset = {"DISPLAY"};
  Process& headless = desk.app({"zudiduzoz://reminders?data=%5B%5D"}, no_display);
  EXPECT_EQ(headless.wait(30s), 0) << headless.errors();
  EXPECT_TRUE(wait_for_file(data_dir(desk) / "reminders.json", 20s)) << "the link was not handled";
  EXPECT_FALSE(fs::exists(data_dir(desk) / "crash.txt"));

  // Both second starts have ended, so neither can still be opening pets of its own.
  EXPECT_EQ(pet_windows(desk).size(), 20u) << "one set of pets";
  desk.screenshot(artifacts() / "twenty-later.png");
  EXPECT_TRUE(app.running()) << app.errors();
}

}  // namespace
}  // namespace wobbin::e2e
