// Deleting pets the user added: the question, and the worker that removes their files and windows.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/app.h"
#include "app/failure.h"
#include "files/files.h"
#include "pets/pet_file.h"
#include "pets/pets.h"
#include "shimeji/shimeji.h"
#include "shimeji/store.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"

namespace wobbin::pets {

std::string delete_question(App& app, const std::vector<std::string>& ids, bool all) {
  if (all) {
    return "Delete all " + std::to_string(ids.size()) +
           " of your pets from Wobbin Pet? Wobbin, Deza and Veder stay. Your saved .zudiduzoz files aren't touched: "
           "open one again to bring that pet back.";
  }
  std::string label = "this pet";
  if (!ids.empty()) {
    // The text the tray shows for that pet.
    for (const LibraryEntry& entry : tray::tray_pet_list(app)) {
      if (entry.id == ids.front()) {
        label = entry.label;
        break;
      }
    }
  }
  return "Delete " + label + " from Wobbin Pet? Your saved .zudiduzoz file isn't touched: open it again to bring " +
         label + " back.";
}

void confirm_delete(App& app, std::vector<std::string> ids, bool all) {
  std::string question = delete_question(app, ids, all);
  app.shell.confirm("Delete a pet", std::move(question), shell::DialogKind::warning, "Delete", "Cancel",
                    [&app, ids = std::move(ids), all](bool answer) { on_delete_confirmed(answer, app, ids, all); });
}

void on_delete_confirmed(bool answer, App& app, std::vector<std::string> ids, bool all) {
  if (!answer) return;
  start_thread([&app, ids = std::move(ids), all] { delete_pets(app, ids, all); });
}

namespace {

void delete_characters(App& app, const std::vector<std::string>& ids, bool all) {
  for (const std::string& id : ids) telemetry::track_pet_deleted(app, id, all);
  if (shimeji::shimeji_dir()) {
    shimeji::remove_characters(ids);
    shimeji::update_kept(app, [&](shimeji::Kept& kept) {
      std::erase_if(kept.out, [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
    });
    shimeji::leave_overlay(app, ids);
    shimeji::sync_overlay(app);  // closes when nothing is out any more
  }
  tray::rebuild_tray_menu(app);
}

}  // namespace

void delete_pets(App& app, const std::vector<std::string>& ids, bool all) {
  std::vector<std::string> characters;
  for (const std::string& id : ids) {
    if (id.starts_with("shimeji:")) characters.push_back(id);
  }
  if (!characters.empty()) delete_characters(app, characters, all);

  // Only ids of the user-pet form ever become a path; every other id is left alone.
  std::vector<std::string> deleted;
  for (const std::string& id : ids) {
    if (is_user_pet_id(id)) deleted.push_back(id);
  }
  if (deleted.empty()) return;

  // Counted before the files go: the file tells the kind of pet.
  for (const std::string& id : deleted) telemetry::track_pet_deleted(app, id, all);
  auto dir = pets_dir();
  if (!dir) return;
  for (const std::string& id : deleted) {
    auto file = *dir / (id + "." + std::string(pet_extension));
    if (unlink(file.c_str()) != 0) {
      telemetry::track_error(app, "delete", "remove_failed", files::os_error_text(errno));
    }
  }

  std::vector<std::string> windows = pet_windows(app);
  std::vector<std::string> showing;
  for (const std::string& label : windows) {
    std::string pet = pet_of_window(app, label);
    if (std::find(deleted.begin(), deleted.end(), pet) != deleted.end()) showing.push_back(label);
  }
  // There is always one pet window: when every one showed a deleted pet, the last stays, hidden, as Wobbin.
  bool every_window = !showing.empty() && showing.size() == windows.size();
  for (std::size_t i = 0; i < showing.size(); ++i) {
    const std::string& label = showing[i];
    if (every_window && i + 1 == showing.size()) {
      app.pets.places.with([&](Places& places) {
        if (auto it = places.find(label); it != places.end()) it->second.pet = "wobbin";
      });
      (void)app.shell.hide(label);
      app.shell.emit_to(label, "pet-reload", nullptr);
    } else {
      app.pets.places.with([&](Places& places) { places.erase(label); });
      app.pets.masks.with([&](auto& masks) { masks.erase(label); });
      (void)app.shell.destroy(label);
    }
  }
  save_pets(app);
  tray::rebuild_tray_menu(app);
}

}  // namespace wobbin::pets
