// Reminders: the shared state, reminders.json, the links from the maker's editor and the thread
// that has the first visible pet say each reminder when it falls due.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/locked.h"
#include "common/result.h"
#include "json/json.h"

namespace wobbin {
struct App;
}

namespace wobbin::reminders {

// A reminder as the maker's editor and the link carry it.
struct Reminder {
  std::string id;
  std::string text;
  std::string kind;  // "at" or "after"
  std::string time;  // "HH:MM", for "at"
  std::string days;  // "every", "weekdays" or "weekends", for "at"
  std::uint32_t minutes = 0;  // for "after"
  bool repeat = false;        // for "after"

  bool operator==(const Reminder&) const = default;
};

// A reminder as reminders.json keeps it.
struct StoredReminder {
  Reminder reminder;
  std::uint64_t next_at = 0;  // Unix seconds an "after" reminder falls due; 0 for "at"

  bool operator==(const StoredReminder&) const = default;
};

struct LastLink {
  std::string text;
  std::uint64_t at = 0;  // Unix seconds
};

// Lock order: `fired` before `list`; `last_link` alone. Telemetry's locks may be taken while
// these are held (a failed save is reported under `list`), never the other way round.
struct Reminders {
  Locked<std::map<std::string, std::uint64_t>> fired;  // id -> minute number it last fired
  Locked<LastLink> last_link;
  Locked<std::vector<StoredReminder>> list;
};

// ---- reminders.json ----

// reminders.json in the data folder (created when missing); none when there is no data folder.
std::optional<std::filesystem::path> reminders_path(App& app);
// A reminder's seven fields as JSON, in record order (the file and the editor's link use it).
json::Ordered reminder_json(const Reminder& r);
// The file's text: compact, keys in record order.
std::string write_stored_reminders(const std::vector<StoredReminder>& list);
// Each reminder is read on its own: one with a fault (a key missing or given twice, a value of the
// wrong type, nesting too deep) is left out and counted in `skipped`. Text that is not JSON,
// trailing text or a top level that is not an array refuse the whole text. A missing "next_at"
// reads as 0.
Result<std::vector<StoredReminder>> parse_stored_reminders(std::string_view text, std::size_t* skipped = nullptr);
// Callers hold the `list` lock. A failed write is reported, the list in memory stays.
void save_reminders(App& app, const std::vector<StoredReminder>& list);
// Once, at setup: fills `list` from the file, dropping or restarting "after" reminders that fell
// due while the app was not running.
void load_reminders(App& app);

// ---- Links ----

inline constexpr std::string_view link_prefix = "zudiduzoz://reminders";

// Whether a launch argument or a handed-over argument goes to handle_reminders_link.
bool is_reminders_link(std::string_view text);
// Replaces the list with the one the link carries. `delay`: the confirmation waits 3 s (launch).
void handle_reminders_link(App& app, std::string_view link, bool delay);
// The listener of "deep-link://new-url": a JSON array of URL texts.
void on_deep_link_urls(App& app, const json::Value& payload);
// The decoded value of the link's first "data" query pair; none when the link is bad.
std::optional<std::string> link_data(std::string_view link);
Result<std::vector<Reminder>> parse_link_reminders(std::string_view text);
std::vector<Reminder> sanitize_link_reminders(const std::vector<Reminder>& list);
std::string cleared_note_text(std::size_t count);
// The confirmation bubble; runs on a thread of its own.
void reminders_cleared_note(App& app, std::size_t count, bool delay);

// ---- The reminders thread ----

// What one pass of the thread works with.
struct Pass {
  std::uint64_t now = 0;         // Unix seconds
  int weekday = 0;               // local: 0 Sunday .. 6 Saturday
  int hour = 0;                  // local
  int minute = 0;                // local
  std::vector<std::string> due;  // texts to say, in list order
  bool changed = false;          // an "after" reminder was advanced or consumed
};

// The clock and the local time of day now.
Pass begin_pass(App& app);
// Decides one reminder in a pass; false: remove it from the list.
bool reminder_due(StoredReminder& stored, Pass& pass, std::map<std::string, std::uint64_t>& fired);
// Sends "pet-remind" to the first visible pet window by label; false when none is visible.
bool pet_remind(App& app, std::string_view text);
// One pass: check, save when changed, say the due texts 5 s apart and count them.
void reminders_pass(App& app);
[[noreturn]] void reminders_loop(App& app);

}  // namespace wobbin::reminders
