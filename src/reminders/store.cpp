// reminders.json: reading, writing, and the load at setup.
#include "app/app.h"
#include "app/identity.h"
#include "files/files.h"
#include "reminders/reminders.h"
#include "reminders/records.h"
#include "telemetry/telemetry.h"

namespace wobbin::reminders {

std::optional<std::filesystem::path> reminders_path(App&) {
  return files::app_data_path(identity::identifier, "reminders.json");
}

json::Ordered reminder_json(const Reminder& r) {
  json::Ordered o;
  o["id"] = r.id;
  o["text"] = r.text;
  o["kind"] = r.kind;
  o["time"] = r.time;
  o["days"] = r.days;
  o["minutes"] = r.minutes;
  o["repeat"] = r.repeat;
  return o;
}

// Each entry is the seven fields in record order followed by next_at, and the array is dumped
// compact, so an empty list gives "[]".
std::string write_stored_reminders(const std::vector<StoredReminder>& list) {
  json::Ordered out = json::Ordered::array();
  for (const StoredReminder& s : list) {
    json::Ordered o = reminder_json(s.reminder);
    o["next_at"] = s.next_at;
    out.push_back(std::move(o));
  }
  return json::dump(out);
}

namespace {

// A fault in the seven required fields, or a next_at that is not an unsigned 64-bit value, refuses
// this element alone. A missing next_at reads as 0.
Result<StoredReminder> read_stored(const json::Value& element) {
  auto fields = reminder_fields(element, "struct StoredReminder");
  if (!fields) return fields.error();
  auto reminder = read_reminder(*fields);
  if (!reminder) return reminder.error();
  auto next_at = fields->optional("next_at", json::to_u64, std::uint64_t{0});
  if (!next_at) return next_at.error();
  StoredReminder stored;
  stored.reminder = std::move(*reminder);
  stored.next_at = *next_at;
  return stored;
}

}  // namespace

Result<std::vector<StoredReminder>> parse_stored_reminders(std::string_view text, std::size_t* skipped) {
  auto doc = json::parse_parts(text);
  if (!doc) return doc.error();
  if (!doc->is_array()) return Error{"invalid type: " + json::describe(*doc) + ", expected a sequence"};
  std::vector<StoredReminder> out;
  std::size_t bad = 0;
  for (const json::Value& element : *doc) {
    // One bad reminder costs that reminder only.
    if (auto stored = read_stored(element)) {
      out.push_back(std::move(*stored));
    } else {
      ++bad;
    }
  }
  if (skipped) *skipped = bad;
  return out;
}

void save_reminders(App& app, const std::vector<StoredReminder>& list) {
  auto path = reminders_path(app);
  if (!path) return;
  // A failed replace is reported as save/write_failed with its message, and the caller's list is
  // left as it was.
  if (auto written = files::replace_data_file(*path, write_stored_reminders(list)); !written) {
    telemetry::track_error(app, "save", "write_failed", written.error().message);
  }
}

void load_reminders(App& app) {
  std::vector<StoredReminder> kept;
  auto path = reminders_path(app);
  // With no data folder the read counts as failed, so the list set below is empty.
  auto text = path ? files::read_file(*path) : Result<std::string>(Error{"no data folder"});
  std::size_t skipped = 0;
  auto parsed = text ? parse_stored_reminders(*text, &skipped) : Result<std::vector<StoredReminder>>(text.error());
  // What could not be read is kept beside the file before the first save replaces it.
  if (path) files::note_read(*path, parsed && skipped == 0);
  if (parsed) {
    std::uint64_t now = unix_now(app);
    for (StoredReminder& s : *parsed) {
      // A next_at equal to now counts as due, just like one in the past.
      if (s.reminder.kind == "after" && s.next_at <= now) {
        // Fell due while the app was not running: never shown late.
        if (!s.reminder.repeat) continue;
        // Restarts the reminder a full interval from now, so 30 minutes gives now + 1800. Widening
        // to uint64_t first keeps minutes * 60 from overflowing 32 bits.
        s.next_at = now + std::uint64_t{s.reminder.minutes} * 60;
      }
      kept.push_back(std::move(s));
    }
  }
  // The list is set even when reading failed, so whatever was in memory before is replaced by an
  // empty list.
  app.reminders.list.set(std::move(kept));
}

}  // namespace wobbin::reminders
