// Test support for the reminders tests: pet windows on the fake shell, the local time zone, and
// reading what the app did (bubbles, reminders.json, error reports).
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/test_app.h"
#include "files/files.h"
#include "reminders/reminders.h"

namespace wobbin::reminders {

// Found by gtest through argument-dependent lookup because it sits in the Reminder's own
// namespace, so a failing comparison prints every field in one brace group, with repeat shown as
// "repeat" or "once".
inline void PrintTo(const Reminder& r, std::ostream* os) {
  *os << "{" << r.id << ", \"" << r.text << "\", " << r.kind << ", " << r.time << ", " << r.days << ", " << r.minutes
      << ", " << (r.repeat ? "repeat" : "once") << "}";
}

inline void PrintTo(const StoredReminder& s, std::ostream* os) {
  // Prints the reminder as above, then puts the stored next_at after it.
  PrintTo(s.reminder, os);
  *os << " next_at " << s.next_at;
}

}  // namespace wobbin::reminders

namespace wobbin::reminders::test {

using namespace std::chrono_literals;

// Sets the process's time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string before setenv replaces it; when TZ was unset, old_
    // stays empty and the destructor unsets TZ instead of restoring it.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes later localtime_r calls read the new zone; localtime_r alone need not look at TZ
    // again.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::chrono::system_clock::time_point unix_time(std::int64_t seconds) {
  // Whole seconds since the epoch as a wall-clock point, the form FakeShell::set_wall takes.
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// The fake wall clock cut to whole seconds, the unit that Pass::now and next_at are compared in.
inline std::uint64_t wall_seconds(shell::FakeShell& shell) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(shell.wall_now().time_since_epoch()).count());
}

// A pet window; call on the test's (main) thread.
inline void add_pet_window(shell::FakeShell& shell, const std::string& label, bool visible = true) {
  shell::WindowOptions o;
  o.label = label;
  o.page = "index.html";
  o.width = 320;
  o.height = 320;
  o.visible = visible;
  // create_window is a query, so on the main thread it runs at once, while elsewhere it would wait
  // for a pump; on failure ASSERT_TRUE ends only this helper.
  ASSERT_TRUE(shell.create_window(o));
}

// The texts of the "pet-remind" events a window received, in order.
inline std::vector<std::string> reminds(shell::FakeShell& shell, const std::string& label) {
  std::vector<std::string> out;
  // An unknown label gives an empty list.
  if (auto w = shell.window(label)) {
    for (const auto& [event, payload] : w->events) {
      // String payloads are taken as they are; any other payload is kept as its JSON text so the
      // test still sees it.
      if (event == "pet-remind") out.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
    }
  }
  return out;
}

// Pumps the main queue until a window has received `count` reminders.
inline bool wait_reminds(shell::FakeShell& shell, const std::string& label, std::size_t count) {
  // Uses pump_until's default time limit and returns false if the count is not reached within it.
  return shell.pump_until([&] { return reminds(shell, label).size() >= count; });
}

inline std::optional<std::string> reminders_file(const wobbin::testing::TestApp& t) {
  auto text = files::read_file(t.data() / "reminders.json");
  // Nothing when read_file gives nothing, as when no pass has saved the list.
  if (!text) return std::nullopt;
  return *text;
}

inline void write_reminders_file(const wobbin::testing::TestApp& t, const std::string& text) {
  // Creates the data directory first so the atomic write has a directory to land in.
  std::filesystem::create_directories(t.data());
  ASSERT_TRUE(files::write_atomically(t.data() / "reminders.json", text));
}

// The "app_error" events queued, as "where|reason|detail".
inline std::vector<std::string> error_reports(wobbin::testing::TestApp& t) {
  std::vector<std::string> out;
  // Works on a copy of the queued telemetry events; events with any other name are skipped.
  for (const json::Value& e : t.telemetry->queue.copy()) {
    if (e.value("name", "") != "app_error") continue;
    const json::Value& p = e["props"];
    // Missing props read as empty, so an error with no detail ends in "|".
    out.push_back(p.value("where", "") + "|" + p.value("reason", "") + "|" + p.value("detail", ""));
  }
  return out;
}

inline Reminder at_reminder(std::string id, std::string text, std::string time, std::string days = "every") {
  Reminder r;
  r.id = std::move(id);
  r.text = std::move(text);
  r.kind = "at";
  r.time = std::move(time);
  r.days = std::move(days);
  // The "at" branch of reminder_due never reads minutes or next_at; repeat keeps its default.
  r.minutes = 10;
  return r;
}

inline Reminder after_reminder(std::string id, std::string text, std::uint32_t minutes, bool repeat) {
  Reminder r;
  r.id = std::move(id);
  r.text = std::move(text);
  r.kind = "after";
  // The "after" branch of reminder_due reads only minutes, repeat and next_at, so time and days
  // are fixed fillers.
  r.time = "09:00";
  r.days = "every";
  r.minutes = minutes;
  r.repeat = repeat;
  return r;
}

inline json::Value link_element(const Reminder& r) {
  // The seven fields a link carries for one reminder, under the names its JSON uses.
  return {{"id", r.id},     {"text", r.text},       {"kind", r.kind},    {"time", r.time},
          {"days", r.days}, {"minutes", r.minutes}, {"repeat", r.repeat}};
}

// Form-urlencoded, as the maker's editor writes it.
inline std::string form_encode(const std::string& text) {
  // With no reserved characters allowed, every character outside the unreserved set is
  // percent-escaped, and FALSE escapes non-ASCII UTF-8 bytes too; glib allocates the result, so it
  // is copied and then freed.
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

inline std::string link_with(const std::vector<Reminder>& list) {
  json::Value array = json::Value::array();
  for (const Reminder& r : list) array.push_back(link_element(r));
  // The reminders become one JSON array, escaped and placed after "data=".
  return "zudiduzoz://reminders?data=" + form_encode(json::dump(array));
}

}  // namespace wobbin::reminders::test
