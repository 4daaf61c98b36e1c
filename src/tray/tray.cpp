// The tray icon and the layout of its menu.
#include "tray/tray.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "app/app.h"
#include "app/failure.h"
#include "app/identity.h"
#include "shimeji/store.h"
#include "telemetry/telemetry.h"
#include "updates/updates.h"

namespace wobbin::tray {
namespace {

using shell::MenuItem;

// The id is what on_tray_menu_event dispatches on. Items are enabled unless the caller says
// otherwise.
MenuItem item(std::string id, std::string text, bool enabled = true) {
  MenuItem m;
  m.kind = MenuItem::Kind::item;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  return m;
}

// Submenus carry no id; only their items are chosen.
MenuItem submenu(std::string text, std::vector<MenuItem> items, bool enabled = true) {
  MenuItem m;
  m.kind = MenuItem::Kind::submenu;
  m.text = std::move(text);
  m.enabled = enabled;
  m.items = std::move(items);
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::separator;
  return m;
}

MenuItem add_menu(const std::vector<TrayPet>& pets) {
  // The four built-ins always lead with fixed ids. The user pets and shimeji characters follow in
  // tray_pet_list order, which is the same order "Delete a pet" uses.
  std::vector<MenuItem> items{item("tray-add-wobbin", "Wobbin"), item("tray-add-deza", "Deza"),
                              item("tray-add-veder", "Veder"), item("tray-add-shimeji:builtin", "Shimeji")};
  for (const TrayPet& pet : pets) items.push_back(item("tray-add-" + pet.id, pet.label));
  items.push_back(separator());
  items.push_back(item("tray-file", "From a file…"));
  return submenu("Add a pet", std::move(items));
}

MenuItem more_menu(App& app, const std::vector<TrayPet>& pets) {
  std::vector<MenuItem> deletes = delete_menu_items(pets);
  deletes.push_back(separator());
  // "Delete all" needs at least two pets. With exactly one, the single delete item does the same
  // job.
  deletes.push_back(item("tray-del-all", "Delete all my pets…", pets.size() >= 2));
  return submenu("More",
                 {item("tray-new", whats_new_label()), submenu("Delete a pet", std::move(deletes), !pets.empty()),
                  stats_menu_item(telemetry::stats_checked(app))});
}

// Names that differ only in case count as one, in any script.
std::string unicode_lower(const std::string& text) {
  // g_utf8_strdown needs valid UTF-8, so bytes that are not valid UTF-8 fall back to pets::lower.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return pets::lower(text);
  gchar* folded = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  // The GLib buffer is copied into the string first and only then freed with g_free.
  std::string out = folded;
  g_free(folded);
  return out;
}

}  // namespace

std::vector<TrayPet> tray_pet_list(App& app) {
  std::vector<TrayPet> list = pets::user_pets(app);
  std::vector<shimeji::Character> characters = shimeji::list_characters();
  std::vector<std::string> names;
  names.reserve(characters.size());
  // Shortened before anything else looks at them, like the pets' names.
  for (const shimeji::Character& c : characters) names.push_back(pets::short_text(c.name));
  std::vector<std::string> labels = character_labels(names);
  // characters, names and labels share indexes, because character_labels returns exactly one label
  // per name, in order.
  for (std::size_t i = 0; i < characters.size(); ++i) list.push_back({characters[i].id, labels[i]});
  return list;
}

std::vector<std::string> character_labels(const std::vector<std::string>& names) {
  std::map<std::string, int> seen;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    // The map counts occurrences of each lowered name. The first keeps its plain spelling, and
    // later ones get " n". For example, {"Shime","SHIME","Rex","shime"} gives "Shime", "SHIME 2",
    // "Rex" and "shime 3", each followed by " (shimeji)".
    int n = ++seen[unicode_lower(name)];
    out.push_back((n == 1 ? name : name + " " + std::to_string(n)) + " (shimeji)");
  }
  return out;
}

bool pets_shown(App& app) {
  for (const std::string& label : pets::pet_windows(app)) {
    auto visible = app.shell.is_visible(label);
    // A window whose visibility cannot be read counts as hidden.
    if (visible && *visible) return true;
  }
  auto labels = app.shell.window_labels();
  // The overlay window counts as soon as it exists, whatever its visibility.
  return std::find(labels.begin(), labels.end(), "shimeji") != labels.end();
}

std::string whats_new_label() { return std::string("What's new in ") + identity::version + "…"; }

MenuItem stats_menu_item(bool checked) {
  MenuItem m;
  m.kind = MenuItem::Kind::check;
  m.id = "tray-stats";
  m.text = "Share anonymous stats";
  m.checked = checked;
  return m;
}

std::vector<MenuItem> delete_menu_items(const std::vector<TrayPet>& list) {
  std::vector<MenuItem> out;
  for (const TrayPet& pet : list) out.push_back(item("tray-del-" + pet.id, pet.label));
  return out;
}

shell::Menu build_tray_menu(App& app) {
  shell::Menu menu;
  // While an update is offered its item comes first, set apart.
  if (auto update = updates::update_menu_item(app)) {
    menu.push_back(std::move(*update));
    menu.push_back(separator());
  }
  // One reading of the pets and the pack store serves both lists.
  const std::vector<TrayPet> pets = tray_pet_list(app);
  menu.push_back(add_menu(pets));
  menu.push_back(item("tray-toggle", pets_shown(app) ? "Hide pets" : "Show pets"));
  menu.push_back(submenu("Customize", {item("tray-make", "Make your own pet…"), item("tray-reminders", "Reminders…")}));
  menu.push_back(more_menu(app, pets));
  menu.push_back(separator());
  menu.push_back(item("tray-quit", "Quit Wobbin Pet"));
  return menu;
}

void rebuild_tray_menu(App& app) {
  // Without a tray icon the shell refuses the menu; the old menu, if any, stays.
  (void)app.shell.set_tray_menu(build_tray_menu(app));
}

Result<void> create_tray_icon(App& app) {
  // The tray needs a non-empty default icon; check asserts this before anything is created.
  check(!app.config.default_icon.rgba.empty(), "the bundle has an icon");
  shell::TrayOptions options;
  options.id = "main";
  options.icon = app.config.default_icon;
  options.tooltip = "Wobbin Pet";
  options.menu = build_tray_menu(app);
  // The handler captures the App by reference, so the App must outlive the tray icon.
  options.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  return app.shell.create_tray(std::move(options));
}

bool no_tray(App& app) {
  auto present = app.shell.tray_host_present();
  // An unknown answer counts as having a tray. Only a definite "no" means there is none.
  return present && !*present;
}

std::optional<shell::MenuItem> pet_menu_extra(App& app, std::string_view label) {
  // Only pet windows get the extra, and only while there is no tray. The overlay window labelled
  // "shimeji" is refused.
  if (!pets::is_pet_label(label) || !no_tray(app)) return std::nullopt;
  shell::MenuItem whole;
  whole.kind = shell::MenuItem::Kind::submenu;
  whole.text = "Wobbin Pet";
  // The menu is built fresh at each popup, so it matches the tray menu of that moment.
  whole.items = build_tray_menu(app);
  return whole;
}

void tell_if_no_tray(App& app) {
  // With a tray, or with an unknown answer, nothing is printed or queued.
  if (!no_tray(app)) return;
  std::fputs("wobbin-pet: this desktop shows no tray icons; the tray's menu is in each pet's right-click menu\n",
             stderr);
  pets::pet_note_later(app, "No tray here: right-click me for the whole menu.");
}

}  // namespace wobbin::tray
