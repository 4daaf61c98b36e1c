/*
 * Checks the reminders pass on the fake shell. Each test sets the fake wall clock and a local time
 * zone, fills app.reminders.list, and runs reminders_pass, or begin_pass or pet_remind alone. It
 * then reads what the pet windows received, the list left behind, reminders.json and the reminded
 * counter. Passes mostly run on the test's main thread, where the fake's sleep_for only moves the
 * clock, so a pass never blocks there. One test runs the pass on a thread of its own instead, so
 * its five-second pauses wait until the test advances the fake clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "reminders/reminders.h"
#include "reminders/test_helpers.h"

namespace wobbin::reminders {
namespace {

using namespace test;
using wobbin::testing::TestApp;

constexpr std::int64_t monday = 1704067200;  // 2024-01-01T00:00:00Z
constexpr std::int64_t day = 86400;
constexpr std::int64_t hour = 3600;

// With the default next_at of 0 an "after" reminder is long overdue; the "at" reminders built here
// never read next_at.
StoredReminder stored(Reminder r, std::uint64_t next_at = 0) {
  StoredReminder s;
  s.reminder = std::move(r);
  s.next_at = next_at;
  return s;
}

// A pet on screen and local time in UTC; passes run on the test's thread, where the fake's
// sleeps move the clock at once.
struct Running : TestApp {
  // A member, so the zone holds for the fixture's whole life and is restored when the fixture is
  // destroyed.
  ScopedTimeZone utc{"UTC"};
  Running() { add_pet_window(shell, "pet-1"); }
  std::vector<std::string> shown() { return reminds(shell, "pet-1"); }
  // The counter that count_reminded raises for each reminder a pet said.
  std::uint32_t reminded() { return telemetry->saved.copy().reminded; }
};

TEST(RemindersThread, PassTakesTheLocalTimeOfDay) {
  TestApp t;
  ScopedTimeZone tz("XST-5:30");  // half an hour matters
  // This is 20:45:59 in UTC. Local time runs five and a half hours ahead, so it reads 02:15:59 on
  // the next day, while now stays the raw Unix seconds.
  t.shell.set_wall(unix_time(monday + 20 * hour + 45 * 60 + 59));
  Pass pass = begin_pass(t.app);
  EXPECT_EQ(pass.now, static_cast<std::uint64_t>(monday + 20 * hour + 45 * 60 + 59));
  EXPECT_EQ(pass.weekday, 2) << "already Tuesday there";
  EXPECT_EQ(pass.hour, 2);
  EXPECT_EQ(pass.minute, 15);
}

TEST(RemindersThread, AnAtReminderFiresOnceInItsMinute) {
  Running t;
  t.reminders.list.set({stored(at_reminder("stand", "Stand up", "08:30"))});
  t.shell.set_wall(unix_time(monday + 8 * hour + 29 * 60 + 50));
  // Three of these passes fall inside 08:30; the first records that minute's number in fired, and
  // the other two find it and skip.
  for (std::int64_t step : {0, 15, 15, 15, 15}) {  // 08:29:50, 08:30:05, :20, :35, :50
    t.shell.advance(std::chrono::seconds(step));
    reminders_pass(t.app);
  }
  EXPECT_EQ(t.shown(), std::vector<std::string>{"Stand up"});
  // At 08:31 the clock string no longer matches "08:30".
  t.shell.advance(15s);  // 08:31:05
  reminders_pass(t.app);
  EXPECT_EQ(t.shown().size(), 1u);

  // A later minute number, so fired no longer blocks it.
  t.shell.set_wall(unix_time(monday + day + 8 * hour + 30 * 60 + 59));
  reminders_pass(t.app);
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"Stand up", "Stand up"})) << "again the next day";
  EXPECT_EQ(t.reminders.list.copy().size(), 1u) << "never removed";
  // The "at" branch keeps the reminder and never sets pass.changed, so nothing is saved.
  EXPECT_FALSE(reminders_file(t)) << "an at reminder never changes the list";
}

TEST(RemindersThread, AnAtReminderFiresOnlyOnItsDays) {
  struct Case {
    const char* days;
    std::int64_t date;
    bool fires;
  };
  // Only the exact strings "weekdays" and "weekends" filter; "Weekends" matches neither and so
  // fires on any day.
  const Case cases[] = {
      {"weekdays", monday, true},          {"weekdays", monday + 4 * day, true},  // Friday
      {"weekdays", monday + 5 * day, false},                                      // Saturday
      {"weekdays", monday + 6 * day, false},                                      // Sunday
      {"weekends", monday + 5 * day, true}, {"weekends", monday + 6 * day, true},
      {"weekends", monday + 4 * day, false}, {"weekends", monday, false},
      {"every", monday + 5 * day, true},    {"Weekends", monday + 4 * day, true},  // read from a file: every day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.days) + " on day " + std::to_string((c.date - monday) / day));
    // A fresh fixture per case, so no fired entry or count carries over.
    Running t;
    t.reminders.list.set({stored(at_reminder("r", "Walk", "18:00", c.days))});
    // 18:00:30 local time, inside the reminder's minute.
    t.shell.set_wall(unix_time(c.date + 18 * hour + 30));
    reminders_pass(t.app);
    EXPECT_EQ(t.shown().size(), c.fires ? 1u : 0u);
  }
}

TEST(RemindersThread, TheRepeatedHourFiresAgainWhenTheClocksGoBack) {
  TestApp t;
  add_pet_window(t.shell, "pet-1");
  ScopedTimeZone eastern("EST5EDT,M3.2.0,M11.1.0");
  const std::int64_t nov3 = 1730592000;  // 2024-11-03T00:00:00Z; 01:30 local is 05:30Z, then 06:30Z
  t.reminders.list.set({stored(at_reminder("r", "Night", "01:30"))});
  t.shell.set_wall(unix_time(nov3 + 5 * hour + 30 * 60 + 10));
  reminders_pass(t.app);
  // An hour of real seconds after the first pass, yet local time reads 01:30 again; the minute
  // numbers differ by 60, so fired does not block the second.
  t.shell.set_wall(unix_time(nov3 + 6 * hour + 30 * 60 + 10));
  reminders_pass(t.app);
  EXPECT_EQ(reminds(t.shell, "pet-1").size(), 2u);
}

TEST(RemindersThread, RemindersSharingAnIdFireOncePerMinute) {
  Running t;
  // fired is keyed by id: "First" records the minute for "same", "Second" finds it and is skipped,
  // and "Third" has an id of its own.
  t.reminders.list.set({stored(at_reminder("same", "First", "09:15")), stored(at_reminder("same", "Second", "09:15")),
                        stored(at_reminder("other", "Third", "09:15"))});
  t.shell.set_wall(unix_time(monday + 9 * hour + 15 * 60));
  reminders_pass(t.app);
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"First", "Third"}));
}

TEST(RemindersThread, AnAfterReminderFiresAtMost120SecondsLateThenAdvancesOrGoes) {
  struct Case {
    std::int64_t late;  // seconds past next_at at the pass
    bool repeat;
    bool shown;
  };
  // A late of -1 is before next_at, so nothing changes. From 0 to 120 is within late_limit, so it
  // is shown, and 121 is consumed unseen. Once-only reminders leave the list either way, and
  // repeating ones move on.
  const Case cases[] = {
      {-1, true, false}, {0, false, true}, {0, true, true}, {120, true, true}, {121, true, false}, {121, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.late) + (c.repeat ? " repeating" : " once"));
    Running t;
    const std::uint64_t due = static_cast<std::uint64_t>(monday) + 600;
    Reminder r = after_reminder("tea", "Tea", 10, c.repeat);
    t.reminders.list.set({stored(r, due)});
    t.shell.set_wall(unix_time(static_cast<std::int64_t>(due) + c.late));
    reminders_pass(t.app);

    EXPECT_EQ(t.shown().size(), c.shown ? 1u : 0u);
    auto list = t.reminders.list.copy();
    if (c.late < 0) {
      EXPECT_EQ(list, std::vector<StoredReminder>{stored(r, due)});
      EXPECT_FALSE(reminders_file(t)) << "nothing changed, nothing saved";
      continue;
    }
    std::vector<StoredReminder> expected;
    // The next due time counts from the pass, not from the old next_at: with late 120 it is due +
    // 720.
    if (c.repeat) expected.push_back(stored(r, due + c.late + 600));
    EXPECT_EQ(list, expected);
    // An emptied list is saved too, because the list got shorter.
    EXPECT_EQ(reminders_file(t), write_stored_reminders(expected)) << "saved in the same pass";
  }
}

TEST(RemindersThread, ARepeatingIntervalCountsFromThePassThatFired) {
  Running t;
  const std::uint64_t start = static_cast<std::uint64_t>(monday);
  t.shell.set_wall(unix_time(monday));
  t.reminders.list.set({stored(after_reminder("tea", "Tea", 10, true), start + 600)});
  // Passes run at 0, 15, ..., 1335 s. The one at 600 fires and sets next_at to 1200. The one at
  // 1200 fires and sets 1800, which no pass reaches.
  for (int pass = 0; pass < 90; ++pass) {  // 22.5 minutes of passes, 15 s apart
    reminders_pass(t.app);
    t.shell.advance(15s);
  }
  EXPECT_EQ(t.shown().size(), 2u);
  EXPECT_EQ(t.reminders.list.copy().at(0).next_at, start + 1800);
}

TEST(RemindersThread, OtherKindsCountAsAfterReminders) {
  Running t;
  Reminder odd = after_reminder("odd", "Odd", 5, false);
  // "At" is not "at", so this one takes the "after" branch: it is 30 s late, so it is shown, and
  // it is dropped since it does not repeat.
  odd.kind = "At";
  t.reminders.list.set({stored(odd, static_cast<std::uint64_t>(monday))});
  t.shell.set_wall(unix_time(monday + 30));
  reminders_pass(t.app);
  EXPECT_EQ(t.shown(), std::vector<std::string>{"Odd"});
  EXPECT_TRUE(t.reminders.list.copy().empty());
}

TEST(RemindersThread, SeveralDueRemindersAreSpokenFiveSecondsApart) {
  Running t;
  t.shell.set_wall(unix_time(monday + 7 * hour));
  // "Two" fell due 60 s before the pass, within late_limit, so one pass says all three in list
  // order.
  t.reminders.list.set({stored(at_reminder("a", "One", "07:00")), stored(after_reminder("b", "Two", 5, false), monday + 7 * hour - 60),
                        stored(at_reminder("c", "Three", "07:00"))});
  // On a thread of its own, so its pauses wait for the fake clock.
  std::thread pass([&] { reminders_pass(t.app); });
  // The pass's is_visible queries come from its own thread, so the pumping inside wait_reminds is
  // what answers them.
  ASSERT_TRUE(wait_reminds(t.shell, "pet-1", 1));
  // Waits until the pass thread sleeps in sleep_for before moving the clock, since its deadline is
  // set from the clock when the sleep begins.
  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.sleepers() == 1; }));
  EXPECT_EQ(t.shown(), std::vector<std::string>{"One"});
  // 1 ms short of the five-second pause, so the next reminder must not appear yet.
  t.shell.advance(4999ms);
  t.shell.pump();
  EXPECT_EQ(t.shown().size(), 1u);
  t.shell.advance(1ms);
  ASSERT_TRUE(wait_reminds(t.shell, "pet-1", 2));
  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.sleepers() == 1; }));
  EXPECT_EQ(t.shown().size(), 2u);
  t.shell.advance(5s);
  ASSERT_TRUE(wait_reminds(t.shell, "pet-1", 3));
  pass.join();
  EXPECT_EQ(t.shown(), (std::vector<std::string>{"One", "Two", "Three"})) << "in list order";
  EXPECT_EQ(t.reminded(), 3u);
}

TEST(RemindersThread, TheFirstVisiblePetByLabelSpeaks) {
  TestApp t;
  add_pet_window(t.shell, "pet-2");
  // pet-1 is hidden, and shimeji, though visible, is expected to get nothing.
  add_pet_window(t.shell, "pet-1", false);
  add_pet_window(t.shell, "pet-10");
  add_pet_window(t.shell, "shimeji");
  EXPECT_TRUE(pet_remind(t.app, "Hello"));
  // Labels compare byte by byte: '1' sorts before '2', so "pet-10" comes first.
  EXPECT_EQ(reminds(t.shell, "pet-10"), std::vector<std::string>{"Hello"}) << "byte order: pet-10 before pet-2";
  EXPECT_TRUE(reminds(t.shell, "pet-2").empty());

  // is_visible on pet-10 now returns an error, which pet_remind treats as hidden.
  t.shell.fail_queries("pet-10", true);
  EXPECT_TRUE(pet_remind(t.app, "Again"));
  EXPECT_EQ(reminds(t.shell, "pet-2"), std::vector<std::string>{"Again"}) << "a failed query counts as hidden";

  ASSERT_TRUE(t.shell.hide("pet-2"));
  // With every pet hidden there is no speaker, so pet_remind returns false.
  EXPECT_FALSE(pet_remind(t.app, "Nobody"));
  EXPECT_TRUE(reminds(t.shell, "shimeji").empty());
}

TEST(RemindersThread, WithEveryPetHiddenDueRemindersAreConsumedUnseenAndUncounted) {
  Running t;
  ASSERT_TRUE(t.shell.hide("pet-1"));
  t.shell.set_wall(unix_time(monday + 12 * hour));
  // The "after" reminder is hours late, so it is dropped unseen; "Lunch" is due, but no pet is
  // visible, so it is neither shown nor counted.
  t.reminders.list.set({stored(at_reminder("lunch", "Lunch", "12:00")), stored(after_reminder("b", "Once", 5, false), 1)});
  reminders_pass(t.app);
  EXPECT_EQ(t.reminders.list.copy().size(), 1u);

  ASSERT_TRUE(t.shell.show("pet-1"));
  t.shell.advance(15s);
  // Still the 12:00 minute, which fired already holds, so showing the pet brings nothing back.
  reminders_pass(t.app);
  EXPECT_TRUE(t.shown().empty()) << "not shown later in the same minute";
  EXPECT_EQ(t.reminded(), 0u);
}

TEST(RemindersThread, ShownRemindersAreCountedWhileStatisticsAreOn) {
  Running t;
  // Cleared so the check below shows that the pass set it.
  t.telemetry->dirty = false;
  t.shell.set_wall(unix_time(monday + 12 * hour));
  t.reminders.list.set({stored(at_reminder("lunch", "Lunch", "12:00"))});
  reminders_pass(t.app);
  EXPECT_EQ(t.reminded(), 1u);
  EXPECT_TRUE(t.telemetry->dirty);

  // At UINT32_MAX the increment is skipped.
  t.telemetry->saved.with([](telemetry::Saved& s) { s.reminded = UINT32_MAX; });
  t.shell.advance(60s);
  // The time follows the clock, now a minute later, so the reminder falls due again.
  t.reminders.list.set({stored(at_reminder("lunch", "Lunch", "12:01"))});
  reminders_pass(t.app);
  EXPECT_EQ(t.reminded(), UINT32_MAX) << "stays at the top";

  t.telemetry->saved.with([](telemetry::Saved& s) {
    // With statistics off, the pass still shows the reminder, but the counter and dirty flag are
    // expected to stay untouched.
    s.off = true;
    s.reminded = 0;
  });
  t.telemetry->dirty = false;
  t.shell.advance(60s);
  t.reminders.list.set({stored(at_reminder("lunch", "Lunch", "12:02"))});
  reminders_pass(t.app);
  EXPECT_EQ(t.shown().size(), 3u);
  EXPECT_EQ(t.reminded(), 0u) << "statistics off";
  EXPECT_FALSE(t.telemetry->dirty);
}

}  // namespace
}  // namespace wobbin::reminders
