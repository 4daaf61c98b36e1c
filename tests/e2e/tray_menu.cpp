#include "tray_menu.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace wobbin::e2e {
namespace {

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

// A mapped window named "Wobbin Pet" somewhere inside a tray host's panel (trayer's, or a window
// manager's own, where only its small size tells it from a framed pet): our icon, embedded.
std::optional<Rect> find_icon(Desktop& desk, Window w, bool in_panel = false) {
  Display* x = desk.x();
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(x, w, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  const bool icon_sized = attrs.width <= 64 && attrs.height <= 64;
  if ((in_panel || icon_sized) && window_name(x, w) == "Wobbin Pet") {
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

}  // namespace

std::optional<Rect> tray_icon(Desktop& desk) {
  for (Window top : children(desk.x(), DefaultRootWindow(desk.x()))) {
    if (auto found = find_icon(desk, top)) return found;
  }
  return std::nullopt;
}

unsigned long tray_host(Desktop& desk) {
  for (Window top : children(desk.x(), DefaultRootWindow(desk.x()))) {
    if (find_icon(desk, top)) return top;
  }
  return 0;
}

bool click_tray_icon(Desktop& desk, const Rect& icon) {
  const unsigned long host = tray_host(desk);
  return host != 0 && desk.click_on(host, icon.x + icon.width / 2, icon.y + icon.height / 2);
}

// Mapped menus: override-redirect windows big enough to hold items, without the role that the
// program's own windows (the overlay) have.
std::vector<WindowInfo> menus(Desktop& desk) {
  std::vector<WindowInfo> out;
  for (auto& w : desk.windows()) {
    if (w.override_redirect && w.role.empty() && w.geometry.width >= 40 && w.geometry.height >= 40) out.push_back(w);
  }
  return out;
}

// The vertical centres of the text lines in a menu, top to bottom, read from the screen: rows
// with dark pixels, grouped. Separators are light and count as no line.
std::vector<int> text_lines(Desktop& desk, const Rect& r) {
  const std::vector<Rgb> shot = desk.pixels(r);
  std::vector<int> lines;
  int start = -1;
  for (int y = 0; y <= r.height; ++y) {
    bool dark = false;
    for (int x = 0; y < r.height && x < r.width && !dark; ++x) {
      const Rgb& c = shot[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width) + static_cast<std::size_t>(x)];
      dark = (c.r * 3 + c.g * 6 + c.b) / 10 < 140;
    }
    if (dark && start < 0) start = y;
    if (!dark && start >= 0) {
      lines.push_back(r.y + (start + y) / 2);
      start = -1;
    }
  }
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

bool choose_in_tray(Desktop& desk, const Rect& icon, const std::vector<MenuStep>& path) {
  auto before = menu_ids(desk);
  if (!click_tray_icon(desk, icon)) return false;
  return choose_in_menus(desk, before, path);
}

bool choose_in_menus(Desktop& desk, std::set<unsigned long> before, const std::vector<MenuStep>& path) {
  for (const MenuStep& step : path) {
    std::vector<int> lines;
    auto menu = wait_for_menu(desk, before, step.lines, lines);
    if (!menu || step.pick >= lines.size()) return false;
    before = menu_ids(desk);
    if (!desk.click_on(menu->id, menu->geometry.x + menu->geometry.width / 3, lines[step.pick])) return false;
  }
  return true;
}

}  // namespace wobbin::e2e
