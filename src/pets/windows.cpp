// Pet windows: their records, pets.json, creating and restoring them, and the helpers that find them.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/app.h"
#include "app/identity.h"
#include "files/files.h"
#include "pets/pets.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"

namespace wobbin::pets {
namespace {

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Whether the centre of a pet placed at (x, y) lies in the work area of one of the monitors.
bool centre_on_a_monitor(std::int32_t x, std::int32_t y, const std::vector<shell::Monitor>& monitors) {
  for (const shell::Monitor& m : monitors) {
    std::int64_t px = wrapping_add(x, saturate_i32(160 * m.scale));
    std::int64_t py = wrapping_add(y, saturate_i32(230 * m.scale));
    const shell::Rect& wa = m.work_area;
    if (wa.x <= px && px < std::int64_t{wa.x} + wa.width && wa.y <= py && py < std::int64_t{wa.y} + wa.height) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- pets.json ----

std::optional<std::filesystem::path> pets_json_path() {
  return files::app_data_path(identity::identifier, "pets.json");
}

namespace {

Result<Place> read_place(const json::Value& value) {
  auto f = json::Fields::of(value, "struct Place", {"x", "y", "pet"});
  if (!f) return f.error();
  auto x = f->required("x", json::to_i32);
  if (!x) return x.error();
  auto y = f->required("y", json::to_i32);
  if (!y) return y.error();
  auto pet = f->optional("pet", json::to_string, std::string("wobbin"));
  if (!pet) return pet.error();
  return Place{std::move(*pet), *x, *y, false};
}

}  // namespace

Result<Places> parse_pets_json(std::string_view text, std::size_t* skipped) {
  auto doc = json::parse_parts(text, json::Duplicates::keep_last_at_top);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error{"invalid type: " + json::describe(*doc) + ", expected a map"};
  Places out;
  std::size_t bad = 0;
  for (const auto& [label, value] : doc->items()) {
    // One pet's bad record costs that pet only.
    if (auto place = read_place(value)) {
      out[label] = std::move(*place);
    } else {
      ++bad;
    }
  }
  // A label given twice keeps its later entry: read again refusing repeats, it shows as a bad part,
  // which counts the earlier entry as left out.
  if (auto strict = json::parse_parts(text, json::Duplicates::refuse)) {
    for (const auto& [label, value] : strict->items()) bad += json::is_bad_part(value) ? 1 : 0;
  }
  if (skipped) *skipped = bad;
  return out;
}

std::string write_pets_json(const Places& places) {
  json::Ordered doc = json::Ordered::object();
  for (const auto& [label, place] : places) {
    json::Ordered entry;
    entry["x"] = place.x;
    entry["y"] = place.y;
    entry["pet"] = place.pet;
    doc[label] = std::move(entry);
  }
  return json::dump(doc);
}

void save_pets(App& app) {
  Pets& pets = app.pets;
  auto [copy, number] = pets.places.with([&](const Places& places) { return std::pair{places, ++pets.snapshots}; });
  auto path = pets_json_path();
  if (!path) return;
  std::optional<Error> failed;
  {
    std::lock_guard lock(pets.writing);
    // A save that took its copy earlier must not put older places over newer ones.
    if (number < pets.written) return;
    pets.written = number;
    if (auto r = files::replace_data_file(*path, write_pets_json(copy)); !r) failed = r.error();
  }
  if (failed) telemetry::track_error(app, "save", "write_failed", failed->message);
}

std::uint64_t save_clock_ms(App& app) {
  Pets& pets = app.pets;
  std::call_once(pets.clock_started, [&] { pets.clock_base = app.shell.now(); });
  auto now = app.shell.now();
  if (now < pets.clock_base) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - pets.clock_base).count());
}

void save_pets_throttled(App& app) {
  Pets& pets = app.pets;
  std::uint64_t now = save_clock_ms(app);
  std::uint64_t last = pets.last_save_ms.load();
  std::uint64_t since = now >= last ? now - last : 0;
  if (since >= 1000) {
    pets.last_save_ms = save_clock_ms(app);
    pets.save_deferred = false;
    save_pets(app);
  } else {
    pets.save_deferred = true;
  }
}

// ---- Finding pet windows ----

std::string pet_of_window(App& app, std::string_view label) {
  return app.pets.places.with([&](const Places& places) {
    auto it = places.find(std::string(label));
    return it == places.end() ? std::string("wobbin") : it->second.pet;
  });
}

std::optional<shell::Position> first_pet_position(App& app) {
  for (const std::string& label : pet_windows(app)) {
    auto visible = app.shell.is_visible(label);
    if (!visible || !*visible) continue;
    auto at = app.shell.outer_position(label);
    if (!at) return std::nullopt;
    return shell::Position{wrapping_add(at->x, beside), at->y};
  }
  return std::nullopt;
}

std::vector<std::string> windows_showing_pet(const Places& places, std::string_view pet,
                                             const std::vector<std::string>& live) {
  std::vector<std::string> out;
  for (const auto& [label, place] : places) {
    if (place.pet != pet) continue;
    if (place.pending || std::find(live.begin(), live.end(), label) != live.end()) out.push_back(label);
  }
  return out;
}

std::string free_pet_label(Places& places, const std::vector<std::string>& live, std::string_view pet) {
  for (std::uint64_t n = 1;; ++n) {
    std::string label = "pet-" + std::to_string(n);
    if (places.contains(label) || std::find(live.begin(), live.end(), label) != live.end()) continue;
    Place reserved;
    reserved.pet = std::string(pet);
    reserved.pending = true;
    places[label] = std::move(reserved);
    return label;
  }
}

// ---- Creating and restoring pet windows ----

Result<void> create_pet_window(App& app, const std::string& label, std::optional<shell::Position> place,
                               const std::string& pet) {
  app.pets.places.with([&](Places& places) {
    Place reserved;
    reserved.pet = pet;
    reserved.pending = true;
    // A window waiting to be restored keeps its saved place until it has its real one.
    if (auto it = places.find(label); it != places.end() && it->second.pending) {
      reserved.x = it->second.x;
      reserved.y = it->second.y;
    }
    places[label] = std::move(reserved);
  });
  auto forget = [&] { app.pets.places.with([&](Places& places) { places.erase(label); }); };

  // The place is given as the window is built, so a window never exists away from its place.
  shell::WindowOptions options;
  options.label = label;
  options.page = "index.html";
  options.title = "Wobbin Pet";
  options.width = window_width;
  options.height = window_height;
  options.visible = false;
  options.position = place;
  options.file_drops = true;
  options.click_through = true;  // until its page sends the mask of what it draws
  if (auto built = app.shell.create_window(options); !built) {
    forget();
    return built;
  }

  auto at = app.shell.outer_position(label);
  app.pets.places.with([&](Places& places) {
    auto it = places.find(label);
    if (it == places.end()) return;
    if (at) {
      it->second.x = at->x;
      it->second.y = at->y;
    }
    it->second.pending = false;
  });
  if (!at) return at.error();

  save_pets(app);
  if (auto shown = app.shell.show(label); !shown) return shown;
  tray::rebuild_tray_menu(app);
  return Ok();
}

void open_pet_window(App& app, const std::string& label, std::optional<shell::Position> place,
                     const std::string& pet, const std::string& how) {
  if (auto r = create_pet_window(app, label, place, pet); !r) {
    telemetry::track_error(app, "window", "open_failed", r.error().message);
    return;
  }
  telemetry::track_pet_added(app, how, pet, false);
}

void add_pet_window(App& app, std::optional<shell::Position> place, const std::string& pet, const std::string& how) {
  // Listed before the lock: the query waits for the main thread, which may want the lock itself.
  // Every window we build has a record from before it exists, so the records guard the labels.
  std::vector<std::string> live = app.shell.window_labels();
  std::string label = app.pets.places.with([&](Places& places) { return free_pet_label(places, live, pet); });
  open_pet_window(app, label, place, pet, how);
}

Result<void> restore_pet_windows(App& app) {
  Places entries;
  if (auto path = pets_json_path()) {
    std::size_t skipped = 0;
    bool whole = false;
    if (auto text = files::read_file(*path)) {
      if (auto parsed = parse_pets_json(*text, &skipped)) {
        entries = std::move(*parsed);
        // An entry whose label is no pet window's is read but never kept either.
        whole = skipped == 0 && std::all_of(entries.begin(), entries.end(),
                                            [](const auto& entry) { return is_pet_label(entry.first); });
      }
    }
    // What could not be read is kept beside the file before the first save replaces it.
    files::note_read(*path, whole);
  }
  if (entries.empty()) return create_pet_window(app, "pet-1", std::nullopt, "wobbin");

  // Each window saves pets.json as it opens: the ones still to come are in it from the start, so a
  // start cut short loses none of them.
  app.pets.places.with([&](Places& places) {
    for (const auto& [label, saved] : entries) {
      if (!is_pet_label(label)) continue;
      Place waiting = saved;
      waiting.pending = true;
      places.emplace(label, std::move(waiting));
    }
  });

  auto listed = app.shell.monitors();
  std::vector<shell::Monitor> monitors = listed ? std::move(*listed) : std::vector<shell::Monitor>{};
  for (const auto& [label, saved] : entries) {
    if (!is_pet_label(label)) continue;
    std::optional<shell::Position> place = shell::Position{saved.x, saved.y};
    // A pet whose centre would be off every screen is brought back to the middle.
    if (!monitors.empty() && !centre_on_a_monitor(saved.x, saved.y, monitors)) place.reset();
    if (auto r = create_pet_window(app, label, place, saved.pet); !r) return r;
  }
  return Ok();
}

void on_web_process_ended(App& app, const std::string& reason) {
  telemetry::track_error(app, "window", "web_process_ended", reason);
}

}  // namespace wobbin::pets
