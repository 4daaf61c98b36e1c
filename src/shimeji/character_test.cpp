/*
 * Tests what the overlay page gets for a character, the picture bounds and the message shown when
 * a character over them would come out. Each test adds a pack to the store through the OverlayTest
 * helpers and writes files into it. It then reads the answer either through the page, as the
 * overlay would, or straight from shimeji_character when the answer is large. Expected data URLs
 * are built with b64 from the same bytes the test wrote, so any change to the bytes fails the
 * comparison.
 */
#include <glib.h>
#include <sys/stat.h>

#include <functional>

#include "png_write.h"
#include "shimeji/test_overlay.h"
#include "tray/tray.h"

namespace wobbin::shimeji::test {
namespace {

std::string b64(std::string_view bytes) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = e;
  g_free(e);
  return out;
}

// Every pixel byte is 90, so only the size changes the file; std::size_t{w} keeps w*h*4 from
// overflowing 32 bits.
std::string png(std::uint32_t w = 2, std::uint32_t h = 2) {
  return tools::encode_png(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 90));
}

// The keys of an object in the order they were written.
std::vector<std::string> keys(const json::Ordered& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

class Character : public OverlayTest {
 protected:
  // data expects the page to succeed and returns its value; refusal expects it to fail and returns
  // the error text.
  json::Value data(const std::string& id) {
    auto answer = page("shimeji_character", {{"id", id}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.value();
  }
  std::string refusal(const std::string& id) {
    auto answer = page("shimeji_character", {{"id", id}});
    EXPECT_FALSE(answer.ok);
    return answer.value().get<std::string>();
  }
};

TEST_F(Character, TheBuiltInCharacterCarriesItsFramesAndNothingElse) {
  auto built = builtin_character();
  EXPECT_EQ(keys(built), (std::vector<std::string>{"id", "name", "set", "actions", "behaviors", "images", "sounds",
                                                   "siblings"}));
  json::Value answer = data("shimeji:builtin");
  json::Value images = answer["images"];
  answer.erase("images");
  EXPECT_EQ(answer, (json::Value{{"id", "shimeji:builtin"},
                                 {"name", "Shimeji"},
                                 {"set", "Shimeji"},
                                 {"actions", nullptr},
                                 {"behaviors", nullptr},
                                 {"sounds", json::Value::object()},
                                 {"siblings", json::Value::object()}}));
  // All 46 embedded frames must be present and equal to the files in the source tree's shimeji
  // folder.
  ASSERT_EQ(images.size(), 46u);
  for (int n = 1; n <= 46; ++n) {
    std::string name = "shime" + std::to_string(n) + ".png";
    auto file = read_text(std::filesystem::path(WOBBIN_SOURCE_DIR) / "shimeji" / name);
    ASSERT_EQ(images.value("/" + name, ""), "data:image/png;base64," + b64(file)) << name;
  }
}

TEST_F(Character, APackCharacterCarriesItsPicturesXmlSoundsAndSiblings) {
  auto ids = add_pack("00000000000000aa", {"Cat", "Dog"});
  std::filesystem::path k = store() / "00000000000000aa";
  // Cat's XML: actions shared in conf, behaviours deleted after the import.
  Pack pack = *load_pack(k);
  // Cat names both XML files under conf/, but only actions.xml is written, so behaviors must come
  // back null.
  pack.characters[0].actions = "conf/actions.xml";
  pack.characters[0].behaviors = "conf/behaviors.xml";
  write_bytes(k / "pack.json", write_pack(pack));
  // The bytes after the tag are not valid UTF-8; base64 carries them unchanged.
  const std::string actions = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<ActionList>\x93\xae</ActionList>";
  write_bytes(k / "conf/actions.xml", actions);

  // Of these pictures only the two real small PNGs are sent. readme.txt is not a .png, fake.png
  // fails the signature, and Big.PNG is 4097 pixels wide.
  write_bytes(k / "img/Cat/shime1.png", png());
  write_bytes(k / "img/Cat/old/shime1.png", png(3, 3));
  write_bytes(k / "img/Cat/readme.txt", "hi");
  write_bytes(k / "img/Cat/fake.png", "not a png");
  write_bytes(k / "img/Cat/Big.PNG", png(4097, 1));
  write_bytes(k / "sound/JUMP.wav", "first");
  write_bytes(k / "sound/Cat/jump.wav", "second");
  write_bytes(k / "sound/Cat/Hit.AU", "au");
  write_bytes(k / "img/Cat/sound/Step.aiff", "aiff");
  write_bytes(k / "img/Cat/sound/hit.mp3", "mp3");
  write_bytes(k / "sound/Dog/bark.wav", "dog's");

  auto cat = page("shimeji_character", {{"id", ids[0]}});
  ASSERT_TRUE(cat.ok) << cat.json;
  // Compared on the raw JSON text, since only the text shows the key order.
  EXPECT_EQ(cat.json.substr(0, cat.json.find("\"images\"")),
            "{\"id\":\"" + ids[0] + "\",\"name\":\"Cat\",\"set\":\"Cat\",\"actions\":\"" + b64(actions) +
                "\",\"behaviors\":null,")
      << "keys in their order; XML bytes unchanged";
  // Sounds trace: the pack's sound folder gives jump.wav, cat/jump.wav, cat/hit.au and
  // dog/bark.wav. sound/Cat then gives hit.au, while its jump.wav loses to "first". img/Cat/sound
  // gives step.aiff, and hit.mp3 is not a sound file.
  json::Value got = cat.value();
  EXPECT_EQ(got["images"], (json::Value{{"/shime1.png", "data:image/png;base64," + b64(png())},
                                        {"/old/shime1.png", "data:image/png;base64," + b64(png(3, 3))}}));
  // The pack's sound folder holds the characters' folders too; each folder keys its files by
  // their path inside it, and the first to give a key wins.
  EXPECT_EQ(got["sounds"], (json::Value{{"jump.wav", "data:audio/wav;base64," + b64("first")},
                                        {"cat/jump.wav", "data:audio/wav;base64," + b64("second")},
                                        {"cat/hit.au", "data:audio/basic;base64," + b64("au")},
                                        {"dog/bark.wav", "data:audio/wav;base64," + b64("dog's")},
                                        {"hit.au", "data:audio/basic;base64," + b64("au")},
                                        {"step.aiff", "data:audio/aiff;base64," + b64("aiff")}}));
  EXPECT_EQ(got["siblings"], (json::Value{{"Dog", ids[1]}}));

  json::Value dog = data(ids[1]);
  EXPECT_EQ(dog["siblings"], (json::Value{{"Cat", ids[0]}}));
  EXPECT_EQ(dog["images"], json::Value::object()) << "no pictures is no error";
  EXPECT_EQ(dog["actions"], nullptr);
  // Dog has the pack folder's four keys plus bark.wav from sound/Dog, and no img/Dog/sound folder.
  EXPECT_EQ(dog["sounds"].size(), 5u);
  EXPECT_EQ(dog["sounds"]["bark.wav"], "data:audio/wav;base64," + b64("dog's"));

  auto single = add_pack("00000000000000bb", {"Owl"});
  EXPECT_EQ(data(single[0])["siblings"], json::Value::object());
}

TEST_F(Character, SoundsStopAtTheBudgetButSmallerOnesStillFit) {
  auto ids = add_pack("00000000000000aa", {"Cat"});
  std::filesystem::path k = store() / "00000000000000aa";
  write_bytes(k / "sound/a.wav", std::string(20 << 20, 'a'));
  write_bytes(k / "sound/b.wav", std::string(10 << 20, 'b'));
  write_bytes(k / "sound/c.wav", std::string(3 << 20, 'c'));
  // Budget of 24 MiB: a (20) fits, b (10) exceeds the 4 MiB left, and c (3) still fits.
  auto character = shimeji_character(ids[0]);  // straight, sparing the test a 31 MB answer to parse
  ASSERT_TRUE(character);
  const json::Ordered& sounds = (*character)["sounds"];
  EXPECT_TRUE(sounds.contains("a.wav"));
  EXPECT_FALSE(sounds.contains("b.wav"));
  EXPECT_TRUE(sounds.contains("c.wav"));
}

TEST_F(Character, UnknownCharactersAreRefused) {
  auto ids = add_pack("00000000000000aa", {"Cat"});
  // A character index past the pack, an unknown pack and malformed ids are all refused. Ids are
  // matched case-sensitively, so the uppercase forms are refused too.
  for (std::string id : {"shimeji:00000000000000aa:5", "shimeji:00000000000000cc:0", "shimeji:", "wobbin",
                         "shimeji:BUILTIN", "shimeji:00000000000000AA:0"}) {
    EXPECT_EQ(refusal(id), "no such shimeji") << id;
  }
  std::filesystem::remove_all(store() / "00000000000000aa");
  EXPECT_EQ(refusal(ids[0]), "no such shimeji") << "the pack was deleted";
  // A non-string id is refused as well.
  EXPECT_FALSE(page("shimeji_character", {{"id", 7}}).ok);
}

TEST_F(Character, HostileFilesAreLeftOutWithoutStoppingTheApp) {
  auto ids = add_pack("00000000000000aa", {"Cat"});
  std::filesystem::path k = store() / "00000000000000aa";
  std::filesystem::path cat = k / "img/Cat";
  write_bytes(cat / "shime1.png", png());
  // FIFOs under picture and sound names would block an ordinary read without a writer; the
  // expected answer shows both left out.
  ASSERT_EQ(mkfifo((cat / "shime2.png").c_str(), 0600), 0);
  std::filesystem::create_directories(k / "sound");
  ASSERT_EQ(mkfifo((k / "sound/x.wav").c_str(), 0600), 0);
  write_bytes(store() / "elsewhere.png", png());
  // Symlinks leading outside the pack, to a picture and to a system file, give no picture and null
  // actions.
  std::filesystem::create_symlink(store() / "elsewhere.png", cat / "shime3.png");
  std::filesystem::create_symlink("/etc/passwd", k / "conf.xml");
  Pack pack = *load_pack(k);
  pack.characters[0].actions = "conf.xml";
  write_bytes(k / "pack.json", write_pack(pack));

  json::Value got = data(ids[0]);
  EXPECT_EQ(got["images"], (json::Value{{"/shime1.png", "data:image/png;base64," + b64(png())}}));
  EXPECT_EQ(got["sounds"], json::Value::object());
  EXPECT_EQ(got["actions"], nullptr);
}

TEST_F(Character, ACharacterOverTheBoundsIsRefused) {
  auto ids = add_pack("00000000000000aa", {"Cat", "Dog"});
  std::filesystem::path k = store() / "00000000000000aa";
  // Five pictures of 14 MiB pass one by one and are too much together.
  std::string big = png();
  // The real PNG header followed by zeros: each file passes the per-picture checks, and five make
  // 70 MiB, over 64 MB, while four make 56 MiB.
  big.resize(14 << 20, '\0');
  for (int i = 1; i <= 5; ++i) write_bytes(k / "img/Cat" / ("shime" + std::to_string(i) + ".png"), big);
  EXPECT_EQ(refusal(ids[0]), "no such shimeji");
  EXPECT_EQ(picture_bounds(k / "img/Cat"), PictureBounds::too_big);
  // As many pictures as a character may have, of which none is sent: within.
  for (std::size_t i = 1; i <= max_pictures; ++i) write_bytes(k / "img/Dog" / (std::to_string(i) + ".png"), "x");
  EXPECT_EQ(picture_bounds(k / "img/Dog"), PictureBounds::within);
  EXPECT_EQ(data(ids[1])["images"], json::Value::object());
  write_bytes(k / "img/Dog/0.png", "x");
  EXPECT_EQ(refusal(ids[1]), "no such shimeji");
  EXPECT_EQ(picture_bounds(k / "img/Dog"), PictureBounds::too_many);
  // Four of the big pictures fit, and pictures that are not sent count for nothing.
  std::filesystem::remove(k / "img/Cat/shime5.png");
  // Only the signature and IHDR tag survive; width and height become 'x' bytes, far above any side
  // bound, so the file is neither sent nor counted.
  write_bytes(k / "img/Cat/shime6.png", big.substr(0, 16) + std::string(big.size() - 16, 'x'));
  EXPECT_EQ(picture_bounds(k / "img/Cat"), PictureBounds::within);
  EXPECT_EQ(data(ids[0])["images"].size(), 4u);
}

TEST_F(Character, ACharacterOverTheBoundsSaysSoWhenItWouldComeOut) {
  auto ids = add_pack("00000000000000aa", {"Cat", "Dog", "Owl"});
  std::filesystem::path k = store() / "00000000000000aa";
  // Indices 0 through max_pictures make one file too many for Cat; Dog gets the 70 MiB set, and
  // Owl one small picture.
  for (std::size_t i = 0; i <= max_pictures; ++i) write_bytes(k / "img/Cat" / (std::to_string(i) + ".png"), "x");
  std::string big = png();
  big.resize(14 << 20, '\0');
  for (int i = 1; i <= 5; ++i) write_bytes(k / "img/Dog" / ("shime" + std::to_string(i) + ".png"), big);
  write_bytes(k / "img/Owl/shime1.png", png());
  const std::string many = "Cat can't come out: it has more than 4,096 pictures, more than a shimeji can show. "
                           "It stays in the tray.";
  const std::string heavy = "Dog can't come out: its pictures take more than 64 MB, more than a shimeji can show. "
                            "It stays in the tray.";
  ASSERT_TRUE(tray::create_tray_icon(app()));

  // From the tray, from "Add another", after an import and after the choice among several.
  struct Way {
    const char* what;
    std::function<void(const std::string&)> bring;
  };
  // The four ways a character is brought out: each must show the message and leave the character
  // in.
  const Way ways[] = {
      {"tray", [&](const std::string& id) { shell().choose_tray_item("tray-add-" + id); }},
      {"add another", [&](const std::string& id) { ASSERT_TRUE(page("shimeji_add_another", {{"id", id}}).ok); }},
      {"import", [&](const std::string& id) { shimeji_imported(app(), id, "drop"); }},
      {"choice",
       [&](const std::string& id) {
         // A pending choice between Cat and Dog must exist before shimeji_choose picks from it.
         app().shimeji.choosing.set(Choosing{{{ids[0], "Cat"}, {ids[1], "Dog"}}, "file"});
         ASSERT_TRUE(page("shimeji_choose", {{"id", id}}).ok);
       }},
  };
  std::size_t told = 0;
  for (const Way& way : ways) {
    for (const auto& [id, text] : {std::pair{ids[0], many}, std::pair{ids[1], heavy}}) {
      SCOPED_TRACE(std::string(way.what) + " " + id);
      way.bring(id);
      shell().pump();
      auto dialogs = shell().dialogs();
      // Each refusal adds exactly one dialog, so the count after eight is eight.
      ASSERT_EQ(dialogs.size(), ++told);
      EXPECT_EQ(dialogs.back().kind, shell::FakeDialog::message);
      EXPECT_EQ(dialogs.back().title, "Wobbin Pet");
      EXPECT_EQ(dialogs.back().text, text);
    }
  }
  EXPECT_TRUE(out_list(app()).empty()) << "neither is out";
  EXPECT_FALSE(overlay_open());
  // Eight messages are shown but only two errors are expected, one for each kind of bound.
  EXPECT_EQ(errors(), (std::vector<std::string>{"shimeji/too_big", "shimeji/too_big"})) << "once each way of too big";
  // Only the tray counts its choice, whatever comes of it.
  for (const auto& e : events_named("app_pet_added")) EXPECT_EQ(e.props["how"], "menu");

  // The rest of the pack is untouched: the three stay listed and the third comes out.
  EXPECT_EQ(list_characters().size(), 3u);
  // Owl comes out with no new dialog, showing the refusals left the pack usable.
  EXPECT_TRUE(bring_out_character(app(), ids[2]));
  EXPECT_EQ(shell().dialogs().size(), told);
  EXPECT_EQ(out_list(app()), std::vector<std::string>{ids[2]});
}

}  // namespace
}  // namespace wobbin::shimeji::test
