// The tray icon in a tray host (XEmbed) and its menus, read from the X server: where the icon is,
// which menus are mapped, and where their lines of text are.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "harness.h"

namespace wobbin::e2e {

// Our icon ("Wobbin Pet") inside the tray host's panel.
std::optional<Rect> tray_icon(Desktop& desk);
// The tray host's top-level window that holds our icon, 0 when there is none: what a click on the
// icon goes to, once no window above it (the overlay) catches the mouse there.
unsigned long tray_host(Desktop& desk);
// A click on the icon.
bool click_tray_icon(Desktop& desk, const Rect& icon);
// Mapped menus: override-redirect windows big enough to hold items, but the overlay.
std::vector<WindowInfo> menus(Desktop& desk);
std::set<unsigned long> menu_ids(Desktop& desk);
// The vertical centres of the dark text lines in `r`, top to bottom; separators count as none.
std::vector<int> text_lines(Desktop& desk, const Rect& r);
// A menu that was not among `before` once it shows `count` lines; none after 10 s.
std::optional<WindowInfo> wait_for_menu(Desktop& desk, const std::set<unsigned long>& before, std::size_t count,
                                        std::vector<int>& lines);

// Opens the tray menu with a left click on the icon, then clicks its way down `path`: in each
// menu, once it shows `lines` lines of text, the line `pick` (from 0). False when a menu did not
// come or a click could not be made.
struct MenuStep {
  std::size_t lines;
  std::size_t pick;
};
bool choose_in_tray(Desktop& desk, const Rect& icon, const std::vector<MenuStep>& path);
// The same in menus opened otherwise: the first is one that was not among `before`.
bool choose_in_menus(Desktop& desk, std::set<unsigned long> before, const std::vector<MenuStep>& path);

}  // namespace wobbin::e2e
