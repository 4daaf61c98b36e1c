// Shimeji sources handed to the app, their characters in the tray, and deleting them.
#include "pets/test_pets.h"
#include "shimeji/import.h"
#include "shimeji/test_packs.h"
#include "tray/tray.h"

namespace wobbin::shimeji::test {
namespace {

// Imports run through pets::open_file against the fake shell; s is a scratch folder holding the
// source archives.
class ShimejiInApp : public pets::test::PetsTest {
 protected:
  Scratch s;

  // The tray's "Add a pet" entries of imported characters, as "id label".
  std::vector<std::string> added() {
    std::vector<std::string> out;
    auto tray = shell().tray();
    // Before create_tray_icon there is no tray, so the list is empty.
    if (!tray) return out;
    for (const shell::MenuItem& m : tray->menu) {
      if (m.text != "Add a pet") continue;
      for (const shell::MenuItem& i : m.items) {
        // The built-in has its own add entry. Leaving it out keeps only imported characters, each
        // as "id label".
        if (i.id.starts_with("tray-add-shimeji:") && i.id != "tray-add-shimeji:builtin") {
          out.push_back(i.id + " " + i.text);
        }
      }
    }
    return out;
  }
  fs::path pair_zip() {
    fs::path zip = s.root() / "Pair.zip";
    // Two character folders in one zip, the second with an info.xml; the tests expect indexes 0
    // and 1, labelled Cat and cat 2.
    RawZip()
        .add("img/Cat/shime1.png", png())
        .add("img/cat2/shime1.png", png())
        .add("img/cat2/conf/info.xml", info_xml("cat"))
        .write(zip);
    return zip;
  }
};

TEST_F(ShimejiInApp, AnOpenedPackIsStoredAndItsCharactersJoinTheTray) {
  ASSERT_TRUE(tray::create_tray_icon(app()));
  // Pets start hidden, so the check below can see the import show them again.
  app().pets_hidden = true;
  fs::path zip = pair_zip();
  pets::open_file(app(), zip.string(), std::nullopt, "drop");
  EXPECT_TRUE(shell().dialogs().empty());
  EXPECT_FALSE(app().pets_hidden) << "an import shows the pets again";
  // The pack key comes from the archive's path, so the expected tray ids can be built from it.
  const std::string key = pack_key(zip.string());
  EXPECT_EQ(added(), (std::vector<std::string>{"tray-add-shimeji:" + key + ":0 Cat (shimeji)",
                                               "tray-add-shimeji:" + key + ":1 cat 2 (shimeji)"}));
  // A shimeji gets no window of its own, yet the tray's pet list counts both characters.
  EXPECT_TRUE(pets::pet_windows(app()).empty()) << "no pet window for a shimeji";
  EXPECT_EQ(tray::tray_pet_list(app()).size(), 2u);
}

TEST_F(ShimejiInApp, TheChoiceAfterAnImportShowsShortenedNames) {
  fs::path zip = s.root() / "Long.zip";
  const std::string long_name(200, 'L');
  RawZip().add("img/" + long_name + "/shime1.png", png()).add("img/Cat/shime1.png", png()).write(zip);
  pets::open_file(app(), zip.string(), std::nullopt, "drop");
  auto choice = app().shimeji.choosing.copy();
  ASSERT_TRUE(choice);
  ASSERT_EQ(choice->choices.size(), 2u);
  EXPECT_EQ(choice->choices[0].name, "Cat");
  // The 200-character folder name is offered cut to its first 40 characters.
  EXPECT_EQ(choice->choices[1].name, std::string(40, 'L'));
}

TEST_F(ShimejiInApp, AFailedImportIsShownAndReportedWithTheFileKind) {
  write_file(s.root() / "Broken.zip", "not a zip");
  write_file(s.root() / "Broken.mascot", "not a zip");
  fs::create_directories(s.root() / "Empty");
  for (const char* name : {"Broken.zip", "Broken.mascot", "Empty"}) {
    // Three different failures: a zip that does not open, the same bytes named .mascot, and a
    // folder with no images; each gives its own dialog and app_error.
    pets::open_file(app(), (s.root() / name).string(), std::nullopt, "file");
  }
  auto dialogs = shell().dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].title, "Wobbin Pet");
  EXPECT_EQ(dialogs[0].text, "This zip can't be opened. It may be damaged.");
  EXPECT_EQ(dialogs[2].text.substr(0, 27), "There's no shimeji in this.");
  auto errors = events_named("app_error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].props["where"], "shimeji");
  EXPECT_EQ(errors[0].props["reason"], "bad_archive");
  EXPECT_EQ(errors[0].props["detail"], "zip");
  // The bytes are the same as the zip's, so the "other" detail comes from the .mascot name.
  EXPECT_EQ(errors[1].props["detail"], "other");
  EXPECT_EQ(errors[2].props["reason"], "no_images");
  EXPECT_EQ(errors[2].props["detail"], "none");
  EXPECT_TRUE(fs::is_empty(*shimeji_dir()));
}

TEST_F(ShimejiInApp, DeletingCharactersRewritesTheirPackAndTheLastTakesItAway) {
  ASSERT_TRUE(tray::create_tray_icon(app()));
  fs::path zip = pair_zip();
  pets::open_file(app(), zip.string(), std::nullopt, "drop");
  const std::string key = pack_key(zip.string());
  const fs::path folder = *shimeji_dir() / key;
  ASSERT_TRUE(fs::exists(folder / "pack.json"));

  EXPECT_EQ(pets::delete_question(app(), {"shimeji:" + key + ":1"}, false),
            "Delete cat 2 (shimeji) from Wobbin Pet? Your saved .zudiduzoz file isn't touched: open it again to bring "
            "cat 2 (shimeji) back.");
  // One imported id, the built-in and an id of a pack that does not exist go together. Only the
  // first changes the pack, yet each id gives an app_pet_deleted event.
  pets::delete_pets(app(), {"shimeji:" + key + ":1", "shimeji:builtin", "shimeji:0123456789abcdef:0"}, false);
  auto pack = load_pack(folder);
  ASSERT_TRUE(pack);
  ASSERT_EQ(pack->characters.size(), 1u);
  EXPECT_EQ(pack->characters[0].id, "shimeji:" + key + ":0");
  EXPECT_EQ(added(), std::vector<std::string>{"tray-add-shimeji:" + key + ":0 Cat (shimeji)"});
  EXPECT_EQ(events_named("app_pet_deleted").size(), 3u);

  // Deleting the last remaining character removes the whole pack folder.
  pets::delete_pets(app(), {"shimeji:" + key + ":0"}, true);
  EXPECT_FALSE(fs::exists(folder)) << "the pack goes with its last character";
  EXPECT_TRUE(added().empty());
}

}  // namespace
}  // namespace wobbin::shimeji::test
