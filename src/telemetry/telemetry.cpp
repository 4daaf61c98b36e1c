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

Result<Saved> parse_saved(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  auto f = json::Fields::of(*doc, "struct Saved",
                            {"id", "off", "first_sent", "day", "pokes", "pets", "reminded", "naps", "woke"});
  if (!f) return f.error();
  Saved s;
  auto id = f->optional("id", json::to_string, std::string());
  auto off = f->optional("off", json::to_bool, false);
  auto first_sent = f->optional("first_sent", json::to_bool, false);
  auto day = f->optional("day", json::to_u64, std::uint64_t{0});
  if (!id) return id.error();
  if (!off) return off.error();
  if (!first_sent) return first_sent.error();
  if (!day) return day.error();
  s.id = *id;
  s.off = *off;
  s.first_sent = *first_sent;
  s.day = *day;
  for (auto [key, field] : {std::pair{"pokes", &s.pokes}, std::pair{"pets", &s.pets},
                            std::pair{"reminded", &s.reminded}, std::pair{"naps", &s.naps},
                            std::pair{"woke", &s.woke}}) {
    auto v = f->optional(key, json::to_u32, std::uint32_t{0});
    if (!v) return v.error();
    *field = *v;
  }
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
  if (auto path = data_file("telemetry.json")) {
    if (auto text = files::read_file(*path)) {
      if (auto parsed = parse_saved(*text)) saved = *parsed;
    }
  }
  bool new_id = saved.id.empty();
  if (new_id) saved.id = random_id();
  t->start = now;
  t->saved.set(saved);
  if (new_id) save_telemetry(*t);

  if (auto path = data_file("pending.json")) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
      if (!saved.off) {
        if (auto text = files::read_file(*path)) {
          auto events = json::parse(*text, json::Duplicates::keep_last);
          if (events && events->is_array()) t->queue.set(std::vector<json::Value>(events->begin(), events->end()));
        }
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
  if (auto path = data_file("telemetry.json")) (void)files::write_atomically(*path, text);
  t.dirty = false;
}

void save_pending(Telemetry& t) {
  t.queue.with([](const std::vector<json::Value>& queue) {
    auto path = data_file("pending.json");
    if (!path) return;
    if (queue.empty()) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    } else {
      (void)files::write_atomically(*path, json::dump(json::Value(queue)));
    }
  });
}

}  // namespace wobbin::telemetry
