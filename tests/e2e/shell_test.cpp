// The platform layer on the real desktop: pages served from the embedded table, the command
// channel, the capability check, click-through, sprites, drifting pictures, one web process, and
// the single instance.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "harness.h"

// Last: its macros would clash with the names above.
#include <X11/Xlib.h>

namespace wobbin::e2e {
namespace {

// The "REPORT <label> <json>" lines the probe printed so far.
std::vector<std::string> reports(Process& p) {
  std::vector<std::string> out;
  std::istringstream in(p.output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("REPORT ", 0) == 0) out.push_back(line.substr(7));
  }
  return out;
}

bool reported(Process& p, const std::string& line, Duration timeout = 20s) {
  return wait_until(
      [&] {
        for (const auto& r : reports(p)) {
          if (r == line) return true;
        }
        return false;
      },
      timeout);
}

Process& probe(Desktop& desk, const std::vector<std::string>& args) {
  std::vector<std::string> argv{WOBBIN_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  StartOptions options;
  options.env["WOBBIN_PAGE_CONSOLE"] = "1";  // page messages land in the output shown on failure
  return desk.start(argv, options);
}

std::string stat_field(pid_t pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  std::istringstream rest(close == std::string::npos ? "" : text.substr(close + 2));
  std::string value;
  for (int i = 3; i <= field && rest >> value; ++i) {
  }
  return value;
}

// Children of `parent` whose command name starts with `name`.
int children_named(pid_t parent, const std::string& name) {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || stat_field(pid, 4) != std::to_string(parent)) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c.rfind(name, 0) == 0) ++count;
  }
  closedir(proc);
  return count;
}

// The probe's sprite windows within its window `owner`, each [x, y, w, h] from the window's corner.
using Boxes = std::vector<std::array<int, 4>>;
Boxes sprite_boxes(Desktop& desk, Process& p, const WindowInfo& owner) {
  Boxes out;
  const Rect& o = owner.geometry;
  for (const WindowInfo& info : desk.windows()) {
    const Rect& g = info.geometry;
    if (info.override_redirect && info.pid == p.pid() && o.contains(g.x, g.y))
      out.push_back({g.x - o.x, g.y - o.y, g.width, g.height});
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Shell, APetWindowShowsThePageFromTheEmbeddedTable) {
  Desktop desk;
  Process& p = probe(desk, {"--window", "pet-1"});
  auto w = desk.wait_for_window("pet-1", 20s);
  ASSERT_TRUE(w) << p.errors();
  EXPECT_EQ(w->geometry, (Rect{100, 100, 320, 360}));
  EXPECT_TRUE(w->has_state("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(w->has_state("_NET_WM_STATE_SKIP_TASKBAR"));
  // The page draws the built-in pet in its 260-pixel box at (30, 100); the corner stays transparent.
  const int cx = w->geometry.x + 160, cy = w->geometry.y + 230;
  const Rgb background = desk.pixel(5, 5);
  EXPECT_TRUE(wait_until([&] { return !(desk.pixel(cx, cy) == background); }, 20s)) << "the pet was not drawn";
  EXPECT_EQ(desk.pixel(w->geometry.x + 2, w->geometry.y + 2), background) << "the window is not transparent";
  desk.screenshot(std::filesystem::path(WOBBIN_ARTIFACTS) / "shell-pet-window.png", w->geometry);
}

TEST(Shell, CommandsRoundTripAndTheShellAnswersWhatTheProgramDoesNot) {
  Desktop desk;
  Process& p = probe(desk, {"--window", "pet-1", "--window", "shimeji", "--script", "pet-1",
                            "call('foo', {}).then(r => report(r));"
                            "call('plugin:window|start_dragging', {}).then(r => report(r));"
                            "call('probe_report', {value: 'no key'}, '').then(r => report(r.status));",
                            "--script", "shimeji",
                            "call('plugin:window|start_dragging', {}).then(r => report(r));"
                            "call('plugin:event|listen', {event: 'x'}).then(r => report(r));"});
  ASSERT_TRUE(desk.wait_for_window("pet-1", 20s)) << p.errors();
  EXPECT_TRUE(reported(p, R"(pet-1 {"body":"\"Command foo not found\"","status":400})")) << p.output();
  EXPECT_TRUE(reported(p, R"(pet-1 {"body":"null","status":200})")) << "a pet window may start a drag";
  EXPECT_TRUE(reported(
      p, R"(shimeji {"body":"\"Command plugin:window|start_dragging not allowed by ACL\"","status":400})"));
  EXPECT_TRUE(reported(p, R"(shimeji {"body":"null","status":200})")) << "the overlay may listen";
  // A call without the key never reaches the program: the page sees a failed load.
  EXPECT_TRUE(reported(p, "pet-1 0"));
  for (const auto& r : reports(p)) EXPECT_EQ(r.find("no key"), std::string::npos);
}

TEST(Shell, OneWayMessagesReachTheProgramWithTheKeyFromTheWindowAllowed) {
  Desktop desk;
  // Each window's messages arrive in order: when its last one is heard, the others were handled.
  Process& p = probe(desk, {"--window", "pet-1", "--window", "pet-2", "--script", "pet-1",
                            "post('probe_report', {value: 'wrong key'}, 'k');"
                            "post('probe_report', {value: 'no key'}, null);"
                            "webkit.messageHandlers.wobbin.postMessage({key: __WOBBIN__.key, command: 'probe_report',"
                            " args: {value: 'not text'}});"
                            "post('probe_note', {value: 'not allowed here'});"
                            "post('probe_report', {value: 'one way'});",
                            "--script", "pet-2",
                            "post('probe_report', {value: 'not allowed there'});"
                            "post('probe_note', {value: 'last'});"});
  ASSERT_TRUE(desk.wait_for_window("pet-1", 20s)) << p.errors();
  EXPECT_TRUE(reported(p, R"(pet-1 "one way")")) << p.output();
  EXPECT_TRUE(reported(p, R"(pet-2 "last")")) << p.output();
  EXPECT_EQ(reports(p).size(), 2u) << p.output();
}

TEST(Shell, ClickThroughLetsARealClickReachTheWindowBelow) {
  Desktop desk;
  Catcher below(desk);
  Process& p = probe(desk, {"--window", "pet-1", "--window", "pet-2", "--ignore", "pet-1"});
  auto through = desk.wait_for_window("pet-1", 20s);
  auto solid = desk.wait_for_window("pet-2", 20s);
  ASSERT_TRUE(through && solid) << p.errors();

  ASSERT_TRUE(desk.click_on(solid->id, solid->geometry.x + 160, solid->geometry.y + 200));
  EXPECT_TRUE(below.presses().empty()) << "a normal window catches its clicks";

  // The input-shape change was posted to the main loop: the pointer goes through once it landed.
  ASSERT_TRUE(desk.click_on(below.id(), through->geometry.x + 160, through->geometry.y + 200))
      << "the window never let the pointer through";
  auto press = below.wait_press(5s);
  ASSERT_TRUE(press) << "the click did not go through";
  EXPECT_EQ(press->x, through->geometry.x + 160);
  EXPECT_EQ(press->y, through->geometry.y + 200);
}

TEST(Shell, SpritesAreDrawnJustBelowTheirWindowAndLetClicksThrough) {
  Desktop desk;
  Catcher below(desk);
  // The probe's sprites: a 40 by 20 picture, red left and blue right inside a transparent border of 4.
  Process& p = probe(desk, {"--window", "pet-1", "--ignore", "pet-1", "--sprites", "pet-1"});
  auto w = desk.wait_for_window("pet-1", 20s);
  ASSERT_TRUE(w) << p.errors();
  const int x = w->geometry.x, y = w->geometry.y;
  const Rgb red{255, 0, 0}, blue{0, 0, 255}, background{40, 40, 48};
  ASSERT_TRUE(wait_until([&] { return desk.pixel(x + 30, y + 40) == red; }, 20s)) << "no sprite at (20, 30)";
  // The pet drawn: the page has painted its window.
  ASSERT_TRUE(wait_until([&] { return !(desk.pixel(x + 160, y + 300) == background); }, 20s));
  desk.screenshot(std::filesystem::path(WOBBIN_ARTIFACTS) / "shell-sprites.png", w->geometry);

  EXPECT_EQ(desk.pixel(x + 50, y + 40), blue);
  EXPECT_EQ(desk.pixel(x + 22, y + 32), background) << "the picture's transparent border";
  EXPECT_EQ(desk.pixel(x + 62, y + 40), background) << "nothing beyond the sprite's box";
  // Twice as large and mirrored: blue on the left.
  EXPECT_EQ(desk.pixel(x + 35, y + 100), blue);
  EXPECT_EQ(desk.pixel(x + 85, y + 100), red);
  EXPECT_EQ(desk.pixel(x + 23, y + 83), background);
  // Each window is just its sprite's box: anything more is composited with every move.
  EXPECT_EQ(sprite_boxes(desk, p, *w), (Boxes{{20, 30, 40, 20}, {20, 80, 80, 40}, {140, 220, 40, 20}}));
  // A picture that is no PNG and one never given are not drawn.
  EXPECT_EQ(desk.pixel(x + 140, y + 40), background);
  EXPECT_EQ(desk.pixel(x + 140, y + 100), background);
  // The window's own drawing stays above its sprites.
  for (int dx : {150, 170}) {
    Rgb at = desk.pixel(x + dx, y + 230);
    EXPECT_FALSE(at == red || at == blue) << "a sprite shows through the pet at " << dx;
  }

  ASSERT_TRUE(desk.click_on(below.id(), x + 30, y + 40)) << "the sprite or its window kept the pointer";
  auto press = below.wait_press(5s);
  ASSERT_TRUE(press) << "the sprite caught the click";
  EXPECT_EQ(press->x, x + 30);

  // A window manager raising a window stacks it just below the highest of its layer, here the
  // pet window, which puts it above the sprites: they go back between the two.
  Catcher raised(desk, {Rect{x, y, 100, 60}, Rgb{0, 200, 0}, false});
  Display* display = XOpenDisplay(desk.display().c_str());
  ASSERT_TRUE(display);
  XWindowChanges changes{};
  changes.sibling = w->id;
  changes.stack_mode = Below;
  XConfigureWindow(display, raised.id(), CWSibling | CWStackMode, &changes);
  XCloseDisplay(display);
  EXPECT_TRUE(wait_until([&] { return desk.pixel(x + 2, y + 2) == (Rgb{0, 200, 0}); }, 5s)) << "not raised";
  EXPECT_TRUE(wait_until([&] { return desk.pixel(x + 30, y + 40) == red; }, 5s)) << "the sprite stays covered";
  EXPECT_EQ(desk.pixel(x + 22, y + 32), (Rgb{0, 200, 0}));

  // The sprites go where their window goes.
  display = XOpenDisplay(desk.display().c_str());
  ASSERT_TRUE(display);
  XMoveWindow(display, w->id, x + 300, y + 200);
  XCloseDisplay(display);
  EXPECT_TRUE(wait_until([&] { return desk.pixel(x + 330, y + 240) == red; }, 5s)) << "the sprite stayed behind";
  EXPECT_EQ(desk.pixel(x + 350, y + 240), blue);
  EXPECT_EQ(desk.pixel(x + 35, y + 100), background) << "the mirrored sprite stayed behind";
}

TEST(Shell, ADriftingPictureIsPlayedJustBelowItsWindowAndLetsClicksThrough) {
  Desktop desk;
  Catcher below(desk);
  // The probe's 40 by 20 picture: red left and blue right inside a transparent border of 4.
  Process& p = probe(desk, {"--window", "pet-1", "--window", "pet-2", "--ignore", "pet-1", "--ignore", "pet-2",
                            "--drift", "pet-1", "--still-drift", "pet-2"});
  auto w = desk.wait_for_window("pet-1", 20s);
  auto still = desk.wait_for_window("pet-2", 20s);
  ASSERT_TRUE(w && still) << p.errors();
  const Rgb red{255, 0, 0}, blue{0, 0, 255}, background{40, 40, 48};
  auto near = [](Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3; };

  // Held in one place: the whole picture, and a click on it reaches the window below.
  const int sx = still->geometry.x, sy = still->geometry.y;
  ASSERT_TRUE(wait_until([&] { return desk.pixel(sx + 30, sy + 40) == red; }, 20s)) << "no picture at (20, 30)";
  EXPECT_EQ(desk.pixel(sx + 50, sy + 40), blue);
  EXPECT_EQ(desk.pixel(sx + 22, sy + 32), background) << "the picture's transparent border";
  EXPECT_EQ(desk.pixel(sx + 62, sy + 40), background) << "nothing beyond the picture";
  desk.screenshot(std::filesystem::path(WOBBIN_ARTIFACTS) / "shell-drift-still.png", still->geometry);
  desk.click(sx + 30, sy + 40);
  auto press = below.wait_press(5s);
  ASSERT_TRUE(press) << "the picture caught the click";
  EXPECT_EQ(press->x, sx + 30);

  // Drifting: in its first place whole, then moved at half opacity, then under the pet, which
  // stays above it once its page has drawn it; and round again.
  const int x = w->geometry.x, y = w->geometry.y;
  ASSERT_TRUE(wait_until([&] { return !(desk.pixel(x + 160, y + 300) == background); }, 20s)) << "no pet drawn";
  const Rgb half{148, 20, 24};  // half of the red over the background
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_TRUE(wait_until([&] { return desk.pixel(x + 30, y + 40) == red; }, 10s)) << "never in its first place";
    ASSERT_TRUE(wait_until([&] { return near(desk.pixel(x + 150, y + 40), half); }, 10s)) << "never moved and faded";
    EXPECT_EQ(desk.pixel(x + 30, y + 40), background) << "still drawn where it was";
    ASSERT_TRUE(wait_until([&] { return desk.pixel(x + 150, y + 40) == background; }, 10s)) << "never moved on";
    for (int dx : {150, 170}) {
      Rgb at = desk.pixel(x + dx, y + 230);
      EXPECT_FALSE(at == red || at == blue) << "the picture shows through the pet at " << dx;
    }
  }
  desk.screenshot(std::filesystem::path(WOBBIN_ARTIFACTS) / "shell-drift.png", w->geometry);
}

TEST(Shell, SpriteWindowsFollowTheirSpritesNewSizes) {
  Desktop desk;
  // Shown at their first sizes before the page loads; then smaller, larger, and one the same.
  Process& p = probe(desk, {"--window", "pet-1", "--ignore", "pet-1", "--sprites", "pet-1", "--script", "pet-1",
                            "call('probe_sprites', {sprites: [[1, 20, 30, 20, 10, false], [2, 20, 80, 120, 60, true],"
                            " [5, 140, 220, 40, 20, false]]}).then(r => report(r.body));"});
  auto w = desk.wait_for_window("pet-1", 20s);
  ASSERT_TRUE(w) << p.errors();
  ASSERT_TRUE(reported(p, R"(pet-1 "null")")) << p.output();
  const Boxes resized{{20, 30, 20, 10}, {20, 80, 120, 60}, {140, 220, 40, 20}};
  EXPECT_TRUE(wait_until([&] { return sprite_boxes(desk, p, *w) == resized; }, 5s))
      << sprite_boxes(desk, p, *w).size() << " windows";
}

TEST(Shell, PetWindowsShareOneWebProcess) {
  Desktop desk;
  Process& p = probe(desk, {"--window", "pet-1", "--window", "pet-2"});
  auto one = desk.wait_for_window("pet-1", 20s), two = desk.wait_for_window("pet-2", 20s);
  ASSERT_TRUE(one && two) << p.errors();
  // Both pages drawn: a web process of their own would be there by now.
  const Rgb background = desk.pixel(5, 5);
  for (const WindowInfo& w : {*one, *two}) {
    ASSERT_TRUE(wait_until([&] { return !(desk.pixel(w.geometry.x + 160, w.geometry.y + 230) == background); }, 20s))
        << w.role << " was not drawn";
  }
  EXPECT_EQ(children_named(p.pid(), "WebKitWebProces"), 1);
}

TEST(Shell, ASecondStartHandsItsArgumentsAndFolderToTheFirst) {
  Desktop desk;
  Process& first = probe(desk, {});
  ASSERT_TRUE(wait_until([&] { return first.output().find("READY") != std::string::npos; }, 20s)) << first.errors();
  StartOptions in_tmp;
  in_tmp.cwd = "/tmp";
  Process& second = desk.start({WOBBIN_PROBE, "a.zudiduzoz", "zudiduzoz://reminders?data=%5B%5D"}, in_tmp);
  EXPECT_EQ(second.wait(20s), 0);
  std::string expected =
      std::string(R"(HANDOVER {"args":[")") + WOBBIN_PROBE + R"(","a.zudiduzoz","zudiduzoz://reminders?data=%5B%5D"],"cwd":"/tmp"})";
  EXPECT_TRUE(wait_until([&] { return first.output().find(expected) != std::string::npos; }, 10s)) << first.output();
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace wobbin::e2e
