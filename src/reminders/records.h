// Helpers shared by the file and the link readers.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "reminders/reminders.h"

namespace wobbin::reminders {

// The fields of one element; only objects are reminders.
Result<json::Fields> reminder_fields(const json::Value& element, std::string_view what);
// The seven fields every reminder has, all required.
Result<Reminder> read_reminder(const json::Fields& fields);
// The wall clock in Unix seconds; 0 before 1970.
std::uint64_t unix_now(App& app);

}  // namespace wobbin::reminders
