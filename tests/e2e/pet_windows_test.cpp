// Pet windows moved and drawn as a user sees them: drag after drag, with and without a window
// manager.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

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
  return Dragged{*last, followed ? bx + dx - followed_at : 0};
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

  int x = pet->geometry.x;
  for (int n = 1; n <= 4; ++n) {
    auto moved = drag(desk, catcher, "pet-1", 200);
    ASSERT_TRUE(moved) << "drag " << n << ": the pet window is gone or never took the pointer";
    // The window follows from where the page started the move, a few pixels into the way (more
    // on a busy machine), and at least as far as the pointer went once it was seen to follow.
    ASSERT_GT(moved->followed, 0) << "drag " << n << " did not move the pet: it stays at x " << moved->place.x;
    EXPECT_GE(moved->place.x - x, moved->followed) << "drag " << n;
    EXPECT_LE(moved->place.x - x, 200) << "drag " << n;
    x = moved->place.x;
    desk.screenshot(artifacts() / ((wm ? "openbox-drag-" : "drag-") + std::to_string(n) + ".png"));
    std::this_thread::sleep_for(500ms);  // the user looks before the next drag
  }
  EXPECT_TRUE(app.running()) << app.errors();
}

INSTANTIATE_TEST_SUITE_P(, PetDrags, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnderOpenbox" : "WithoutAWindowManager"; });

}  // namespace
}  // namespace wobbin::e2e
