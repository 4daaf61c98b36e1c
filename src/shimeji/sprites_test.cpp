/*
 * Tests the shimeji_sprites command, through which the overlay window reports the sprites it
 * draws. A test shell records what is shown and which picture bytes were handed over. The fixture
 * brings out the built-in character and pumps the shell, so the overlay is open before any call.
 * Each list is an array of eight-field tuples. The tests check that a valid list replaces what is
 * shown whole, that a bad list is refused with exact text and leaves the old sprites, that image
 * paths stay inside the character's folder, and that sprites follow the overlay's visibility.
 */
#include <sys/stat.h>

#include "png_write.h"
#include "shimeji/test_overlay.h"

namespace wobbin::shimeji::test {
namespace {

namespace fs = std::filesystem;
using shell::Sprite;

// A std::string rather than the string_view constant, so that builtin + "\n/shime1.png" can build
// the picture keys the shell reports.
const std::string builtin(builtin_id);

// A solid w×h RGBA image with every byte set to shade, so pictures of equal size can differ in
// bytes. The size is computed in size_t: 4097×1 gives 16388 bytes.
std::string png(std::uint32_t w = 2, std::uint32_t h = 2, std::uint8_t shade = 90) {
  return tools::encode_png(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, shade));
}

// Tuple order is id, character id, image path, x, y, width, height, mirror. The defaults give an
// unmirrored 128×128 sprite at (10, 20).
json::Value sprite(std::uint64_t id, const std::string& character, const std::string& image, double x = 10,
                   double y = 20, double w = 128, double h = 128, bool mirror = false) {
  return json::Value::array({id, character, image, x, y, w, h, mirror});
}

// Wraps each argument in a json::Value and packs them, in order, into one array: the sprites list
// of one call.
template <class... T>
json::Value list(T... sprites) {
  return json::Value::array({json::Value(sprites)...});
}

class Sprites : public OverlayTest {
 protected:
  // The overlay opens only once a character has been brought out and the shell has been pumped.
  // The ASSERTs stop the test before any sprite is sent to a missing window.
  void SetUp() override {
    OverlayTest::SetUp();
    ASSERT_TRUE(bring_out_character(app(), builtin));
    shell().pump();
    ASSERT_TRUE(overlay_open());
  }
  // Calls from the overlay's label by default. Tests pass another label to check that only the
  // overlay may draw.
  shell::CallAnswer send(json::Value sprites, std::string_view from = overlay_label) {
    return shell().call(from, "shimeji_sprites", json::Value{{"sprites", std::move(sprites)}});
  }
  std::vector<Sprite> shown() { return shell().sprites(overlay_label); }
  // Each picture key is the character id, a line break, then the image path.
  std::vector<std::string> shown_pictures() {
    std::vector<std::string> out;
    for (const Sprite& s : shown()) out.push_back(s.picture);
    return out;
  }
};

TEST_F(Sprites, TheBuiltInCharacterIsShownInOrderAndReplacedWhole) {
  // Ids 3 then 1 are sent and shown in that order, not sorted. The second sprite takes the default
  // false mirror.
  auto answer = send(list(sprite(3, builtin, "/shime1.png", 10.5, -20, 128, 128, true),
                      sprite(1, builtin, "/shime46.png", 300, 400, 64, 32)));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.value(), nullptr);
  EXPECT_EQ(shown(), (std::vector<Sprite>{{3, builtin + "\n/shime1.png", 10.5, -20, 128, 128, true},
                                          {1, builtin + "\n/shime46.png", 300, 400, 64, 32, false}}));
  auto pictures = shell().pictures();
  // The built-in picture is read from the source tree and must match the handed-over bytes
  // exactly.
  auto file = read_text(fs::path(WOBBIN_SOURCE_DIR) / "shimeji" / "shime46.png");
  EXPECT_EQ(pictures[builtin + "\n/shime46.png"], file) << "the PNG bytes as they are";

  // Pictures are handed over once; the list replaces the last one; [] clears.
  int adds = shell().picture_adds();
  // Same picture, only x moved from 300 to 301: the picture count must not rise, and the
  // one-sprite list replaces the two before.
  ASSERT_TRUE(send(list(sprite(1, builtin, "/shime46.png", 301, 400, 64, 32))).ok);
  EXPECT_EQ(shell().picture_adds(), adds);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].x, 301);
  // A later sprite with the same id wins, in its own place.
  ASSERT_TRUE(send(list(sprite(1, builtin, "/shime2.png"), sprite(2, builtin, "/shime3.png"),
                    sprite(1, builtin, "/shime4.png")))
                  .ok);
  // Id 1 appears twice. Its later entry (shime4) wins and stands after id 2, so shime2 is gone and
  // the order is shime3, shime4.
  EXPECT_EQ(shown_pictures(), (std::vector<std::string>{builtin + "\n/shime3.png", builtin + "\n/shime4.png"}));
  ASSERT_TRUE(send(json::Value::array()).ok);
  EXPECT_TRUE(shown().empty());
}

TEST_F(Sprites, BadListsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(send(list(sprite(1, builtin, "/shime1.png"))).ok);
  const auto before = shown();
  const std::string prefix = "invalid args `sprites` for command `shimeji_sprites`: ";
  json::Value too_many = json::Value::array();
  // Runs i from 0 through max_sprites inclusive, one sprite over the bound; the rejection text
  // reads 1001 against at most 1000.
  for (std::size_t i = 0; i <= max_sprites; ++i) too_many.push_back(sprite(i, builtin, "/shime1.png"));
  struct Case {
    json::Value sprites;
    std::string rejection;
  } cases[] = {
      {"all", "invalid type: string \"all\", expected a sequence"},
      {list(json::Value::array({1, builtin, "/shime1.png", 0, 0, 1, 1})), "invalid length 7, expected a tuple of size 8"},
      {list(json::Value{{"id", 1}}), "invalid type: map, expected a tuple of size 8"},
      {list(sprite(1, builtin, "/shime1.png"), json::Value::array({-1, builtin, "/a.png", 0, 0, 1, 1, false})),
       "invalid value: integer `-1`, expected u64"},
      {list(json::Value::array({1, 2, "/a.png", 0, 0, 1, 1, false})), "invalid type: integer `2`, expected a string"},
      {list(json::Value::array({1, builtin, "/a.png", "0", 0, 1, 1, false})), "invalid type: string \"0\", expected f64"},
      {list(json::Value::array({1, builtin, "/a.png", 0, nullptr, 1, 1, false})), "invalid type: null, expected f64"},
      {list(sprite(1, builtin, "/a.png", 0, 0, 0, 1)), "invalid value: floating point `0.0`, expected a size above 0 and at most 4096"},
      {list(sprite(1, builtin, "/a.png", 0, 0, 1, -2.5)),
       "invalid value: floating point `-2.5`, expected a size above 0 and at most 4096"},
      {list(sprite(1, builtin, "/a.png", 0, 0, 4096.5, 1)),
       "invalid value: floating point `4096.5`, expected a size above 0 and at most 4096"},
      {list(json::Value::array({1, builtin, "/a.png", 0, 0, 1, 1, 1})), "invalid type: integer `1`, expected a boolean"},
      {too_many, "invalid length 1001, expected at most 1000 sprites"},
  };
  // Each case must fail with the fixed prefix plus its exact rejection text, which the answer
  // carries as its value. A case with a valid first sprite is still refused whole.
  for (const Case& c : cases) {
    auto answer = send(c.sprites);
    EXPECT_FALSE(answer.ok) << c.sprites;
    EXPECT_EQ(answer.value(), prefix + c.rejection) << c.sprites;
  }
  // Arguments without a sprites key at all are refused with their own text.
  EXPECT_EQ(shell().call(overlay_label, "shimeji_sprites", json::Value::object()).value(),
            prefix + "command shimeji_sprites missing required key sprites");
  // After every refusal, the single sprite sent at the start is still what is shown.
  EXPECT_EQ(shown(), before);

  // Only the overlay window may draw sprites.
  auto other = send(list(sprite(1, builtin, "/shime2.png")), "main");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value(), "shimeji_sprites is for the overlay window only");
  EXPECT_EQ(shown(), before);

  // At the bounds: 1000 sprites of 4096 pixels, offsets held at a million pixels.
  json::Value most = json::Value::array();
  // Exactly max_sprites sprites of width and height 4096 are accepted, since both upper bounds are
  // inclusive.
  for (std::size_t i = 0; i < max_sprites; ++i) most.push_back(sprite(i, builtin, "/shime1.png", 0, 0, 4096, 4096));
  // Index 3 is x and index 4 is y of the first tuple. Huge offsets are not refused; they are held
  // to ±1e6, so 1e300 shows as 1e6 and -2e6 as -1e6.
  most[0][3] = 1e300;
  most[0][4] = -2e6;
  ASSERT_TRUE(send(most).ok);
  ASSERT_EQ(shown().size(), max_sprites);
  EXPECT_EQ(shown()[0].x, 1e6);
  EXPECT_EQ(shown()[0].y, -1e6);
}

TEST_F(Sprites, TheOverlayAloneSendsItsSpritesAndRectanglesOneWay) {
  const json::Value one{{"sprites", list(sprite(1, builtin, "/shime1.png", 40, 50))}};
  const json::Value hit{{"hit", {{"rects", json::Value::array()}, {"holding", true}}}};
  // One-way messages from a pet window, a one-way shimeji_choose, and the sprites message with the
  // last argument false all return false and change neither the sprites nor the hit state.
  EXPECT_FALSE(shell().send_one_way("pet-1", "shimeji_sprites", one));
  EXPECT_FALSE(shell().send_one_way(overlay_label, "shimeji_choose", json::Value{{"id", nullptr}}));
  EXPECT_FALSE(shell().send_one_way(overlay_label, "shimeji_sprites", one, false));
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(app().shimeji.hit.with([](const Hit& h) { return h.holding; }));

  // From the overlay, both one-way messages are taken: the sprite is shown at x 40 and the hit's
  // holding flag becomes true.
  EXPECT_TRUE(shell().send_one_way(overlay_label, "shimeji_sprites", one));
  EXPECT_TRUE(shell().send_one_way(overlay_label, "shimeji_hit", hit));
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].x, 40);
  EXPECT_TRUE(app().shimeji.hit.with([](const Hit& h) { return h.holding; }));
  // A bad list is refused as ever; what is shown stays.
  EXPECT_TRUE(shell().send_one_way(overlay_label, "shimeji_sprites", json::Value{{"sprites", "all"}}));
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(Sprites, OnlyPicturesThePageWasGivenAreShown) {
  // Sets up a pack with Cat and Dog under key 00000000000000aa. ids[0] is Cat's id, the one every
  // sprite below uses.
  auto ids = add_pack("00000000000000aa", {"Cat", "Dog"});
  fs::path k = store() / "00000000000000aa";
  fs::path cat = k / "img/Cat";
  write_bytes(cat / "shime1.png", png(3, 3));
  // The capital .PNG extension is accepted: this file is in the found list.
  write_bytes(cat / "walk/shime2.PNG", png(4, 4));
  // Refused pictures include bytes that are not a PNG and an image 4097 pixels wide, one over the
  // 4096 bound. notes.txt holds valid PNG bytes but has the wrong extension.
  write_bytes(cat / "fake.png", "not a png");
  write_bytes(cat / "Big.png", png(4097, 1));
  write_bytes(cat / "notes.txt", png());
  write_bytes(k / "img/Dog/dog.png", png());
  write_bytes(k / "outside.png", png());
  write_bytes(store() / "elsewhere.png", png());
  // Links to a file and to a folder outside the pack, plus a named pipe with a .png name, must all
  // stay unshown.
  fs::create_symlink(store() / "elsewhere.png", cat / "linked.png");
  fs::create_directories(store() / "away");
  write_bytes(store() / "away/x.png", png());
  fs::create_symlink(store() / "away", cat / "away");
  ASSERT_EQ(mkfifo((cat / "fifo.png").c_str(), 0600), 0);
  // Imports make folders of backslashes; a name holding one was planted and reads as a folder.
  write_bytes(cat / "a\\b.png", png());

  const std::vector<std::string> found = {"/shime1.png", "/walk/shime2.PNG"};
  // Refused paths: no leading slash, empty or dot segments, climbing to Dog or out of the pack, an
  // absolute path, a name of other case, a missing file, the bare root and the empty string.
  const std::vector<std::string> refused = {
      "shime1.png", "//shime1.png", "/./shime1.png", "/walk/../shime1.png", "/walk//shime2.PNG", "/../Dog/dog.png",
      "/../../outside.png", "/" + (k / "outside.png").string(), "/fake.png", "/Big.png", "/notes.txt", "/linked.png",
      "/away/x.png", "/fifo.png", "/a\\b.png", "/SHIME1.png", "/missing.png", "/", ""};
  json::Value list = json::Value::array();
  std::uint64_t id = 0;
  for (const auto& image : found) list.push_back(sprite(id++, ids[0], image));
  for (const auto& image : refused) list.push_back(sprite(id++, ids[0], image));
  // A well-formed id whose index the pack does not hold, and a built-in picture that does not
  // exist.
  list.push_back(sprite(id++, "shimeji:00000000000000aa:7", "/shime1.png"));
  list.push_back(sprite(id++, builtin, "/shime47.png"));
  // A character id holding a line break, the separator of picture keys. It is the only sprite the
  // overlay is not given at all.
  list.push_back(sprite(id++, ids[0] + "\n/shime1.png", ""));
  ASSERT_TRUE(send(list).ok);

  std::vector<std::string> expected;
  for (const auto& image : found) expected.push_back(ids[0] + "\n" + image);
  EXPECT_EQ(shown_pictures(), expected);
  EXPECT_EQ(shell().pictures()[ids[0] + "\n/walk/shime2.PNG"], png(4, 4));
  // Every other sprite counts as given even when its picture was refused; only the two found
  // pictures are shown.
  EXPECT_EQ(shell().given_sprites(overlay_label).size(), list.size() - 1) << "all but the id with a line break";

  // What could not be found is not looked for again on every frame.
  int adds = shell().picture_adds();
  ASSERT_TRUE(send(list).ok);
  EXPECT_EQ(shell().picture_adds(), adds);
}

TEST_F(Sprites, LoadingACharacterAgainBringsItsNewPictures) {
  auto ids = add_pack("00000000000000aa", {"Cat", "Dog"});
  fs::path k = store() / "00000000000000aa";
  // Shades 1 and 2 make Cat's and Dog's pictures of the same size differ in bytes.
  write_bytes(k / "img/Cat/shime1.png", png(2, 2, 1));
  write_bytes(k / "img/Dog/shime1.png", png(2, 2, 2));
  ASSERT_TRUE(send(list(sprite(1, ids[0], "/shime1.png"), sprite(2, ids[1], "/shime1.png"),
                    sprite(3, ids[0], "/shime9.png")))
                  .ok);
  // shime9 does not exist yet, so only two of the three sprites show.
  ASSERT_EQ(shown().size(), 2u);

  // An update replaced Cat's pictures; the page loads Cat again.
  write_bytes(k / "img/Cat/shime1.png", png(2, 2, 3));
  write_bytes(k / "img/Cat/shime9.png", png(2, 2, 4));
  // Loading Cat again drops Cat's handed-over pictures and its record of the missing shime9. Dog's
  // picture stays.
  ASSERT_TRUE(page("shimeji_character", {{"id", ids[0]}}).ok);
  auto pictures = shell().pictures();
  EXPECT_FALSE(pictures.contains(ids[0] + "\n/shime1.png"));
  EXPECT_FALSE(pictures.contains(ids[0] + "\n/shime9.png")) << "a missing picture is looked for again";
  EXPECT_EQ(pictures[ids[1] + "\n/shime1.png"], png(2, 2, 2)) << "other characters keep theirs";

  ASSERT_TRUE(send(list(sprite(1, ids[0], "/shime1.png"), sprite(2, ids[1], "/shime1.png"),
                    sprite(3, ids[0], "/shime9.png")))
                  .ok);
  // The same list now shows three sprites, with the bytes of the rewritten files (shades 3 and 4).
  EXPECT_EQ(shown().size(), 3u);
  pictures = shell().pictures();
  EXPECT_EQ(pictures[ids[0] + "\n/shime1.png"], png(2, 2, 3));
  EXPECT_EQ(pictures[ids[0] + "\n/shime9.png"], png(2, 2, 4));
}

TEST_F(Sprites, SpritesShowOnlyWithTheOverlayAndGoWithIt) {
  ASSERT_TRUE(send(list(sprite(1, builtin, "/shime1.png"))).ok);
  ASSERT_EQ(shown().size(), 1u);
  // Hiding empties what is shown. Showing brings back the last list without sending it again, and
  // closing drops the given sprites.
  ASSERT_TRUE(shell().hide(overlay_label));
  EXPECT_TRUE(shown().empty());
  ASSERT_TRUE(shell().show(overlay_label));
  EXPECT_EQ(shown().size(), 1u);
  ASSERT_TRUE(shell().close(overlay_label));
  EXPECT_TRUE(shell().given_sprites(overlay_label).empty());
}

}  // namespace
}  // namespace wobbin::shimeji::test
