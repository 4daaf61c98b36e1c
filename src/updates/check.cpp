// The update check: the page fetches the manifest whose address the back end hands out (rate
// limited), the back end compares versions, offers a newer one in the tray and has a pet say so
// once per version.
#include <charconv>

#include "app/app.h"
#include "app/identity.h"
#include "files/files.h"
#include "pets/pets.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"
#include "updates/updates.h"

namespace wobbin::updates {
namespace {

// Accepts only a non-empty run of decimal digits that fits in 32 bits. from_chars takes no sign or
// space, and the end check refuses trailing text: "0-beta" stops at '-' and fails, "4294967296"
// overflows and fails, and "007" reads as 7.
std::optional<std::uint32_t> parse_part(std::string_view part) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

// If either version fails to parse, nothing counts as newer, so a manifest with a malformed
// version withdraws any offer instead of making one.
bool is_newer(std::string_view version) {
  auto theirs = parse_version(version);
  auto ours = parse_version(identity::version);
  return theirs && ours && *theirs > *ours;
}

// Whether the "ready" note for `version` was shown already; records it when not.
bool tell_once(std::string_view version) {
  auto path = telemetry::data_file(told_file);
  if (!path) return false;
  // A missing or unreadable record falls through to writing one, so the note is shown.
  if (auto told = files::read_file(*path, 4096)) {
    std::string_view text = *told;
    auto first = text.find_first_not_of(" \t\r\n\v\f");
    auto last = text.find_last_not_of(" \t\r\n\v\f");
    // Trims surrounding whitespace so that a record of "0.7.1\n" matches "0.7.1"; a record that is
    // all whitespace becomes empty.
    text = first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
    if (text == version) return false;
  }
  // Reports a new telling only when the record was written, so a failed write means no note this
  // time.
  return files::write_atomically(*path, version).ok();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = parse_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    // On the last part dot is npos and nothing remains to parse.
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return Version{parts[0], parts[1], parts[2]};
}

// Fields are read in a fixed order (url, bytes, signature), and the first one that fails gives the
// error. bytes must fit a u64, so a negative value is refused.
Result<UpdateFile> parse_update_file(const json::Value& v) {
  auto fields = json::Fields::of(v, "struct UpdateFile", {"url", "bytes", "signature"});
  if (!fields) return fields.error();
  auto url = fields->required("url", json::to_string);
  if (!url) return url.error();
  auto bytes = fields->required("bytes", json::to_u64);
  if (!bytes) return bytes.error();
  auto signature = fields->required("signature", json::to_string);
  if (!signature) return signature.error();
  return UpdateFile{std::move(*url), *bytes, std::move(*signature)};
}

Result<Latest> parse_latest(const json::Value& v) {
  auto fields = json::Fields::of(v, "struct Latest", {"version", "windows", "mac"});
  if (!fields) return fields.error();
  auto version = fields->required("version", json::to_string);
  if (!version) return version.error();
  Latest latest{std::move(*version), std::nullopt, std::nullopt};
  // An absent or null platform entry stays nullopt. A present entry that fails to parse refuses
  // the whole manifest.
  for (auto [key, out] : {std::pair{"windows", &latest.windows}, std::pair{"mac", &latest.mac}}) {
    const json::Value* entry = fields->find(key);
    if (!entry || entry->is_null()) continue;
    auto file = parse_update_file(*entry);
    if (!file) return file.error();
    *out = std::move(*file);
  }
  return latest;
}

// Validates the manifest only, then hands back the original value unchanged for the handler to
// parse again.
Result<json::Value> read_latest(const json::Value& v) {
  auto latest = parse_latest(v);
  if (!latest) return latest.error();
  return v;
}

std::string manifest_address(App& app) { return app.config.site + "/app-latest.json"; }

std::string download_page(App& app) { return tray::maker_page(app, "/download"); }

Result<json::Ordered> update_ask(App& app) {
  Updates& u = app.updates;
  Instant now = app.shell.now();
  // The quiet check comes first and leaves last_ask untouched, so asks during the quiet window
  // don't push back the next handout.
  bool quiet = u.found_at.with([&](const std::optional<Instant>& found) { return found && now - *found < quiet_after_found; });
  if (quiet) return json::Ordered(nullptr);
  // last_ask moves only when the address is handed out, so asks refused within ask_gap don't
  // extend the wait.
  bool hand_out = u.last_ask.with([&](std::optional<Instant>& last) {
    if (last && now - *last < ask_gap) return false;
    last = now;
    return true;
  });
  return hand_out ? json::Ordered(manifest_address(app)) : json::Ordered(nullptr);
}

Result<json::Ordered> update_found(App& app, const json::Value& value) {
  auto latest = parse_latest(value);
  if (!latest) return latest.error();  // the router's reader refused it already
  Updates& u = app.updates;
  Instant now = app.shell.now();
  // found_at never moves backwards if the clock reads earlier than the stored time.
  u.found_at.with([&](std::optional<Instant>& found) {
    if (!found || *found < now) found = now;
  });

  bool newer = is_newer(latest->version);
  // Only the mac entry is kept as the offer. An older, equal or unparsable version clears it.
  u.offered.set(newer ? latest->mac : std::nullopt);
  std::optional<std::string> version = newer ? std::optional(latest->version) : std::nullopt;
  // The tray is rebuilt only when the offered version actually changes, so repeating the same
  // manifest leaves the menu alone.
  bool changed = u.offered_version.with([&](std::optional<std::string>& offered) {
    bool differs = offered != version;
    offered = version;
    return differs;
  });
  if (changed) tray::rebuild_tray_menu(app);
  if (newer && tell_once(latest->version)) pets::pet_note_later(app, std::string(ready_note));
  return json::Ordered(nullptr);
}

std::optional<shell::MenuItem> update_menu_item(App& app) {
  Updates& u = app.updates;
  auto version = u.offered_version.copy();
  if (!version) return std::nullopt;
  shell::MenuItem item;
  item.kind = shell::MenuItem::Kind::item;
  item.id = "tray-update";
  // While installing, the item is disabled and its id is recorded in progress_item.
  if (u.installing.copy()) {
    item.text = "Updating…";
    item.enabled = false;
    u.progress_item.set(item.id);
  } else {
    item.text = "Update to " + *version;
  }
  return item;
}

// Never returns. It sleeps first, so the first event comes one check_period after start.
void update_check_loop(App& app) {
  for (;;) {
    app.shell.sleep_for(check_period);
    app.shell.emit("update-check", nullptr);
  }
}

}  // namespace wobbin::updates
