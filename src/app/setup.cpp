#include "app/setup.h"

#include <algorithm>

#include "app/app.h"
#include "app/failure.h"
#include "pets/pets.h"
#include "reminders/reminders.h"
#include "shimeji/shimeji.h"
#include "shimeji/store.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"
#include "updates/updates.h"

namespace wobbin {

Result<void> setup(App& app) {
  // Launch statistics.
  bool first = !app.telemetry.saved.with([](const telemetry::Saved& s) { return s.first_sent; });
  telemetry::track_event(app.telemetry, "app_launch", {{"first", first}, {"imported", telemetry::count_pet_files()}});

  // The tray icon, before any pet window: its menu is rebuilt as they open.
  if (auto r = tray::create_tray_icon(app); !r) return r;

  // The pet windows of the last run, or the first pet.
  if (auto r = pets::restore_pet_windows(app); !r) return r;
  tray::tell_if_no_tray(app);

  // What an interrupted import or deletion left in the pack store; imports wait for it.
  start_thread([] { shimeji::sweep_store(); });

  // Pet files given at launch, one after another, each beside the first pet.
  for (const std::string& path : pets::pet_file_args(app.args)) {
    pets::open_file(app, path, pets::first_pet_position(app), "open");
  }

  start_thread([&app] { telemetry::telemetry_loop(app); });

  // Reminders: the list, its thread, the links given at launch, and the links that come later.
  reminders::load_reminders(app);
  start_thread([&app] { reminders::reminders_loop(app); });
  for (const std::string& link : launch_reminders_links(app.shell.launch_links(), app.args)) {
    reminders::handle_reminders_link(app, link, true);
  }
  app.shell.listen("deep-link://new-url",
                   [&app](const json::Value& payload) { reminders::on_deep_link_urls(app, payload); });

  start_thread([&app] { updates::update_check_loop(app); });
  // After an update: the statistics, and a pet says so.
  updates::after_update_notice(app);

  start_thread([&app] { pets::idle_loop(app); });

  // The overlay: its cursor thread, and the window when characters are out or a choice waits.
  start_thread([&app] { shimeji::shimeji_cursor_loop(app); });
  shimeji::sync_overlay(app);

  // Last: the pet windows exist by now.
  start_thread([&app] { pets::pointer_loop(app); });
  return Ok();
}

std::vector<std::string> launch_reminders_links(const Result<std::vector<std::string>>& launch_links,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> links;
  std::vector<std::string> unmatched;  // launch links not yet met among the arguments
  if (launch_links) {
    for (const std::string& link : *launch_links) {
      if (!reminders::is_reminders_link(link)) continue;
      links.push_back(link);
      unmatched.push_back(link);
    }
  }
  for (const std::string& arg : args) {
    if (!reminders::is_reminders_link(arg)) continue;
    if (auto it = std::find(unmatched.begin(), unmatched.end(), arg); it != unmatched.end()) {
      unmatched.erase(it);
      continue;
    }
    links.push_back(arg);
  }
  return links;
}

}  // namespace wobbin
