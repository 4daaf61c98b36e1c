// A GNOME Wayland session as Debian gives it: headless mutter with the program on Xwayland and a
// native Wayland window below everything. Clicks beside a pet or a character reach the Wayland
// window, also after the pointer was over them; clicks on them reach the program.
#include "harness.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

void write_data(Desktop& desk, const std::string& name, const std::string& text) {
  fs::path folder = desk.data_home() / "pet.wobbin.app";
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << text;
}

// The Wayland window: it prints the presses it receives.
class WaylandCatcher {
 public:
  explicit WaylandCatcher(Desktop& desk) : process_(desk.start({WOBBIN_WAYLAND_CATCHER}, wayland())) {
    if (!wait_until([&] { return process_.output().find("ready\n") != std::string::npos; }, 30s))
      throw std::runtime_error("the Wayland window did not show: " + process_.errors());
    // mutter takes a moment to make the pointer the test drives: until the window hears it move.
    int step = 0;
    bool heard = wait_until(
        [&] {
          const int x = 20 + step++ % 2;
          desk.move(x, 20);
          return wait_until([&] { return process_.output().find("motion " + std::to_string(x) + " 20\n") !=
                                         std::string::npos; }, 500ms);
        },
        30s);
    if (!heard) throw std::runtime_error("the pointer never reached the Wayland window");
  }
  static StartOptions wayland() {
    StartOptions o;
    o.env["GDK_BACKEND"] = "wayland";
    return o;
  }
  // Every press received so far, in root coordinates.
  std::vector<Press> presses() {
    std::vector<Press> out;
    std::istringstream lines(process_.output());
    for (std::string word; lines >> word;) {
      if (word != "press") continue;
      Press p;
      lines >> p.button >> p.x >> p.y;
      out.push_back(p);
    }
    return out;
  }
  // Whether a press at (x, y) comes within a few pixels, beyond the `before` already counted.
  bool pressed_at(std::size_t before, int x, int y) {
    return wait_until(
        [&] {
          auto all = presses();
          for (std::size_t i = before; i < all.size(); ++i) {
            if (std::abs(all[i].x - x) <= 1 && std::abs(all[i].y - y) <= 1) return true;
          }
          return false;
        },
        5s);
  }

 private:
  Process& process_;
};

void click(Desktop& desk, int x, int y) {
  desk.move(x, y);
  desk.press();
  desk.release();
}

// Whether the press at (x, y) went to the Wayland window.
bool passes(Desktop& desk, WaylandCatcher& catcher, int x, int y) {
  std::size_t before = catcher.presses().size();
  click(desk, x, y);
  return catcher.pressed_at(before, x, y);
}

// Xwayland knows where the pointer is only while it is over one of its windows: this one. The
// pointer is moved off and back now and then, for a window that starts to take it meanwhile.
bool pointer_reaches(Desktop& desk, unsigned long window, int x, int y) {
  return wait_until(
      [&] {
        desk.move(x - 1, y);
        desk.move(x, y);
        return wait_until([&] { return desk.pointer().window == window; }, 1s);
      },
      30s, 200ms);
}

TEST(Wayland, ClicksBesideAPetReachAWaylandWindowAndThePetIsDragged) {
  Desktop desk({.wayland = true});
  WaylandCatcher catcher(desk);
  write_data(desk, "pets.json", R"({"pet-1":{"x":300,"y":200,"pet":"wobbin"}})");
  Process& app = desk.app();
  auto pet = desk.wait_for_window("pet-1", 60s);
  ASSERT_TRUE(pet) << app.errors();
  const Rect box = pet->geometry;
  ASSERT_EQ(box.width, 320);

  // Over the pet's body the program gets the pointer, once the page has said where the pet is.
  const int body_x = box.x + 160, body_y = box.y + 280;
  ASSERT_TRUE(pointer_reaches(desk, pet->id, body_x, body_y)) << "the pet never took the pointer";
  std::this_thread::sleep_for(500ms);

  // Then beside it, in the transparent corners of its box: through to the Wayland window.
  for (auto [x, y] : {std::pair{box.x + 15, box.y + 15}, {box.x + 305, box.y + 20}, {box.x + 15, box.y + 345}}) {
    EXPECT_TRUE(passes(desk, catcher, x, y)) << "a click at " << x << "," << y << " beside the pet";
  }

  // A press on the pet stays with the program, and a drag moves it: the pointer goes on to the
  // right until the pet has come along 100 px, once its page has taken the press.
  std::size_t before = catcher.presses().size();
  desk.move(body_x, body_y);
  desk.press();
  int x = body_x;
  bool moved = wait_until(
      [&] {
        if (x < kScreenWidth - 20) desk.move(x += 5, body_y);
        auto now = desk.find_window("pet-1");
        return now && now->geometry.x >= box.x + 100;
      },
      30s, 30ms);
  desk.release();
  EXPECT_TRUE(moved) << "the pet was not dragged";
  EXPECT_EQ(catcher.presses().size(), before) << "the press on the pet reached the Wayland window";

  // Where the pet stood, clicks pass again.
  EXPECT_TRUE(passes(desk, catcher, box.x + 40, box.y + 280)) << "where the pet stood";
  app.kill();
}

// The characters' own windows: override-redirect, without a role, the program's.
std::vector<WindowInfo> characters(Desktop& desk, pid_t app) {
  std::vector<WindowInfo> out;
  for (WindowInfo& w : desk.windows()) {
    if (w.override_redirect && w.role.empty() && w.pid == app && w.geometry.width <= 256) out.push_back(w);
  }
  return out;
}

TEST(Wayland, ClicksBesideACharacterReachAWaylandWindowAndACharacterIsPickedUp) {
  Desktop desk({.wayland = true});
  WaylandCatcher catcher(desk);
  write_data(desk, "pets.json", R"({"pet-1":{"x":900,"y":60,"pet":"wobbin"}})");
  write_data(desk, "shimeji.json", R"({"out":["shimeji:builtin"],"muted":true})");
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("shimeji", 60s)) << app.errors();
  std::vector<WindowInfo> drawn;
  ASSERT_TRUE(wait_until([&] { return !(drawn = characters(desk, app.pid())).empty(); }, 60s)) << "no character";

  // Clicks away from the character, and from the pet, reach the Wayland window.
  for (auto [x, y] : {std::pair{120, 150}, {420, 330}, {640, 520}}) {
    EXPECT_TRUE(passes(desk, catcher, x, y)) << "a click at " << x << "," << y << " beside the character";
  }

  // A press on the character picks it up: it follows the pointer up. It walks, so a press it
  // walked away from is tried again.
  bool carried = false;
  const Deadline deadline(60s);
  while (!carried && !deadline.passed()) {
    auto now = characters(desk, app.pid());
    if (now.empty()) continue;
    const Rect c = now[0].geometry;
    const int x = c.x + c.width / 2, y = c.y + c.height / 2;
    std::size_t before = catcher.presses().size();
    desk.move(x, y);
    desk.press();
    for (int step = 1; step <= 10; ++step) {
      desk.move(x, y - 25 * step);
      std::this_thread::sleep_for(40ms);
    }
    carried = wait_until(
        [&] {
          for (const WindowInfo& w : characters(desk, app.pid())) {
            if (w.geometry.y < c.y - 150) return true;
          }
          return false;
        },
        3s);
    desk.release();
    if (carried) {
      EXPECT_EQ(catcher.presses().size(), before) << "the press on the character passed through";
    }
  }
  EXPECT_TRUE(carried) << "no character could be picked up";

  // Once it is let go, clicks away from it pass again.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(passes(desk, catcher, 420, 330)) << "after the drag";
  app.kill();
}

}  // namespace
}  // namespace wobbin::e2e
