// The reminders thread: every 15 s, says the reminders that fall due through the first visible pet.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "pets/pets.h"
#include "reminders/records.h"
#include "reminders/reminders.h"
#include "telemetry/telemetry.h"

namespace wobbin::reminders {
namespace {

using namespace std::chrono_literals;

// A fired reminder may be late by a pass or two; one found later than this (the computer slept)
// is skipped silently.
constexpr std::uint64_t late_limit = 120;

void count_reminded(App& app) {
  telemetry::Telemetry& t = app.telemetry;
  if (!telemetry::telemetry_enabled(t)) return;
  t.saved.with([](telemetry::Saved& s) {
    if (s.reminded < UINT32_MAX) ++s.reminded;
  });
  t.dirty = true;
}

}  // namespace

Pass begin_pass(App& app) {
  Pass pass;
  pass.now = unix_now(app);
  auto seconds = static_cast<time_t>(pass.now);
  struct tm local {};
  localtime_r(&seconds, &local);
  pass.weekday = local.tm_wday;
  pass.hour = local.tm_hour;
  pass.minute = local.tm_min;
  return pass;
}

bool reminder_due(StoredReminder& stored, Pass& pass, std::map<std::string, std::uint64_t>& fired) {
  const Reminder& r = stored.reminder;
  if (r.kind == "at") {
    if (r.days == "weekdays" && (pass.weekday < 1 || pass.weekday > 5)) return true;
    if (r.days == "weekends" && pass.weekday != 0 && pass.weekday != 6) return true;
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d", pass.hour, pass.minute);
    if (r.time != clock) return true;
    // Real minutes, not local ones: a minute repeated when the clocks go back fires again.
    std::uint64_t minute_number = pass.now / 60;
    auto it = fired.find(r.id);
    if (it != fired.end() && it->second == minute_number) return true;
    fired[r.id] = minute_number;
    pass.due.push_back(r.text);
    return true;
  }
  // Any other kind counts as "after".
  if (pass.now < stored.next_at) return true;
  if (pass.now - stored.next_at <= late_limit) pass.due.push_back(r.text);
  pass.changed = true;
  stored.next_at = pass.now + std::uint64_t{r.minutes} * 60;
  return r.repeat;
}

bool pet_remind(App& app, std::string_view text) {
  std::vector<std::string> visible;
  for (std::string& label : pets::pet_windows(app)) {
    auto shown = app.shell.is_visible(label);
    if (shown && *shown) visible.push_back(std::move(label));
  }
  if (visible.empty()) return false;
  // Byte order: "pet-10" before "pet-2".
  std::sort(visible.begin(), visible.end());
  app.shell.emit_to(visible.front(), "pet-remind", json::Value(std::string(text)));
  return true;
}

void reminders_pass(App& app) {
  Pass pass = begin_pass(app);
  app.reminders.fired.with([&](std::map<std::string, std::uint64_t>& fired) {
    app.reminders.list.with([&](std::vector<StoredReminder>& list) {
      std::vector<StoredReminder> kept;
      for (StoredReminder& stored : list) {
        if (reminder_due(stored, pass, fired)) kept.push_back(std::move(stored));
      }
      bool shorter = kept.size() < list.size();
      list = std::move(kept);
      if (pass.changed || shorter) save_reminders(app, list);
    });
  });
  for (std::size_t i = 0; i < pass.due.size(); ++i) {
    if (i > 0) app.shell.sleep_for(5s);
    if (pet_remind(app, pass.due[i])) count_reminded(app);
  }
}

void reminders_loop(App& app) {
  for (;;) {
    reminders_pass(app);
    app.shell.sleep_for(15s);
  }
}

}  // namespace wobbin::reminders
