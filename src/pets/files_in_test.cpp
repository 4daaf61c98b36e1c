/*
 * Tests how files reach the running app: URL parsing, launch-argument filtering, run events and
 * drops that import pets, and moves of pet windows. Imports go through spawn_open_file on other
 * threads. The tests therefore pump the fake shell until enough telemetry-flush app events or
 * app_pet_added events have arrived, and only then check windows and the pets folder. pet_named
 * builds a pet document with a chosen name, giving each import a file it can read.
 */
#include "pets/test_pets.h"

namespace wobbin::pets::test {
namespace {

using PetFilesIn = PetsTest;

std::string pet_named(const char* name) {
  json::Ordered doc = pet_doc();
  doc["name"] = name;
  return json::dump(doc);
}

TEST_F(PetFilesIn, FileUrlsBecomeLocalPaths) {
  // Each URL is paired with the path it should give, or with nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:///home/a/pip.zudiduzoz", "/home/a/pip.zudiduzoz"},
      {"file://localhost/a%20b.zudiduzoz", "/a b.zudiduzoz"},
      {"FILE://LocalHost/x", "/x"},
      {"file:/x%2Fy", "/x/y"},
      {"file:///a%2", "/a%2"},
      {"file:///a%zz", "/a%zz"},
      {"file:///a?b#c", "/a"},
      {"file://server/x", std::nullopt},
      {"file://", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:x", std::nullopt},
      {"https://wobbin.pet/pip.zudiduzoz", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(file_url_path(url), path) << url;
}

TEST_F(PetFilesIn, LaunchArgumentsKeepExistingPetFilesAndShimejiArchives) {
  auto pet = file("pip.zudiduzoz", "x");
  auto caps = file("PIP.ZUDIDUZOZ", "x");
  auto rar = file("pack.rar", "x");
  auto mascot = file("pack.Mascot", "x");
  auto text = file("notes.txt", "x");
  // Directories named like a pet file and like a zip. The first is kept, since a pet extension
  // needs only stat to succeed; the second is dropped by the S_ISREG check.
  auto pet_folder = t.temp.root() / "files" / "folder.zudiduzoz";
  auto zip_folder = t.temp.root() / "files" / "folder.zip";
  std::filesystem::create_directories(pet_folder);
  std::filesystem::create_directories(zip_folder);
  auto missing_pet = t.temp.root() / "files" / "gone.zudiduzoz";
  auto missing_rar = t.temp.root() / "files" / "gone.rar";

  std::vector<std::string> args = {pet.string(),  // the program's own path is never taken
                                   "zudiduzoz://reminders?data=x",
                                   missing_pet.string(),
                                   pet_folder.string(),
                                   rar.string(),
                                   missing_rar.string(),
                                   zip_folder.string(),
                                   text.string(),
                                   caps.string(),
                                   mascot.string(),
                                   pet.string()};
  // Input order is kept, and the uppercase extension matches because it is lowered first.
  EXPECT_EQ(pet_file_args(args), (std::vector<std::string>{pet_folder.string(), rar.string(), caps.string(),
                                                           mascot.string(), pet.string()}));
  EXPECT_TRUE(pet_file_args({"wobbin-pet"}).empty());
  EXPECT_TRUE(pet_file_args({}).empty());
}

TEST_F(PetFilesIn, FilesOpenedWhileRunningGoBesideTheFirstVisiblePet) {
  open("pet-1", "wobbin", shell::Position{100, 50});
  auto a = file("a.zudiduzoz", pet_named("A"));
  auto b = file("b.ZUDIDUZOZ", pet_named("B"));
  auto zip = file("c.zip", pet_named("C"));
  // The zip URL is skipped by the extension check, and the localhost form of b is accepted like
  // the empty host.
  shell().run_event({{"file://" + a.string(), "file://" + zip.string(), "file://localhost" + b.string()}});
  auto flushes = [&] {
    int n = 0;
    for (const auto& [name, payload] : shell().app_events()) n += name == "telemetry-flush";
    return n;
  };
  // Two flushes are taken to mean both imports have finished.
  ASSERT_TRUE(shell().pump_until([&] { return flushes() == 2; }));
  auto windows = labels();
  ASSERT_EQ(windows.size(), 3u);
  for (const auto& label : {"pet-2", "pet-3"}) {
    // Both new windows get the same spot, 140 to the right of pet-1 at the same y.
    EXPECT_EQ(shell().window(label)->position, (shell::Position{240, 50})) << label;
  }
  EXPECT_EQ(events_named("app_pet_added").size(), 2u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pets_folder()), {}), 2) << "the .zip is ignored here";
}

TEST_F(PetFilesIn, FilesDroppedOnAPetAreImportedBesideIt) {
  open("pet-1", "wobbin", shell::Position{300, 60});
  std::vector<std::string> paths;
  for (const char* name : {"A", "B", "C"}) paths.push_back(file(std::string(name) + ".zudiduzoz", pet_named(name)).string());
  // A files_dropped event on pet-1 with no position and three paths.
  shell().window_event({shell::WindowEvent::Kind::files_dropped, "pet-1", {}, paths});
  ASSERT_TRUE(shell().pump_until([&] { return events_named("app_pet_added").size() == 3; }));
  // Flushes are also awaited, so every import has finished before windows are checked.
  ASSERT_TRUE(shell().pump_until([&] {
    int n = 0;
    for (const auto& [name, payload] : shell().app_events()) n += name == "telemetry-flush";
    return n == 3;
  }));
  for (const auto& label : {"pet-2", "pet-3", "pet-4"}) {
    ASSERT_TRUE(shell().window(label)) << label;
    // Each window lands beside pet-1: x 300 plus 140 gives 440.
    EXPECT_EQ(shell().window(label)->position, (shell::Position{440, 60})) << label;
  }
  for (const auto& e : events_named("app_pet_added")) EXPECT_EQ(e.props["how"], "drop");

  // Dropped on a window that is not a pet's: nothing.
  shell().window_event({shell::WindowEvent::Kind::files_dropped, "shimeji", {}, paths});
  shell().pump();
  EXPECT_EQ(labels().size(), 4u);
}

TEST_F(PetFilesIn, MovesUpdateTheRecordOfPetWindowsOnly) {
  open("pet-1");
  shell().window_event({shell::WindowEvent::Kind::moved, "pet-1", {7, 8}, {}});
  shell().window_event({shell::WindowEvent::Kind::moved, "shimeji", {9, 9}, {}});
  // Passes the label check but has no place, so the record is unchanged.
  shell().window_event({shell::WindowEvent::Kind::moved, "pet-", {9, 9}, {}});
  shell().pump();
  auto places = app().pets.places.copy();
  EXPECT_EQ(places.size(), 1u);
  // The moved coordinates replace the ones the window was opened with.
  EXPECT_EQ(places.at("pet-1"), (Place{"wobbin", 7, 8, false}));
}

// Moves on the main thread and an import on another thread both touch the places; the test passes
// if the import still finishes while moves keep coming.
TEST_F(PetFilesIn, AnImportOnItsOwnThreadGoesOnWhileTheMainThreadHandlesMoves) {
  open("pet-1");
  spawn_open_file(app(), file("a.zudiduzoz", pet_named("A")).string(), std::nullopt, "open");
  int x = 0;
  // The main thread keeps taking the places lock for moves while the import lists the windows.
  ASSERT_TRUE(shell().pump_until([&] {
    // x grows on each pump, so every event carries a new position.
    shell().window_event({shell::WindowEvent::Kind::moved, "pet-1", {++x, 0}, {}});
    return !events_named("app_pet_added").empty();
  }));
  ASSERT_TRUE(shell().pump_until([&] {
    for (const auto& [name, payload] : shell().app_events()) {
      if (name == "telemetry-flush") return true;
    }
    return false;
  }));
  // pet-1 and the one imported window.
  EXPECT_EQ(labels().size(), 2u);
}

}  // namespace
}  // namespace wobbin::pets::test
