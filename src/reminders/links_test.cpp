/*
 * Tests the reminder links from start to end. link_data picks the data value out of a link,
 * parse_link_reminders reads that value as JSON, and sanitize_link_reminders drops or mends each
 * reminder. handle_reminders_link then replaces the shared list, saves reminders.json and has the
 * pet show a confirmation bubble. The pure steps are checked with case tables under SCOPED_TRACE.
 * The rest go through the Linked fixture, which waits for each bubble so the confirmation's thread
 * ends before the app. Further tests cover the two-second repeat guard, a running "after" interval
 * kept across an edit, the delayed launch confirmation and the deep-link event listener.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "reminders/reminders.h"
#include "reminders/test_helpers.h"

namespace wobbin::reminders {
namespace {

using namespace test;
using wobbin::testing::TestApp;

// Its data form-decodes to an empty JSON array, so handling it clears the list and the
// confirmation reads "Reminders cleared".
const std::string empty_link = "zudiduzoz://reminders?data=%5B%5D";

// Handles a link on the main thread, as setup does. Every valid link is followed until its bubble
// arrives: the confirmation's thread must not outlive the test's app.
struct Linked : TestApp {
  // Every test here counts bubbles on this one window, so "pet-1" is the label that handle and the
  // checks use.
  Linked() { add_pet_window(shell, "pet-1"); }

  // Waits for the confirmation so its thread is done before the test ends.
  std::string handle(const std::string& link) {
    // Counting first lets handle wait for exactly one more bubble, so bubbles from earlier links
    // are never taken for the new one.
    std::size_t before = reminds(shell, "pet-1").size();
    handle_reminders_link(app, link, false);
    // A bad link shows no bubble, so the wait gives up, and a test that expects a confirmation
    // fails on this text instead of reading an older bubble.
    if (!wait_reminds(shell, "pet-1", before + 1)) return "(no bubble)";
    return reminds(shell, "pet-1").back();
  }
  // The stored entries with their next_at, which the tests compare whole.
  std::vector<StoredReminder> list() { return reminders.list.copy(); }
};

// Each row gives what link_data must return, or none when the link is bad. The scheme's case is
// ignored, but the host and the name "data" are compared by case. Names are percent-decoded before
// they are compared, and "+" decodes to a space. Example: in "?x=1&&data=%5B%5D&data=junk" the
// pair x=1 is not data and the empty pair between && is skipped. The first data pair then gives
// "[]", and "junk" is never read.
TEST(ReminderLinks, FindTheFirstDataPairAndDecodeIt) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"empty array", empty_link, "[]"},
      {"plus is a space, %2B a plus", "zudiduzoz://reminders?data=a+b%2Bc", "a b+c"},
      {"first data pair wins, empty pairs skipped", "zudiduzoz://reminders?x=1&&data=%5B%5D&data=junk", "[]"},
      {"a name is decoded before it is compared", "zudiduzoz://reminders?d%61ta=1", "1"},
      {"a pair without = is a name with an empty value", "zudiduzoz://reminders?data&data=2", ""},
      {"the value runs to the end of the pair", "zudiduzoz://reminders?data=a=b", "a=b"},
      {"port, path and fragment do not matter", "zudiduzoz://reminders:7/p/q?data=%5B%5D#data=x", "[]"},
      {"the scheme's case does not matter", "ZudiDuzoz://reminders?data=1", "1"},
      {"a stray percent sign stays", "zudiduzoz://reminders?data=100%25+%+%zz", "100% % %zz"},
      {"bytes that are not UTF-8 become U+FFFD", "zudiduzoz://reminders?data=%C3%A9%E9", "\xc3\xa9\xef\xbf\xbd"},
      {"no query", "zudiduzoz://reminders", std::nullopt},
      {"an empty query", "zudiduzoz://reminders?", std::nullopt},
      {"no data pair", "zudiduzoz://reminders?x=1", std::nullopt},
      {"data with other case", "zudiduzoz://reminders?Data=1", std::nullopt},
      {"the data pair only in the fragment", "zudiduzoz://reminders?x#data=1", std::nullopt},
      {"another host", "zudiduzoz://remindersx?data=%5B%5D", std::nullopt},
      {"the host's case matters", "zudiduzoz://Reminders?data=%5B%5D", std::nullopt},
      {"no host", "zudiduzoz:reminders?data=%5B%5D", std::nullopt},
      {"another scheme", "wobbinpet://reminders?data=%5B%5D", std::nullopt},
      {"a bad port", "zudiduzoz://reminders:x?data=%5B%5D", std::nullopt},
      {"not a URL", "reminders?data=%5B%5D", std::nullopt},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to every failure inside the loop body, so one loop can say
    // which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_data(c.link), c.data);
  }
}

// All seven fields must be there, once each and with the right types, or the whole text is
// refused. One field missing, one given twice, a numeric id, negative minutes, a string repeat,
// trailing text, an object or null where an array or element belongs, and empty text each fail. An
// unknown key such as "x" is ignored.
TEST(ReminderLinks, ParseRequiresEverySevenFieldsOfEveryElement) {
  auto ok = parse_link_reminders(
      R"( [ {"id":"a","text":"t","kind":"at","time":"08:00","days":"every","minutes":4294967295,"repeat":false,"x":1} ] )");
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(ok->size(), 1u);
  // 4294967295 is the largest uint32_t, so minutes takes its whole range.
  EXPECT_EQ((*ok)[0].minutes, 4294967295u);
  EXPECT_TRUE(parse_link_reminders("[]"));
  for (const char* bad : {
           R"([{"id":"a","text":"t","kind":"at","time":"08:00","days":"every","minutes":5}])",
           R"([{"id":"a","text":"t","kind":"at","time":"08:00","days":"every","minutes":5,"repeat":false,"id":"b"}])",
           R"([{"id":1,"text":"t","kind":"at","time":"08:00","days":"every","minutes":5,"repeat":false}])",
           R"([{"id":"a","text":"t","kind":"at","time":"08:00","days":"every","minutes":-5,"repeat":false}])",
           R"([{"id":"a","text":"t","kind":"at","time":"08:00","days":"every","minutes":5,"repeat":"no"}])",
           R"([{"id":"a","text":"t","kind":"at","time":"08:00","days":"every","minutes":5,"repeat":false}] [])",
           R"({"id":"a"})",
           R"([null])",
           "",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_link_reminders(bad));
  }
}

// Each row edits a copy of base and gives what sanitize_link_reminders must return, or none when
// the reminder is dropped. A bad id or blank text drops it. A bad kind, time, days or minutes is
// replaced by "at", "09:00", "every" or 10. Times must be exactly HH:MM with hours 00 to 23 and
// minutes 00 to 59, so "9:30", "24:00" and "0830" all become "09:00". Minutes 15 and 0 become 10
// while 60 stays, so minutes is not checked as a plain range.
TEST(ReminderLinks, SanitizingDropsOrMendsEachField) {
  Reminder base = at_reminder("a1", "Stretch", "07:05", "weekdays");
  struct Case {
    const char* name;
    std::function<void(Reminder&)> given;
    std::optional<std::function<void(Reminder&)>> expected;  // none: dropped
  };
  // The identity edit serves both to leave base as given and to expect it back unchanged.
  auto same = [](Reminder&) {};
  const Case cases[] = {
      {"valid stays as it is", same, same},
      {"id with a hyphen", [](Reminder& r) { r.id = "a-1"; }, std::nullopt},
      {"id of 41 characters", [](Reminder& r) { r.id = std::string(41, 'a'); }, std::nullopt},
      {"id of 40 characters", [](Reminder& r) { r.id = std::string(40, 'Z'); },
       [](Reminder& r) { r.id = std::string(40, 'Z'); }},
      {"empty id", [](Reminder& r) { r.id = ""; }, std::nullopt},
      {"id with a non-ASCII letter", [](Reminder& r) { r.id = "\xc3\xa9"; }, std::nullopt},
      {"text of spaces only", [](Reminder& r) { r.text = " \t\xe3\x80\x80 "; }, std::nullopt},
      {"text with white space around",
       [](Reminder& r) { r.text = "\xc2\xa0 Drink\twater \xc2\x85"; },
       [](Reminder& r) { r.text = "Drink\twater"; }},
      {"text of 70 characters is cut to 60 characters, not bytes",
       [](Reminder& r) {
         r.text.clear();
         // 70 copies of a two-byte character make 140 bytes. The cut keeps 60 characters, 120
         // bytes, where a cut by bytes would keep 30 characters.
         for (int i = 0; i < 70; ++i) r.text += "\xc3\xa9";
       },
       [](Reminder& r) {
         r.text.clear();
         for (int i = 0; i < 60; ++i) r.text += "\xc3\xa9";
       }},
      {"a NUL is a character like any other",
       [](Reminder& r) {
         // The NUL counts as one of the 60 characters, so only 59 two-byte characters follow it.
         // std::string(1, '\0') is used because a "\0" literal would end at the NUL.
         r.text = std::string(1, '\0');
         for (int i = 0; i < 70; ++i) r.text += "\xc3\xa9";
       },
       [](Reminder& r) {
         r.text = std::string(1, '\0');
         for (int i = 0; i < 59; ++i) r.text += "\xc3\xa9";
       }},
      {"kind At", [](Reminder& r) { r.kind = "At"; }, [](Reminder& r) { r.kind = "at"; }},
      {"kind after", [](Reminder& r) { r.kind = "after"; }, [](Reminder& r) { r.kind = "after"; }},
      {"kind other", [](Reminder& r) { r.kind = "later"; }, [](Reminder& r) { r.kind = "at"; }},
      {"time 9:30", [](Reminder& r) { r.time = "9:30"; }, [](Reminder& r) { r.time = "09:00"; }},
      {"time 24:00", [](Reminder& r) { r.time = "24:00"; }, [](Reminder& r) { r.time = "09:00"; }},
      {"time 12:60", [](Reminder& r) { r.time = "12:60"; }, [](Reminder& r) { r.time = "09:00"; }},
      {"time +9:30", [](Reminder& r) { r.time = "+9:30"; }, [](Reminder& r) { r.time = "09:00"; }},
      {"time 23:59:00", [](Reminder& r) { r.time = "23:59:00"; }, [](Reminder& r) { r.time = "09:00"; }},
      {"time 0830", [](Reminder& r) { r.time = "0830"; }, [](Reminder& r) { r.time = "09:00"; }},
      {"time 23:59", [](Reminder& r) { r.time = "23:59"; }, [](Reminder& r) { r.time = "23:59"; }},
      {"days Weekdays", [](Reminder& r) { r.days = "Weekdays"; }, [](Reminder& r) { r.days = "every"; }},
      {"days weekends", [](Reminder& r) { r.days = "weekends"; }, [](Reminder& r) { r.days = "weekends"; }},
      {"minutes 15", [](Reminder& r) { r.minutes = 15; }, [](Reminder& r) { r.minutes = 10; }},
      {"minutes 0", [](Reminder& r) { r.minutes = 0; }, [](Reminder& r) { r.minutes = 10; }},
      {"minutes 60", [](Reminder& r) { r.minutes = 60; }, [](Reminder& r) { r.minutes = 60; }},
      {"repeat true", [](Reminder& r) { r.repeat = true; }, [](Reminder& r) { r.repeat = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh copy of base, so one row's edit cannot leak into the next.
    Reminder given = base;
    c.given(given);
    auto out = sanitize_link_reminders({given});
    // No expected edit means the row expects the reminder dropped, so the output must be empty.
    if (!c.expected) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    Reminder expected = base;
    (*c.expected)(expected);
    // ASSERT returns from the whole test, so out[0] is never read from an empty vector, and the
    // rows after a failure are skipped.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], expected);
  }
}

// The bad id is dropped before counting, so the five kept are r0 to r4 in input order. r5, r6 and
// the second r0 come after the limit. The last call shows that two reminders with the same id both
// pass.
TEST(ReminderLinks, SanitizingKeepsTheFirstFiveValidOnes) {
  std::vector<Reminder> given;
  given.push_back(at_reminder("bad-id", "dropped", "08:00"));
  for (int i = 0; i < 7; ++i) given.push_back(at_reminder("r" + std::to_string(i), "text", "08:00"));
  given.push_back(at_reminder("r0", "duplicate ids are not checked", "08:00"));
  auto out = sanitize_link_reminders(given);
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].id, "r" + std::to_string(i));
  // given[1] is the first r0 and given[8] the second, whose text differs.
  std::vector<Reminder> twice = {given[1], given[8]};
  EXPECT_EQ(sanitize_link_reminders(twice).size(), 2u);
}

// Zero gives the cleared text, and one or more pick the singular or plural word.
TEST(ReminderLinks, ConfirmationTexts) {
  EXPECT_EQ(cleared_note_text(0), "Reminders cleared");
  EXPECT_EQ(cleared_note_text(1), "Got it, 1 reminder");
  EXPECT_EQ(cleared_note_text(5), "Got it, 5 reminders");
}

// The list becomes empty, the file is written as "[]" and no error is reported.
TEST(ReminderLinks, AnEmptyArrayClearsTheListAndSavesIt) {
  Linked t;
  t.reminders.list.set({StoredReminder{at_reminder("a", "x", "08:00"), 0}});
  EXPECT_EQ(t.handle(empty_link), "Reminders cleared");
  EXPECT_TRUE(t.list().empty());
  EXPECT_EQ(reminders_file(t), "[]");
  EXPECT_TRUE(error_reports(t).empty());
}

// The list is capped at five, and the file gets the same text write_stored_reminders makes for it.
// A second link replaces the list instead of adding to it.
TEST(ReminderLinks, SevenValidRemindersKeepTheFirstFive) {
  Linked t;
  std::vector<Reminder> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(at_reminder("r" + std::to_string(i), "Reminder " + std::to_string(i), "08:00"));
  EXPECT_EQ(t.handle(link_with(seven)), "Got it, 5 reminders");
  auto list = t.list();
  ASSERT_EQ(list.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i].reminder, seven[i]);
  // The saved file matches the list in memory byte for byte, next_at included.
  EXPECT_EQ(reminders_file(t), write_stored_reminders(list));

  EXPECT_EQ(t.handle(link_with({seven[6]})), "Got it, 1 reminder");
  EXPECT_EQ(t.list().size(), 1u) << "nothing is merged";
}

TEST(ReminderLinks, TheFirstDataPairWins) {
  Linked t;
  t.reminders.list.set({StoredReminder{at_reminder("a", "x", "08:00"), 0}});
  // Through the full handler, the first data value "[]" clears the list and the later "junk" pair
  // never gets parsed.
  EXPECT_EQ(t.handle("zudiduzoz://reminders?x=1&&data=%5B%5D&data=junk"), "Reminders cleared");
  EXPECT_TRUE(t.list().empty());
}

// Each link fails a different step: no query, another host, no data pair, data that is not
// complete JSON, and a reminder missing repeat. For each one the list and the file stay as they
// were, exactly one bad_link error is reported and no bubble appears.
TEST(ReminderLinks, ABadLinkIsReportedOnceAndChangesNothing) {
  const std::string missing_repeat =
      "zudiduzoz://reminders?data=" +
      form_encode(R"([{"id":"a","text":"t","kind":"at","time":"08:00","days":"every","minutes":5}])");
  for (const std::string& link :
       {std::string("zudiduzoz://reminders"), std::string("zudiduzoz://remindersx?data=%5B%5D"),
        std::string("zudiduzoz://reminders?x=1"), std::string("zudiduzoz://reminders?data=%5B"), missing_repeat}) {
    SCOPED_TRACE(link);
    // A fresh app for each link, so reports and bubbles from one link cannot be counted for the
    // next.
    Linked t;
    // A running after reminder with next_at 99, so a changed or restarted entry would show in the
    // comparison.
    std::vector<StoredReminder> before = {StoredReminder{after_reminder("keep", "kept", 10, true), 99}};
    t.reminders.list.set(before);
    // The file holds text that no save would write, so any write by the handler would show.
    write_reminders_file(t, "untouched");
    handle_reminders_link(t.app, link, false);
    EXPECT_EQ(t.list(), before);
    EXPECT_EQ(reminders_file(t), "untouched");
    EXPECT_EQ(error_reports(t), std::vector<std::string>{"link|bad_link|"});
    t.shell.pump();
    EXPECT_TRUE(reminds(t.shell, "pet-1").empty()) << "no bubble for a bad link";
  }
}

// Each handled link is remembered with its text and time, and the same text again within 2 s is
// dropped without saving or confirming. The ignored repeat does not move the remembered time, so 3
// s after the first the link is handled again. Only the last link is remembered, so a different
// link in between lets the old one through again.
TEST(ReminderLinks, TheSameLinkWithinTwoSecondsIsHandledOnce) {
  Linked t;
  std::string link = link_with({at_reminder("a", "Lunch", "12:00")});
  EXPECT_EQ(t.handle(link), "Got it, 1 reminder");

  // Removing the file shows whether the repeat saves anything.
  std::filesystem::remove(t.data() / "reminders.json");
  // Exactly 2 s after the first handling still counts as a repeat.
  t.shell.advance(2s);
  handle_reminders_link(t.app, link, false);
  t.shell.pump();
  EXPECT_FALSE(reminders_file(t)) << "a repeat within 2 s is ignored";
  EXPECT_EQ(reminds(t.shell, "pet-1").size(), 1u);

  t.shell.advance(1s);  // 3 s after the first: the ignored repeat did not renew the time
  EXPECT_EQ(t.handle(link), "Got it, 1 reminder");
  EXPECT_TRUE(reminders_file(t));

  EXPECT_EQ(t.handle(empty_link), "Reminders cleared") << "another link is never a repeat";
  EXPECT_EQ(t.handle(link), "Got it, 1 reminder") << "only the last link is remembered";
}

// A bad link sets the same record as a good one: its text and the current wall time.
TEST(ReminderLinks, ABadLinkIsRememberedToo) {
  Linked t;
  handle_reminders_link(t.app, "zudiduzoz://reminders?x=1", false);
  t.reminders.last_link.with([&](LastLink& last) {
    EXPECT_EQ(last.text, "zudiduzoz://reminders?x=1");
    EXPECT_EQ(last.at, wall_seconds(t.shell));
  });
}

// A reminder sent again keeps its old next_at only when nothing but its text changed. Any other
// change restarts the interval from now, even a change to time or days, which an after reminder
// does not use. Example: with start S and 10 minutes, next_at is S + 600. After 60 s, an edit to
// 30 minutes gives S + 60 + 1800.
TEST(ReminderLinks, OnlyTextEditsKeepARunningInterval) {
  const Reminder base = after_reminder("tea", "Tea", 10, true);
  struct Case {
    const char* name;
    std::function<void(Reminder&)> edit;
    bool keeps;
  };
  const Case cases[] = {
      {"text", [](Reminder& r) { r.text = "Green tea"; }, true},
      {"nothing", [](Reminder&) {}, true},
      {"minutes", [](Reminder& r) { r.minutes = 30; }, false},
      {"repeat", [](Reminder& r) { r.repeat = false; }, false},
      {"id", [](Reminder& r) { r.id = "tea2"; }, false},
      {"time, unused by after", [](Reminder& r) { r.time = "10:00"; }, false},
      {"days, unused by after", [](Reminder& r) { r.days = "weekends"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Linked t;
    std::uint64_t start = wall_seconds(t.shell);
    t.handle(link_with({base}));
    // The first link starts the interval: 10 minutes from start is start + 600.
    ASSERT_EQ(t.list().at(0).next_at, start + 600);

    t.shell.advance(60s);
    Reminder edited = base;
    c.edit(edited);
    // The clock reminder moves the tea reminder from index 0 to index 1. Because the text-only
    // edit still keeps its next_at, old entries are not matched by position.
    t.handle(link_with({at_reminder("clock", "Clock", "08:00"), edited}));
    auto list = t.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].next_at, 0u) << "an at reminder has no next_at";
    EXPECT_EQ(list[1].reminder, edited);
    // Kept gives start + 600. Restarted gives now, which is start + 60, plus minutes * 60; the
    // 30-minute edit gives start + 1860.
    EXPECT_EQ(list[1].next_at, c.keeps ? start + 600 : start + 60 + edited.minutes * 60);
  }
}

// Of the old entries matching the reminder, the first whose next_at is still after now gives the
// interval. The entry at exactly now counts as run out, so now + 100 is kept.
TEST(ReminderLinks, TheFirstEntryStillRunningGivesTheInterval) {
  Linked t;
  std::uint64_t now = wall_seconds(t.shell);
  Reminder r = after_reminder("tea", "Tea", 5, false);
  t.reminders.list.set({StoredReminder{r, now}, StoredReminder{r, now + 100}, StoredReminder{r, now + 200}});
  t.handle(link_with({r}));
  EXPECT_EQ(t.list().at(0).next_at, now + 100) << "one that has run out does not count";
}

// A confirmation made while no pet window is visible is dropped, not queued, so showing the window
// afterwards brings no bubble. One made with the window shown arrives, and telemetry does not
// count it as a shown reminder.
TEST(ReminderLinks, WithNoVisiblePetTheConfirmationIsLost) {
  Linked t;
  ASSERT_TRUE(t.shell.hide("pet-1"));
  // On the test's thread, so it is over when it returns.
  reminders_cleared_note(t.app, 2, false);
  ASSERT_TRUE(t.shell.show("pet-1"));
  t.shell.pump();
  EXPECT_TRUE(reminds(t.shell, "pet-1").empty()) << "not tried again";
  reminders_cleared_note(t.app, 2, false);
  EXPECT_EQ(reminds(t.shell, "pet-1"), std::vector<std::string>{"Got it, 2 reminders"});
  EXPECT_EQ(t.telemetry->saved.copy().reminded, 0u) << "a confirmation is not a shown reminder";
}

// With delay true the list and the file change at once, but the bubble waits 3 s: there is none at
// 2999 ms and it arrives 1 ms later.
TEST(ReminderLinks, ALaunchLinkConfirmsThreeSecondsLater) {
  Linked t;
  handle_reminders_link(t.app, empty_link, true);
  EXPECT_EQ(reminders_file(t), "[]") << "the list is replaced at once";
  // Waiting until one thread sleeps puts the confirmation's 3 s wait in place before the clock
  // moves, so the advance cannot happen before the wait begins.
  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.sleepers() == 1; }));
  t.shell.advance(2999ms);
  t.shell.pump();
  EXPECT_TRUE(reminds(t.shell, "pet-1").empty());
  t.shell.advance(1ms);
  ASSERT_TRUE(wait_reminds(t.shell, "pet-1", 1));
  EXPECT_EQ(reminds(t.shell, "pet-1"), std::vector<std::string>{"Reminders cleared"});
}

// Each payload element must be a URL string, or the whole event is ignored without a report. Then
// every element that passes is_reminders_link is handled in order and other URLs are skipped. A
// lone string, an array holding a number or a non-URL string, and null are each ignored whole.
TEST(ReminderLinks, DeepLinkEventsPassOnlyWholeArraysOfUrls) {
  Linked t;
  std::string link = link_with({at_reminder("a", "x", "08:00")});
  on_deep_link_urls(t.app, json::Value::array({"https://wobbin.pet/", "ZUDIDUZOZ://reminders?data=%5B%5D", link}));
  ASSERT_TRUE(wait_reminds(t.shell, "pet-1", 2));
  auto bubbles = reminds(t.shell, "pet-1");
  std::sort(bubbles.begin(), bubbles.end());  // each confirmation has a thread of its own
  EXPECT_EQ(bubbles, (std::vector<std::string>{"Got it, 1 reminder", "Reminders cleared"}))
      << "the scheme as the parser writes it back passes the link test";
  EXPECT_EQ(t.list().size(), 1u) << "links in order: the last one wins";

  // Moving the clock 10 s on rules out the 2 s repeat guard as the reason the events below change
  // nothing.
  t.shell.advance(10s);
  for (const json::Value& payload : {json::Value("zudiduzoz://reminders?data=%5B%5D"),
                                     json::Value::array({empty_link, 3}), json::Value::array({empty_link, "no url"}),
                                     json::Value(nullptr)}) {
    SCOPED_TRACE(payload.dump());
    on_deep_link_urls(t.app, payload);
    EXPECT_EQ(t.list().size(), 1u) << "the whole event is ignored";
  }
  EXPECT_TRUE(error_reports(t).empty());
}

// The cases show a case-sensitive prefix test against link_prefix. The longer host "remindersx"
// passes here and is refused later by link_data, while an upper-case scheme or a shorter host
// fails.
TEST(ReminderLinks, TheLinkTestIsCaseSensitive) {
  EXPECT_TRUE(is_reminders_link("zudiduzoz://reminders"));
  EXPECT_TRUE(is_reminders_link("zudiduzoz://remindersx"));
  EXPECT_FALSE(is_reminders_link("Zudiduzoz://reminders?data=%5B%5D"));
  EXPECT_FALSE(is_reminders_link("zudiduzoz://reminder"));
  EXPECT_FALSE(is_reminders_link("/home/me/pet.zudiduzoz"));
}

}  // namespace
}  // namespace wobbin::reminders
