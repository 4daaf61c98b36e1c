#include "telemetry/telemetry.h"

#include <sodium.h>

#include <cstdio>

#include "app/identity.h"
#include "files/files.h"

namespace wobbin::telemetry {
namespace {

std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::optional<std::filesystem::path> data_file(std::string_view name) {
  return files::app_data_path(identity::identifier, name);
}

Result<Saved> parse_saved(std::string_view text, std::size_t* skipped, bool* off_unread, bool* damaged) {
  // Damage after an entry does not cost it: a switch read as off before the damage stays off.
  bool broken = false;
  auto doc = json::parse_parts_until_damage(text, broken);
  if (damaged) *damaged = broken;
  if (!doc) return doc.error();
  auto f = json::Fields::of(*doc, "struct Saved",
                            {"id", "off", "first_sent", "day", "pokes", "pets", "reminded", "naps", "woke"});
  if (!f) return f.error();
  // Each field is read on its own: a bad counter must not cost the install id or the user's
  // choice to switch statistics off. A bad field keeps its default.
  Saved s;
  std::size_t bad = 0;
  auto take = [&](auto& field, auto read) {
    if (read) {
      field = *read;
    } else {
      ++bad;
    }
  };
  take(s.id, f->optional("id", json::to_string, std::string()));
  // The user's choice is honoured unless it reads as on: a switch that is there but cannot be
  // read counts as off, so that a damaged entry never sends what the user switched off.
  auto off = f->optional("off", json::to_bool, false);
  take(s.off, off);
  if (!off) s.off = true;
  take(s.first_sent, f->optional("first_sent", json::to_bool, false));
  take(s.day, f->optional("day", json::to_u64, std::uint64_t{0}));
  for (auto [key, field] : {std::pair{"pokes", &s.pokes}, std::pair{"pets", &s.pets},
                            std::pair{"reminded", &s.reminded}, std::pair{"naps", &s.naps},
                            std::pair{"woke", &s.woke}}) {
    take(*field, f->optional(key, json::to_u32, std::uint32_t{0}));
  }
  // What came after the damage was left out.
  if (skipped) *skipped = bad + (broken ? 1 : 0);
  if (off_unread) *off_unread = !off;
  return s;
}

std::string write_saved(const Saved& s) {
  json::Ordered o;
  o["id"] = s.id;
  o["off"] = s.off;
  o["first_sent"] = s.first_sent;
  o["day"] = s.day;
  o["pokes"] = s.pokes;
  o["pets"] = s.pets;
  o["reminded"] = s.reminded;
  o["naps"] = s.naps;
  o["woke"] = s.woke;
  return json::dump(o);
}

std::uint64_t random_u64() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

std::string random_id() { return hex16(random_u64()) + hex16(random_u64()); }

bool telemetry_enabled(Telemetry& t) {
  return t.saved.with([](const Saved& s) { return !s.off; });
}

std::unique_ptr<Telemetry> load_telemetry(Instant now) {
  auto t = std::make_unique<Telemetry>();
  Saved saved;
  bool off_unread = false;
  bool damaged = false;
  if (auto path = data_file("telemetry.json")) {
    std::size_t skipped = 0;
    bool whole = false;
    files::Found found = files::Found::missing;
    // Its install id is sent: never read through a link.
    if (auto text = files::read_file_to_send(*path, &found)) {
      if (auto parsed = parse_saved(*text, &skipped, &off_unread, &damaged)) {
        saved = *parsed;
        whole = skipped == 0;
      }
    }
    // A link put aside may stand for a switch set off: it counts as one that cannot be read.
    if (found == files::Found::link) {
      saved.off = true;
      off_unread = true;
    }
    // What could not be read is kept beside the file before the first save replaces it.
    files::note_read(*path, whole);
  }
  bool new_id = saved.id.empty();
  if (new_id) saved.id = random_id();
  t->start = now;
  t->saved.set(saved);
  // A switch that could not be read is written as the off it counts as, and a damaged file as what
  // was read of it, the original kept beside it.
  if (new_id || off_unread || damaged) save_telemetry(*t);

  if (auto path = data_file("pending.json")) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
      if (!saved.off) {
        bool whole = false;
        // Its events are sent as they are: never read through a link.
        if (auto text = files::read_file_to_send(*path)) {
          auto events = json::parse_parts(*text, json::Duplicates::keep_last);
          if (events && events->is_array()) {
            // Events are kept as they are; only one nested too deep to keep is left out.
            std::vector<json::Value> queue;
            for (json::Value& e : *events) {
              if (!json::holds_bad_part(e)) queue.push_back(std::move(e));
            }
            whole = queue.size() == events->size();
            t->queue.set(std::move(queue));
          }
        }
        // What could not be read is kept beside the file before the first save replaces it.
        files::note_read(*path, whole);
      } else {
        std::filesystem::remove(*path, ec);
      }
    }
  }
  report_crash(*t);
  return t;
}

void save_telemetry(Telemetry& t) {
  std::string text = write_saved(t.saved.copy());
  if (auto path = data_file("telemetry.json")) (void)files::replace_data_file(*path, text);
  t.dirty = false;
}

void save_pending(Telemetry& t) {
  t.queue.with([](const std::vector<json::Value>& queue) {
    auto path = data_file("pending.json");
    if (!path) return;
    if (queue.empty()) {
      (void)files::remove_data_file(*path);
    } else {
      (void)files::replace_data_file(*path, json::dump(json::Value(queue)));
    }
  });
}

}  // namespace wobbin::telemetry
