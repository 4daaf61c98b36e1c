/*
 * Tests reminders.json on its own. It checks the exact compact text write_stored_reminders gives,
 * that parse_stored_reminders reads it back, and that a faulty element costs only itself. It also
 * checks what load_reminders and save_reminders do with due reminders, missing or unreadable files
 * and a failed write. The first save after a partly or wholly unreadable load keeps the old text
 * as reminders.json.bad, which bad_copy reads.
 */
#include <gtest/gtest.h>

#include "reminders/reminders.h"
#include "reminders/test_helpers.h"

namespace wobbin::reminders {
namespace {

using namespace test;
using wobbin::testing::TestApp;

// Builds a stored entry in one expression for the lists below.
StoredReminder stored(Reminder r, std::uint64_t next_at) {
  StoredReminder s;
  s.reminder = std::move(r);
  s.next_at = next_at;
  return s;
}

// The copy kept of a reminders.json that could not be read whole.
std::optional<std::string> bad_copy(const TestApp& t) {
  auto text = files::read_file(t.data() / "reminders.json.bad");
  if (!text) return std::nullopt;
  return *text;
}

TEST(RemindersFile, WritesCompactJsonWithKeysInRecordOrder) {
  EXPECT_EQ(write_stored_reminders({}), "[]");
  Reminder r = after_reminder("tea1", "Say \"hi\"\n\x01\xe2\x80\x94 \xe2\x98\x95 / done", 30, true);
  // The helpers fill fields a kind does not use: an at reminder gets minutes 10 and repeat false,
  // and an after reminder gets time "09:00" and days "every". These are written too.
  EXPECT_EQ(write_stored_reminders({stored(at_reminder("a", "Stand up", "08:05", "weekdays"), 0),
                                    stored(r, 1704067800)}),
            R"([{"id":"a","text":"Stand up","kind":"at","time":"08:05","days":"weekdays","minutes":10,"repeat":false,"next_at":0},)"
            R"({"id":"tea1","text":"Say \"hi\"\n\u0001)"
            "\xe2\x80\x94 \xe2\x98\x95"
            R"( / done","kind":"after","time":"09:00","days":"every","minutes":30,"repeat":true,"next_at":1704067800}])");
}

TEST(RemindersFile, ReadsWhatItWrites) {
  // The largest uint64_t next_at and a repeated id both survive the round trip.
  std::vector<StoredReminder> list = {stored(at_reminder("a", "x", "23:59", "weekends"), 0),
                                      stored(after_reminder("b", "\xc3\xa9t\xc3\xa9", 60, false), 18446744073709551615u),
                                      stored(after_reminder("a", "same id", 5, true), 7)};
  auto back = parse_stored_reminders(write_stored_reminders(list));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, list);
}

// Each row sits between two good elements. skipped starts at 9, so a result of 0 shows the count
// was written and not left alone.
TEST(RemindersFile, EachReminderIsReadOnItsOwn) {
  const std::string fields = R"("id":"a","text":"t","kind":"after","time":"09:00","days":"every","minutes":5,"repeat":true)";
  const std::string good = "{" + fields + "}";
  struct Case {
    const char* name;
    std::string element;  // between two good ones
    bool read;
  };
  // The last row nests 300 arrays in the text field, too deep to read, and only that element is
  // lost.
  const Case cases[] = {
      {"white space around tokens", " {" + fields + ", \"next_at\" : 9} ", true},
      {"next_at missing reads as 0", "{" + fields + "}", true},
      {"unknown keys are ignored", "{" + fields + R"(,"colour":"red","next_at":9})", true},
      {"largest minutes", R"({"id":"a","text":"t","kind":"after","time":"","days":"","minutes":4294967295,"repeat":true})", true},
      {"a key missing", R"({"id":"a","text":"t","kind":"after","time":"09:00","days":"every","minutes":5})", false},
      {"a key twice", "{" + fields + R"(,"text":"u"})", false},
      {"minutes too large", R"({"id":"a","text":"t","kind":"after","time":"","days":"","minutes":4294967296,"repeat":true})", false},
      {"minutes negative", R"({"id":"a","text":"t","kind":"after","time":"","days":"","minutes":-1,"repeat":true})", false},
      {"minutes fractional", R"({"id":"a","text":"t","kind":"after","time":"","days":"","minutes":5.5,"repeat":true})", false},
      {"repeat not a boolean", R"({"id":"a","text":"t","kind":"after","time":"","days":"","minutes":5,"repeat":1})", false},
      {"next_at negative", "{" + fields + R"(,"next_at":-1})", false},
      {"not an object", "3", false},
      {"the seven values as an array", R"(["a","t","after","09:00","every",5,true])", false},
      {"nested too deep", "{" + fields + R"(,"text":)" + std::string(300, '[') + std::string(300, ']') + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t skipped = 9;
    auto parsed = parse_stored_reminders("[" + good + "," + c.element + "," + good + "]", &skipped);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->size(), c.read ? 3u : 2u);
    EXPECT_EQ(skipped, c.read ? 0u : 1u);
  }
  // Only a document that is not a list of reminders is refused whole.
  for (std::string text : {"{" + fields + "}", "[" + good + "] x", std::string()}) {
    EXPECT_FALSE(parse_stored_reminders(text)) << text;
  }
  auto missing = parse_stored_reminders("[{" + fields + "}]");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)[0].next_at, 0u);
}

// The entry due later stays. Of the two due now, the repeating one restarts at now + 1800 and the
// one-time one is dropped. The at reminder stays. The repeating one due at 0 restarts at now +
// 300. The kind "At" is not "after", so that entry is left alone. The duplicate id is kept. Order
// is kept and the file is not rewritten.
TEST(RemindersFile, LoadKeepsOrderAndRestartsOrDropsAfterRemindersThatFellDue) {
  TestApp t;
  std::uint64_t now = wall_seconds(t.shell);
  Reminder odd = at_reminder("odd", "odd kind", "10:00");
  odd.kind = "At";
  std::vector<StoredReminder> file = {
      stored(after_reminder("future", "still running", 10, false), now + 1),
      stored(after_reminder("dueRepeat", "due, repeats", 30, true), now),
      stored(after_reminder("dueOnce", "due, once", 10, false), now),
      stored(at_reminder("at", "clock", "08:30"), 0),
      stored(after_reminder("oldRepeat", "long ago", 5, true), 0),
      stored(odd, 0),
      stored(after_reminder("future", "same id", 60, false), now + 100),
  };
  std::string text = write_stored_reminders(file);
  write_reminders_file(t, text);

  load_reminders(t.app);

  std::vector<StoredReminder> expected = {file[0], file[1], file[3], file[4], file[5], file[6]};
  expected[1].next_at = now + 30 * 60;
  expected[3].next_at = now + 5 * 60;
  EXPECT_EQ(t.reminders.list.copy(), expected);
  EXPECT_EQ(reminders_file(t), text) << "loading never writes the file back";
}

// No file gives an empty list and creates no file. A file with nothing readable gives an empty
// list, is not reported, and is copied to reminders.json.bad by the first save. Three such files
// are used: a lone element missing repeat, a string holding a stray byte, and text that is not
// JSON.
TEST(RemindersFile, AMissingOrUnreadableFileGivesAnEmptyListAndIsLeftAlone) {
  {
    TestApp t;
    t.reminders.list.set({stored(at_reminder("a", "x", "08:00"), 0)});
    load_reminders(t.app);
    EXPECT_TRUE(t.reminders.list.copy().empty());
    EXPECT_FALSE(std::filesystem::exists(t.data() / "reminders.json")) << "no file until the first save";
  }
  for (std::string bad : {std::string(R"([{"id":"a","text":"t","kind":"at","time":"09:00","days":"every","minutes":5}])"),
                          std::string("[\"\xff\"]"), std::string("not json")}) {
    SCOPED_TRACE(bad);
    TestApp t;
    write_reminders_file(t, bad);
    load_reminders(t.app);
    EXPECT_TRUE(t.reminders.list.copy().empty());
    EXPECT_EQ(reminders_file(t), bad);
    EXPECT_TRUE(error_reports(t).empty()) << "an unreadable file is not reported";
    // The first save keeps it beside the new file.
    save_reminders(t.app, {});
    EXPECT_EQ(reminders_file(t), "[]");
    EXPECT_EQ(bad_copy(t), bad);
  }
}

// A third element whose minutes is a string is skipped while the other two load. Because skipped
// is not 0, the first save keeps the original text as reminders.json.bad, and a second save leaves
// that copy alone.
TEST(RemindersFile, ABadReminderCostsOnlyItselfAndTheFileIsKeptBeforeTheFirstSave) {
  TestApp t;
  std::vector<StoredReminder> good = {stored(at_reminder("a", "Stand up", "08:05"), 0),
                                      stored(at_reminder("b", "Tea", "16:00"), 0)};
  std::string text = write_stored_reminders(good);
  // find(",{") finds the comma between the two elements, and + 1 puts the new element and its
  // trailing comma right after it.
  text.insert(text.find(",{") + 1, R"({"id":"c","text":"t","kind":"at","time":"09:00","days":"every","minutes":"5","repeat":true},)");
  write_reminders_file(t, text);
  load_reminders(t.app);
  EXPECT_EQ(t.reminders.list.copy(), good);
  EXPECT_EQ(reminders_file(t), text) << "loading never writes the file back";

  save_reminders(t.app, t.reminders.list.copy());
  EXPECT_EQ(reminders_file(t), write_stored_reminders(good));
  EXPECT_EQ(bad_copy(t), text);
  save_reminders(t.app, {});
  EXPECT_EQ(bad_copy(t), text) << "kept once";
}

TEST(RemindersFile, SaveReplacesTheFileAndReportsAFailedWrite) {
  TestApp t;
  std::vector<StoredReminder> list = {stored(at_reminder("a", "x", "08:00"), 0)};
  save_reminders(t.app, list);
  EXPECT_EQ(reminders_file(t), write_stored_reminders(list));
  save_reminders(t.app, {});
  EXPECT_EQ(reminders_file(t), "[]");
  EXPECT_TRUE(error_reports(t).empty());

  // A folder in the file's place makes the write fail.
  std::filesystem::remove(t.data() / "reminders.json");
  // A folder with content in the file's place makes the replace fail.
  std::filesystem::create_directories(t.data() / "reminders.json" / "inside");
  save_reminders(t.app, list);
  auto reports = error_reports(t);
  ASSERT_EQ(reports.size(), 1u);
  // The report joins track_error's three parts with |, and the detail part is the failure's
  // message, so it is not empty.
  EXPECT_TRUE(reports[0].starts_with("save|write_failed|")) << reports[0];
  EXPECT_GT(reports[0].size(), std::string("save|write_failed|").size()) << "the system's error text is the detail";
  // The failed write leaves the folder and its content where they were.
  EXPECT_TRUE(std::filesystem::is_directory(t.data() / "reminders.json" / "inside"));
}

}  // namespace
}  // namespace wobbin::reminders
