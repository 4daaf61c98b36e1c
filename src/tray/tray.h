// The tray icon and its menu: the layout, rebuilt whole after every change it shows, and what
// each item does when chosen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "pets/pets.h"
#include "shell/shell.h"

namespace wobbin {
struct App;
}

namespace wobbin::tray {

// One pet the user added and can delete: its id and the text the tray shows for it.
using TrayPet = pets::LibraryEntry;

// ---- Layout ----

// The user pets, then the installed shimeji characters; never the built-in ones. Names are
// shortened to what a menu shows (40 UTF-16 units) before they are labelled.
std::vector<TrayPet> tray_pet_list(App& app);

// Labels for shimeji characters in list order: names that differ only in case are numbered
// together (" 2", " 3", ...), each keeping its own spelling, and all end in " (shimeji)".
std::vector<std::string> character_labels(const std::vector<std::string>& names);

// Whether a pet window is visible, or else the overlay window exists.
bool pets_shown(App& app);

// "What's new in 0.6.1…"
std::string whats_new_label();

// The "Share anonymous stats" check item.
shell::MenuItem stats_menu_item(bool checked);

// One "tray-del-<id>" item per pet, in list order.
std::vector<shell::MenuItem> delete_menu_items(const std::vector<TrayPet>& list);

// The whole menu as it should look now.
shell::Menu build_tray_menu(App& app);

// Builds the menu again and sets it on the tray icon, after anything it shows has changed.
// Without a tray icon nothing happens.
void rebuild_tray_menu(App& app);

// The tray icon "main" with the default icon, the tooltip and the menu of this moment.
Result<void> create_tray_icon(App& app);

// ---- Without a tray ----

// Whether the desktop is known to show no tray icons.
bool no_tray(App& app);

// The whole tray menu as a submenu at the end of a pet's context menu, while the desktop shows no
// tray icons (a pet window's label; none otherwise).
std::optional<shell::MenuItem> pet_menu_extra(App& app, std::string_view label);

// When the desktop shows no tray icons, says where the tray's menu went: once on stderr, and in a
// bubble of the first pet.
void tell_if_no_tray(App& app);

// ---- Actions ----

// The maker's page at `path` with the app's query and an optional fragment ("#...").
std::string maker_page(App& app, std::string_view path, std::string_view fragment = {});

// application/x-www-form-urlencoded bytes: letters, digits and "*-._" stay, a space becomes
// "+", every other byte "%XX" in upper-case hex.
std::string form_urlencode(std::string_view bytes);

// "#reminders", or "#reminders=" and the encoded list of the stored reminders.
std::string reminders_fragment(App& app);

// Shows the pet windows and the overlay again, as "Show pets" does; main thread.
void show_pets(App& app);

// The handler of every chosen menu item; runs on the main thread.
void on_tray_menu_event(App& app, const std::string& id);

// The answer of the tray's open-file dialog.
void on_files_chosen(App& app, const std::optional<std::string>& path);

}  // namespace wobbin::tray
