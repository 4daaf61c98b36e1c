// The tray icon on a real tray host, and its menu driven with real clicks: adding Deza, hiding the
// pets and quitting; shimeji characters joining its lists and deleted from them.
#include "harness.h"
#include "tray_menu.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <tuple>

#include "png_write.h"

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path pets_json = fs::path("pet.wobbin.app") / "pets.json";

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "tray"; }

bool mapped(Desktop& desk, unsigned long id) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(desk.x(), id, &attrs) && attrs.map_state == IsViewable;
}

// The tray menu: Add a pet, Hide/Show pets, Customize, More, Quit Wobbin Pet.
constexpr std::size_t kTopLines = 5;

TEST(Tray, TheRealMenuAddsDezaHidesThePetsAndQuits) {
  Desktop desk({.tray = true});
  Process& app = desk.app();
  auto pet1 = desk.wait_for_window("pet-1", 30s);
  ASSERT_TRUE(pet1) << app.errors();

  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";
  ASSERT_GT(icon->width, 8);
  // Drawn: the icon is not all one colour (it may be embedded a moment before it is painted).
  auto colours = [&] {
    std::set<std::tuple<int, int, int>> seen;
    for (int y = icon->y; y < icon->y + icon->height; y += 2) {
      for (int x = icon->x; x < icon->x + icon->width; x += 2) {
        Rgb c = desk.pixel(x, y);
        seen.insert({c.r, c.g, c.b});
      }
    }
    return seen.size();
  };
  EXPECT_TRUE(wait_until([&] { return colours() > 3; }, 10s)) << "the icon looks empty";
  desk.screenshot(artifacts() / "icon.png", *icon);

  // A left click on the icon opens the menu.
  auto before = menu_ids(desk);
  ASSERT_TRUE(click_tray_icon(desk, *icon));
  std::vector<int> lines;
  auto menu = wait_for_menu(desk, before, kTopLines, lines);
  ASSERT_TRUE(menu) << "no tray menu with " << kTopLines << " lines; last read " << lines.size();
  desk.screenshot(artifacts() / "menu.png", menu->geometry);

  // "Add a pet" opens its list: Wobbin, Deza, Veder, Shimeji, From a file…
  before = menu_ids(desk);
  ASSERT_TRUE(desk.click_on(menu->id, menu->geometry.x + menu->geometry.width / 3, lines[0]));
  std::vector<int> add_lines;
  auto add = wait_for_menu(desk, before, 5, add_lines);
  ASSERT_TRUE(add) << "no \"Add a pet\" list; last read " << add_lines.size() << " lines";
  desk.screenshot(artifacts() / "add-a-pet.png", add->geometry);
  ASSERT_TRUE(desk.click_on(add->id, add->geometry.x + add->geometry.width / 3, add_lines[1]));

  auto pet2 = desk.wait_for_window("pet-2", 20s);
  ASSERT_TRUE(pet2) << "Deza did not come" << app.errors();
  EXPECT_EQ(pet2->geometry.x, pet1->geometry.x + 140) << "beside the first pet";
  bool saved = wait_until(
      [&] {
        auto text = desk.read_data(pets_json);
        return text && text->find("\"pet-2\":{\"x\":" + std::to_string(pet1->geometry.x + 140)) != std::string::npos &&
               text->find("\"pet\":\"deza\"") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(saved) << desk.read_data(pets_json).value_or("(no pets.json)");
  ASSERT_TRUE(wait_until([&] { return menus(desk).empty(); }, 10s)) << "the menus stayed open";

  // "Hide pets": both windows go off the screen but stay.
  before = menu_ids(desk);
  ASSERT_TRUE(click_tray_icon(desk, *icon));
  menu = wait_for_menu(desk, before, kTopLines, lines);
  ASSERT_TRUE(menu);
  ASSERT_TRUE(desk.click_on(menu->id, menu->geometry.x + menu->geometry.width / 3, lines[1]));
  EXPECT_TRUE(wait_until([&] { return !mapped(desk, pet1->id) && !mapped(desk, pet2->id); }, 10s))
      << "the pets are still out";
  EXPECT_TRUE(app.running());
  XWindowAttributes attrs;
  EXPECT_TRUE(XGetWindowAttributes(desk.x(), pet2->id, &attrs)) << "hidden, not closed";
  ASSERT_TRUE(wait_until([&] { return menus(desk).empty(); }, 10s));

  // "Quit Wobbin Pet": the process ends with status 0.
  before = menu_ids(desk);
  ASSERT_TRUE(click_tray_icon(desk, *icon));
  menu = wait_for_menu(desk, before, kTopLines, lines);
  ASSERT_TRUE(menu);
  desk.screenshot(artifacts() / "menu-hidden.png", menu->geometry);
  ASSERT_TRUE(desk.click_on(menu->id, menu->geometry.x + menu->geometry.width / 3, lines[4]));
  EXPECT_EQ(app.wait(15s), 0) << app.errors();
}

// A ZIP archive of stored entries.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& s, unsigned long v) {
    u16(s, v & 0xffff);
    u16(s, (v >> 16) & 0xffff);
  };
  for (const auto& [name, data] : entries) {
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    unsigned long offset = out.size();
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21), u32(out, crc);
    u32(out, data.size()), u32(out, data.size()), u16(out, name.size()), u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50), u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0);
    u16(central, 0x21), u32(central, crc), u32(central, data.size()), u32(central, data.size());
    u16(central, name.size()), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0);
    u32(central, offset);
    central += name;
  }
  unsigned long at = out.size();
  out += central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, entries.size()), u16(out, entries.size());
  u32(out, central.size()), u32(out, at), u16(out, 0);
  return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The pack folders in the store that hold a pack.json.
std::vector<fs::path> packs(Desktop& desk) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(desk.data_home() / "pet.wobbin.app/shimeji", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (fs::exists(it->path() / "pack.json")) out.push_back(it->path());
  }
  return out;
}

// A new menu whose number of text lines stays the same for a moment; none after 10 s.
std::optional<WindowInfo> wait_for_any_menu(Desktop& desk, const std::set<unsigned long>& before,
                                            std::vector<int>& lines) {
  std::optional<WindowInfo> found;
  std::size_t last = 0;
  wait_until(
      [&] {
        for (auto& m : menus(desk)) {
          if (before.contains(m.id)) continue;
          lines = text_lines(desk, m.geometry);
          if (!lines.empty() && lines.size() == last) {
            found = m;
            return true;
          }
          last = lines.size();
        }
        return false;
      },
      10s, 200ms);
  return found;
}

TEST(Tray, ShimejiCharactersJoinTheListsAndLeaveThem) {
  Desktop desk({.tray = true});
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("pet-1", 30s)) << app.errors();
  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";

  auto open_menu = [&](std::vector<int>& lines) -> std::optional<WindowInfo> {
    auto before = menu_ids(desk);
    if (!click_tray_icon(desk, *icon)) return std::nullopt;
    return wait_for_menu(desk, before, kTopLines, lines);
  };
  // Opens the submenu on `line` of `menu`.
  auto open_sub = [&](const WindowInfo& menu, int line, std::vector<int>& lines) -> std::optional<WindowInfo> {
    auto before = menu_ids(desk);
    if (!desk.click_on(menu.id, menu.geometry.x + menu.geometry.width / 3, line)) return std::nullopt;
    return wait_for_any_menu(desk, before, lines);
  };
  auto close_menus = [&] {
    desk.type_key("Escape");
    desk.type_key("Escape");
    return wait_until([&] { return menus(desk).empty(); }, 10s);
  };

  // How long "Add a pet" is before any pack.
  std::vector<int> top, add;
  auto menu = open_menu(top);
  ASSERT_TRUE(menu);
  ASSERT_TRUE(open_sub(*menu, top[0], add));
  const std::size_t built_in = add.size();
  ASSERT_TRUE(close_menus());

  // A second start hands over a pack of two characters.
  const std::string png = tools::encode_png(2, 2, std::vector<std::uint8_t>(16, 0x80));
  const fs::path zip = desk.home() / "Downloads" / "Pair.zip";
  write_bytes(zip, zip_of({{"img/Cat/shime1.png", png},
                           {"img/Cat/shime2.png", png},
                           {"img/Dog/shime1.png", png},
                           {"img/Dog/conf/info.xml", "<Information><Name>Rex</Name></Information>"}}));
  // Two characters are offered in the overlay, by the pointer: keep it away from the tray's menus.
  desk.move(100, 700);
  Process& second = desk.app({zip.string()});
  EXPECT_EQ(second.wait(30s), 0) << second.errors();
  ASSERT_TRUE(wait_until([&] { return packs(desk).size() == 1; }, 20s)) << app.errors();
  ASSERT_TRUE(desk.wait_for_window("shimeji", 20s)) << "no overlay for the choice";
  // The chooser ("Which one?") is drawn by the pointer, on white: wait for it before the menus.
  EXPECT_TRUE(wait_until(
      [&] {
        Rgb c = desk.pixel(180, 745);
        return c.r > 220 && c.g > 220 && c.b > 220;
      },
      20s))
      << "no chooser by the pointer";
  const fs::path pack = packs(desk)[0];
  const std::string key = pack.filename().string();
  EXPECT_EQ(read_file(pack / "pack.json"),
            R"({"name":"Pair.zip","characters":[{"id":"shimeji:)" + key +
                R"(:0","name":"Cat","dir":"img/Cat","actions":null,"behaviors":null},{"id":"shimeji:)" + key +
                R"(:1","name":"Rex","dir":"img/Dog","actions":null,"behaviors":null}]})");

  // Both are in "Add a pet" now, before "From a file…".
  menu = open_menu(top);
  ASSERT_TRUE(menu);
  auto add_menu = open_sub(*menu, top[0], add);
  ASSERT_TRUE(add_menu);
  EXPECT_EQ(add.size(), built_in + 2);
  desk.screenshot(artifacts() / "shimeji-add.png", add_menu->geometry);
  ASSERT_TRUE(close_menus());

  // Deleting them from "More", "Delete a pet", one after the other.
  for (std::size_t left = 2; left > 0; --left) {
    SCOPED_TRACE(left);
    // The characters, then "Delete all my pets…", which reads too light to count while it is off.
    const std::size_t expected = left == 2 ? 3u : 1u;
    // A deletion rebuilds the menu a moment after the pack changes: menus open then close, or
    // still list the deleted character, so the way there is walked again.
    std::optional<WindowInfo> list;
    std::vector<int> delete_lines;
    for (int attempt = 0; attempt < 3 && !(list && delete_lines.size() == expected); ++attempt) {
      if (!menus(desk).empty()) {
        ASSERT_TRUE(close_menus());
      }
      list.reset();
      menu = open_menu(top);
      if (!menu) continue;
      std::vector<int> more_lines;
      auto more = open_sub(*menu, top[3], more_lines);
      if (!more) continue;
      ASSERT_EQ(more_lines.size(), 3u) << "What's new, Delete a pet, Share anonymous stats";
      list = open_sub(*more, more_lines[1], delete_lines);
    }
    ASSERT_TRUE(list);
    ASSERT_EQ(delete_lines.size(), expected);
    desk.screenshot(artifacts() / ("shimeji-delete-" + std::to_string(left) + ".png"), list->geometry);
    ASSERT_TRUE(desk.click_on(list->id, list->geometry.x + list->geometry.width / 3, delete_lines[0]));

    std::optional<WindowInfo> question;
    ASSERT_TRUE(wait_until(
        [&] {
          for (const WindowInfo& w : desk.windows()) {
            if (w.name == "Delete a pet") question = w;
          }
          return question.has_value();
        },
        10s));
    desk.screenshot(artifacts() / ("shimeji-question-" + std::to_string(left) + ".png"), question->geometry);
    // "Delete" is the right-hand button along the bottom.
    const Rect& q = question->geometry;
    ASSERT_TRUE(desk.click_on(question->id, q.x + q.width * 3 / 4, q.y + q.height - 18));
    if (left == 2) {
      EXPECT_TRUE(wait_until([&] { return read_file(pack / "pack.json").value_or("").find("Cat") == std::string::npos; },
                             10s))
          << "Cat is still in the pack";
      EXPECT_NE(read_file(pack / "pack.json").value_or("").find("\"name\":\"Rex\""), std::string::npos);
    } else {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(pack); }, 10s)) << "the pack folder stayed";
    }
  }

  // A broken archive: the message, and nothing stored.
  write_bytes(desk.home() / "Broken.zip", "PK? not at all");
  EXPECT_EQ(desk.app({(desk.home() / "Broken.zip").string()}).wait(30s), 0);
  std::optional<WindowInfo> dialog = desk.wait_for_dialog(20s);
  ASSERT_TRUE(dialog) << app.errors();
  desk.screenshot(artifacts() / "shimeji-broken.png", dialog->geometry);
  EXPECT_TRUE(packs(desk).empty());
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace wobbin::e2e
