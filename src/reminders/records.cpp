/*
 * Reads one reminder out of parsed JSON for both reminders.json and the link reader.
 * reminder_fields refuses an element that is not an object and gathers the known keys.
 * read_reminder then requires all seven reminder fields with their types and stops at the first
 * fault. unix_now gives the wall clock in whole seconds.
 */
#include "reminders/records.h"

#include <chrono>

#include "app/app.h"

namespace wobbin::reminders {

Result<json::Fields> reminder_fields(const json::Value& element, std::string_view what) {
  if (!element.is_object()) return Error{"invalid type: " + json::describe(element) + ", expected " + std::string(what)};
  return json::Fields::of(element, what, {"id", "text", "kind", "time", "days", "minutes", "repeat", "next_at"});
}

Result<Reminder> read_reminder(const json::Fields& f) {
  Reminder r;
  for (auto [key, field] : {std::pair{"id", &r.id}, std::pair{"text", &r.text}, std::pair{"kind", &r.kind},
                            std::pair{"time", &r.time}, std::pair{"days", &r.days}}) {
    auto v = f.required(key, json::to_string);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  auto minutes = f.required("minutes", json::to_u32);
  if (!minutes) return minutes.error();
  auto repeat = f.required("repeat", json::to_bool);
  if (!repeat) return repeat.error();
  r.minutes = *minutes;
  r.repeat = *repeat;
  return r;
}

std::uint64_t unix_now(App& app) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(app.shell.wall_now().time_since_epoch()).count();
  // Clamped, so a clock before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace wobbin::reminders
