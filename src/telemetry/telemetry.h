// Anonymous statistics and crash reports: the shared state, its files, the events, the hand-over
// of batches to the pet pages, and the crash hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/locked.h"
#include "common/result.h"
#include "json/json.h"

namespace wobbin {
struct App;
namespace router {
struct Command;
}
}  // namespace wobbin

namespace wobbin::telemetry {

using Instant = std::chrono::steady_clock::time_point;

// The telemetry.json record.
struct Saved {
  std::string id;  // the install id: 32 lower-case hex digits
  bool off = false;
  bool first_sent = false;
  std::uint64_t day = 0;  // day number of the last app_active event
  std::uint32_t pokes = 0;
  std::uint32_t pets = 0;
  std::uint32_t reminded = 0;
  std::uint32_t naps = 0;
  std::uint32_t woke = 0;

  bool operator==(const Saved&) const = default;
};

// Lock order: `last_take` before `queue` and before `saved`; no lock of another state is taken
// while one of these is held.
struct Telemetry {
  Instant start;
  Locked<Saved> saved;
  Locked<std::vector<json::Value>> queue;  // events not yet delivered, oldest first
  Locked<std::optional<Instant>> last_take;
  Locked<std::set<std::string>> seen;  // error keys reported in this run
  std::atomic<bool> dirty{false};
};

inline constexpr std::size_t queue_limit = 50;
inline constexpr std::size_t errors_per_run = 20;

// ---- State and files ----

// A file in the data folder; none when there is no data folder.
std::optional<std::filesystem::path> data_file(std::string_view name);

// Each field is read on its own: one of the wrong type or out of range (or given twice) keeps its
// default and is counted in `skipped`, except "off", which then counts as off and sets
// `off_unread`. Text that stops being JSON keeps the fields read before the damage (the one it
// broke in is a bad field), sets `damaged` and counts in `skipped`; a document that is not such a
// record is refused.
Result<Saved> parse_saved(std::string_view text, std::size_t* skipped = nullptr, bool* off_unread = nullptr,
                          bool* damaged = nullptr);
std::string write_saved(const Saved& saved);

// Loads the state from telemetry.json, pending.json and crash.txt; may write or remove them.
// telemetry.json is written at once when it gave no install id or no readable switch, or was damaged.
// Files whose content is sent are read only when they are regular files; a link is put aside.
std::unique_ptr<Telemetry> load_telemetry(Instant now);
void save_telemetry(Telemetry& t);
void save_pending(Telemetry& t);
bool telemetry_enabled(Telemetry& t);
std::uint64_t random_u64();
std::string random_id();  // 32 lower-case hex digits

// ---- Events and error reports ----

void track_event(Telemetry& t, std::string_view name, json::Value props);
void track_error(App& app, std::string_view where, std::string_view reason, std::string_view detail);
std::string scrub_paths(std::string_view text);
std::string pet_kind(std::string_view pet_id);
void track_pet_added(App& app, std::string_view how, std::string_view pet_id, bool updated);
void track_pet_deleted(App& app, std::string_view pet_id, bool all);
void track_app_active(App& app);
std::uint32_t count_pet_files();
void request_flush(App& app);

// ---- Hand-over of batches ----

std::uint64_t day_number(std::chrono::system_clock::time_point now);
bool stats_checked(App& app);
// One pass of the telemetry thread; the thread runs it every 60 s.
void telemetry_pass(App& app);
[[noreturn]] void telemetry_loop(App& app);
// Waits up to about 3 s for the pages to deliver the queue, then ends the app.
void quit_after_flush(App& app);

// Commands.
std::vector<router::Command> commands();
Result<json::Ordered> telemetry_count(App& app, const std::string& what);
Result<json::Ordered> telemetry_error(App& app, const std::string& place, const std::string& reason,
                                      const std::string& detail);
Result<json::Ordered> telemetry_take(App& app);
Result<json::Ordered> telemetry_result(App& app, bool ok, const std::vector<json::Value>& events);

// ---- Crash reports ----

// The line crash.txt keeps: "{file name}:{line} {message}".
std::string crash_line(std::string_view file, unsigned line, std::string_view message);
// Writes crash.txt; errors are ignored.
void write_crash_report(std::string_view file, unsigned line, std::string_view message);
// At start: queues the report of crash.txt (or removes it when statistics are off).
void report_crash(Telemetry& t);

}  // namespace wobbin::telemetry
