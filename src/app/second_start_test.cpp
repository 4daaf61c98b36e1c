#include "app/second_start.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/test_app.h"
#include "pets/pets.h"
#include "shimeji/store.h"
#include "shimeji/test_packs.h"

namespace wobbin {
namespace {

namespace fs = std::filesystem;

TEST(SecondStart, ArgumentPaths) {
  EXPECT_EQ(argument_path("pet.zudiduzoz", "/home/me/Downloads"), "/home/me/Downloads/pet.zudiduzoz");
  EXPECT_EQ(argument_path("../x.zip", "/a/b"), "/a/b/../x.zip");
  EXPECT_EQ(argument_path("/abs/p.rar", "/a"), "/abs/p.rar");
  EXPECT_EQ(argument_path("file:///tmp/My%20Pet.zudiduzoz", "/a"), "/tmp/My Pet.zudiduzoz");
}

// A visible pet window to hear the reminders' confirmation bubble.
void open_pet(testing::TestApp& t) {
  shell::WindowOptions o;
  o.label = "pet-1";
  o.page = "index.html";
  o.visible = true;
  ASSERT_TRUE(t.shell.create_window(o));
}

bool heard(testing::TestApp& t, const char* event) {
  auto w = t.shell.window("pet-1");
  for (const auto& [name, payload] : w->events) {
    if (name == event) return true;
  }
  return false;
}

TEST(SecondStart, NothingHappensWithoutLinksOrFiles) {
  testing::TestApp t;
  open_pet(t);
  on_second_instance(t.app, {"/usr/bin/wobbin-pet"}, "/tmp");
  on_second_instance(t.app, {"/usr/bin/wobbin-pet", "missing.zudiduzoz", "ZUDIDUZOZ://reminders?data=%5B%5D"}, "/tmp");
  t.shell.wait_tasks();
  t.shell.pump();
  EXPECT_TRUE(t.shell.app_events().empty());
  EXPECT_TRUE(t.shell.window("pet-1")->events.empty());
  EXPECT_EQ(t.shell.window_labels().size(), 1u);
  EXPECT_TRUE(t.shell.dialogs().empty());
  EXPECT_FALSE(fs::exists(t.data() / "reminders.json"));
}

TEST(SecondStart, APlainFolderIsIgnoredAndOneNamedLikeAPetFileIsImported) {
  testing::TestApp t;
  open_pet(t);
  // One pack three times: in a plain folder, in a folder named like an archive, and in a folder
  // named like a pet file.
  const fs::path folder = t.temp.root() / "downloads";
  for (const char* name : {"Pack", "Pack.zip", "Pack.zudiduzoz"}) {
    shimeji::test::write_file(folder / name / "img" / "Cat" / "shime1.png", shimeji::test::png());
  }
  on_second_instance(t.app, {"/usr/bin/wobbin-pet", "Pack", "Pack.zip"}, folder.string());
  ASSERT_TRUE(t.wait_imports());
  EXPECT_TRUE(t.shell.dialogs().empty());
  EXPECT_TRUE(shimeji::list_characters().empty()) << "nothing was imported";

  on_second_instance(t.app, {"/usr/bin/wobbin-pet", "Pack.zudiduzoz"}, folder.string());
  ASSERT_TRUE(t.wait_imports());
  EXPECT_EQ(shimeji::list_characters().size(), 1u);
  EXPECT_TRUE(t.shell.dialogs().empty());
}

TEST(SecondStart, TheImportsItStartsAreWaitedForAndEndAfterTheLoopHasEnded) {
  testing::TestApp t;
  open_pet(t);
  const fs::path folder = t.temp.root() / "downloads";
  shimeji::test::write_file(folder / "Pack.zudiduzoz" / "img" / "Cat" / "shime1.png", shimeji::test::png());
  {
    // The import cannot finish while the pack store is held here.
    std::lock_guard hold(shimeji::store_lock());
    on_second_instance(t.app, {"/usr/bin/wobbin-pet", "Pack.zudiduzoz"}, folder.string());
    EXPECT_EQ(pets::imports_running(t.app), 1);
    // The program quits with the import under way: the loop ends, and the import goes on without it.
    t.shell.end_loop();
  }
  pets::wait_for_imports(t.app);
  EXPECT_EQ(pets::imports_running(t.app), 0);
  EXPECT_EQ(shimeji::list_characters().size(), 1u) << "stored by the time the wait ended";
}

TEST(SecondStart, LinksAreHandledAndRelativeFilesComeFromTheSecondProcessFolder) {
  testing::TestApp t;
  open_pet(t);
  fs::path folder = t.temp.root() / "downloads";
  fs::create_directories(folder);
  // Not a pet file: the import refuses it and says so, which shows the right file was opened.
  std::ofstream(folder / "broken.zudiduzoz") << "not json";
  on_second_instance(t.app, {"/usr/bin/wobbin-pet", "broken.zudiduzoz", "zudiduzoz://reminders?data=%5B%5D"},
                     folder.string());
  ASSERT_TRUE(t.shell.pump_until([&] { return !t.shell.dialogs().empty(); }));
  EXPECT_EQ(t.shell.dialogs()[0].title, "Wobbin Pet");
  EXPECT_TRUE(fs::exists(t.data() / "reminders.json")) << "the link was handled";
  // The confirmation comes from a thread of its own: it must be done before the app goes.
  EXPECT_TRUE(t.shell.pump_until([&] { return heard(t, "pet-remind"); }));
}

}  // namespace
}  // namespace wobbin
