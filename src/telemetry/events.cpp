/*
 * Builds statistics events and queues them. Each event gets a random id and joins a bounded shared
 * queue. Error reports are reported once per key per run, with paths stripped from their detail.
 * Pet events classify a pet by its id or by its stored file. The daily app_active event takes the
 * saved counters and zeroes them. Counters bumped by the pages land in Saved and are marked dirty
 * for the next telemetry pass to save. Events that should go out soon emit telemetry-flush, which
 * asks the pages for an upload.
 */
#include <filesystem>

#include "app/app.h"
#include "files/files.h"
#include "pets/pet_file.h"
#include "pets/pets.h"
#include "telemetry/telemetry.h"

namespace wobbin::telemetry {
namespace {

// Decodes one UTF-8 sequence at `i`; a stray byte counts as one character of its own.
char32_t next_char(std::string_view s, std::size_t& i) {
  // Example: é is 0xc3 0xa9. The lead byte 0xc3 >> 5 is 6, so len is 2.
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte decides the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte or any other lead byte is read as one character.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text falls back to its lead byte alone.
  if (i + len > s.size()) len = 1;
  // Keeps only the payload bits of the lead byte: for len 2 the mask is 0xff >> 3 = 0x1f, so 0xc3
  // gives 0x03, and the loop then makes (0x03 << 6) | 0x29 = 0xe9.
  char32_t c = len == 1 ? b : b & (0xff >> (len + 1));
  for (int k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    // A byte that is not 10xxxxxx breaks the sequence. Only the lead byte is consumed and
    // returned, so the next call starts at the breaking byte.
    if ((cont >> 6) != 2) {
      len = 1;
      c = b;
      break;
    }
    c = (c << 6) | (cont & 0x3f);
  }
  i += len;
  return c;
}

// The Unicode White_Space characters.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Returns the prefix holding at most `count` characters, as next_char counts them, so an accepted
// multi-byte sequence is never split.
std::string cut_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) next_char(s, i);
  return std::string(s.substr(0, i));
}

}  // namespace

void track_event(Telemetry& t, std::string_view name, json::Value props) {
  if (!telemetry_enabled(t)) return;
  json::Value event = {{"id", random_id()}, {"name", std::string(name)}, {"props", std::move(props)}};
  t.queue.with([&](std::vector<json::Value>& queue) {
    // At queue_limit (50) the oldest event is dropped first, so 51 calls keep the 2nd through the
    // 51st.
    if (queue.size() >= queue_limit) queue.erase(queue.begin());
    queue.push_back(std::move(event));
  });
}

// Splits on Unicode white space and replaces each word holding a slash or a backslash with <path>.
// It rejoins the words with single spaces, then cuts the result to 200 characters. Example:
// "cannot write /home/me/x: no" becomes "cannot write <path> no".
std::string scrub_paths(std::string_view text) {
  std::string out;
  auto add = [&](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word.find_first_of("/\\") != std::string_view::npos ? std::string_view("<path>") : word;
  };
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t at = i;
    // `at` keeps the start of this character, because next_char moves `i` past it.
    if (is_space(next_char(text, i))) {
      if (start != std::string_view::npos) add(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) add(text.substr(start));
  // The cut comes after joining, so a trailing <path> can be cut part-way. Counting characters
  // keeps multi-byte text whole.
  return cut_chars(out, 200);
}

void request_flush(App& app) { app.shell.emit("telemetry-flush", nullptr); }

void track_error(App& app, std::string_view where, std::string_view reason, std::string_view detail) {
  std::string scrubbed = scrub_paths(detail);
  // The key is built from the scrubbed detail, so two messages that differ only in a path count as
  // one report.
  std::string key = std::string(where) + "|" + std::string(reason) + "|" + scrubbed;
  bool fresh = app.telemetry.seen.with([&](std::set<std::string>& seen) {
    // The key is recorded before track_event checks the switch, so an error first seen while
    // statistics are off is not queued later in the same run. Once errors_per_run (20) distinct
    // keys are held, every new key is dropped.
    if (seen.size() >= errors_per_run || seen.contains(key)) return false;
    seen.insert(key);
    return true;
  });
  if (!fresh) return;
  track_event(app.telemetry, "app_error",
              {{"where", std::string(where)}, {"reason", std::string(reason)}, {"detail", scrubbed}});
  request_flush(app);
}

std::string pet_kind(std::string_view id) {
  // The id checks come before any file access. Only a user pet's stored file can make it shop or
  // community, and every failure along the way counts as imported.
  if (pets::is_builtin_pet(id)) return "builtin";
  if (id == "shimeji:builtin") return "shimeji_builtin";
  if (id.starts_with("shimeji:")) return "shimeji";
  // Paths are built only from ids of the user-pet form.
  if (!pets::is_user_pet_id(id)) return "imported";
  auto dir = pets::pets_dir();
  if (!dir) return "imported";
  auto text = files::read_file(*dir / (std::string(id) + "." + std::string(pets::pet_extension)));
  if (!text) return "imported";
  auto pet = pets::read_pet_file(*text);
  if (!pet || !pet->id) return "imported";
  if (pet->id->starts_with("shop:")) return "shop";
  if (pet->id->starts_with("pub:")) return "community";
  return "imported";
}

void track_pet_added(App& app, std::string_view how, std::string_view pet_id, bool updated) {
  track_event(app.telemetry, "app_pet_added",
              {{"how", std::string(how)}, {"kind", pet_kind(pet_id)}, {"updated", updated}});
  request_flush(app);
}

void track_pet_deleted(App& app, std::string_view pet_id, bool all) {
  track_event(app.telemetry, "app_pet_deleted", {{"kind", pet_kind(pet_id)}, {"all", all}});
  request_flush(app);
}

std::uint32_t count_pet_files() {
  auto dir = pets::pets_dir();
  if (!dir) return 0;
  std::uint32_t count = 0;
  std::error_code ec;
  // An iteration error ends the count with what was found so far.
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // Counts names whose extension matches exactly, case included. A name that is only the dot and
    // the extension (dot at 0) is not counted.
    if (dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == pets::pet_extension) ++count;
  }
  return count;
}

void track_app_active(App& app) {
  std::uint64_t today = day_number(app.shell.wall_now());
  // Under one lock, this stamps today's day number, copies the counters for the event and zeroes
  // them. Counts made after this belong to the next day.
  Saved counters = app.telemetry.saved.with([&](Saved& s) {
    s.day = today;
    Saved copy = s;
    s.pokes = s.pets = s.reminded = s.naps = s.woke = 0;
    return copy;
  });
  // The new day and the zeroed counters are written by the next telemetry pass, which saves when
  // dirty.
  app.telemetry.dirty = true;
  std::uint32_t out = 0;
  for (const auto& label : pets::pet_windows(app)) {
    auto visible = app.shell.is_visible(label);
    if (visible && *visible) ++out;
  }
  // Whole minutes on the steady clock since load: 301 s gives 5.
  auto uptime = std::chrono::duration_cast<std::chrono::minutes>(app.shell.now() - app.telemetry.start).count();
  auto reminders = app.reminders.list.with([](const auto& list) { return list.size(); });
  track_event(app.telemetry, "app_active",
              {{"pokes", counters.pokes},
               {"pets", counters.pets},
               {"pets_out", out},
               {"imported", count_pet_files()},
               {"uptime_min", uptime},
               {"reminders", reminders},
               {"reminded", counters.reminded},
               {"naps", counters.naps},
               {"woke", counters.woke}});
}

Result<json::Ordered> telemetry_count(App& app, const std::string& what) {
  if (!telemetry_enabled(app.telemetry)) return json::Ordered(nullptr);
  app.telemetry.saved.with([&](Saved& s) {
    // An unknown name leaves `counter` null and changes nothing, not even dirty.
    std::uint32_t* counter = what == "pet"    ? &s.pets
                             : what == "nap"  ? &s.naps
                             : what == "poke" ? &s.pokes
                             : what == "wake" ? &s.woke
                                              : nullptr;
    if (!counter) return;
    // Saturates at UINT32_MAX instead of wrapping to 0.
    if (*counter < UINT32_MAX) ++*counter;
    app.telemetry.dirty = true;
  });
  return json::Ordered(nullptr);
}

Result<json::Ordered> telemetry_error(App& app, const std::string& place, const std::string& reason,
                                      const std::string& detail) {
  // Place and reason are cut to 24 and 32 characters here; the detail is scrubbed and cut to 200
  // inside track_error.
  track_error(app, cut_chars(place, 24), cut_chars(reason, 32), detail);
  return json::Ordered(nullptr);
}

}  // namespace wobbin::telemetry
