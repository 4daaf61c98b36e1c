/*
 * Tests the shimeji.json record and the overlay window through the public shimeji calls and the
 * page commands, run against a test app with a fake shell. The first test checks parse_kept and
 * write_kept directly. The Overlay fixture adds character sources and packs, then drives
 * bring_out_character, out_list, sync_overlay, imports and deletion. It reads back the file, the
 * shell's windows, dialogs, events and error reports. Most window checks follow shell().pump(),
 * because the overlay is opened and closed in tasks handed to run_on_main.
 */
#include <sys/stat.h>

#include <thread>

#include "png_write.h"
#include "shimeji/test_overlay.h"

namespace wobbin::shimeji::test {
namespace {

// A std::string copy of builtin_id, so it can sit in Kept lists and be compared with what out_list
// returns.
const std::string builtin(builtin_id);

TEST(Kept, ReadsWhatItWritesAndForgivesTheRest) {
  // A default record still writes both keys, "out" before "muted".
  EXPECT_EQ(write_kept(Kept{}), R"({"out":[],"muted":false})");
  Kept two{{builtin, "shimeji:0123456789abcdef:1"}, true};
  EXPECT_EQ(write_kept(two), R"({"out":["shimeji:builtin","shimeji:0123456789abcdef:1"],"muted":true})");
  // What write_kept produces parses back to an equal record.
  EXPECT_EQ(*parse_kept(write_kept(two)), two);

  // Three hundred nested arrays form one element of "out"; the case below expects only that
  // element to be skipped, leaving the built-in id before it.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // A case with no kept means the whole text must be refused. Otherwise duplicate ids stay (two
  // built-ins) and unknown keys are ignored. An array is read by position, "out" then "muted". A
  // repeated "muted" counts one bad entry and leaves it false. A third array part or trailing text
  // refuses everything.
  struct Case {
    std::string text;
    std::optional<Kept> kept;
    std::size_t skipped = 0;
  } cases[] = {
      {R"({"out":["shimeji:builtin","shimeji:builtin"]})", Kept{{builtin, builtin}, false}},
      {R"({"muted":true,"extra":1})", Kept{{}, true}},
      {R"([["shimeji:builtin"],true])", Kept{{builtin}, true}},
      {"{}", Kept{}},
      // A bad id or switch costs itself only.
      {R"({"out":[1,"shimeji:builtin",null],"muted":true})", Kept{{builtin}, true}, 2},
      {R"({"out":["shimeji:builtin",)" + deep + "]}", Kept{{builtin}, false}, 1},
      {R"({"out":["shimeji:builtin"],"muted":"yes"})", Kept{{builtin}, false}, 1},
      {R"({"out":"shimeji:builtin","muted":true})", Kept{{}, true}, 1},
      {R"({"out":["shimeji:builtin"],"muted":true,"muted":false})", Kept{{builtin}, false}, 1},
      // Only a document that is not the record is refused whole.
      {R"({"out":[]} x)", std::nullopt},
      {R"([[],true,3])", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::size_t skipped = 0;
    auto kept = parse_kept(c.text, &skipped);
    EXPECT_EQ(kept.ok(), c.kept.has_value()) << c.text;
    // skipped is compared only when the text parses and a record is expected; for a refused text
    // only the refusal is checked.
    if (kept && c.kept) {
      EXPECT_EQ(*kept, *c.kept) << c.text;
      EXPECT_EQ(skipped, c.skipped) << c.text;
    }
  }
}

// Builds on OverlayTest; source writes character folders outside the store, so that
// pets::open_file has something to import.
class Overlay : public OverlayTest {
 protected:
  // A folder of the test's own holding one character folder per name.
  std::filesystem::path source(const std::string& name, const std::vector<std::string>& characters) {
    auto folder = t.temp.root() / "sources" / name;
    for (const auto& c : characters) {
      // Each character gets one 2×2 PNG at img/<name>/shime1.png; the import tests below expect
      // each such folder to be offered as a character.
      write_bytes(folder / "img" / c / "shime1.png", tools::encode_png(2, 2, std::vector<std::uint8_t>(16, 9)));
    }
    return folder;
  }
};

// update_kept writes only when write_kept of the cached record differs before and after the
// change, so reading or muting again never creates the file.
TEST_F(Overlay, ShimejiJsonIsWrittenOnlyWhenItChanges) {
  // Nothing out and nothing changed: no file.
  EXPECT_EQ(page("shimeji_out").value(), json::Value::array());
  EXPECT_EQ(page("shimeji_muted").value(), false);
  EXPECT_FALSE(std::filesystem::exists(kept_file()));

  EXPECT_TRUE(page("shimeji_set_muted", {{"muted", true}}).ok);
  EXPECT_EQ(read_text(kept_file()), R"({"out":[],"muted":true})");
  struct stat before {};
  ASSERT_EQ(stat(kept_file().c_str(), &before), 0);

  // The same value again leaves the file alone: not even replaced by the same text.
  std::filesystem::remove(kept_file());
  EXPECT_TRUE(page("shimeji_set_muted", {{"muted", true}}).ok);
  EXPECT_EQ(page("shimeji_muted").value(), true);
  EXPECT_FALSE(std::filesystem::exists(kept_file()));

  // Replaced whole: no temporary file stays beside it.
  EXPECT_TRUE(page("shimeji_set_muted", {{"muted", false}}).ok);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data())) names.push_back(e.path().filename().string());
  // Any name starting with a dot in the data folder counts as a leftover of the replacement; none
  // may stay.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("."); }), 0);
  EXPECT_EQ(read_text(kept_file()), R"({"out":[],"muted":false})");
}

TEST_F(Overlay, AStartWithCopiesOutAndAPackGone) {
  auto cat = add_pack("00000000000000aa", {"Cat"});
  // Two copies of the built-in, an id of pack bb, which has no folder, and the one character of
  // pack aa.
  write_bytes(kept_file(), R"({"out":["shimeji:builtin","shimeji:00000000000000bb:0",")" + cat[0] +
                               R"(","shimeji:builtin"]})");
  // The pack of the second id is gone: dropped, the file rewritten, the order of the rest kept.
  EXPECT_EQ(out_list(app()), (std::vector<std::string>{builtin, cat[0], builtin}));
  // The file had no "muted" key; it read as false, and the rewrite now spells it out.
  EXPECT_EQ(read_text(kept_file()),
            R"({"out":["shimeji:builtin",")" + cat[0] + R"(","shimeji:builtin"],"muted":false})");
  EXPECT_EQ(page("shimeji_muted").value(), false) << "a missing key counts as sounds on";
}

// A store over its bounds shows only what lies within them, and changes nothing on disk: a
// character out past the bounds stays out in shimeji.json.
TEST_F(Overlay, ACharacterOutPastTheStoreBoundsStaysOutInTheFile) {
  // Writes only a pack.json of n characters, with ids key:0 to key:n-1, straight into the store;
  // no picture folders are made.
  auto many = [](testing::TestApp& a, const std::string& key, std::size_t n) {
    Pack pack{key + ".zip", {}};
    for (std::size_t i = 0; i < n; ++i) {
      pack.characters.push_back(Character{"shimeji:" + key + ":" + std::to_string(i), "C" + std::to_string(i),
                                          "img/C" + std::to_string(i), std::nullopt, std::nullopt});
    }
    write_bytes(a.data() / "shimeji" / key / "pack.json", write_pack(pack));
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> packs;  // key, characters
    std::string past;                                        // an id past the bounds
    std::string within;
  };
  // First case: one pack of max_pack_characters + 100, so id 250 is expected past that pack's
  // bound and id 3 within it. Second case: six full packs, the sixth pack's first character past
  // the store's bound and an id of the fifth within it.
  const Case cases[] = {
      {"a pack over its bound",
       {{"00000000000000aa", max_pack_characters + 100}},
       "shimeji:00000000000000aa:250",
       "shimeji:00000000000000aa:3"},
      {"a store over its bound",
       {{"0000000000000001", max_pack_characters}, {"0000000000000002", max_pack_characters},
        {"0000000000000003", max_pack_characters}, {"0000000000000004", max_pack_characters},
        {"0000000000000005", max_pack_characters}, {"0000000000000006", max_pack_characters}},
       "shimeji:0000000000000006:0",
       "shimeji:0000000000000005:199"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh TestApp per case, so each case starts with its own data folder, cached record and
    // out_checked flag.
    testing::TestApp fresh;
    for (const auto& [key, n] : c.packs) many(fresh, key, n);
    const std::string text = R"({"out":[")" + c.past + R"(","shimeji:builtin",")" + c.within + R"("],"muted":true})";
    const auto file = fresh.data() / "shimeji.json";
    write_bytes(file, text);

    // As a start opens the overlay with what is out.
    sync_overlay(fresh.app);
    fresh.shell.pump();
    // The past id is not listed, but installed_among finds it in its pack.json, so nothing is
    // erased. update_kept then sees equal text before and after and writes nothing.
    EXPECT_EQ(out_list(fresh.app), (std::vector<std::string>{builtin, c.within})) << "only what the store lists";
    EXPECT_EQ(read_text(file), text) << "nothing changed on disk";
    // The record read whole, so no .bad copy is made.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".bad"));

    // A change writes the character past the bounds back with the rest.
    ASSERT_TRUE(mark_shimeji_out(fresh.app, builtin));
    EXPECT_EQ(read_text(file), R"({"out":[")" + c.past + R"(","shimeji:builtin",")" + c.within +
                                   R"(","shimeji:builtin"],"muted":true})");
  }
}

// A pack whose pack.json cannot be read lists nothing, but its folder and pictures are still
// there: a character of it that is out stays out in shimeji.json, as one past the store's bounds.
TEST_F(Overlay, ACharacterOutOfAPackThatCannotBeReadStaysOutInTheFile) {
  auto cat = add_pack("00000000000000aa", {"Cat", "Dog"});
  auto owl = add_pack("00000000000000bb", {"Owl"});
  write_bytes(store() / "00000000000000aa" / "img" / "Dog" / "shime1.png", "a picture");
  const std::string pack_json = read_text(store() / "00000000000000aa" / "pack.json");
  const std::string text = R"({"out":[")" + cat[1] + R"(",")" + owl[0] + R"("],"muted":false})";
  write_bytes(kept_file(), text);
  // Keeping only the first 60 bytes makes load_pack fail. The folder is still a directory, so
  // installed_among marks the pack unread and keeps cat[1] in the file.
  write_bytes(store() / "00000000000000aa" / "pack.json", pack_json.substr(0, 60));

  sync_overlay(app());
  t.shell.pump();
  // owl[0] is listed; cat[1] is hidden from the list but not dropped, so the file is untouched.
  EXPECT_EQ(out_list(app()), std::vector<std::string>{owl[0]}) << "only what the store lists";
  EXPECT_EQ(read_text(kept_file()), text) << "nothing changed on disk";
  EXPECT_FALSE(std::filesystem::exists(kept_file().string() + ".bad"));
  ASSERT_TRUE(mark_shimeji_out(app(), builtin));
  EXPECT_EQ(read_text(kept_file()),
            R"({"out":[")" + cat[1] + R"(",")" + owl[0] + R"(","shimeji:builtin"],"muted":false})");

  // Read again, the pack shows it; a pack.json that reads whole without it says it is gone.
  write_bytes(store() / "00000000000000aa" / "pack.json", pack_json);
  // With pack.json restored, cat[1] is listed again, in its place in the file's order.
  EXPECT_EQ(out_list(app()), (std::vector<std::string>{cat[1], owl[0], builtin}));
  auto cat_only = resolve_character(cat[0]);
  ASSERT_TRUE(cat_only);
  // pack.json now reads whole without Dog, so cat[1] is neither listed nor installed, and out_list
  // drops it and rewrites the file.
  ASSERT_TRUE(save_pack(store() / "00000000000000aa", Pack{"00000000000000aa.zip", {cat_only->character}}));
  EXPECT_EQ(out_list(app()), (std::vector<std::string>{owl[0], builtin}));
  EXPECT_EQ(read_text(kept_file()), R"({"out":[")" + owl[0] + R"(","shimeji:builtin"],"muted":false})");
}

TEST_F(Overlay, AnUnreadableFileCountsAsEmptyAndIsReplacedOnTheNextChange) {
  // Unparseable text loads as the default record. Reading writes nothing, and the first change
  // leaves the old text in shimeji.json.bad.
  write_bytes(kept_file(), "{not json");
  EXPECT_EQ(out_list(app()), std::vector<std::string>{});
  EXPECT_EQ(read_text(kept_file()), "{not json") << "reading alone writes nothing";
  EXPECT_TRUE(bring_out_character(app(), builtin));
  EXPECT_EQ(read_text(kept_file()), R"({"out":["shimeji:builtin"],"muted":false})");
  EXPECT_EQ(read_text(kept_file().string() + ".bad"), "{not json") << "kept before it was replaced";
}

TEST_F(Overlay, ABadIdCostsOnlyItselfAndTheFileIsKeptBeforeTheFirstChange) {
  auto cat = add_pack("00000000000000aa", {"Cat"});
  // The 7 is the one bad entry: both good ids and muted true are kept. Because the read was not
  // whole, the original text is kept in .bad at the first change.
  const std::string text = R"({"out":["shimeji:builtin",7,")" + cat[0] + R"("],"muted":true})";
  write_bytes(kept_file(), text);
  EXPECT_EQ(out_list(app()), (std::vector<std::string>{builtin, cat[0]}));
  EXPECT_EQ(page("shimeji_muted").value(), true);
  EXPECT_EQ(read_text(kept_file()), text) << "reading alone writes nothing";
  EXPECT_TRUE(page("shimeji_set_muted", {{"muted", false}}).ok);
  EXPECT_EQ(read_text(kept_file()), R"({"out":["shimeji:builtin",")" + cat[0] + R"("],"muted":false})");
  EXPECT_EQ(read_text(kept_file().string() + ".bad"), text);
}

TEST_F(Overlay, AFailedWriteIsReportedAndTheChangeKept) {
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(kept_file() / "x");
  EXPECT_TRUE(page("shimeji_set_muted", {{"muted", true}}).ok);
  EXPECT_EQ(errors(), std::vector<std::string>{"save/write_failed"});
  EXPECT_EQ(page("shimeji_muted").value(), true);
}

TEST_F(Overlay, BringingOutOpensTheOverlayOverThePrimaryMonitor) {
  // The first monitor, at scale 2, is the one the overlay covers. Its size is 2880/2 = 1440 by
  // 1800/2 = 900, placed at the unscaled (-200, 100). The height 900, not 1770/2 = 885, shows the
  // first rectangle is the one used.
  shell().set_monitors({{"wide", {-200, 100, 2880, 1800}, {-200, 130, 2880, 1770}, 2},
                        {"other", {2680, 0, 1024, 768}, {2680, 0, 1024, 768}, 1}});
  // Neither id resolves, so bring_out_character returns before mark_shimeji_out, and no file or
  // window appears.
  EXPECT_FALSE(bring_out_character(app(), "shimeji:00000000000000cc:0")) << "no such pack";
  EXPECT_FALSE(bring_out_character(app(), "wobbin"));
  EXPECT_FALSE(std::filesystem::exists(kept_file()));
  EXPECT_FALSE(overlay_open());

  EXPECT_TRUE(bring_out_character(app(), builtin));
  shell().pump();
  auto w = shell().window(overlay_label);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.title, "Wobbin Pet shimeji");
  EXPECT_EQ(w->options.page, "shimeji.html");
  EXPECT_EQ(w->position, (shell::Position{-200, 100}));
  EXPECT_EQ(w->options.width, 1440);
  EXPECT_EQ(w->options.height, 900);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->options.click_through && w->options.unmanaged) << "click-through from the start, unframed";
  EXPECT_EQ(w->shapes_set, 0) << "not by a second request";
  // The overlay did not exist yet when the id was marked out, so no shimeji-add was sent; the new
  // page asks for the list itself.
  EXPECT_TRUE(received(overlay_label, "shimeji-add").empty()) << "the new page asks for the list itself";

  // The overlay exists: the next character is announced to it.
  EXPECT_TRUE(bring_out_character(app(), builtin));
  shell().pump();
  // This time overlay_exists was true, so exactly one shimeji-add went out.
  EXPECT_EQ(received(overlay_label, "shimeji-add"), std::vector<json::Value>{builtin});
  EXPECT_EQ(out_list(app()), (std::vector<std::string>{builtin, builtin}));
}

TEST_F(Overlay, CopiesOfOneCharacterStopAtTheLimit) {
  for (std::size_t i = 0; i < max_copies; ++i) ASSERT_TRUE(bring_out_character(app(), builtin));
  shell().pump();
  auto sent = received(overlay_label, "shimeji-add").size();
  // At max_copies, mark_shimeji_out refuses. The page call still reports ok, but nothing is added
  // and no shimeji-add is sent.
  EXPECT_TRUE(page("shimeji_add_another", {{"id", builtin}}).ok);
  EXPECT_EQ(out_list(app()).size(), max_copies);
  EXPECT_EQ(received(overlay_label, "shimeji-add").size(), sent);
  auto cat = add_pack("00000000000000aa", {"Cat"});
  // The limit counts copies of one id only.
  EXPECT_TRUE(bring_out_character(app(), cat[0])) << "another character still comes out";
}

TEST_F(Overlay, TheOverlayFollowsWhatIsOutTheChoiceAndHiddenPets) {
  EXPECT_TRUE(bring_out_character(app(), builtin));
  shell().pump();
  ASSERT_TRUE(overlay_open());

  // Hidden pets: closed although a character is out; shown again: back.
  app().pets_hidden = true;
  // pets_hidden makes the overlay unwanted even with a character out, so the queued task closes
  // it.
  sync_overlay(app());
  shell().pump();
  EXPECT_FALSE(overlay_open());
  app().pets_hidden = false;
  sync_overlay(app());
  shell().pump();
  EXPECT_TRUE(overlay_open());

  // The last one put away: closed. A pending choice alone keeps it open.
  EXPECT_TRUE(page("shimeji_put_away", {{"id", builtin}}).ok);
  EXPECT_FALSE(overlay_open());
  // With nothing out, a pending Choosing alone makes sync_overlay want the overlay.
  app().shimeji.choosing.set(Choosing{{{"shimeji:00000000000000aa:0", "Cat"}}, "file"});
  sync_overlay(app());
  shell().pump();
  EXPECT_TRUE(overlay_open());
}

TEST_F(Overlay, CloseCallsMakeOneOverlay) {
  EXPECT_TRUE(mark_shimeji_out(app(), builtin));
  std::vector<std::thread> threads;
  // Four threads each queue an opening task. The task that runs first creates the window and the
  // others find it and return, so there is one overlay and no refused creation.
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { sync_overlay(app()); });
  for (auto& t : threads) t.join();
  shell().pump();
  EXPECT_TRUE(overlay_open());
  auto live = labels();
  EXPECT_EQ(std::count(live.begin(), live.end(), std::string(overlay_label)), 1);
  EXPECT_EQ(errors(), std::vector<std::string>{}) << "no creation was refused";
}

TEST_F(Overlay, AFailedCreationIsReportedAndTriedAgain) {
  // The next create_window fails. The failure is reported, and the overlay still does not exist,
  // so the next sync_overlay creates it.
  shell().fail_next_create("no display");
  EXPECT_TRUE(bring_out_character(app(), builtin));
  shell().pump();
  EXPECT_FALSE(overlay_open());
  EXPECT_EQ(errors(), std::vector<std::string>{"window/open_failed"});
  sync_overlay(app());
  shell().pump();
  EXPECT_TRUE(overlay_open());
}

TEST_F(Overlay, AnImportOfACharacterThatIsOutSaysUpdated) {
  auto cat = add_pack("00000000000000aa", {"Cat"});
  // Not yet out: it is brought out and tracked with updated false.
  shimeji_imported(app(), cat[0], "drop");
  shell().pump();
  ASSERT_TRUE(overlay_open());
  // Already out: the page is sent "Updated!", no second copy is made and the event says updated
  // true.
  shimeji_imported(app(), cat[0], "file");
  shell().pump();
  EXPECT_EQ(out_list(app()), std::vector<std::string>{cat[0]}) << "no second copy";
  EXPECT_EQ(received(overlay_label, "shimeji-note"), std::vector<json::Value>{"Updated!"});
  auto added = events_named("app_pet_added");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].props, (json::Value{{"how", "drop"}, {"kind", "shimeji"}, {"updated", false}}));
  EXPECT_EQ(added[1].props, (json::Value{{"how", "file"}, {"kind", "shimeji"}, {"updated", true}}));
}

TEST_F(Overlay, AnImportBringsOneCharacterOutAndOffersSeveral) {
  app().pets_hidden = true;
  // One character in the source: it comes out at once and the pets are shown again.
  pets::open_file(app(), source("Solo", {"Cat"}).string(), std::nullopt, "drop");
  shell().pump();
  auto out = out_list(app());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(app().pets_hidden);
  EXPECT_TRUE(overlay_open());
  ASSERT_EQ(events_named("app_pet_added").size(), 1u);
  EXPECT_EQ(events_named("app_pet_added")[0].props["how"], "drop");

  // Two characters: a Choosing is stored with how "file", and the page gets shimeji-choose with
  // null; nothing more comes out until one is chosen.
  pets::open_file(app(), source("Pair", {"Dog", "Owl"}).string(), std::nullopt, "file");
  shell().pump();
  auto choice = app().shimeji.choosing.copy();
  ASSERT_TRUE(choice);
  ASSERT_EQ(choice->choices.size(), 2u);
  EXPECT_EQ(choice->choices[0].name, "Dog");
  EXPECT_EQ(choice->choices[1].name, "Owl");
  EXPECT_EQ(choice->how, "file");
  EXPECT_EQ(received(overlay_label, "shimeji-choose"), std::vector<json::Value>{nullptr});
  EXPECT_EQ(out_list(app()), out) << "nothing more comes out before the choice";

  // A choice alone opens the overlay too.
  ASSERT_TRUE(page("shimeji_put_away", {{"id", out[0]}}).ok);
  EXPECT_TRUE(overlay_open());
  ASSERT_TRUE(page("shimeji_choose", {{"id", choice->choices[1].id}}).ok);
  EXPECT_EQ(out_list(app()), std::vector<std::string>{choice->choices[1].id});
}

TEST_F(Overlay, ACharacterKeptOutOverTheBoundsIsToldOnceAtStartAndNoLongerOut) {
  auto ids = add_pack("00000000000000aa", {"Cat", "Owl"});
  const auto k = store() / "00000000000000aa";
  // max_pictures + 1 files put Cat over the bounds; Owl gets one real picture so that it can come
  // out later.
  for (std::size_t i = 0; i <= max_pictures; ++i) write_bytes(k / "img/Cat" / (std::to_string(i) + ".png"), "x");
  write_bytes(k / "img/Owl/shime1.png", tools::encode_png(2, 2, std::vector<std::uint8_t>(16, 9)));
  write_bytes(kept_file(), R"({"out":[")" + ids[0] + R"(",")" + ids[0] + R"("]})");

  // As a start opens the overlay with what is out.
  sync_overlay(app());
  shell().pump();
  auto dialogs = shell().dialogs();
  ASSERT_EQ(dialogs.size(), 1u) << "one message for both copies";
  EXPECT_EQ(dialogs[0].text,
            "Cat can't come out: it has more than 4,096 pictures, more than a shimeji can show. It stays in the tray.");
  EXPECT_EQ(read_text(kept_file()), R"({"out":[],"muted":false})");
  // Nothing is left out and no choice is pending, so no overlay opens.
  EXPECT_FALSE(overlay_open()) << "nothing left to show";
  EXPECT_EQ(errors(), std::vector<std::string>{"shimeji/too_big"});

  // Later openings of the overlay say nothing more.
  ASSERT_TRUE(bring_out_character(app(), ids[1]));
  // mark_shimeji_out adds Cat without the bounds check that bring_out_character makes.
  ASSERT_TRUE(mark_shimeji_out(app(), ids[0]));
  app().pets_hidden = true;
  sync_overlay(app());
  app().pets_hidden = false;
  // out_checked is already set, so neither call tells again; the overlay opens with Owl and Cat
  // out.
  sync_overlay(app());
  shell().pump();
  EXPECT_TRUE(overlay_open());
  EXPECT_EQ(shell().dialogs().size(), 1u);
}

TEST_F(Overlay, DeletedCharactersLeaveTheOverlay) {
  auto cat = add_pack("00000000000000aa", {"Cat", "Dog"});
  for (const auto& id : {cat[0], builtin, cat[1], cat[0]}) ASSERT_TRUE(bring_out_character(app(), id));
  shell().pump();
  // Both copies of cat[0] and the built-in go; cat[1] is still out, so the overlay stays.
  pets::delete_pets(app(), {cat[0], builtin}, false);
  shell().pump();
  EXPECT_EQ(out_list(app()), std::vector<std::string>{cat[1]});
  EXPECT_TRUE(overlay_open());
  // With the last out character deleted, the file holds an empty list and the overlay closes.
  pets::delete_pets(app(), {cat[1]}, true);
  shell().pump();
  EXPECT_EQ(read_text(kept_file()), R"({"out":[],"muted":false})");
  EXPECT_FALSE(overlay_open());
}

TEST_F(Overlay, ADeletedCharacterLeavesThePageAtOnceWithItsSoundsAndPictures) {
  auto ids = add_pack("00000000000000aa", {"Cat", "Dog"});
  const auto pack = store() / "00000000000000aa";
  // A sound file in the pack's sound folder, played below by both characters.
  write_bytes(pack / "sound/step.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
  for (const auto& id : {ids[0], ids[1], ids[0]}) ASSERT_TRUE(bring_out_character(app(), id));
  shell().pump();
  ASSERT_TRUE(overlay_open());
  json::Value sprites = json::Value::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(page("shimeji_sound_play", {{"id", ids[i]}, {"name", "step.wav"}, {"volume", 0}}).ok);
    sprites.push_back({i + 1, ids[i], "/shime1.png", 0, 0, 64, 64, false});
  }
  ASSERT_TRUE(page("shimeji_sprites", {{"sprites", sprites}}).ok);
  shell().pump();
  // A player's key starts with the character id before '|', and a picture's key starts with the id
  // before a newline; both helpers map back to ids.
  auto playing = [&] {
    std::vector<std::string> out;
    for (const auto& [handle, sound] : shell().sounds()) {
      for (const auto& e : app().shimeji.players.copy().entries) {
        if (e.player == handle && sound.playing) out.push_back(e.key.substr(0, e.key.find('|')));
      }
    }
    return out;
  };
  auto pictured = [&] {
    std::vector<std::string> out;
    for (const auto& [key, png] : shell().pictures()) out.push_back(key.substr(0, key.find('\n')));
    return out;
  };
  ASSERT_EQ(playing(), ids);
  ASSERT_EQ(pictured(), ids);

  // The page hears of it, its sounds stop and its pictures are no longer drawn; the other goes on.
  pets::delete_pets(app(), {ids[0]}, false);
  shell().pump();
  EXPECT_EQ(received(overlay_label, "shimeji-delete"), std::vector<json::Value>{ids[0]});
  EXPECT_EQ(playing(), std::vector<std::string>{ids[1]});
  EXPECT_EQ(pictured(), std::vector<std::string>{ids[1]});
  EXPECT_EQ(out_list(app()), std::vector<std::string>{ids[1]});
  EXPECT_TRUE(overlay_open());
}

}  // namespace
}  // namespace wobbin::shimeji::test
