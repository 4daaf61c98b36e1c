// What each tray menu item does when chosen.
#include <filesystem>

#include "app/app.h"
#include "app/failure.h"
#include "app/identity.h"
#include "pets/pets.h"
#include "reminders/reminders.h"
#include "shimeji/shimeji.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"
#include "updates/updates.h"

namespace wobbin::tray {
namespace {

// Each prefix splits a menu id into an action and a pet id. The exact ids are compared first in
// on_tray_menu_event, so "tray-del-all" never reaches delete_one with "all" as a pet id.
constexpr std::string_view add_prefix = "tray-add-";
constexpr std::string_view del_prefix = "tray-del-";
constexpr std::string_view shimeji_prefix = "shimeji:";

// The opener's failures are not the user's business here.
void open_page(App& app, std::string_view path, std::string_view fragment = {}) {
  (void)app.shell.open_url(maker_page(app, path, fragment));
}

// The dialog answers later through the callback. That callback captures the App by reference, so
// the App has to outlive the open dialog.
void choose_file(App& app) {
  shell::FileFilter filter;
  filter.name = "Wobbin Pet or shimeji";
  filter.extensions = {"zudiduzoz", "zip", "rar", "mascot"};
  app.shell.pick_file("", {filter}, [&app](std::optional<std::string> path) { on_files_chosen(app, path); });
}

// pets_hidden is set before the windows change, so sync_overlay sees the new state. The menu is
// rebuilt last, so the toggle's label comes from the windows as they are after the change.
void show_or_hide_pets(App& app, bool show) {
  app.pets_hidden = !show;
  for (const std::string& label : pets::pet_windows(app)) {
    // One window that will not change does not stop the others.
    (void)(show ? app.shell.show(label) : app.shell.hide(label));
  }
  shimeji::sync_overlay(app);
  rebuild_tray_menu(app);
}

// The direction comes from what pets_shown reads on screen, not from pets_hidden. While even one
// window is visible, the pets count as shown, so the first toggle hides every window.
void toggle_pets(App& app) { show_or_hide_pets(app, !pets_shown(app)); }

void switch_stats(App& app) {
  telemetry::Telemetry& t = app.telemetry;
  // The flag flips inside the lock, and the day's counters are zeroed only when statistics go off.
  // Going back on changes the flag alone: the install id, first_sent and the day stay as they
  // were.
  bool switching_off = t.saved.with([](telemetry::Saved& s) {
    bool was_on = !s.off;
    s.off = was_on;
    if (was_on) s.pokes = s.pets = s.reminded = s.naps = s.woke = 0;
    return was_on;
  });
  if (switching_off) {
    // Saving the emptied queue removes pending.json, as the tests expect. A crash report left from
    // an earlier run goes too.
    t.queue.with([](std::vector<json::Value>& queue) { queue.clear(); });
    telemetry::save_pending(t);
    if (auto crash = telemetry::data_file("crash.txt")) {
      // The error_code overload keeps a missing file or a failed removal from throwing.
      std::error_code ignored;
      std::filesystem::remove(*crash, ignored);
    }
  }
  // Saved in both directions, so the flag persists whichever way it went.
  telemetry::save_telemetry(t);
  rebuild_tray_menu(app);
}

// Quitting has three outcomes. With statistics off, the app exits at once and saves nothing. If
// nothing is queued after saving, it also exits at once. Otherwise the pages are asked to send the
// queue, and a thread waits before exiting.
void quit(App& app) {
  telemetry::Telemetry& t = app.telemetry;
  if (!telemetry::telemetry_enabled(t)) {
    app.shell.exit(0);
    return;
  }
  std::uint64_t today = telemetry::day_number(app.shell.wall_now());
  // The day's counters go out as one app_active event when any counter is nonzero or the stored
  // day is not today. For example, pokes 3 on today's day queues one event.
  bool active = t.saved.with([&](const telemetry::Saved& s) {
    return s.pokes != 0 || s.pets != 0 || s.reminded != 0 || s.naps != 0 || s.woke != 0 || s.day != today;
  });
  if (active) telemetry::track_app_active(app);
  // Both files are written before any exit path. A queued app_active therefore survives to the
  // next run if the upload never comes.
  telemetry::save_telemetry(t);
  telemetry::save_pending(t);
  bool empty = t.queue.with([](const std::vector<json::Value>& queue) { return queue.empty(); });
  if (empty) {
    app.shell.exit(0);
    return;
  }
  // A last chance for the pages to deliver the queue; the wait ends the app.
  telemetry::request_flush(app);
  start_thread([&app] { telemetry::quit_after_flush(app); });
}

void delete_all(App& app) {
  std::vector<std::string> ids;
  // The ids come from tray_pet_list, which holds only user pets and shimeji characters, so
  // built-in pets are never among them. The true argument marks the "all" form of the question.
  for (const TrayPet& pet : tray_pet_list(app)) ids.push_back(pet.id);
  pets::confirm_delete(app, std::move(ids), true);
}

void delete_one(App& app, std::string_view rest) {
  // Built-in pets cannot be deleted.
  if (!pets::is_user_pet_id(rest) && !rest.starts_with(shimeji_prefix)) return;
  pets::confirm_delete(app, {std::string(rest)}, false);
}

void add(App& app, std::string_view rest) {
  // The shimeji branch runs on the calling thread and starts no thread. The menu is rebuilt
  // because the overlay window alone makes pets_shown true.
  if (rest.starts_with(shimeji_prefix)) {
    // The overlay shows again even while the pet windows stay hidden.
    app.pets_hidden = false;
    std::string id(rest);
    shimeji::bring_out_character(app, id);  // checks that the character exists
    telemetry::track_pet_added(app, "menu", id, false);
    rebuild_tray_menu(app);
    return;
  }
  // Ids such as "nobody", "shimej" or "my-../x" fail both checks and add nothing.
  if (!pets::is_builtin_pet(rest) && !pets::is_user_pet_id(rest)) return;
  // The position is read on the main thread before the thread starts. The thread gets its own
  // copies of the position and the id, and only the App by reference.
  auto place = pets::first_pet_position(app);
  start_thread([&app, place, pet = std::string(rest)] { pets::add_pet_from_menu(app, place, pet); });
}

}  // namespace

std::string maker_page(App& app, std::string_view path, std::string_view fragment) {
  return app.config.site + std::string(path) + "?utm_source=wobbin-pet-app" + std::string(fragment);
}

std::string form_urlencode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Reserving three bytes per input byte covers the worst case, where every byte becomes "%XX".
  out.reserve(bytes.size() * 3);
  // Reading each byte as unsigned char keeps bytes above 0x7F from indexing hex with a negative
  // shift. For example, "é" is the two bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : bytes) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (kept) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string reminders_fragment(App& app) {
  // Only the Reminder part of each entry is copied out under the lock, so next_at never reaches
  // the page. The JSON is then built without holding the lock.
  auto list = app.reminders.list.with([](const std::vector<reminders::StoredReminder>& stored) {
    std::vector<reminders::Reminder> out;
    for (const auto& s : stored) out.push_back(s.reminder);
    return out;
  });
  // With no reminders, the page still opens on its reminders section but gets nothing to load.
  if (list.empty()) return "#reminders";
  json::Ordered array = json::Ordered::array();
  for (const reminders::Reminder& r : list) array.push_back(reminders::reminder_json(r));
  // The encoding makes quotes, commas and spaces survive in the fragment. For example, "Tea time"
  // becomes "Tea+time".
  return "#reminders=" + form_urlencode(json::dump(array));
}

void show_pets(App& app) { show_or_hide_pets(app, true); }

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "tray-new") return open_page(app, "/changelog");
  if (id == "tray-make") return open_page(app, "/");
  if (id == "tray-reminders") return open_page(app, "/desktop-pet-maker", reminders_fragment(app));
  if (id == "tray-file") return choose_file(app);
  if (id == "tray-toggle") return toggle_pets(app);
  if (id == "tray-stats") return switch_stats(app);
  if (id == "tray-update") return updates::start_update(app);
  if (id == "tray-quit") return quit(app);
  if (id == "tray-del-all") return delete_all(app);
  // Any id matched neither exactly nor by prefix falls through and does nothing, for example
  // "tray-Quit" or "tray-toggles".
  std::string_view view = id;
  if (view.starts_with(del_prefix)) return delete_one(app, view.substr(del_prefix.size()));
  if (view.starts_with(add_prefix)) return add(app, view.substr(add_prefix.size()));
}

void on_files_chosen(App& app, const std::optional<std::string>& path) {
  // A cancelled dialog gives nullopt, and an empty path is ignored the same way. "file" is how the
  // import is labelled for telemetry.
  if (!path || path->empty()) return;
  pets::spawn_open_file(app, *path, std::nullopt, "file");
}

}  // namespace wobbin::tray
