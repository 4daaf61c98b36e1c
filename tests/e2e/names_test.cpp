// Names as menus show them: user pets whose names are megabytes long leave the tray menu quick to
// open, also right after something made the app build it again, and their labels short.
#include "harness.h"
#include "tray_menu.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "names"; }

const fs::path pets_folder = fs::path("pet.wobbin.app") / "pets";

// A real 1 x 1 transparent PNG.
const std::string png =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=";

std::string pet_file_text(const std::string& name) {
  return R"({"format":"zudiduzoz","version":1,"name":")" + name + R"(","layers":{"body":")" + png +
         R"(","head1":")" + png + R"(","head2":")" + png + R"("}})";
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The tray menu: Add a pet, Hide/Show pets, Customize, More, Quit Wobbin Pet.
constexpr std::size_t kTopLines = 5;
// "Add a pet": Wobbin, Deza, Veder, Shimeji, the user pets, From a file…
constexpr std::size_t kBuiltInLines = 5;
// Pets whose names are 20 MB each. The tray's lists hold them all, and each menu build used to
// read every one of them whole.
constexpr int kLongNamedPets = 12;

TEST(Names, TheTrayMenuOpensAtOnceWithPetsNamedByTwentyMegabytes) {
  Desktop desk({.tray = true});
  // A name of 20 MB whose first 40 letters are what the menu can show.
  const std::string name = "Pip" + std::string(20'000'000, 'i');
  for (int i = 0; i < kLongNamedPets; ++i) {
    write_text(desk.data_home() / pets_folder / ("my-000000000000" + std::to_string(1000 + i) + ".zudiduzoz"),
               pet_file_text(name));
  }
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("pet-1", 30s)) << app.errors();
  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";

  // From the click on the icon to the menu on the screen: "within a second or two", stretched
  // only by how busy this machine is.
  auto open_menu = [&](const char* after, std::vector<int>& lines) {
    auto before = menu_ids(desk);
    const auto clicked = Clock::now();
    const Deadline prompt(1500ms);
    desk.click_settled(icon->x + icon->width / 2, icon->y + icon->height / 2);
    auto menu = wait_for_menu(desk, before, kTopLines, lines);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
    std::printf("the tray menu %s came after %lld ms\n", after, static_cast<long long>(took.count()));
    EXPECT_TRUE(menu) << "no tray menu " << after;
    EXPECT_FALSE(prompt.passed()) << "the tray menu " << after << " took " << took.count() << " ms";
    return menu;
  };

  // "Add a pet" lists every pet under a label as short as a name of a few words.
  std::vector<int> lines;
  auto menu = open_menu("at first", lines);
  ASSERT_TRUE(menu);
  auto before = menu_ids(desk);
  desk.click_settled(menu->geometry.x + menu->geometry.width / 3, lines[0]);
  std::vector<int> add_lines;
  auto add = wait_for_menu(desk, before, kBuiltInLines + kLongNamedPets, add_lines);
  ASSERT_TRUE(add) << "no \"Add a pet\" list with the pets; last read " << add_lines.size() << " lines";
  desk.screenshot(artifacts() / "add-a-pet.png", add->geometry);
  EXPECT_LT(add->geometry.width, 400) << "the labels are not shortened";
  desk.type_key("Escape");
  desk.type_key("Escape");
  ASSERT_TRUE(wait_until([&] { return menus(desk).empty(); }, 10s));

  // "Hide pets" and "Show pets" build the menu again on the app's main thread; the menu opens
  // promptly right after each.
  for (const char* after : {"after Hide pets", "after Show pets"}) {
    SCOPED_TRACE(after);
    menu = open_menu("before a rebuild", lines);
    ASSERT_TRUE(menu);
    desk.click_settled(menu->geometry.x + menu->geometry.width / 3, lines[1]);
    ASSERT_TRUE(wait_until([&] { return menus(desk).empty(); }, 10s));
    ASSERT_TRUE(open_menu(after, lines));
    desk.type_key("Escape");
    ASSERT_TRUE(wait_until([&] { return menus(desk).empty(); }, 10s));
  }
  EXPECT_TRUE(app.running()) << app.errors();
}

}  // namespace
}  // namespace wobbin::e2e
