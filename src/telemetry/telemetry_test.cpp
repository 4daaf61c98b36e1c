/*
 * Tests the telemetry code against a temporary data folder (TempData) or a whole test app with a
 * controllable shell clock (TestApp). They cover reading damaged, partial or linked
 * telemetry.json, pending.json and crash.txt, with the .bad copies kept beside them. They also
 * cover the event queue limit, once-per-key error reports, path scrubbing, pet kinds, the 30 s
 * batch lease, the daily pass, the quit wait and crash reports carried to the next start.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/test_app.h"
#include "files/files.h"

namespace wobbin::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders, then writes the bytes in binary mode, so the file holds exactly
// `text` with no newline translation.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads a file the test expects to exist.
std::string slurp(const fs::path& p) { return files::read_file(p).value(); }

// Event names from a copy of the queue, oldest first.
std::vector<std::string> names(Telemetry& t) {
  std::vector<std::string> out;
  for (const auto& e : t.queue.copy()) out.push_back(e["name"]);
  return out;
}

// With no files, load_telemetry makes a new install id and writes every key at once, in a fixed
// order with zeroed counters.
TEST(TelemetryFiles, FirstStartWritesANewInstallAtOnce) {
  testing::TempData temp;
  auto t = load_telemetry({});
  std::string text = slurp(temp.data() / "telemetry.json");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"id":"[0-9a-f]{32}","off":false,"first_sent":false,"day":0,)"
                                                R"("pokes":0,"pets":0,"reminded":0,"naps":0,"woke":0\})")))
      << text;
  EXPECT_TRUE(t->queue.copy().empty());
}

TEST(TelemetryFiles, DamagedOrPartialFiles) {
  // One stored telemetry.json per case, with how loading should treat it.
  struct Case {
    const char* file;
    bool off;
    bool keeps_id;
    bool whole;            // read whole: no copy is kept
    bool damaged = false;  // not JSON after some point: what was read is written at once
  };
  // Example: in {"id":"abc","off":true,"pokes":-1} the pokes field fails the u32 read, keeps 0 and
  // counts one skipped field. The id is kept and the file is not damaged, so nothing is written at
  // start, but the first save keeps the original as .bad.
  const Case cases[] = {
      {R"({"off":true})", true, false, true},                         // every key may be missing
      {R"({"id":"abc","off":true,"pokes":-1})", true, true, false},    // a bad counter costs itself only
      {R"({"id":"abc","off":true,"day":"x"})", true, true, false},
      {R"({"id":"abc","off":true,"off":false})", true, true, false},   // a switch given twice: off
      {R"({"id":7,"off":true})", true, false, false},
      {R"({"id":"abc","extra":[1]})", false, true, true},              // other keys ignored
      {R"(["abc",true])", true, true, true},                           // the record as an array
      {"not json", false, false, false},
      {"[1,2,3,4,5,6,7,8,9,10]", false, false, false},
      // Damage after the switch costs what follows it only: statistics switched off stay off.
      {R"({"id":"abc","off":true,"first_sent":tr)", true, true, false, true},
      {R"({"id":"abc","off":true,"first_sent":true,"day":NaN})", true, true, false, true},
      {R"({"id":"abc","off":true,"first_sent":true,})", true, true, false, true},
      {R"({"id":"abc","off":true,"first_sent":true} and more)", true, true, false, true},
      {R"({"id":"abc","off":tr)", true, true, false, true},  // the switch is there: off
      {R"({"id":"abc","of)", false, true, false, true},      // cut before it: the default
      {"{\"id\":\"ab", false, false, false, true},
  };
  // Each case starts from a fresh data folder, so .bad files from earlier cases cannot leak in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempData temp;
    put(temp.data() / "telemetry.json", c.file);
    auto t = load_telemetry({});
    Saved s = t->saved.copy();
    EXPECT_EQ(s.off, c.off);
    EXPECT_EQ(s.id == "abc", c.keeps_id);
    // The id length tells a kept id ("abc", 3) from a fresh random one (32 hex digits).
    EXPECT_EQ(s.id.size(), c.keeps_id ? 3u : 32u);
    EXPECT_EQ(s.pokes, 0u);
    // A new id is saved at once, with every key, and so is what was read of a damaged file.
    if (!c.keeps_id || c.damaged) {
      EXPECT_EQ(*parse_saved(slurp(temp.data() / "telemetry.json")), s);
    }
    // A damaged file is rewritten during load, so its .bad copy already exists before any save
    // here.
    if (c.damaged) {
      EXPECT_EQ(slurp(temp.data() / "telemetry.json.bad"), c.file) << "kept before it was replaced";
    }
    track_event(*t, "app_launch", json::Value::object());
    // Statistics that end up off queue nothing, even for app_launch.
    EXPECT_EQ(t->queue.copy().size(), c.off ? 0u : 1u);
    // What could not be read is kept beside the file before it is first replaced.
    save_telemetry(*t);
    // A file not read whole gets a .bad copy at the latest by the first save, holding the original
    // text byte for byte.
    EXPECT_EQ(fs::exists(temp.data() / "telemetry.json.bad"), !c.whole);
    if (!c.whole) {
      EXPECT_EQ(slurp(temp.data() / "telemetry.json.bad"), c.file);
    }
  }
}

// A switch that is there but cannot be read counts as off: nothing is queued, the tray shows it
// off, and the file is written at once as off, the original kept beside it.
TEST(TelemetryFiles, ASwitchThatCannotBeReadCountsAsOff) {
  // `on` is whether statistics should end up enabled; `read_whole` marks a file that load leaves
  // untouched.
  struct Case {
    const char* file;
    bool on;
    bool read_whole;  // then left as it is
  };
  // A switch given as a string, as a number, twice (even twice false) or as null counts as off.
  // Only a single real boolean is taken as it is.
  const Case cases[] = {
      {R"({"id":"abc","off":"true","pokes":3})", false, false},
      {R"({"id":"abc","off":1,"pokes":3})", false, false},
      {R"({"id":"abc","off":true,"off":false,"pokes":3})", false, false},
      {R"({"id":"abc","off":false,"off":false,"pokes":3})", false, false},
      {R"(["abc",null,false,0,3])", false, false},
      {R"({"id":"abc","off":false,"pokes":3})", true, true},
      {R"({"id":"abc","off":true,"pokes":3})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempData temp;
    const fs::path file = temp.data() / "telemetry.json";
    put(file, c.file);
    auto t = load_telemetry({});
    EXPECT_EQ(telemetry_enabled(*t), c.on);
    // The counters survive even when the switch cannot be read.
    EXPECT_EQ(t->saved.copy().pokes, 3u);
    track_event(*t, "app_launch", json::Value::object());
    EXPECT_EQ(t->queue.copy().size(), c.on ? 1u : 0u);
    if (c.read_whole) {
      EXPECT_EQ(slurp(file), c.file) << "a file read whole is not written at start";
      EXPECT_FALSE(fs::exists(temp.data() / "telemetry.json.bad"));
      continue;
    }
    std::size_t skipped = 0;
    // The file written at load has no bad fields left: skipped is 0 and the switch is stored as
    // off.
    auto written = parse_saved(slurp(file), &skipped);
    ASSERT_TRUE(written);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(*written, t->saved.copy()) << "written at once";
    EXPECT_TRUE(written->off);
    EXPECT_EQ(written->id, "abc");
    // The unreadable original is kept beside it as .bad.
    EXPECT_EQ(slurp(temp.data() / "telemetry.json.bad"), c.file);
  }
}

TEST(TelemetryFiles, PendingEventsAndTheSwitch) {
  {
    testing::TempData temp;
    json::Value events = json::Value::array();
    // 80 events, above queue_limit: the limit applies only when track_event adds, not when the
    // queue is loaded.
    for (int i = 0; i < 80; ++i) events.push_back({{"id", std::to_string(i)}, {"name", "x"}, {"props", {}}});
    put(temp.data() / "pending.json", json::dump(events));
    EXPECT_EQ(load_telemetry({})->queue.copy().size(), 80u) << "no limit on loading";
  }
  {
    // A queue nested far too deep is damaged, not a reason to crash at every start.
    testing::TempData temp;
    // Brackets 100000 deep: loading must finish with an empty queue.
    put(temp.data() / "pending.json", std::string(100'000, '[') + std::string(100'000, ']'));
    auto t = load_telemetry({});
    EXPECT_TRUE(t->queue.copy().empty());
    save_pending(*t);
  }
  {
    testing::TempData temp;
    // A top-level value that is not an array leaves the queue empty and the file in place until
    // the next save_pending removes it.
    put(temp.data() / "pending.json", R"({"not":"an array"})");
    auto t = load_telemetry({});
    EXPECT_TRUE(t->queue.copy().empty());
    EXPECT_TRUE(fs::exists(temp.data() / "pending.json")) << "left alone";
    save_pending(*t);
    EXPECT_FALSE(fs::exists(temp.data() / "pending.json"));
    // The file was not read whole, so the original is kept as .bad before it is removed.
    EXPECT_EQ(slurp(temp.data() / "pending.json.bad"), R"({"not":"an array"})") << "kept before it went";
  }
  {
    // One event nested too deep costs itself only.
    testing::TempData temp;
    // Only the middle event is nested 300 deep; it is dropped and its neighbours keep their order.
    const std::string text = R"([{"id":"1","name":"a","props":{}},{"id":"2","name":"b","props":{"x":)" +
                             std::string(300, '[') + std::string(300, ']') + R"(}},{"id":"3","name":"c","props":{}}])";
    put(temp.data() / "pending.json", text);
    auto t = load_telemetry({});
    EXPECT_EQ(names(*t), (std::vector<std::string>{"a", "c"}));
    save_pending(*t);
    // The rewritten pending.json holds the two kept events with their text unchanged.
    EXPECT_EQ(slurp(temp.data() / "pending.json"),
              R"([{"id":"1","name":"a","props":{}},{"id":"3","name":"c","props":{}}])");
    EXPECT_EQ(slurp(temp.data() / "pending.json.bad"), text);
  }
  {
    testing::TempData temp;
    // With statistics off, load removes pending.json and crash.txt without reading them and keeps
    // the install id.
    put(temp.data() / "telemetry.json", R"({"id":"abc","off":true})");
    put(temp.data() / "pending.json", R"([{"id":"1","name":"x","props":{}}])");
    put(temp.data() / "crash.txt", "a.cpp:1 boom");
    auto t = load_telemetry({});
    EXPECT_TRUE(t->queue.copy().empty());
    EXPECT_FALSE(fs::exists(temp.data() / "pending.json"));
    EXPECT_FALSE(fs::exists(temp.data() / "crash.txt"));
    EXPECT_EQ(t->saved.copy().id, "abc") << "the install id stays";
    track_event(*t, "app_launch", json::Value::object());
    EXPECT_TRUE(t->queue.copy().empty()) << "statistics off queue nothing";
  }
}

// What is sent is read only from the program's own regular files: a link there, to a file of the
// user's, is put aside as it is and nothing of what it points to is read.
TEST(TelemetryFiles, FilesThatAreSentAreNeverReadThroughALink) {
  // A recognisable install id; none of the written files may contain it afterwards.
  const std::string secret_id = "5ec2e75ec2e75ec2e75ec2e75ec2e75e";
  struct Case {
    const char* name;
    // An empty target makes a link to a missing file.
    std::string target;  // the user's file the link points to; empty: a link to nothing
    bool on;
  };
  // For crash.txt and pending.json statistics stay on, but nothing is read through the link. A
  // linked telemetry.json counts as a switch set off.
  const Case cases[] = {
      {"crash.txt", "SECRET-KEY-MATERIAL", true},
      {"crash.txt", "", true},
      {"pending.json", R"([{"id":"1","name":"app_error","props":{"detail":"SECRET-KEY-MATERIAL"}}])", true},
      // Unread, it may stand for a switch set off.
      {"telemetry.json", R"({"id":")" + secret_id + R"(","off":false,"first_sent":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
    testing::TempData temp;
    const fs::path target = temp.root() / "home" / "secret";
    if (!c.target.empty()) put(target, c.target);
    fs::create_directories(temp.data());
    const fs::path file = temp.data() / c.name;
    // The data file is replaced by a symbolic link into a folder outside the data folder.
    fs::create_symlink(target, file);

    auto t = load_telemetry({});
    EXPECT_EQ(telemetry_enabled(*t), c.on);
    track_event(*t, "app_launch", json::Value::object());
    EXPECT_EQ(names(*t), c.on ? std::vector<std::string>{"app_launch"} : std::vector<std::string>{});
    const std::string id = t->saved.copy().id;
    // The install id is always freshly made, never taken from the link target.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(id, secret_id);
    save_pending(*t);
    save_telemetry(*t);

    // The link is kept as it was, beside; nothing the program wrote holds what it points to.
    std::error_code ec;
    // The .bad entry is the link itself, still pointing to the same target.
    EXPECT_EQ(fs::read_symlink(temp.data() / (std::string(c.name) + ".bad"), ec), target);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file, ec)));
    // No regular file in the data folder may hold the target's contents or its id.
    for (const auto& e : fs::directory_iterator(temp.data())) {
      if (fs::is_regular_file(e.symlink_status())) {
        EXPECT_EQ(slurp(e.path()).find("SECRET"), std::string::npos) << e.path();
        EXPECT_EQ(slurp(e.path()).find(secret_id), std::string::npos) << e.path();
      }
    }
    if (!c.target.empty()) {
      // The target file itself is never written.
      EXPECT_EQ(slurp(target), c.target) << "left alone";
    }
  }
}

TEST(TelemetryEvents, TheQueueKeepsTheLastFifty) {
  testing::TempData temp;
  auto t = load_telemetry({});
  // 51 events: the first, e0, is dropped, leaving e1 through e50.
  for (int i = 0; i < 51; ++i) track_event(*t, "e" + std::to_string(i), json::Value::object());
  auto queue = t->queue.copy();
  ASSERT_EQ(queue.size(), 50u);
  EXPECT_EQ(queue.front()["name"], "e1");
  EXPECT_EQ(queue.back()["name"], "e50");
  EXPECT_TRUE(std::regex_match(queue.back()["id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  // Each event gets its own random id.
  EXPECT_NE(queue.front()["id"], queue.back()["id"]);
  // Keys in byte order.
  EXPECT_EQ(json::dump(queue.front()).substr(0, 6), R"({"id":)");
}

TEST(TelemetryEvents, ErrorsAreReportedOncePerKeyAndTwentyPerRun) {
  testing::TestApp t;
  // The first two calls share a key, so only one report is queued.
  track_error(t.app, "save", "write_failed", "disk full");
  track_error(t.app, "save", "write_failed", "disk full");
  track_error(t.app, "save", "write_failed", "no space at /home/me/x");
  // Two details that scrub to the same "no space at <path>" give one key, so four calls queue two
  // reports.
  track_error(t.app, "save", "write_failed", "no space at /home/you/y");  // scrubbed: the same as before
  EXPECT_EQ(names(t.app.telemetry), (std::vector<std::string>{"app_error", "app_error"}));
  EXPECT_EQ(t.app.telemetry.queue.copy()[1]["props"]["detail"], "no space at <path>");
  // Each report asks the pages for an upload.
  EXPECT_EQ(t.shell.app_events().size(), 2u);
  EXPECT_EQ(t.shell.app_events()[0].first, "telemetry-flush");

  // Two keys are already held, so only 18 of these 25 new keys fit under the limit of 20.
  for (int i = 0; i < 25; ++i) track_error(t.app, "x", "y", std::to_string(i));
  EXPECT_EQ(names(t.app.telemetry).size(), 20u);
}

TEST(TelemetryEvents, AnErrorSeenWhileOffIsNotSentLater) {
  testing::TestApp t;
  t.app.telemetry.saved.with([](Saved& s) { s.off = true; });
  track_error(t.app, "save", "write_failed", "x");
  // The flush request goes out even while statistics are off.
  EXPECT_EQ(t.shell.app_events().size(), 1u) << "still asks for an upload";
  t.app.telemetry.saved.with([](Saved& s) { s.off = false; });
  // The key was recorded while off, so the same error is not queued once statistics are back on.
  track_error(t.app, "save", "write_failed", "x");
  EXPECT_TRUE(t.app.telemetry.queue.copy().empty());
}

TEST(TelemetryEvents, ScrubPaths) {
  struct Case {
    std::string in, out;
  };
  // Tabs, newlines and runs of spaces all collapse to single spaces. A word with a slash becomes
  // <path> together with its trailing colon.
  const Case cases[] = {
      {"cannot write /home/me/pets.json: denied", "cannot write <path> denied"},
      {"cannot   write\t/var/x:\n denied", "cannot write <path> denied"},
      {"C:\\Users\\me fails", "<path> fails"},
      {"   ", ""},
      {"  a  b  ", "a b"},
      {"a\u00a0b\u3000c", "a b c"},  // Unicode white space
      {std::string(300, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + " /a/b", std::string(199, 'x') + " "},  // cut after scrubbing
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_paths(c.in), c.out) << c.in;
  // Characters, not bytes, are counted.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\u00e9";
  // 250 é cut to 200 characters, each 2 bytes in UTF-8, gives 400 bytes.
  EXPECT_EQ(scrub_paths(accents).size(), 400u);
}

TEST(TelemetryEvents, CountsAndErrorsFromThePage) {
  testing::TestApp t;
  ASSERT_TRUE(telemetry_count(t.app, "poke"));
  // "blink" names no counter and is ignored.
  ASSERT_TRUE(telemetry_count(t.app, "blink"));
  ASSERT_TRUE(telemetry_count(t.app, "pet"));
  Saved s = t.app.telemetry.saved.copy();
  EXPECT_EQ(s.pokes, 1u);
  EXPECT_EQ(s.pets, 1u);
  EXPECT_EQ(s.naps + s.woke + s.reminded, 0u);
  EXPECT_TRUE(t.app.telemetry.dirty);

  t.app.telemetry.saved.with([](Saved& x) { x.naps = UINT32_MAX; });
  ASSERT_TRUE(telemetry_count(t.app, "nap"));
  // A counter at UINT32_MAX stays there.
  EXPECT_EQ(t.app.telemetry.saved.copy().naps, UINT32_MAX) << "stops instead of wrapping";

  t.app.telemetry.saved.with([](Saved& x) { x.off = true; });
  // While statistics are off, counting is skipped entirely.
  ASSERT_TRUE(telemetry_count(t.app, "poke"));
  EXPECT_EQ(t.app.telemetry.saved.copy().pokes, 1u);
  t.app.telemetry.saved.with([](Saved& x) { x.off = false; });

  // Place and reason of 40 characters each come back cut to 24 and 32.
  ASSERT_TRUE(telemetry_error(t.app, std::string(40, 'p'), std::string(40, 'r'), "d"));
  auto props = t.app.telemetry.queue.copy().back()["props"];
  EXPECT_EQ(props["where"], std::string(24, 'p'));
  EXPECT_EQ(props["reason"], std::string(32, 'r'));
}

TEST(TelemetryEvents, PetKindsAndPetFiles) {
  testing::TestApp t;
  // Two stored user pets whose inner ids carry the shop: and pub: prefixes.
  put(t.data() / "pets" / "my-0000000000000001.zudiduzoz",
      R"({"format":"zudiduzoz","version":2,"layers":{},"id":"shop:cat"})");
  put(t.data() / "pets" / "my-0000000000000002.zudiduzoz",
      R"({"format":"zudiduzoz","version":2,"layers":{},"id":"pub:dog"})");
  // An upper-case extension and a bare extension name are not pet files.
  put(t.data() / "pets" / "my-1.ZUDIDUZOZ", "x");
  put(t.data() / "pets" / ".zudiduzoz", "x");
  struct Case {
    const char* id;
    const char* kind;
  };
  // "my-gone" has no file and "my-../../x" is not a user-pet id, so both are imported.
  for (const Case& c : {Case{"deza", "builtin"}, Case{"shimeji:builtin", "shimeji_builtin"}, Case{"shimeji:", "shimeji"},
                        Case{"my-0000000000000001", "shop"}, Case{"my-0000000000000002", "community"},
                        Case{"my-gone", "imported"}, Case{"my-../../x", "imported"}}) {
    EXPECT_EQ(pet_kind(c.id), c.kind) << c.id;
  }
  // Only the two files with the exact extension and a name before the dot are counted.
  EXPECT_EQ(count_pet_files(), 2u);
}

TEST(TelemetryHandOver, OneBatchAtATimeUntilItsResultOrThirtySeconds) {
  testing::TestApp t;
  // An empty queue hands out null and starts no lease.
  EXPECT_EQ(json::dump(*telemetry_take(t.app)), "null") << "nothing queued";
  track_event(t.app.telemetry, "app_launch", {{"first", true}});
  auto batch = *telemetry_take(t.app);
  ASSERT_TRUE(batch.is_object());
  EXPECT_EQ(batch["url"], "https://wobbin.pet/api/app/event");
  std::string text = json::dump(batch);
  EXPECT_NE(text.find(R"("install":")" + t.app.telemetry.saved.copy().id + R"(","version":"0.6.1","os":"mac",)"
                                                                          R"("arch":"x86_64","events":[)"),
            std::string::npos)
      << text;

  // 10 s into the lease, a second take gets null.
  t.shell.advance(10s);
  EXPECT_TRUE(telemetry_take(t.app)->is_null()) << "another page holds the batch";
  // At 30 s in total the lease has run out (the check is < 30 s), so the same batch goes out
  // again.
  t.shell.advance(20s);
  EXPECT_TRUE(telemetry_take(t.app)->is_object()) << "30 s later it is handed out again";

  // A failed result ends the lease at once.
  ASSERT_TRUE(telemetry_result(t.app, false, {}));
  EXPECT_TRUE(telemetry_take(t.app)->is_object()) << "an undelivered result frees the batch at once";
}

TEST(TelemetryHandOver, ADeliveredBatchLeavesTheQueue) {
  testing::TestApp t;
  put(t.data() / "crash.txt", "x.cpp:1 boom");
  track_event(t.app.telemetry, "app_launch", {{"first", true}});
  track_event(t.app.telemetry, "app_error", {{"where", "panic"}, {"reason", "panic"}, {"detail", ""}});
  // The batch round-trips through text, as it would come back from a page.
  auto batch = json::parse(json::dump(*telemetry_take(t.app))).value();
  // An event added after the take is not in the batch and must stay queued.
  track_event(t.app.telemetry, "later", json::Value::object());  // made while the batch travels
  save_pending(t.app.telemetry);
  auto before = t.shell.app_events().size();

  ASSERT_TRUE(telemetry_result(t.app, true, batch["events"].get<std::vector<json::Value>>()));
  EXPECT_EQ(names(t.app.telemetry), std::vector<std::string>{"later"});
  // One more flush request, because "later" is still queued.
  EXPECT_EQ(t.shell.app_events().size(), before + 1) << "events remain: another upload is asked for";
  EXPECT_TRUE(t.app.telemetry.saved.copy().first_sent);
  EXPECT_NE(slurp(t.data() / "telemetry.json").find(R"("first_sent":true)"), std::string::npos);
  // The delivered panic report lets crash.txt be removed.
  EXPECT_FALSE(fs::exists(t.data() / "crash.txt"));
  // pending.json now holds only "later".
  EXPECT_EQ(json::parse(slurp(t.data() / "pending.json")).value().size(), 1u);

  ASSERT_TRUE(telemetry_take(t.app)->is_object());
  // Delivering the last event empties the queue and removes pending.json.
  ASSERT_TRUE(telemetry_result(t.app, true, {*json::parse(json::dump(t.app.telemetry.queue.copy()[0]))}));
  EXPECT_FALSE(fs::exists(t.data() / "pending.json")) << "removed when the queue is empty";
}

TEST(TelemetryHandOver, StatisticsOffHandOutNothing) {
  testing::TestApp t;
  track_event(t.app.telemetry, "x", json::Value::object());
  t.app.telemetry.saved.with([](Saved& s) { s.off = true; });
  // Queued events are not handed out once statistics are switched off.
  EXPECT_TRUE(telemetry_take(t.app)->is_null());
}

TEST(TelemetryThread, TheDailyEventWaitsFiveMinutesAndANewDay) {
  testing::TestApp t;
  // Wall time is day 20000 at 09:00 and the stored day is 19999, so a new day has begun.
  t.shell.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(20000 * 86400 + 9 * 3600)));
  t.app.telemetry.saved.with([](Saved& s) {
    s.day = 19999;
    s.pokes = 3;
  });
  telemetry_pass(t.app);
  // The uptime is still under 300 s, so the first pass queues nothing.
  EXPECT_TRUE(names(t.app.telemetry).empty()) << "not before 5 minutes of uptime";
  t.shell.advance(301s);
  telemetry_pass(t.app);
  ASSERT_EQ(names(t.app.telemetry), std::vector<std::string>{"app_active"});
  auto props = t.app.telemetry.queue.copy()[0]["props"];
  EXPECT_EQ(props["pokes"], 3);
  // 301 s of uptime gives 5 whole minutes.
  EXPECT_EQ(props["uptime_min"], 5);
  Saved s = t.app.telemetry.saved.copy();
  // The counters sent are zeroed and the new day is stored.
  EXPECT_EQ(s.pokes, 0u);
  EXPECT_EQ(s.day, 20000u);
  // The pass saved telemetry.json and pending.json and asked for an upload.
  EXPECT_NE(slurp(t.data() / "telemetry.json").find(R"("day":20000)"), std::string::npos);
  EXPECT_TRUE(fs::exists(t.data() / "pending.json"));
  EXPECT_EQ(t.shell.app_events().back().first, "telemetry-flush");

  telemetry_pass(t.app);
  // A second pass on the same day adds no second app_active.
  EXPECT_EQ(names(t.app.telemetry).size(), 1u) << "once a day";
}

TEST(TelemetryThread, QuitWaitsAtMostAboutThreeSecondsForADelivery) {
  {
    testing::TestApp t;
    auto before = t.shell.now();
    quit_after_flush(t.app);
    EXPECT_EQ(t.shell.exit_code(), 0);
    // An empty queue exits without sleeping.
    EXPECT_EQ(t.shell.now(), before) << "an empty queue ends at once";
  }
  {
    testing::TestApp t;
    track_event(t.app.telemetry, "x", json::Value::object());
    auto before = t.shell.now();
    // The test shell's sleep moves its own clock, so the wait can be measured.
    quit_after_flush(t.app);  // the fake's sleep on the main thread moves its clock
    EXPECT_EQ(t.shell.exit_code(), 0);
    // Sleeps of 50 ms continue until 3 whole seconds have passed, so the wait ends between 3 s and
    // 3050 ms.
    EXPECT_GE(t.shell.now() - before, 3s);
    EXPECT_LE(t.shell.now() - before, 3050ms);
  }
}

TEST(CrashReports, TheLineAndItsReportAtTheNextStart) {
  // crash_line keeps only the name after the last slash or backslash.
  EXPECT_EQ(crash_line("some/dir/widget", 42, "boom"), "widget:42 boom");
  EXPECT_EQ(crash_line("C:\\src\\widget.cpp", 7, ""), "widget.cpp:7 ");
  EXPECT_EQ(crash_line("widget", 1, "x"), "widget:1 x");

  testing::TempData temp;
  // The file keeps the message unscrubbed; scrubbing happens only when the report is queued.
  write_crash_report("a/b/pets.cpp", 42, "cannot open /home/me/x");
  EXPECT_EQ(slurp(temp.data() / "crash.txt"), "pets.cpp:42 cannot open /home/me/x");
  {
    auto t = load_telemetry({});
    auto queue = t->queue.copy();
    ASSERT_EQ(queue.size(), 1u);
    // The queued report has its path scrubbed, with "panic" as both where and reason.
    EXPECT_EQ(json::dump(queue[0]["props"]),
              R"({"detail":"pets.cpp:42 cannot open <path>","reason":"panic","where":"panic"})");
    save_pending(*t);
  }
  // The next start finds the report still waiting in pending.json: not a second one.
  auto again = load_telemetry({});
  EXPECT_EQ(again->queue.copy().size(), 1u);
  // crash.txt stays until the report is delivered.
  EXPECT_TRUE(fs::exists(temp.data() / "crash.txt"));
}

TEST(CrashReports, ACrashTxtThatIsNotUtf8IsReportedWithAnEmptyDetail) {
  testing::TempData temp;
  // Bytes that are not valid UTF-8 still produce a report, but with an empty detail.
  put(temp.data() / "crash.txt", "a.cpp:1 \xff\xfe boom");
  auto queue = load_telemetry({})->queue.copy();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["props"]["detail"], "");
}

}  // namespace
}  // namespace wobbin::telemetry
