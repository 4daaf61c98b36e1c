/*
 * Tests for restoring, placing, labelling and saving pet windows against a fake shell and a
 * per-test data folder. Most tests use the fixture's app, shell and pets.json. Table tests build a
 * fresh testing::TestApp for each case, so windows and files from one case never reach the next.
 * The restore path reads pets.json, opens windows in label order, moves any pet whose tested point
 * lies outside every work area, rewrites the file and keeps unreadable input beside it as
 * pets.json.bad. Later moves are saved through save_pets and idle_pass, and failures arrive as
 * app_error events read back with events_named.
 */
#include <sys/stat.h>

#include <thread>

#include "pets/test_pets.h"

namespace wobbin::pets::test {
namespace {

using PetWindows = PetsTest;

TEST_F(PetWindows, FirstStartOpensWobbinCentredAndSavesItsRealPlace) {
  ASSERT_TRUE(restore_pet_windows(app()));
  ASSERT_EQ(labels(), std::vector<std::string>{"pet-1"});
  auto w = shell().window("pet-1");
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->options.page, "index.html");
  EXPECT_EQ(w->options.title, "Wobbin Pet");
  EXPECT_EQ(w->options.width, 320);
  EXPECT_EQ(w->options.height, 360);
  EXPECT_FALSE(w->options.visible) << "built hidden, shown once placed";
  EXPECT_TRUE(w->options.file_drops);
  // The fake's work area is (0, 25) 1440 x 875.
  EXPECT_EQ(w->position, (shell::Position{560, 282}));
  // The expected place is 560 = (1440 - 320) / 2 and 282 = 25 + (875 - 360) / 2, rounded down. The
  // file records the place the window was actually given and names the default pet.
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":560,"y":282,"pet":"wobbin"}})");
  // The last field is false here, while free_pet_label marks a label it hands out with true.
  EXPECT_EQ(app().pets.places.copy().at("pet-1"), (Place{"wobbin", 560, 282, false}));
  EXPECT_TRUE(events_named("app_pet_added").empty()) << "the first pet is not counted as added";
}

TEST_F(PetWindows, PetsJsonThatGivesNoEntriesOpensTheFirstPet) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> windows;
  };
  // In every case but the last, no entry survives reading, so the first pet opens. In the last
  // case, the entry is dropped, yet no window opens at all.
  const Case cases[] = {
      {"empty object", "{}", {"pet-1"}},
      {"an entry without y", R"({"pet-4":{"x":1}})", {"pet-1"}},
      {"not JSON", "pets!", {"pet-1"}},
      {"a key twice inside an entry", R"({"pet-4":{"x":1,"y":2,"x":3}})", {"pet-1"}},
      {"x out of range", R"({"pet-4":{"x":2147483648,"y":2}})", {"pet-1"}},
      {"pet is null", R"({"pet-4":{"x":1,"y":2,"pet":null}})", {"pet-1"}},
      {"an array at the top", R"([{"x":1,"y":2}])", {"pet-1"}},
      {"text after the object", R"({"pet-4":{"x":1,"y":2}} x)", {"pet-1"}},
      {"not UTF-8", "{\"pet-4\":{\"x\":1,\"y\":2,\"pet\":\"\xff\"}}", {"pet-1"}},
      {"only a label that is not a pet's", R"({"other":{"x":1,"y":2}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case starts with no windows and its own data folder, so one case's pets.json
    // cannot leak into the next.
    testing::TestApp fresh;
    write_bytes(fresh.data() / "pets.json", c.text);
    ASSERT_TRUE(restore_pet_windows(fresh.app));
    EXPECT_EQ(fresh.shell.window_labels(), c.windows);
  }
}

TEST_F(PetWindows, ABadEntryCostsOnlyItsOwnPetAndTheFileIsKeptBeforeItIsReplaced) {
  // An array nested 300 deep, used to show that an entry nested too deeply is dropped like any
  // other bad entry.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char* name;
    std::string entry;  // between the good ones
  };
  const Case cases[] = {
      {"x a string", R"("pet-4":{"x":"12","y":2})"},
      {"x a huge float", R"("pet-4":{"x":1e300,"y":2})"},
      {"x out of range", R"("pet-4":{"x":2147483648,"y":2})"},
      {"the entry null", R"("pet-4":null)"},
      {"pet a number", R"("pet-4":{"x":1,"y":2,"pet":7})"},
      {"no y", R"("pet-4":{"x":1})"},
      {"a key twice inside it", R"("pet-4":{"x":1,"y":2,"x":3})"},
      {"pet nested too deep", R"("pet-4":{"x":1,"y":2,"pet":)" + deep + "}"},
      {"the entry nested too deep", R"("pet-4":)" + deep},
      {"a label that is not a pet's", R"("cat":{"x":1,"y":2})"},
      {"a label that is a path", R"("../../x":{"x":1,"y":2})"},
      {"a label given twice: the later entry wins", R"("pet-2":{"x":7,"y":8,"pet":"deza"})"},
  };
  // The file after restore: the bad entry is gone, pet-2 keeps (30, 40) because the good pet-2
  // comes later in the text, and pet-3 gains the default pet.
  const std::string kept = R"({"pet-1":{"x":10,"y":20,"pet":"deza"},"pet-2":{"x":30,"y":40,"pet":"veder"},)"
                           R"("pet-3":{"x":50,"y":60,"pet":"wobbin"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp fresh;
    const auto file = fresh.data() / "pets.json";
    // The case entry sits between pet-1 and pet-2. This makes the repeated-label case put its
    // pet-2 first, so the good one wins.
    const std::string text = R"({"pet-1":{"x":10,"y":20,"pet":"deza"},)" + c.entry +
                             R"(,"pet-2":{"x":30,"y":40,"pet":"veder"},"pet-3":{"x":50,"y":60}})";
    write_bytes(file, text);
    ASSERT_TRUE(restore_pet_windows(fresh.app));
    EXPECT_EQ(fresh.shell.window_labels(), (std::vector<std::string>{"pet-1", "pet-2", "pet-3"}));
    EXPECT_EQ(fresh.shell.window("pet-2")->position, (shell::Position{30, 40}));
    EXPECT_EQ(read_text(file), kept) << "the good pets are saved";
    // The .bad copy holds the exact bytes that were read, not a cleaned version.
    EXPECT_EQ(read_text(file.string() + ".bad"), text) << "what could not be read is kept";

    // Later saves write over the program's own file only: the copy stays as it was.
    ASSERT_TRUE(fresh.shell.destroy("pet-3"));
    // The record must go as well as the window; save_pets writes from places, not from the live
    // windows.
    fresh.app.pets.places.with([](Places& p) { p.erase("pet-3"); });
    save_pets(fresh.app);
    EXPECT_EQ(read_text(file).find("pet-3"), std::string::npos);
    EXPECT_EQ(read_text(file.string() + ".bad"), text);
  }
}

TEST_F(PetWindows, AnUnreadablePetsJsonIsKeptBesideItAndAReadableOneLeavesTheCopyAlone) {
  // A truncated object is unreadable as a whole. The start falls back to the first pet and
  // replaces the older .bad copy.
  write_bytes(pets_json(), "{\"pet-1\":{\"x\":10,\"y\":20}");  // cut short
  write_bytes(pets_json().string() + ".bad", "an older copy");
  ASSERT_TRUE(restore_pet_windows(app()));
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-1"});
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":560,"y":282,"pet":"wobbin"}})");
  EXPECT_EQ(read_text(pets_json().string() + ".bad"), "{\"pet-1\":{\"x\":10,\"y\":20}") << "the newest copy";

  // A start that reads its file whole keeps no copy and leaves the old one alone.
  testing::TestApp next;
  const auto file = next.data() / "pets.json";
  // This file reads whole, so pet-2 is restored with the default pet and the existing .bad copy is
  // untouched.
  write_bytes(file, R"({"pet-2":{"x":30,"y":40}})");
  write_bytes(file.string() + ".bad", "an older copy");
  ASSERT_TRUE(restore_pet_windows(next.app));
  EXPECT_EQ(read_text(file), R"({"pet-2":{"x":30,"y":40,"pet":"wobbin"}})");
  EXPECT_EQ(read_text(file.string() + ".bad"), "an older copy");
}

TEST_F(PetWindows, RestoresInLabelOrderKeepingPlacesWhosePetIsOnAScreen) {
  // Labels sort as strings, so pet-10 comes before pet-2. pet-10 at (3000, 40) is on no screen and
  // is centred but keeps deza. The second pet-3 entry has no pet key, so it gets wobbin. The extra
  // key on pet-1 is ignored.
  write_bytes(pets_json(),
              R"({"pet-2":{"x":5,"y":6,"pet":"veder"},"pet-10":{"x":3000,"y":40,"pet":"deza"},)"
              R"("pet-1":{"x":10,"y":20,"extra":[1]},"pet-3":{"x":1,"y":2,"pet":"my-gone"},"pet-3":{"x":-160,"y":-205}})");
  ASSERT_TRUE(restore_pet_windows(app()));
  EXPECT_EQ(labels(), (std::vector<std::string>{"pet-1", "pet-10", "pet-2", "pet-3"}));
  EXPECT_EQ(shell().window("pet-1")->position, (shell::Position{10, 20}));
  EXPECT_EQ(pet_of_window(app(), "pet-1"), "wobbin") << "no pet key";
  EXPECT_EQ(shell().window("pet-10")->position, (shell::Position{560, 282})) << "off every screen: centred";
  EXPECT_EQ(pet_of_window(app(), "pet-3"), "wobbin") << "the later entry of a repeated label wins";
  // The centre (0, 25) is the work area's corner: inside.
  EXPECT_EQ(shell().window("pet-3")->position, (shell::Position{-160, -205}));
  EXPECT_EQ(read_text(pets_json()),
            R"({"pet-1":{"x":10,"y":20,"pet":"wobbin"},"pet-10":{"x":560,"y":282,"pet":"deza"},)"
            R"("pet-2":{"x":5,"y":6,"pet":"veder"},"pet-3":{"x":-160,"y":-205,"pet":"wobbin"}})");
  EXPECT_TRUE(events_named("app_pet_added").empty());
}

TEST_F(PetWindows, AStartCutShortDuringTheRestoreLosesNoWindow) {
  write_bytes(pets_json(), R"({"pet-1":{"x":10,"y":20,"pet":"deza"},"pet-2":{"x":30,"y":40,"pet":"veder"},)"
                           R"("pet-3":{"x":50,"y":60}})");
  // pet-2 cannot be built: the start ends there, as if the process had been killed after pet-1.
  shell::WindowOptions taken;
  taken.label = "pet-2";
  ASSERT_TRUE(shell().create_window(taken));
  ASSERT_FALSE(restore_pet_windows(app()));
  // The file was rewritten with all three records before any window was built, so the failure
  // loses none of them.
  EXPECT_EQ(read_text(pets_json()),
            R"({"pet-1":{"x":10,"y":20,"pet":"deza"},"pet-2":{"x":30,"y":40,"pet":"veder"},)"
            R"("pet-3":{"x":50,"y":60,"pet":"wobbin"}})");

  // The next start brings all three back.
  testing::TestApp next;
  // Copying the file into a new app stands for the next start.
  write_bytes(next.data() / "pets.json", read_text(pets_json()));
  ASSERT_TRUE(restore_pet_windows(next.app));
  EXPECT_EQ(next.shell.window_labels(), (std::vector<std::string>{"pet-1", "pet-2", "pet-3"}));
  EXPECT_EQ(next.shell.window("pet-2")->position, (shell::Position{30, 40}));
}

TEST_F(PetWindows, AnEndedWebProcessIsReportedOncePerReason) {
  // Two "crashed" reports collapse into one event. The events are delivered only after pump.
  for (const char* reason : {"crashed", "crashed", "exceeded_memory_limit"}) shell().web_process_ended(reason);
  shell().pump();
  auto errors = events_named("app_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].props,
            (json::Value{{"where", "window"}, {"reason", "web_process_ended"}, {"detail", "crashed"}}));
  EXPECT_EQ(errors[1].props["detail"], "exceeded_memory_limit");
}

TEST_F(PetWindows, TheCentreTestUsesEachMonitorsScaleAndWorkArea) {
  // Rectangles read as x, y, width, height. From the cases, the tested point is the position plus
  // (160, 230) times the monitor's scale, and a work area excludes its right and bottom edges.
  const shell::Monitor left{"left", {0, 0, 1000, 800}, {0, 0, 1000, 800}, 1};
  const shell::Monitor right{"right", {1000, 0, 2000, 1600}, {1000, 100, 2000, 1500}, 2};
  struct Case {
    const char* name;
    std::int32_t x, y;
    bool kept;
  };
  // Traced: 839 + 160 = 999 < 1000 and 569 + 230 = 799 < 800, so the place is kept. 570 + 230 =
  // 800 is on the edge and is refused. At scale 2, -361 + 460 = 99, which is above the top at 100.
  const Case cases[] = {
      {"centre just inside the left work area", 839, 569, true},
      {"centre on the bottom edge of the left one", 0, 570, false},
      {"scale 2: centre (1820, 460) inside the right one", 1500, 0, true},
      {"scale 2: centre just above the right work area", 1500, -361, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp fresh;
    fresh.shell.set_monitors({left, right});
    write_bytes(fresh.data() / "pets.json",
                "{\"pet-1\":{\"x\":" + std::to_string(c.x) + ",\"y\":" + std::to_string(c.y) + "}}");
    ASSERT_TRUE(restore_pet_windows(fresh.app));
    EXPECT_EQ(fresh.shell.window("pet-1")->position == (shell::Position{c.x, c.y}), c.kept);
  }
}

TEST_F(PetWindows, AWindowThatCannotBeBuiltEndsTheRestoreAndLeavesNoRecord) {
  // The first create fails, so nothing is opened, no record is kept and no pets.json is written.
  shell().fail_next_create("no display");
  auto r = restore_pet_windows(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no display");
  EXPECT_TRUE(app().pets.places.copy().empty());
  EXPECT_FALSE(std::filesystem::exists(pets_json()));

  // Opened from elsewhere, the failure is only reported.
  shell().fail_next_create("no display");
  // A failed open from the menu is not returned to anyone; it only becomes an open_failed
  // app_error.
  add_pet_window(app(), std::nullopt, "deza", "menu");
  EXPECT_TRUE(labels().empty());
  auto errors = events_named("app_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].props, (json::Value{{"where", "window"}, {"reason", "open_failed"}, {"detail", "no display"}}));
}

TEST_F(PetWindows, LabelsAreTheLowestFreeNumberAndReservedOnesCount) {
  Places places;
  places["pet-1"] = Place{"wobbin", 0, 0, false};
  places["pet-3"] = Place{"deza", 0, 0, false};
  // pet-2 is the lowest pet-N that is neither recorded nor live. "shimeji" does not affect the
  // count. The new record is stored with the flag set.
  EXPECT_EQ(free_pet_label(places, {"pet-1", "pet-3", "shimeji"}, "veder"), "pet-2");
  EXPECT_EQ(places.at("pet-2"), (Place{"veder", 0, 0, true}));
  // places now holds pet-1, pet-2 and pet-3, so the next free number is 4.
  EXPECT_EQ(free_pet_label(places, {"pet-1", "pet-3"}, "veder"), "pet-4");
  Places none;
  EXPECT_EQ(free_pet_label(none, {"pet-1"}, "deza"), "pet-2") << "a live window without a record";

  Places showing;
  showing["pet-1"] = Place{"my-a", 0, 0, false};
  showing["pet-10"] = Place{"my-a", 0, 0, false};
  showing["pet-2"] = Place{"my-a", 0, 0, true};
  showing["pet-3"] = Place{"my-a", 0, 0, false};
  showing["pet-4"] = Place{"deza", 0, 0, false};
  // Records for my-a count when their label is live or their flag is set. pet-3 has neither, so it
  // is left out, and the result follows label string order.
  EXPECT_EQ(windows_showing_pet(showing, "my-a", {"pet-1", "pet-10", "pet-4"}),
            (std::vector<std::string>{"pet-1", "pet-10", "pet-2"}))
      << "pet-3's window was closed elsewhere";
}

TEST_F(PetWindows, FirstPetPositionIsBesideTheFirstVisiblePet) {
  open("pet-1", "wobbin", shell::Position{100, 50});
  ASSERT_TRUE(shell().hide("pet-1"));
  EXPECT_EQ(first_pet_position(app()), std::nullopt) << "only hidden pets";
  open("pet-2", "wobbin", shell::Position{100, 50});
  // Hidden pets are skipped. The first visible pet at (100, 50) gives (240, 50), which is 140 to
  // its right. A failed window query gives no position.
  EXPECT_EQ(first_pet_position(app()), (shell::Position{240, 50}));
  shell().fail_queries("pet-2", true);
  EXPECT_EQ(first_pet_position(app()), std::nullopt);
  // A label with no record falls back to the default pet.
  EXPECT_EQ(pet_of_window(app(), "shimeji"), "wobbin");
}

TEST_F(PetWindows, MovesAreSavedAtMostOnceASecondAndTheLastOneByTheIdleMonitor) {
  open("pet-1");
  const std::string first = read_text(pets_json());
  IdleState idle;
  auto move = [&](int x) {
    shell().window_event({shell::WindowEvent::Kind::moved, "pet-1", {x, 7}, {}});
    shell().pump();
  };
  // The save clock starts at its first reading, as though a save had just been made.
  move(1);
  // The move is recorded at once, but the file waits for the save clock.
  EXPECT_EQ(app().pets.places.copy().at("pet-1").x, 1);
  EXPECT_EQ(read_text(pets_json()), first);
  shell().advance(999ms);
  idle_pass(app(), idle);
  EXPECT_EQ(read_text(pets_json()), first) << "not yet a second";
  shell().advance(1ms);
  idle_pass(app(), idle);
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":1,"y":7,"pet":"wobbin"}})");

  // Traced: a move a full second after the last save is written at once. The next move 400 ms
  // later waits. After five 100 ms passes it is only 900 ms, so the sixth pass, at 1000 ms, writes
  // x = 3.
  shell().advance(1000ms);
  move(2);
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":2,"y":7,"pet":"wobbin"}})") << "a second passed: at once";
  shell().advance(400ms);
  move(3);
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":2,"y":7,"pet":"wobbin"}})");
  for (int pass = 0; pass < 5; ++pass) {
    shell().advance(100ms);
    idle_pass(app(), idle);
  }
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":2,"y":7,"pet":"wobbin"}})") << "500 ms after the save";
  shell().advance(100ms);
  idle_pass(app(), idle);
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":3,"y":7,"pet":"wobbin"}})") << "600 ms later";
  // Once, not once per pass.
  write_bytes(pets_json(), "marker");
  for (int pass = 0; pass < 20; ++pass) {
    shell().advance(100ms);
    idle_pass(app(), idle);
  }
  EXPECT_EQ(read_text(pets_json()), "marker");
}

TEST_F(PetWindows, AFailedSaveIsReportedAndTheRecordsStay) {
  // A directory inside a directory named pets.json makes the write fail. The in-memory record
  // still names deza.
  std::filesystem::create_directories(pets_json() / "blocker");
  open("pet-1", "deza");
  EXPECT_EQ(pet_of_window(app(), "pet-1"), "deza");
  auto errors = events_named("app_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].props["where"], "save");
  EXPECT_EQ(errors[0].props["reason"], "write_failed");
}

TEST_F(PetWindows, ConcurrentSavesLeaveTheNewestPlaces) {
  open("pet-1");
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> savers;
    for (int i = 0; i < 8; ++i) {
      savers.emplace_back([&, i] {
        // Each thread changes x under the places lock and then saves. Whichever save runs last
        // must write the places as they are then, which is what the check compares.
        app().pets.places.with([&](Places& p) { p["pet-1"].x = round * 100 + i; });
        save_pets(app());
      });
    }
    for (auto& s : savers) s.join();
    EXPECT_EQ(read_text(pets_json()), write_pets_json(app().pets.places.copy())) << "round " << round;
  }
}

}  // namespace
}  // namespace wobbin::pets::test
