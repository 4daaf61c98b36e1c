// A shimeji character deleted from the tray while it is out: it leaves the screen at once, and
// the other character of its pack walks on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "harness.h"
#include "shimeji_packs.h"
#include "tray_menu.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

const Rgb kCat{250, 150, 20}, kDog{150, 60, 200};
constexpr Rect kScreen{0, 0, kScreenWidth, kScreenHeight};
constexpr Rect kFloor{0, kScreenHeight - 160, kScreenWidth, 160};
const fs::path kData = "pet.wobbin.app";

// The top menu: Add a pet, Hide/Show pets, Customize, More, Quit. "Add a pet": Wobbin, Deza,
// Veder, Shimeji, Cat, Dog, From a file…. "More": What's new, Delete a pet, Share anonymous stats.
// "Delete a pet": Cat, Dog, Delete all my pets….
const std::vector<MenuStep> kAddDog{{5, 0}, {7, 5}};
const std::vector<MenuStep> kDeleteCat{{5, 3}, {3, 1}, {3, 0}};

// The characters' own windows (their frames are 64 by 64), drawn over the overlay.
int character_windows(Desktop& desk, Process& app) {
  int n = 0;
  for (const WindowInfo& w : desk.windows()) {
    n += w.override_redirect && w.pid == app.pid() && w.geometry.width == 64 && w.geometry.height == 64;
  }
  return n;
}

TEST(ShimejiDelete, ADeletedCharacterLeavesTheScreenAtOnceAndTheOtherWalksOn) {
  Desktop desk({.tray = true});
  write_text(desk.data_home() / kData / "pets.json", R"({"pet-1":{"x":0,"y":0,"pet":"wobbin"}})");
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("pet-1", 40s)) << app.errors();
  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";

  // A pack of two: Cat chosen in the overlay, where the pointer is; Dog from the tray.
  const fs::path pack = make_pack(desk.home() / "packs" / "Pair.zudiduzoz",
                                  {{"Cat", kCat, "", ""}, {"Dog", kDog, "", ""}}, walker_actions(), walker_behaviors());
  desk.move(700, 300);
  import(desk, pack);
  ASSERT_TRUE(desk.wait_for_window("shimeji", 40s)) << app.errors();
  ASSERT_TRUE(wait_until(
      [&] {
        Rgb c = desk.pixel(780, 345);
        return c.r > 245 && c.g > 245 && c.b > 245;
      },
      20s))
      << "no chooser by the pointer";
  // Below the title line, the first of the characters.
  auto chooser = desk.find_window("shimeji");
  ASSERT_TRUE(chooser && desk.click_on(chooser->id, 740, 300 + 4 + 24 + 15));
  ASSERT_TRUE(wait_for([&] { return colour(desk, kFloor, kCat); }, 40s)) << "Cat did not come out";
  ASSERT_TRUE(choose_in_tray(desk, *icon, kAddDog)) << "the tray menus did not come";
  ASSERT_TRUE(wait_for([&] { return colour(desk, kFloor, kDog); }, 40s)) << "Dog did not come out";
  EXPECT_EQ(character_windows(desk, app), 2);
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "shimeji_delete" / "both.png");

  // "More" → "Delete a pet" → Cat, and "Delete" in the question.
  ASSERT_TRUE(choose_in_tray(desk, *icon, kDeleteCat)) << "the tray menus did not come";
  std::optional<WindowInfo> question;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const WindowInfo& w : desk.windows()) {
          if (w.name == "Delete a pet") question = w;
        }
        return question.has_value();
      },
      20s))
      << "no question";
  // "Delete" is the right-hand button along the bottom.
  const Rect& q = question->geometry;
  ASSERT_TRUE(desk.click_on(question->id, q.x + q.width * 3 / 4, q.y + q.height - 18));
  // Cat (the pack's character 0) is no longer out; Dog (1) is.
  ASSERT_TRUE(wait_until(
      [&] {
        auto kept = desk.read_data(kData / "shimeji.json");
        return kept && kept->find(":0\"") == std::string::npos && kept->find(":1\"]") != std::string::npos;
      },
      20s))
      << desk.read_data(kData / "shimeji.json").value_or("(no shimeji.json)");

  // Gone from the screen at once, window and all; Dog walks on.
  EXPECT_TRUE(wait_until([&] { return colour(desk, kScreen, kCat).count == 0; }, 3s)) << "Cat stayed on the screen";
  EXPECT_TRUE(wait_until([&] { return character_windows(desk, app) == 1; }, 3s)) << "Cat's window stayed";
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "shimeji_delete" / "deleted.png");
  auto dog = wait_for([&] { return colour(desk, kFloor, kDog); }, 10s);
  ASSERT_TRUE(dog) << "Dog left too";
  const int x0 = dog->box.x;
  EXPECT_TRUE(wait_until([&] { return std::abs(colour(desk, kFloor, kDog).box.x - x0) > 20; }, 20s))
      << "Dog does not walk";
  EXPECT_TRUE(desk.find_window("shimeji")) << "the overlay closed";
  EXPECT_EQ(colour(desk, kScreen, kCat).count, 0) << "Cat came back";
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace wobbin::e2e
