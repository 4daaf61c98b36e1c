/*
 * Tests delete_pets, delete_question and confirm_delete against a fake shell, checking what each
 * leaves behind. Each test opens pet windows, runs the function and then checks several things:
 * which pet files remain on disk, which window labels survive and whether they are visible, the
 * events sent to windows, the exact pets.json text, the hit masks and the counted telemetry
 * events. The fixture's SetUp stores two user pets, so the tests have files to remove and names
 * for the question text. Deletion through confirm_delete runs on its own thread, so that test
 * pumps the shell until the worker's final tray rebuild shows.
 */
#include "pets/test_pets.h"

namespace wobbin::pets::test {
namespace {

// Fixture with two stored pets: my-aaaa named Pip and my-bbbb named Bob. Its helpers give a window
// a mask, check for a mask, and check whether a pet's file is still in the pets folder.
class PetDelete : public PetsTest {
 protected:
  void SetUp() override {
    PetsTest::SetUp();
    // Two pets, so a test can check that deleting one leaves the other's file in place.
    for (const char* id : {"my-aaaa", "my-bbbb"}) {
      json::Ordered doc = pet_doc();
      doc["name"] = std::string(id) == "my-aaaa" ? "Pip" : "Bob";
      write_bytes(pets_folder() / (std::string(id) + ".zudiduzoz"), json::dump(doc));
    }
  }
  void set_mask(const std::string& label) {
    // The mask's contents do not matter; the tests only check whether the label has an entry.
    app().pets.masks.with([&](auto& m) { m[label] = HitMask{{1}, 4, 4, 4}; });
  }
  bool has_mask(const std::string& label) {
    return app().pets.masks.with([&](auto& m) { return m.contains(label); });
  }
  bool stored(const char* id) { return std::filesystem::exists(pets_folder() / (std::string(id) + ".zudiduzoz")); }
};

// One window showing the deleted pet makes every_window true with one element. That window is kept
// and hidden, its place is rewritten to wobbin, and it gets one pet-reload. Its mask stays,
// because only the other branch erases masks.
TEST_F(PetDelete, ThePetOfTheOnlyWindowLeavesItHiddenShowingWobbin) {
  open("pet-1", "my-aaaa", shell::Position{10, 20});
  set_mask("pet-1");
  delete_pets(app(), {"my-aaaa"}, false);
  EXPECT_FALSE(stored("my-aaaa"));
  EXPECT_TRUE(stored("my-bbbb"));
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-1"});
  EXPECT_FALSE(visible("pet-1"));
  EXPECT_EQ(received("pet-1", "pet-reload").size(), 1u);
  // The place keeps its position, 10 and 20, and only its pet changes.
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":10,"y":20,"pet":"wobbin"}})");
  EXPECT_TRUE(has_mask("pet-1")) << "the window stays, and so does its mask";
  auto deleted = events_named("app_pet_deleted");
  ASSERT_EQ(deleted.size(), 1u);
  // One event for the single id, with all passed through as false.
  EXPECT_EQ(deleted[0].props, (json::Value{{"kind", "imported"}, {"all", false}}));
}

// Two of the three windows showed deleted pets, so showing.size() is 2 and windows.size() is 3.
// Both windows are destroyed, with their places and masks, and the deza window is not touched.
TEST_F(PetDelete, WindowsOfDeletedPetsCloseWhileOthersStay) {
  open("pet-1", "my-aaaa");
  open("pet-2", "deza");
  open("pet-3", "my-bbbb");
  set_mask("pet-1");
  set_mask("pet-3");
  delete_pets(app(), {"my-aaaa", "my-bbbb"}, true);
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-2"});
  EXPECT_TRUE(visible("pet-2"));
  EXPECT_FALSE(has_mask("pet-1"));
  EXPECT_FALSE(has_mask("pet-3"));
  EXPECT_EQ(read_text(pets_json()), R"({"pet-2":{"x":560,"y":282,"pet":"deza"}})");
  EXPECT_EQ(events_named("app_pet_deleted").size(), 2u);
  // One event per deleted id, each carrying the all flag as given.
  EXPECT_EQ(events_named("app_pet_deleted")[0].props["all"], true);
}

// Both windows show my-aaaa, so the last in pet_windows order is the one kept. That is pet-1 here
// because it was created second, even though its label sorts first.
TEST_F(PetDelete, WhenEveryWindowShowedTheDeletedPetTheLastInTheListStays) {
  open("pet-2", "my-aaaa");
  open("pet-1", "my-aaaa");
  delete_pets(app(), {"my-aaaa"}, false);
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-1"}) << "the fake lists windows in creation order";
  EXPECT_FALSE(visible("pet-1"));
  EXPECT_EQ(pet_of_window(app(), "pet-1"), "wobbin");
  // The other window's place is erased along with the window.
  EXPECT_FALSE(app().pets.places.copy().contains("pet-2"));
}

// None of wobbin, my-../x or the 38-character id passes is_user_pet_id, so nothing is unlinked or
// counted for them. The file named after the long id survives. Only the shimeji: id goes to
// delete_characters and is counted.
TEST_F(PetDelete, OnlyUserPetIdsArePathsAndAMissingFileIsReported) {
  write_bytes(data() / "x.zudiduzoz", "keep");
  write_bytes(pets_folder() / ("my-" + std::string(38, 'a') + ".zudiduzoz"), "keep");
  open("pet-1", "wobbin");
  const std::string before = read_text(pets_json());
  delete_pets(app(), {"wobbin", "my-../x", "my-" + std::string(38, 'a'), "shimeji:builtin"}, false);
  EXPECT_TRUE(std::filesystem::exists(data() / "x.zudiduzoz"));
  EXPECT_TRUE(std::filesystem::exists(pets_folder() / ("my-" + std::string(38, 'a') + ".zudiduzoz")));
  auto counted = events();
  ASSERT_EQ(counted.size(), 1u) << "only the shimeji is counted";
  EXPECT_EQ(counted[0].props["kind"], "shimeji_builtin");
  EXPECT_TRUE(visible("pet-1"));
  // With no user-pet ids, delete_pets returns before save_pets, so pets.json is byte for byte the
  // same.
  EXPECT_EQ(read_text(pets_json()), before);

  // my-gone passes the id check but has no file. The ENOENT from unlink becomes one app_error, and
  // pet-2 is still destroyed because pet-1 shows another pet.
  open("pet-2", "my-gone");
  delete_pets(app(), {"my-gone"}, false);
  auto errors = events_named("app_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].props, (json::Value{{"where", "delete"}, {"reason", "remove_failed"},
                                          {"detail", "No such file or directory"}}));
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-1"}) << "its window goes all the same";
}

// A single id takes its tray label. An unknown id or an empty list falls back to "this pet". With
// all set, the count is ids.size(), whatever the ids are.
TEST_F(PetDelete, TheQuestionNamesThePetOrCountsThemAll) {
  EXPECT_EQ(delete_question(app(), {"my-aaaa"}, false),
            "Delete Pip from Wobbin Pet? Your saved .zudiduzoz file isn't touched: open it again to bring Pip back.");
  EXPECT_EQ(delete_question(app(), {"my-zzzz"}, false),
            "Delete this pet from Wobbin Pet? Your saved .zudiduzoz file isn't touched: open it again to bring this "
            "pet back.");
  // Only the opening is compared, enough to show the fallback label.
  EXPECT_EQ(delete_question(app(), {}, false).substr(0, 23), "Delete this pet from Wo");
  EXPECT_EQ(delete_question(app(), {"a", "b", "c", "d", "e"}, true),
            "Delete all 5 of your pets from Wobbin Pet? Wobbin, Deza and Veder stay. Your saved .zudiduzoz files "
            "aren't touched: open one again to bring that pet back.");
}

// Answering no returns before any thread starts, so nothing on disk or in telemetry changes.
TEST_F(PetDelete, CancellingChangesNothingAndDeleteRunsTheWorker) {
  open("pet-1", "my-aaaa");
  open("pet-2", "deza");
  confirm_delete(app(), {"my-aaaa"}, false);
  auto dialogs = shell().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, shell::FakeDialog::confirm);
  EXPECT_EQ(dialogs[0].title, "Delete a pet");
  EXPECT_EQ(dialogs[0].dialog_kind, shell::DialogKind::warning);
  EXPECT_EQ(dialogs[0].ok_label, "Delete");
  EXPECT_EQ(dialogs[0].cancel_label, "Cancel");
  ASSERT_TRUE(shell().answer_confirm(false));
  shell().pump();
  EXPECT_TRUE(stored("my-aaaa"));
  EXPECT_TRUE(events().empty());

  // The worker's last step rebuilds the tray menu: an empty menu shows when it is done.
  shell::TrayOptions tray;
  tray.id = "main";
  // Without a tray there would be no menu to watch, and the end of the worker thread could not be
  // seen.
  ASSERT_TRUE(shell().create_tray(tray));
  confirm_delete(app(), {"my-aaaa"}, false);
  ASSERT_TRUE(shell().answer_confirm(true));
  // Deletion runs on a thread from start_thread, so the test pumps until the menu fills instead of
  // checking right after the answer.
  ASSERT_TRUE(shell().pump_until([&] { return !shell().tray()->menu.empty(); }));
  EXPECT_EQ(read_text(pets_json()).find("my-aaaa"), std::string::npos);
  EXPECT_FALSE(stored("my-aaaa"));
  // pet-1 is destroyed rather than hidden, because pet-2 still shows deza.
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-2"});
}

}  // namespace
}  // namespace wobbin::pets::test
