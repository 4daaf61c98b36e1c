/*
 * Tests drive the tray through the fake shell of the PetsTest fixture. They build or create the
 * menu, choose items by id, pump the fake event loop, and then check the rendered menu, opened
 * URLs, dialogs, windows, data files and telemetry events. render turns a menu into indented lines
 * so whole layouts compare as strings, and item searches the installed tray menu recursively. Work
 * that actions run on threads, such as adding pets, deleting or the quit wait, is awaited with
 * pump_until. Timed waits move forward only through advance.
 */
#include "tray/tray.h"

#include <filesystem>

#include "app/second_start.h"
#include "app/setup.h"
#include "pets/test_pets.h"
#include "telemetry/telemetry.h"

namespace wobbin::tray {
namespace {

using namespace std::chrono_literals;
using shell::MenuItem;

// The menu as indented lines: "id "text"" for items, [x]/[ ] for check items, "> "text"" for
// submenus, "---" for separators, "(off)" for disabled entries. Submenus and separators carry no id.
std::string render(const shell::Menu& menu, int depth = 0) {
  std::string out;
  for (const MenuItem& m : menu) {
    // Two spaces per level of depth, so submenu items sit under their submenu's line.
    out += std::string(depth * 2, ' ');
    switch (m.kind) {
      case MenuItem::Kind::separator:
        out += "---";
        break;
      case MenuItem::Kind::item:
        out += m.id + " \"" + m.text + "\"";
        break;
      case MenuItem::Kind::check:
        out += m.id + " \"" + m.text + "\"" + (m.checked ? " [x]" : " [ ]");
        break;
      case MenuItem::Kind::submenu:
        out += "> \"" + m.text + "\"";
        break;
    }
    if (!m.enabled) out += " (off)";
    // Flags an id on a submenu or separator, so any such id makes a layout comparison fail.
    if ((m.kind == MenuItem::Kind::submenu || m.kind == MenuItem::Kind::separator) && !m.id.empty()) out += " id!";
    out += "\n";
    // Recursion follows each submenu one level deeper.
    if (m.kind == MenuItem::Kind::submenu) out += render(m.items, depth + 1);
  }
  return out;
}

class Tray : public pets::test::PetsTest {
 protected:
  void SetUp() override {
    PetsTest::SetUp();
    // As the program wires them.
    shell().handlers().menu_extra = [this](std::string_view label) { return pet_menu_extra(app(), label); };
    shell().handlers().menu_extra_chosen = [this](const std::string& id) { on_tray_menu_event(app(), id); };
  }
  // A stored user pet with this display name; `age` seconds old.
  void user_pet(const std::string& id, const std::string& name, int age = 0) {
    // Writes the pet as "<id>.zudiduzoz" in the pets folder. age moves its modification time back;
    // the layout test's expected lines show the older of two same-named pets labelled plainly and
    // the newer one numbered.
    json::Ordered doc = pets::test::pet_doc();
    doc["name"] = name;
    auto path = pets_folder() / (id + ".zudiduzoz");
    pets::test::write_bytes(path, json::dump(doc));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  // ASSERT_TRUE in a helper returns only from the helper; the calling test carries on after a
  // failure.
  void make_tray() { ASSERT_TRUE(create_tray_icon(app())); }
  shell::Menu menu() { return shell().tray()->menu; }
  void choose(const std::string& id) {
    // The fake delivers the click to on_menu, and pump then runs whatever the handler queued.
    shell().choose_tray_item(id);
    shell().pump();
  }
  // The item with this id anywhere in the tray's menu.
  std::optional<MenuItem> item(const std::string& id) {
    // Depth-first, first match wins. nullopt means no such entry, which tests use to check that an
    // entry is gone.
    std::function<std::optional<MenuItem>(const shell::Menu&)> find =
        [&](const shell::Menu& m) -> std::optional<MenuItem> {
      for (const MenuItem& i : m) {
        if (i.id == id) return i;
        if (auto inner = find(i.items)) return inner;
      }
      return std::nullopt;
    };
    return find(menu());
  }
  int flushes() {
    int n = 0;
    // Each counted event is one request to the pages to send the telemetry queue.
    for (const auto& [name, payload] : shell().app_events()) n += name == "telemetry-flush";
    return n;
  }
};

// ---- Layout ----

struct LayoutCase {
  std::string name;
  std::vector<std::tuple<std::string, std::string, int>> pets;  // id, name, age in seconds
  std::string add_items;                                        // the user pets' lines in "Add a pet"
  std::string delete_items;                                     // the lines of "Delete a pet"
  // Only the parts that change between cases are listed here. The rest of the expected text is
  // shared in the loop.
  std::string delete_menu;                                      // the "Delete a pet" line itself
};

// With no pets, "Delete a pet" is off but still lists the separator and a disabled "Delete all".
// With one pet, "Delete all" stays off because it needs two. With three, it is on. Statistics are
// on by default, so the check is set. No window is open, so the toggle reads "Show pets".
TEST_F(Tray, TheMenuFollowsTheLayoutForNoneOneAndSeveralUserPets) {
  const std::vector<LayoutCase> cases = {
      {"no pets",
       {},
       "",
       "    ---\n"
       "    tray-del-all \"Delete all my pets…\" (off)\n",
       "  > \"Delete a pet\" (off)\n"},
      {"one pet",
       {{"my-00000000000000aa", "Pip", 0}},
       "  tray-add-my-00000000000000aa \"Pip\"\n",
       "    tray-del-my-00000000000000aa \"Pip\"\n"
       "    ---\n"
       "    tray-del-all \"Delete all my pets…\" (off)\n",
       "  > \"Delete a pet\"\n"},
      {"several pets",
       {{"my-00000000000000cc", "Pip", 0}, {"my-00000000000000aa", "Pip", 100}, {"my-00000000000000bb", "Bob", 0}},
       "  tray-add-my-00000000000000bb \"Bob\"\n"
       "  tray-add-my-00000000000000aa \"Pip\"\n"
       "  tray-add-my-00000000000000cc \"Pip 2\"\n",
       "    tray-del-my-00000000000000bb \"Bob\"\n"
       "    tray-del-my-00000000000000aa \"Pip\"\n"
       "    tray-del-my-00000000000000cc \"Pip 2\"\n"
       "    ---\n"
       "    tray-del-all \"Delete all my pets…\"\n",
       "  > \"Delete a pet\"\n"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder keeps one case's pets out of the next.
    std::filesystem::remove_all(pets_folder());
    for (const auto& [id, name, age] : c.pets) user_pet(id, name, age);
    std::string expected =
        "> \"Add a pet\"\n"
        "  tray-add-wobbin \"Wobbin\"\n"
        "  tray-add-deza \"Deza\"\n"
        "  tray-add-veder \"Veder\"\n"
        "  tray-add-shimeji:builtin \"Shimeji\"\n" +
        c.add_items +
        "  ---\n"
        "  tray-file \"From a file…\"\n"
        "tray-toggle \"Show pets\"\n"
        "> \"Customize\"\n"
        "  tray-make \"Make your own pet…\"\n"
        "  tray-reminders \"Reminders…\"\n"
        "> \"More\"\n"
        "  tray-new \"What's new in 0.6.1…\"\n" +
        c.delete_menu + c.delete_items +
        "  tray-stats \"Share anonymous stats\" [x]\n"
        "---\n"
        "tray-quit \"Quit Wobbin Pet\"\n";
    EXPECT_EQ(render(build_tray_menu(app())), expected);
  }
}

// With one user pet, the five "…" entries are "From a file", "Make your own pet", "Reminders",
// "What's new" and "Delete all my pets". The user pet's label adds none.
TEST_F(Tray, EveryEllipsisIsOneCharacter) {
  user_pet("my-00000000000000aa", "Pip");
  std::string text = render(build_tray_menu(app()));
  EXPECT_EQ(text.find("..."), std::string::npos);
  std::size_t ellipses = 0;
  for (std::size_t at = 0; (at = text.find("\u2026", at)) != std::string::npos; ++at) ++ellipses;
  EXPECT_EQ(ellipses, 5u);
}

TEST_F(Tray, TheToggleSaysWhatIsOnTheScreen) {
  EXPECT_FALSE(pets_shown(app())) << "no pet window at all";
  open("pet-1");
  open("pet-2");
  EXPECT_TRUE(pets_shown(app()));
  ASSERT_TRUE(shell().hide("pet-1"));
  EXPECT_TRUE(pets_shown(app())) << "one visible window is enough";
  ASSERT_TRUE(shell().hide("pet-2"));
  EXPECT_FALSE(pets_shown(app()));
  // Index 1 is the toggle because no update is offered.
  EXPECT_EQ(build_tray_menu(app())[1].text, "Show pets");

  // A window whose visibility cannot be read counts as hidden.
  ASSERT_TRUE(shell().show("pet-2"));
  // is_visible then gives no value, which pets_shown treats as hidden.
  shell().fail_queries("pet-2", true);
  EXPECT_FALSE(pets_shown(app()));
  shell().fail_queries("pet-2", false);
  EXPECT_EQ(build_tray_menu(app())[1].text, "Hide pets");

  // Every pet hidden but the overlay open: the pets are still out.
  ASSERT_TRUE(shell().hide("pet-2"));
  shell::WindowOptions overlay;
  overlay.label = "shimeji";
  overlay.page = "shimeji.html";
  // The overlay is created but never shown; existing is enough for pets_shown.
  ASSERT_TRUE(shell().create_window(overlay));
  EXPECT_TRUE(pets_shown(app()));
  EXPECT_EQ(build_tray_menu(app())[1].text, "Hide pets");
}

TEST_F(Tray, TheStatsItemIsCheckedWhileStatisticsAreOn) {
  EXPECT_EQ(stats_menu_item(true).kind, MenuItem::Kind::check);
  EXPECT_TRUE(stats_menu_item(true).enabled);
  EXPECT_FALSE(stats_menu_item(false).checked);
  // Top-level entry 3 is "More", and its third entry is the stats check item.
  EXPECT_TRUE(build_tray_menu(app())[3].items[2].checked);
  app().telemetry.saved.with([](telemetry::Saved& s) { s.off = true; });
  EXPECT_EQ(render({build_tray_menu(app())[3].items[2]}), "tray-stats \"Share anonymous stats\" [ ]\n");
}

TEST_F(Tray, DeleteItemsKeepTheListOrder) {
  // The order given is kept, shimeji first, so delete_menu_items neither sorts nor groups.
  std::vector<TrayPet> list = {{"shimeji:0123456789abcdef:1", "Rex (shimeji)"}, {"my-1", "Pip"}};
  EXPECT_EQ(render(delete_menu_items(list)),
            "tray-del-shimeji:0123456789abcdef:1 \"Rex (shimeji)\"\ntray-del-my-1 \"Pip\"\n");
  EXPECT_TRUE(delete_menu_items({}).empty());
}

TEST_F(Tray, CharacterNamesAreNumberedWithoutRegardToCase) {
  // "Rex" in between does not reset the count: "SHIME" is the second and "shime" the third of the
  // same lowered name.
  EXPECT_EQ(character_labels({"Shime", "SHIME", "Rex", "shime"}),
            (std::vector<std::string>{"Shime (shimeji)", "SHIME 2 (shimeji)", "Rex (shimeji)", "shime 3 (shimeji)"}));
  EXPECT_EQ(character_labels({"Élan", "élan"}), (std::vector<std::string>{"Élan (shimeji)", "élan 2 (shimeji)"}))
      << "case beyond ASCII counts too";
  EXPECT_TRUE(character_labels({}).empty());
}

TEST_F(Tray, NamesReachTheMenuShortened) {
  // A user pet, and a pack whose two characters differ only after their 40th letter.
  user_pet("my-00000000000000aa", std::string(20'000'000, 'p'));
  // One CJK character plus 60 "c" plus a distinguishing digit. Cut to 40 UTF-16 units, both names
  // become the character plus 39 "c", so the second is numbered " 2".
  const std::string cat = "\u732b" + std::string(60, 'c');
  json::Ordered pack = {{"name", "Cats.zip"},
                        {"characters",
                         {{{"id", "shimeji:0123456789abcdef:0"}, {"name", cat + "1"}, {"dir", "a"}, {"actions", nullptr},
                           {"behaviors", nullptr}},
                          {{"id", "shimeji:0123456789abcdef:1"}, {"name", cat + "2"}, {"dir", "b"}, {"actions", nullptr},
                           {"behaviors", nullptr}}}}};
  // list_characters finds the pack under the data folder's "shimeji" directory. The folder name
  // matches the middle part of the character ids.
  pets::test::write_bytes(data() / "shimeji" / "0123456789abcdef" / "pack.json", json::dump(pack));

  const std::string shown_cat = "\u732b" + std::string(39, 'c');
  make_tray();
  // Both menus must show the same shortened labels, since add_menu and delete_menu_items take them
  // from one list.
  for (const std::string prefix : {"tray-add-", "tray-del-"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(item(prefix + "my-00000000000000aa")->text, std::string(40, 'p'));
    EXPECT_EQ(item(prefix + "shimeji:0123456789abcdef:0")->text, shown_cat + " (shimeji)");
    EXPECT_EQ(item(prefix + "shimeji:0123456789abcdef:1")->text, shown_cat + " 2 (shimeji)");
  }
}

TEST_F(Tray, TheIconHasTheDefaultIconTheTooltipAndTheMenuOfTheMoment) {
  user_pet("my-00000000000000aa", "Pip");
  make_tray();
  auto tray = shell().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Wobbin Pet");
  EXPECT_EQ(tray->icon.width, 32u);
  // The icon is the configured default, passed through unchanged.
  EXPECT_EQ(tray->icon.rgba, app().config.default_icon.rgba);
  EXPECT_EQ(tray->menu, build_tray_menu(app()));
  // Choosing an item shows that on_menu reaches on_tray_menu_event.
  choose("tray-make");
  EXPECT_EQ(shell().opened_urls(), std::vector<std::string>{"https://wobbin.pet/?utm_source=wobbin-pet-app"})
      << "menu events reach the handler";
}

TEST_F(Tray, RebuildReplacesTheWholeMenuAndNeedsAnIcon) {
  // Without an icon, set_tray_menu is refused and no tray appears as a side effect.
  rebuild_tray_menu(app());
  EXPECT_FALSE(shell().tray()) << "no icon: nothing happens";

  make_tray();
  EXPECT_FALSE(item("tray-add-my-00000000000000aa"));
  user_pet("my-00000000000000aa", "Pip");
  rebuild_tray_menu(app());
  EXPECT_EQ(item("tray-add-my-00000000000000aa")->text, "Pip");
  EXPECT_TRUE(item("tray-del-my-00000000000000aa")->enabled);

  // A pet window opening rebuilds it too.
  EXPECT_EQ(item("tray-toggle")->text, "Show pets");
  // Opening a pet window rebuilds the menu without any call here, so the toggle's label follows.
  open("pet-1");
  EXPECT_EQ(item("tray-toggle")->text, "Hide pets");
}

TEST_F(Tray, AFailingIconEndsTheSetupBeforeAnyPetWindow) {
  shell().fail_tray("no tray host");
  // The tray's error ends setup, and no pet window has been created, so the tray comes first.
  auto r = setup(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no tray host");
  EXPECT_TRUE(labels().empty());
}

// ---- The maker's pages ----

TEST_F(Tray, FormEncodingKeepsOnlyTheUnreservedBytes) {
  // "~" is encoded even though some schemes keep it. The bytes 00, 7F and FF cover the ends of the
  // byte range and a byte with the high bit set.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"~!'()", "%7E%21%27%28%29"},
      {"+/%&=#?", "%2B%2F%25%26%3D%23%3F"},
      {"é", "%C3%A9"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"[{\"a\":1}]", "%5B%7B%22a%22%3A1%7D%5D"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
}

TEST_F(Tray, TheOpenerGetsTheFourAddresses) {
  make_tray();
  reminders::StoredReminder r1;
  r1.reminder.id = "r1";
  r1.reminder.text = "Tea time";
  r1.reminder.kind = "at";
  r1.reminder.time = "09:00";
  r1.reminder.days = "every";
  r1.reminder.minutes = 10;
  r1.reminder.repeat = false;
  // next_at is left out of the JSON, because reminders_fragment copies only the Reminder part.
  r1.next_at = 12345;  // kept back: the page never sees it

  choose("tray-new");
  choose("tray-make");
  // The first reminders choice comes while the list is empty and gives bare "#reminders". The list
  // is set before the second.
  choose("tray-reminders");
  app().reminders.list.set({r1});
  choose("tray-reminders");
  EXPECT_EQ(
      shell().opened_urls(),
      (std::vector<std::string>{
          "https://wobbin.pet/changelog?utm_source=wobbin-pet-app",
          "https://wobbin.pet/?utm_source=wobbin-pet-app",
          "https://wobbin.pet/desktop-pet-maker?utm_source=wobbin-pet-app#reminders",
          "https://wobbin.pet/desktop-pet-maker?utm_source=wobbin-pet-app#reminders=%5B%7B%22id%22%3A%22r1%22%2C%22"
          "text%22%3A%22Tea+time%22%2C%22kind%22%3A%22at%22%2C%22time%22%3A%2209%3A00%22%2C%22days%22%3A%22every%22%"
          "2C%22minutes%22%3A10%2C%22repeat%22%3Afalse%7D%5D",
      }));
}

TEST_F(Tray, RemindersTravelInStoredOrderWithTheirUtf8Bytes) {
  reminders::StoredReminder a;
  // Stored order is kept, so "r2" goes before "r1". "Café" travels as its UTF-8 bytes, encoded as
  // "%C3%A9".
  a.reminder = {"r2", "Café", "after", "", "", 30, true};
  reminders::StoredReminder b;
  b.reminder = {"r1", "Tea", "at", "07:05", "weekdays", 0, false};
  app().reminders.list.set({a, b});
  EXPECT_EQ(
      reminders_fragment(app()),
      "#reminders=" + form_urlencode(R"([{"id":"r2","text":"Café","kind":"after","time":"","days":"","minutes":30,)"
                                     R"("repeat":true},{"id":"r1","text":"Tea","kind":"at","time":"07:05",)"
                                     R"("days":"weekdays","minutes":0,"repeat":false}])"));
  EXPECT_NE(reminders_fragment(app()).find("Caf%C3%A9"), std::string::npos);
}

TEST_F(Tray, AnOpenerThatFailsIsIgnored) {
  make_tray();
  // A failed opener records no URL, shows no dialog and sends no event, because open_page discards
  // the result.
  shell().fail_open(true);
  choose("tray-new");
  EXPECT_TRUE(shell().opened_urls().empty());
  EXPECT_TRUE(shell().dialogs().empty());
  EXPECT_TRUE(events().empty()) << "no report";
}

// ---- Pets from the menu ----

TEST_F(Tray, IdsThatMatchNothingDoNothing) {
  user_pet("my-00000000000000aa", "Pip");
  make_tray();
  open("pet-1");
  // The ids are near-misses of the exact ids, empty rests after the prefixes, path-like ids and an
  // overlong user id. None may open a dialog, change windows, open a URL, exit or delete the
  // stored pet.
  for (const char* id :
       {"tray-del-wobbin", "tray-del-", "tray-del-my-a/b", "tray-del-my-0123456789012345678901234567890123456789",
        "tray-add-", "tray-add-nobody", "tray-add-shimej", "tray-add-my-../x", "tray-", "tray-Quit", "", "tray-del-al",
        "tray-toggles", "tray-add"}) {
    choose(id);
  }
  shell().pump();
  EXPECT_TRUE(shell().dialogs().empty());
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-1"});
  EXPECT_TRUE(visible("pet-1"));
  EXPECT_TRUE(shell().opened_urls().empty());
  EXPECT_FALSE(shell().exit_code());
  EXPECT_TRUE(std::filesystem::exists(pets_folder() / "my-00000000000000aa.zudiduzoz"));
}

TEST_F(Tray, DeletingAsksFirstWithThePetsName) {
  user_pet("my-00000000000000aa", "Pip");
  user_pet("my-00000000000000bb", "Bob");
  make_tray();
  choose("tray-del-my-00000000000000aa");
  auto dialogs = shell().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, shell::FakeDialog::confirm);
  EXPECT_EQ(dialogs[0].text,
            "Delete Pip from Wobbin Pet? Your saved .zudiduzoz file isn't touched: open it again to bring Pip back.");
  // Answering no leaves both pets in place.
  ASSERT_TRUE(shell().answer_confirm(false));

  // Shimeji characters are asked about the same way.
  choose("tray-del-shimeji:0123456789abcdef:0");
  ASSERT_EQ(shell().dialogs().size(), 2u);
  EXPECT_EQ(shell().dialogs()[1].title, "Delete a pet");
  ASSERT_TRUE(shell().answer_confirm(false));

  choose("tray-del-all");
  dialogs = shell().dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  // Two user pets and no shimeji pack, so the question says "all 2".
  EXPECT_EQ(dialogs[2].text.substr(0, 42), "Delete all 2 of your pets from Wobbin Pet?");
  ASSERT_TRUE(shell().answer_confirm(true));
  // The deletion finishes off the main thread, so the test waits until the rebuilt menu no longer
  // lists the last pet.
  ASSERT_TRUE(shell().pump_until([&] { return !item("tray-del-my-00000000000000bb"); }));
  EXPECT_TRUE(std::filesystem::is_empty(pets_folder()));
  EXPECT_FALSE(item("tray-del-all")->enabled);
  auto deleted = events_named("app_pet_deleted");
  ASSERT_EQ(deleted.size(), 2u);
  // One app_pet_deleted event per pet, the first carrying all=true.
  EXPECT_EQ(deleted[0].props["all"], true);
}

TEST_F(Tray, AddingAPetOpensItsWindowBesideTheFirstVisiblePet) {
  user_pet("my-00000000000000aa", "Pip");
  make_tray();
  // The first pet stands at (100, 200). The expected place of the new window, (240, 200), is
  // beside it on the same row.
  open("pet-1", "wobbin", shell::Position{100, 200});
  choose("tray-add-deza");
  // Counting the new pet is the adding thread's last step.
  ASSERT_TRUE(shell().pump_until([&] { return events_named("app_pet_added").size() == 1; }));
  EXPECT_TRUE(visible("pet-2"));
  EXPECT_EQ(pets::pet_of_window(app(), "pet-2"), "deza");
  EXPECT_EQ(shell().window("pet-2")->position, (shell::Position{240, 200}));

  // A user pet takes the same path and gets the next window label.
  choose("tray-add-my-00000000000000aa");
  ASSERT_TRUE(shell().pump_until([&] { return events_named("app_pet_added").size() == 2; }));
  EXPECT_TRUE(visible("pet-3"));
  EXPECT_EQ(pets::pet_of_window(app(), "pet-3"), "my-00000000000000aa");
  auto added = events_named("app_pet_added");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].props["how"], "menu");
}

TEST_F(Tray, TheFileDialogImportsTheChosenFile) {
  make_tray();
  open("pet-1");
  choose("tray-file");
  auto dialogs = shell().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, shell::FakeDialog::pick_file);
  EXPECT_EQ(dialogs[0].title, "");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Wobbin Pet or shimeji");
  EXPECT_EQ(dialogs[0].filters[0].extensions, (std::vector<std::string>{"zudiduzoz", "zip", "rar", "mascot"}));
  // A cancelled dialog imports nothing: the pets folder stays absent or empty.
  ASSERT_TRUE(shell().answer_file(std::nullopt));
  shell().pump();
  EXPECT_FALSE(std::filesystem::exists(pets_folder()) && !std::filesystem::is_empty(pets_folder()));

  auto path = file("mine.zudiduzoz", json::dump(pets::test::pet_doc()));
  choose("tray-file");
  ASSERT_TRUE(shell().answer_file(path.string()));
  // The import runs on a thread; its app_pet_added event, labelled "file", marks the end.
  ASSERT_TRUE(shell().pump_until([&] { return events_named("app_pet_added").size() == 1; }));
  EXPECT_EQ(events_named("app_pet_added")[0].props["how"], "file");
  EXPECT_TRUE(visible("pet-2"));
  ASSERT_EQ(tray_pet_list(app()).size(), 1u);
  EXPECT_EQ(pets::pet_of_window(app(), "pet-2"), tray_pet_list(app())[0].id);
  // The imported file became a user pet whose window is open and whose entry is in the rebuilt
  // menu.
  EXPECT_TRUE(item("tray-add-" + tray_pet_list(app())[0].id)) << "the import rebuilt the menu";
}

TEST_F(Tray, TheToggleHidesAndShowsEveryPetWindow) {
  make_tray();
  open("pet-1");
  open("pet-2");
  ASSERT_TRUE(shell().hide("pet-2"));
  // pet-1 is still visible, so the toggle offers to hide, even though pet-2 is already hidden.
  EXPECT_EQ(item("tray-toggle")->text, "Hide pets");

  choose("tray-toggle");
  EXPECT_FALSE(visible("pet-1"));
  EXPECT_FALSE(visible("pet-2"));
  EXPECT_TRUE(app().pets_hidden);
  EXPECT_EQ(item("tray-toggle")->text, "Show pets");

  choose("tray-toggle");
  EXPECT_TRUE(visible("pet-1"));
  EXPECT_TRUE(visible("pet-2")) << "every pet window comes back, also one hidden before";
  EXPECT_FALSE(app().pets_hidden);
  EXPECT_EQ(item("tray-toggle")->text, "Hide pets");
}

// ---- Without a tray ----

TEST_F(Tray, WithoutATrayEachPetsMenuEndsWithTheTraysMenu) {
  make_tray();
  open("pet-1");
  json::Value items = json::Value::array({json::Value{{"id", "pet-menu-add"}, {"text", "Add another"}}});
  // Builds a page menu through the menu plugin calls and pops it up. It returns the pending popup
  // call and the menu the fake shell displayed.
  auto pop_up = [&](const std::string& label) {
    auto rid = shell().call(label, "plugin:menu|new", json::Value{{"items", items}});
    EXPECT_TRUE(rid.ok) << rid.json;
    auto popup = shell().send_call(label, "plugin:menu|popup", json::Value{{"rid", rid.value()}});
    shell().pump();
    return std::make_pair(popup, shell().dialogs().back().menu);
  };

  // The answer ends that popup before the next test step.
  EXPECT_EQ(pop_up("pet-1").second.size(), 1u) << "with a tray, the page's own items only";
  ASSERT_TRUE(shell().answer_popup(std::nullopt));

  shell().set_tray_host(false);
  auto [popup, shown] = pop_up("pet-1");
  // The page's one item, a separator, then the whole tray menu as the "Wobbin Pet" submenu.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].kind, MenuItem::Kind::separator);
  EXPECT_EQ(shown[2].kind, MenuItem::Kind::submenu);
  EXPECT_EQ(shown[2].text, "Wobbin Pet");
  EXPECT_EQ(shown[2].items, menu()) << "the whole tray menu";
  EXPECT_FALSE(pet_menu_extra(app(), "shimeji")) << "only pets' menus";

  // A tray item chosen there does what it does in the tray; the page hears of no choice.
  ASSERT_TRUE(shell().answer_popup("tray-toggle"));
  shell().pump();
  // The page's popup call answers null, because the choice was the tray's and was handled by
  // on_tray_menu_event.
  EXPECT_EQ(popup->answer().json, "null");
  EXPECT_FALSE(visible("pet-1"));
  EXPECT_TRUE(app().pets_hidden);
  auto [own, _] = pop_up("pet-1");
  ASSERT_TRUE(shell().answer_popup("pet-menu-add"));
  // A page item chosen from the same popup still answers the page with its own id.
  EXPECT_EQ(own->answer().json, R"("pet-menu-add")") << "the page's own items stay the page's";
}

TEST_F(Tray, WithoutATrayTheFirstPetSaysWhereTheMenuWentAndASecondStartShowsThePets) {
  make_tray();
  open("pet-1");
  tell_if_no_tray(app());
  // With a tray there is no note even after the five seconds the note would wait for.
  shell().advance(5s);
  shell().wait_tasks();
  shell().pump();
  EXPECT_TRUE(received("pet-1", "pet-note").empty()) << "a tray: nothing to say";

  shell().set_tray_host(false);
  ::testing::internal::CaptureStderr();
  tell_if_no_tray(app());
  // The note waits on a sleeping task; the stderr line has already gone out by then.
  ASSERT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "wobbin-pet: this desktop shows no tray icons; the tray's menu is in each pet's right-click menu\n");
  shell().advance(3s);
  // After three more seconds the note reaches the first pet and does not stay.
  ASSERT_TRUE(shell().pump_until([&] { return !received("pet-1", "pet-note").empty(); }));
  EXPECT_EQ(received("pet-1", "pet-note")[0],
            (json::Value{{"text", "No tray here: right-click me for the whole menu."}, {"stay", false}}));

  choose("tray-toggle");
  ASSERT_FALSE(visible("pet-1"));
  // A second start that names a file, even a missing one, does not bring hidden pets back.
  on_second_instance(app(), {"/usr/bin/wobbin-pet", "missing.zudiduzoz"}, "/tmp");
  shell().wait_tasks();
  shell().pump();
  EXPECT_FALSE(visible("pet-1")) << "a start with arguments brings them";
  // Without a tray, a plain second start is the way back to the pets: it shows them and clears
  // pets_hidden.
  on_second_instance(app(), {"/usr/bin/wobbin-pet"}, "/tmp");
  shell().pump();
  EXPECT_TRUE(visible("pet-1"));
  EXPECT_FALSE(app().pets_hidden);

  shell().set_tray_host(true);
  choose("tray-toggle");
  on_second_instance(app(), {"/usr/bin/wobbin-pet"}, "/tmp");
  shell().pump();
  // With a tray, the plain second start leaves the pets hidden.
  EXPECT_FALSE(visible("pet-1")) << "with a tray, a plain second start changes nothing";
}

// ---- Statistics and quitting ----

TEST_F(Tray, SwitchingStatisticsOffEmptiesTheQueueAndRemovesItsFiles) {
  make_tray();
  telemetry::Telemetry& t = app().telemetry;
  // Counters, first_sent and the day are set under the lock, and the install id is returned for
  // the comparison below.
  std::string install = t.saved.with([](telemetry::Saved& s) {
    s.pokes = 3;
    s.naps = 1;
    s.first_sent = true;
    s.day = 19000;
    return s.id;
  });
  telemetry::track_event(t, "app_launch", {{"first", false}});
  telemetry::save_pending(t);
  // A crash report and a saved queue exist before the switch, so their removal can be seen.
  pets::test::write_bytes(data() / "crash.txt", "main.cpp:1 boom");
  ASSERT_TRUE(std::filesystem::exists(data() / "pending.json"));

  choose("tray-stats");
  EXPECT_TRUE(t.queue.copy().empty());
  EXPECT_FALSE(std::filesystem::exists(data() / "pending.json"));
  EXPECT_FALSE(std::filesystem::exists(data() / "crash.txt"));
  auto saved = telemetry::parse_saved(pets::test::read_text(data() / "telemetry.json"));
  ASSERT_TRUE(saved);
  telemetry::Saved expected;
  expected.id = install;
  expected.off = true;
  expected.first_sent = true;
  expected.day = 19000;
  // After switching off, the counters are zero and only the flag changed among the rest.
  EXPECT_EQ(*saved, expected) << "the install id, first_sent and the day stay";
  EXPECT_FALSE(item("tray-stats")->checked);

  // Back on: nothing comes back.
  choose("tray-stats");
  saved = telemetry::parse_saved(pets::test::read_text(data() / "telemetry.json"));
  ASSERT_TRUE(saved);
  expected.off = false;
  EXPECT_EQ(*saved, expected);
  // Going back on restores no counters and no queued events.
  EXPECT_TRUE(t.queue.copy().empty());
  EXPECT_TRUE(item("tray-stats")->checked);
}

TEST_F(Tray, SwitchingOffWithoutCrashReportOrPendingEventsIsQuiet) {
  make_tray();
  choose("tray-stats");
  // With nothing to remove, the switch still succeeds and shows no dialog.
  EXPECT_FALSE(telemetry::telemetry_enabled(app().telemetry));
  EXPECT_FALSE(std::filesystem::exists(data() / "pending.json"));
  EXPECT_TRUE(shell().dialogs().empty());
}

TEST_F(Tray, QuitWithStatisticsOffExitsAtOnceAndSavesNothing) {
  make_tray();
  app().telemetry.saved.with([](telemetry::Saved& s) {
    s.off = true;
    s.pokes = 2;
  });
  pets::test::write_bytes(data() / "telemetry.json", "as it was");
  choose("tray-quit");
  EXPECT_EQ(shell().exit_code(), 0);
  // With statistics off, telemetry.json keeps its old bytes, which proves nothing was saved.
  EXPECT_EQ(pets::test::read_text(data() / "telemetry.json"), "as it was");
  EXPECT_EQ(flushes(), 0);
}

TEST_F(Tray, QuitWithNothingToSendSavesAndExitsAtOnce) {
  make_tray();
  std::uint64_t today = telemetry::day_number(shell().wall_now());
  // Today's day with zero counters means no app_active is queued.
  app().telemetry.saved.with([&](telemetry::Saved& s) { s.day = today; });
  pets::test::write_bytes(data() / "pending.json", "[]");
  pets::test::write_bytes(data() / "telemetry.json", "as it was");
  choose("tray-quit");
  EXPECT_EQ(shell().exit_code(), 0);
  auto saved = telemetry::parse_saved(pets::test::read_text(data() / "telemetry.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->day, today);
  // The "[]" file is removed when the empty queue is saved.
  EXPECT_FALSE(std::filesystem::exists(data() / "pending.json"));
  EXPECT_EQ(flushes(), 0) << "no upload is asked for";
  EXPECT_TRUE(events().empty());
}

TEST_F(Tray, QuitWithEventsWaitsForTheUploadThenExits) {
  make_tray();
  open("pet-1");
  app().telemetry.saved.with([&](telemetry::Saved& s) {
    s.day = telemetry::day_number(shell().wall_now());
    s.pokes = 3;
  });
  choose("tray-quit");
  auto active = events_named("app_active");
  // pokes 3 on today makes one app_active carrying 3. The saved counters are zero afterwards.
  ASSERT_EQ(active.size(), 1u) << "the day's counters go out before quitting";
  EXPECT_EQ(active[0].props["pokes"], 3);
  EXPECT_EQ(telemetry::parse_saved(pets::test::read_text(data() / "telemetry.json"))->pokes, 0u);
  EXPECT_TRUE(std::filesystem::exists(data() / "pending.json"));
  EXPECT_EQ(flushes(), 1);
  EXPECT_EQ(received("pet-1", "telemetry-flush").size(), 1u);
  // The request went to the open page, and exit waits.
  EXPECT_FALSE(shell().exit_code()) << "the pages get their chance first";

  // Nobody delivers: the wait ends on its own and the events stay for the next run.
  ASSERT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
  // One second in, the queue is still full and the wait goes on.
  shell().advance(1000ms);
  EXPECT_FALSE(shell().exit_code());
  ASSERT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
  // After three seconds in all, the wait gives up and exits 0, leaving the queued events in
  // pending.json.
  shell().advance(2000ms);
  ASSERT_TRUE(shell().pump_until([&] { return shell().exit_code().has_value(); }));
  EXPECT_EQ(shell().exit_code(), 0);
  EXPECT_NE(pets::test::read_text(data() / "pending.json").find("app_active"), std::string::npos);
}

TEST_F(Tray, QuitEndsAsSoonAsThePagesDeliver) {
  make_tray();
  telemetry::track_event(app().telemetry, "app_launch", {{"first", true}});
  choose("tray-quit");
  ASSERT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
  EXPECT_FALSE(shell().exit_code());
  // The queue is emptied while the wait sleeps, as a delivery by the pages would leave it.
  app().telemetry.queue.with([](auto& queue) { queue.clear(); });
  shell().advance(50ms);
  // The next wake-up, at most 50 ms later, sees the empty queue and exits.
  ASSERT_TRUE(shell().pump_until([&] { return shell().exit_code().has_value(); }));
  EXPECT_EQ(shell().exit_code(), 0);
}

}  // namespace
}  // namespace wobbin::tray
