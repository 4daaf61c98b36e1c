// Pet windows moved and drawn as a user sees them: drag after drag, with and without a window
// manager; the pets and the characters drawn at their size whatever the font DPI.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "shimeji_packs.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

constexpr auto kStart = 30s;
constexpr Rgb kBackground{40, 40, 48};  // the catcher's colour, seen through transparent pixels

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "pet_windows"; }

void write_data(Desktop& desktop, const std::string& name, const std::string& text) {
  fs::path folder = desktop.data_home() / "pet.wobbin.app";
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << text;
}

std::string one_pet_at(int x, int y) {
  return R"({"pet-1":{"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"pet":"wobbin"}})";
}

// Presses on the pet's body, carries it `dx` to the right at a hand's pace and lets go; the
// window's place once it has settled, and how far the pointer went after the window was first
// seen to follow. The page starts the window's move once the pointer has moved a few pixels with
// the button down: the pointer steps until the window follows (or a while has passed), then goes
// the rest of the way.
struct Dragged {
  Rect from;  // where the window was when the drag began
  Rect place;
  int followed = 0;  // the pointer's way since the window followed; 0 when it never did
};

std::optional<Dragged> drag(Desktop& desk, const Catcher& below, const std::string& label, int dx) {
  auto w = desk.find_window(label);
  if (!w) return std::nullopt;
  const int bx = w->geometry.x + w->geometry.width / 2, by = w->geometry.y + w->geometry.height * 5 / 6;
  // Under a window manager the pointer is over the pet's frame: what counts is that the window
  // below does not have it.
  desk.move(bx, by);
  if (!wait_until([&] { return desk.pointer().window != below.id(); }, 20s, 5ms)) return std::nullopt;
  desk.press();
  int x = bx;
  const bool followed = wait_until(
      [&] {
        if (x - bx < dx) desk.move(x += 6, by);
        auto now = desk.find_window(label);
        return now && now->geometry.x != w->geometry.x;
      },
      10s, 100ms);
  const int followed_at = x;
  while (x - bx < dx) {
    desk.move(x = std::min(bx + dx, x + 10), by);
    std::this_thread::sleep_for(30ms);
  }
  desk.release();
  // Settled: the same place twice in a row.
  std::optional<Rect> last;
  wait_until(
      [&] {
        auto now = desk.find_window(label);
        bool same = now && last && now->geometry == *last;
        last = now ? std::optional<Rect>(now->geometry) : std::nullopt;
        return same;
      },
      5s, 200ms);
  if (!last) return std::nullopt;
  return Dragged{w->geometry, *last, followed ? bx + dx - followed_at : 0};
}

class PetDrags : public ::testing::TestWithParam<bool> {};

TEST_P(PetDrags, EveryDragOfAPetMovesIt) {
  const bool wm = GetParam();
  Desktop desk({.wm = wm});
  Catcher catcher(desk);
  write_data(desk, "pets.json", one_pet_at(100, 200));
  Process& app = desk.app();
  auto pet = desk.wait_for_window("pet-1", kStart);
  ASSERT_TRUE(pet) << app.errors();
  ASSERT_TRUE(wait_until([&] { return !(desk.pixel(pet->geometry.x + 160, pet->geometry.y + 300) == kBackground); },
                         kStart))
      << "the pet was not drawn";

  for (int n = 1; n <= 4; ++n) {
    auto moved = drag(desk, catcher, "pet-1", 200);
    ASSERT_TRUE(moved) << "drag " << n << ": the pet window is gone or never took the pointer";
    // The window follows from where the page started the move, a few pixels into the way (more
    // on a busy machine), and at least as far as the pointer went once it was seen to follow.
    ASSERT_GT(moved->followed, 0) << "drag " << n << " did not move the pet: it stays at x " << moved->place.x;
    // Measured from where the drag began: a window manager may still have been placing the window
    // when it was first seen.
    const int x = moved->from.x;
    EXPECT_GE(moved->place.x - x, moved->followed) << "drag " << n;
    EXPECT_LE(moved->place.x - x, 200) << "drag " << n;
    desk.screenshot(artifacts() / ((wm ? "openbox-drag-" : "drag-") + std::to_string(n) + ".png"));
    std::this_thread::sleep_for(500ms);  // the user looks before the next drag
  }
  EXPECT_TRUE(app.running()) << app.errors();
}

INSTANTIATE_TEST_SUITE_P(, PetDrags, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnderOpenbox" : "WithoutAWindowManager"; });

// ---- the font DPI ------------------------------------------------------------------------------

struct FontSetting {
  std::string name;
  std::string resources;                     // the X resources, as xrdb sets them
  std::map<std::string, std::string> env;    // the app's environment
  std::map<std::string, std::string> plain;  // the same without the font DPI, to compare with
};

void PrintTo(const FontSetting& setting, std::ostream* out) { *out << setting.name; }

// Large Text and HiDPI desktops set Xft.dpi; GDK_DPI_SCALE scales whatever DPI there is.
const FontSetting kFontSettings[] = {
    {"XftDpi120", "Xft.dpi: 120\n", {}, {}},
    {"XftDpi192", "Xft.dpi: 192\n", {}, {}},
    {"HalfTheDpiAtScale2", "", {{"GDK_SCALE", "2"}, {"GDK_DPI_SCALE", "0.5"}}, {{"GDK_SCALE", "2"}}},
};

bool drawn_pixel(Rgb p) { return !near(p, kBackground, 6); }

bool close_to(const Rect& a, const Rect& b, int by) {
  return std::abs(a.x - b.x) <= by && std::abs(a.y - b.y) <= by &&
         std::abs(a.x + a.width - b.x - b.width) <= by && std::abs(a.y + a.height - b.y - b.height) <= by;
}

// How far apart two looks at the same pet may be: its head breathes a few pixels up and down.
int breath(const WindowInfo& w) { return 4 * w.geometry.width / 320; }

// The box of the pet's drawn pixels within its window, in the window's pixels, once it has stayed
// put for a second (its pictures are in). Bubbles, which end above the pet, are left out.
std::optional<Rect> drawn_pet(Desktop& desk, const WindowInfo& w) {
  const int scale = w.geometry.width / 320, below_bubbles = 112 * scale;
  const Rect area{w.geometry.x, w.geometry.y + below_bubbles, w.geometry.width, w.geometry.height - below_bubbles};
  std::optional<Rect> last;
  int same = 0;
  bool steady = wait_until(
      [&] {
        Found f = find(desk, area, drawn_pixel);
        std::optional<Rect> now;
        if (f.count >= 500 * scale * scale)
          now = Rect{f.box.x - w.geometry.x, f.box.y - w.geometry.y, f.box.width, f.box.height};
        same = now && last && close_to(*now, *last, breath(w)) ? same + 1 : 0;
        last = now;
        return same >= 4;
      },
      kStart, 250ms);
  return steady ? last : std::nullopt;
}

std::string text(const Rect& r) {
  return "(" + std::to_string(r.x) + "," + std::to_string(r.y) + ")-(" + std::to_string(r.x + r.width - 1) + "," +
         std::to_string(r.y + r.height - 1) + ")";
}

class FontDpi : public ::testing::TestWithParam<FontSetting> {};

TEST_P(FontDpi, ThePetIsDrawnAndCaughtWhereItIsAt96) {
  const FontSetting& setting = GetParam();
  Desktop desk;
  Catcher catcher(desk);
  write_data(desk, "pets.json", one_pet_at(100, 40));

  // First without the font DPI.
  Process& plain = desk.app({}, {.env = setting.plain, .cwd = {}});
  auto window = desk.wait_for_window("pet-1", kStart);
  ASSERT_TRUE(window) << plain.errors();
  const std::optional<Rect> at96 = drawn_pet(desk, *window);
  ASSERT_TRUE(at96) << "nothing drawn at 96 dpi";
  plain.kill();
  ASSERT_TRUE(wait_until([&] { return !desk.find_window("pet-1"); }, 10s));

  desk.set_resources(setting.resources);
  Process& app = desk.app({}, {.env = setting.env, .cwd = {}});
  window = desk.wait_for_window("pet-1", kStart);
  ASSERT_TRUE(window) << app.errors();
  const int scale = window->geometry.width / 320;
  const std::optional<Rect> pet = drawn_pet(desk, *window);
  desk.screenshot(artifacts() / (setting.name + ".png"), window->geometry);
  ASSERT_TRUE(pet) << "nothing drawn";
  EXPECT_TRUE(close_to(*pet, *at96, breath(*window))) << "drawn at " << text(*pet) << " in its window, at 96 dpi at "
                                                << text(*at96);

  // A click on the drawn pet is caught once its hit mask is in; one just beside it passes.
  const int x = window->geometry.x, y = window->geometry.y;
  const int cx = x + pet->x + pet->width / 2, cy = y + pet->y + pet->height * 3 / 4;
  ASSERT_TRUE(drawn_pixel(desk.pixel(cx, cy))) << "no pet at its body's point";
  ASSERT_TRUE(desk.point_at(window->id, cx, cy, 20s)) << "the drawn pet never caught the pointer";
  desk.click(cx, cy);
  EXPECT_TRUE(catcher.presses().empty()) << "a click on the drawn pet went through";
  const std::vector<Rgb> row = desk.pixels(Rect{x, cy, window->geometry.width, 1});
  const int left = static_cast<int>(std::find_if(row.begin(), row.end(), drawn_pixel) - row.begin());
  ASSERT_TRUE(desk.click_on(catcher.id(), x + left - 12 * scale, cy)) << "the pet caught the pointer beside it";
  EXPECT_TRUE(catcher.wait_press(2s)) << "a click beside the pet did not pass";
  EXPECT_TRUE(app.running()) << app.errors();
}

TEST_P(FontDpi, CharactersWalkOnTheBottomOfTheScreen) {
  const FontSetting& setting = GetParam();
  Desktop desk;
  Catcher catcher(desk);  // the backdrop seen through the overlay
  write_data(desk, "pets.json", one_pet_at(0, 0));
  write_data(desk, "shimeji.json", R"({"out":["shimeji:builtin","shimeji:builtin","shimeji:builtin"],"muted":true})");
  desk.set_resources(setting.resources);
  Process& app = desk.app({}, {.env = setting.env, .cwd = {}});
  auto pet = desk.wait_for_window("pet-1", kStart);
  ASSERT_TRUE(pet) << app.errors();

  // Right of the pet, along the bottom of the screen: a character with its feet on the bottom
  // edge, and later one there elsewhere.
  const int right = pet->geometry.x + pet->geometry.width;
  const Rect floor{right, kScreenHeight - 200, kScreenWidth - right, 200};
  auto on_the_floor = [&]() -> std::optional<Rect> {
    Found f = find(desk, floor, drawn_pixel);
    if (f.count >= 150 && f.box.y + f.box.height >= kScreenHeight - 3) return f.box;
    return std::nullopt;
  };
  std::optional<Rect> first;
  ASSERT_TRUE(wait_until([&] { return (first = on_the_floor()).has_value(); }, 60s, 200ms))
      << "no character stands on the bottom edge\n" << app.errors();
  desk.screenshot(artifacts() / (setting.name + "-floor.png"));
  EXPECT_TRUE(wait_until(
      [&] {
        auto now = on_the_floor();
        return now && std::abs(now->x - first->x) >= 8;
      },
      60s, 200ms))
      << "nobody walked along the bottom edge";
}

// A settings daemon changes the font DPI under the running app (Large Text switched on, then a
// HiDPI desktop's setting): the pet stays as it was drawn.
TEST(FontDpiChange, ThePetKeepsItsSize) {
  Desktop desk;
  Catcher catcher(desk);
  write_data(desk, "pets.json", one_pet_at(100, 40));
  desk.set_xsettings({{"Xft/DPI", 96 * 1024}});
  Process& app = desk.app();
  auto window = desk.wait_for_window("pet-1", kStart);
  ASSERT_TRUE(window) << app.errors();
  const std::optional<Rect> at96 = drawn_pet(desk, *window);
  ASSERT_TRUE(at96) << "nothing drawn";
  for (int dpi : {120, 192}) {
    desk.set_xsettings({{"Xft/DPI", dpi * 1024}});
    std::this_thread::sleep_for(stretched(3s));  // a page zoomed by the change is drawn by then
    const std::optional<Rect> now = drawn_pet(desk, *window);
    desk.screenshot(artifacts() / ("changed-to-" + std::to_string(dpi) + ".png"), window->geometry);
    ASSERT_TRUE(now) << "nothing drawn at " << dpi << " dpi";
    EXPECT_TRUE(close_to(*now, *at96, breath(*window))) << "drawn at " << text(*now) << " in its window after the change to "
                                          << dpi << " dpi, before at " << text(*at96);
  }
  EXPECT_TRUE(app.running()) << app.errors();
}

INSTANTIATE_TEST_SUITE_P(, FontDpi, ::testing::ValuesIn(kFontSettings), [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wobbin::e2e
