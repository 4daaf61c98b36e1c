// The reminders' shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/locked.h"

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

// Lock order: `fired` before `list`; `last_link` alone.
struct Reminders {
  Locked<std::map<std::string, std::uint64_t>> fired;  // id -> minute number it last fired
  Locked<LastLink> last_link;
  Locked<std::vector<StoredReminder>> list;
};

}  // namespace wobbin::reminders
