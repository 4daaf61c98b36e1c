// The tray icon on a real tray host, and its menu driven with real clicks: adding Deza, hiding the
// pets and quitting.
#include "harness.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path pets_json = fs::path("pet.wobbin.app") / "pets.json";

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "tray"; }

std::string window_name(Display* x, Window w) {
  XTextProperty prop{};
  std::string name;
  if (XGetWMName(x, w, &prop) && prop.value) {
    name.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
    XFree(prop.value);
  }
  return name;
}

std::string class_name(Display* x, Window w) {
  XClassHint hint{};
  std::string name;
  if (XGetClassHint(x, w, &hint)) {
    if (hint.res_class) name = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return name;
}

std::vector<Window> children(Display* x, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(x, w, &root, &parent, &kids, &count)) {
    out.assign(kids, kids + count);
    if (kids) XFree(kids);
  }
  return out;
}

// A mapped window named "Wobbin Pet" somewhere inside the tray host's panel: our icon, embedded.
std::optional<Rect> find_icon(Desktop& desk, Window w, bool in_panel = false) {
  Display* x = desk.x();
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(x, w, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  if (in_panel && window_name(x, w) == "Wobbin Pet") {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &rx, &ry, &child);
    return Rect{rx, ry, attrs.width, attrs.height};
  }
  in_panel = in_panel || class_name(x, w) == "trayer";
  for (Window kid : children(x, w)) {
    if (auto found = find_icon(desk, kid, in_panel)) return found;
  }
  return std::nullopt;
}

std::optional<Rect> tray_icon(Desktop& desk) {
  for (Window top : children(desk.x(), DefaultRootWindow(desk.x()))) {
    if (auto found = find_icon(desk, top)) return found;
  }
  return std::nullopt;
}

// Mapped menus: override-redirect windows big enough to hold items.
std::vector<WindowInfo> menus(Desktop& desk) {
  std::vector<WindowInfo> out;
  for (auto& w : desk.windows()) {
    if (w.override_redirect && w.geometry.width >= 40 && w.geometry.height >= 40) out.push_back(w);
  }
  return out;
}

// The vertical centres of the text lines in a menu, top to bottom, read from the screen: rows
// with dark pixels, grouped. Separators are light and count as no line.
std::vector<int> text_lines(Desktop& desk, const Rect& r) {
  XImage* image = XGetImage(desk.x(), DefaultRootWindow(desk.x()), r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  if (!image) return {};
  auto channel = [](unsigned long p, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<int>((p >> shift) & mask);
  };
  std::vector<int> lines;
  int start = -1;
  for (int y = 0; y <= r.height; ++y) {
    bool dark = false;
    for (int x = 0; y < r.height && x < r.width && !dark; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      int luma =
          (channel(p, image->red_mask) * 3 + channel(p, image->green_mask) * 6 + channel(p, image->blue_mask)) / 10;
      dark = luma < 140;
    }
    if (dark && start < 0) start = y;
    if (!dark && start >= 0) {
      lines.push_back(r.y + (start + y) / 2);
      start = -1;
    }
  }
  XDestroyImage(image);
  return lines;
}

// A new menu showing `count` lines of text; none after 10 s.
std::optional<WindowInfo> wait_for_menu(Desktop& desk, const std::set<unsigned long>& before, std::size_t count,
                                        std::vector<int>& lines) {
  std::optional<WindowInfo> found;
  wait_until(
      [&] {
        for (auto& m : menus(desk)) {
          if (before.contains(m.id)) continue;
          lines = text_lines(desk, m.geometry);
          if (lines.size() == count) {
            found = m;
            return true;
          }
        }
        return false;
      },
      10s, 50ms);
  return found;
}

std::set<unsigned long> menu_ids(Desktop& desk) {
  std::set<unsigned long> out;
  for (auto& m : menus(desk)) out.insert(m.id);
  return out;
}

// Pointer there first, so the menu sees it arrive, then press and release.
void settle_and_click(Desktop& desk, int x, int y) {
  desk.move(x, y);
  std::this_thread::sleep_for(200ms);
  desk.press();
  std::this_thread::sleep_for(40ms);
  desk.release();
}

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
  settle_and_click(desk, icon->x + icon->width / 2, icon->y + icon->height / 2);
  std::vector<int> lines;
  auto menu = wait_for_menu(desk, before, kTopLines, lines);
  ASSERT_TRUE(menu) << "no tray menu with " << kTopLines << " lines; last read " << lines.size();
  desk.screenshot(artifacts() / "menu.png", menu->geometry);

  // "Add a pet" opens its list: Wobbin, Deza, Veder, From a file…
  before = menu_ids(desk);
  settle_and_click(desk, menu->geometry.x + menu->geometry.width / 3, lines[0]);
  std::vector<int> add_lines;
  auto add = wait_for_menu(desk, before, 4, add_lines);
  ASSERT_TRUE(add) << "no \"Add a pet\" list; last read " << add_lines.size() << " lines";
  desk.screenshot(artifacts() / "add-a-pet.png", add->geometry);
  settle_and_click(desk, add->geometry.x + add->geometry.width / 3, add_lines[1]);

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
  settle_and_click(desk, icon->x + icon->width / 2, icon->y + icon->height / 2);
  menu = wait_for_menu(desk, before, kTopLines, lines);
  ASSERT_TRUE(menu);
  settle_and_click(desk, menu->geometry.x + menu->geometry.width / 3, lines[1]);
  EXPECT_TRUE(wait_until([&] { return !mapped(desk, pet1->id) && !mapped(desk, pet2->id); }, 10s))
      << "the pets are still out";
  EXPECT_TRUE(app.running());
  XWindowAttributes attrs;
  EXPECT_TRUE(XGetWindowAttributes(desk.x(), pet2->id, &attrs)) << "hidden, not closed";
  ASSERT_TRUE(wait_until([&] { return menus(desk).empty(); }, 10s));

  // "Quit Wobbin Pet": the process ends with status 0.
  before = menu_ids(desk);
  settle_and_click(desk, icon->x + icon->width / 2, icon->y + icon->height / 2);
  menu = wait_for_menu(desk, before, kTopLines, lines);
  ASSERT_TRUE(menu);
  desk.screenshot(artifacts() / "menu-hidden.png", menu->geometry);
  settle_and_click(desk, menu->geometry.x + menu->geometry.width / 3, lines[4]);
  EXPECT_EQ(app.wait(15s), 0) << app.errors();
}

}  // namespace
}  // namespace wobbin::e2e
