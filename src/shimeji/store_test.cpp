/*
 * Tests the pack store against a temporary data folder: the exact text of pack.json and its strict
 * reading, refusal to save a record that would not read back, listing order and bounds, resolving
 * ids, deletion that keeps characters that did not read, and the start-up sweep. The PackJson
 * tests call the parsing functions directly on strings. The Store fixture writes pack.json files
 * into shimeji_dir() inside that folder.
 */
#include "shimeji/store.h"

#include <sys/stat.h>

#include "shimeji/test_packs.h"

namespace wobbin::shimeji::test {
namespace {

// Builds a record with no behaviors path, whose dir defaults to img/Cat.
Character character(std::string id, std::string name, std::string dir = "img/Cat",
                    std::optional<std::string> actions = std::nullopt) {
  return Character{std::move(id), std::move(name), std::move(dir), std::move(actions), std::nullopt};
}

TEST(PackJson, WritesCompactJsonWithNullsAndReadsItBack) {
  // The name holds escaped quotes, and names and paths hold UTF-8, so the test checks escaping and
  // that UTF-8 text is written as is.
  Pack pack{"Neko \"2\".zip",
            {Character{"shimeji:0123456789abcdef:0", "\xe7\x8c\xab", "img/Cat", "conf/actions.xml", std::nullopt},
             Character{"shimeji:0123456789abcdef:1", "Dog", "", std::nullopt, "conf/\xe8\xa1\x8c\xe5\x8b\x95.xml"}}};
  const std::string want =
      R"({"name":"Neko \"2\".zip","characters":[)"
      R"({"id":"shimeji:0123456789abcdef:0","name":"猫","dir":"img/Cat","actions":"conf/actions.xml","behaviors":null},)"
      R"({"id":"shimeji:0123456789abcdef:1","name":"Dog","dir":"","actions":null,"behaviors":"conf/行動.xml"}]})";
  EXPECT_EQ(write_pack(pack), want);
  auto back = parse_pack(want);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, pack);
}

TEST(PackJson, ReadsStrictlyAndKeepsPathsInsideThePack) {
  const std::string ok_char = R"({"id":"shimeji:0123456789abcdef:0","name":"Cat","dir":"img/Cat"})";
  struct Case {
    const char* what;
    std::string text;
    // Set to -1 when the whole file must be refused; otherwise it is the number of characters
    // expected.
    int characters;  // -1: the whole file is refused
  };
  const Case cases[] = {
      {"missing paths read as absent", R"({"name":"P","characters":[)" + ok_char + "]}", 1},
      {"white space around", " \n\t{\"name\":\"P\",\"characters\":[]}\r\n ", 0},
      {"records as arrays", R"(["P",[["shimeji:0123456789abcdef:0","Cat","img/Cat",null,"b.xml"]]])", 1},
      {"unknown keys ignored", R"({"name":"P","characters":[],"v":2})", 0},
      {"a trailing comment", R"({"name":"P","characters":[]} // mine)", -1},
      {"a key given twice", R"({"name":"P","name":"Q","characters":[]})", -1},
      {"no characters", R"({"name":"P"})", -1},
      {"not UTF-8", "{\"name\":\"\xff\",\"characters\":[]}", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pack = parse_pack(c.text);
    EXPECT_EQ(pack.ok(), c.characters >= 0);
    // The count is checked only when parsing should and did succeed.
    if (pack && c.characters >= 0) {
      EXPECT_EQ(pack->characters.size(), static_cast<std::size_t>(c.characters));
    }
  }

  // A character that does not read, or names a path outside the pack, is left out alone.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::pair<const char*, std::string> bad_characters[] = {
      {"a key given twice in a character", R"({"id":"a","id":"b","name":"Cat","dir":""})"},
      {"a character without dir", R"({"id":"a","name":"Cat"})"},
      {"actions of the wrong type", R"({"id":"a","name":"Cat","dir":"","actions":3})"},
      {"dir leaving the pack", R"({"id":"a","name":"Cat","dir":"../x"})"},
      {"dir from the root", R"({"id":"a","name":"Cat","dir":"/etc"})"},
      {"actions leaving the pack", R"({"id":"a","name":"Cat","dir":"","actions":"a\\..\\..\\x"})"},
      {"behaviors from the root", R"({"id":"a","name":"Cat","dir":"","behaviors":"/etc/passwd"})"},
      {"a character nested too deep", R"({"id":"a","name":"Cat","dir":"","behaviors":)" + deep + "}"},
      {"a character that is a number", "7"},
  };
  for (const auto& [what, text] : bad_characters) {
    SCOPED_TRACE(what);
    std::size_t skipped = 0;
    // Each bad record sits between two good ones. Both good ones stay and skipped is 1, so a bad
    // record stops neither what follows nor what came before.
    auto pack = parse_pack(R"({"name":"P","characters":[)" + ok_char + "," + text + "," + ok_char + "]}", &skipped);
    ASSERT_TRUE(pack) << pack.error().message;
    EXPECT_EQ(pack->characters.size(), 2u);
    EXPECT_EQ(skipped, 1u);
  }
  // Leaving the paths out and giving them as null must read to the same Pack and write to the same
  // bytes.
  auto missing = parse_pack(R"({"name":"P","characters":[)" + ok_char + "]}");
  auto null = parse_pack(R"({"name":"P","characters":[{"id":"shimeji:0123456789abcdef:0","name":"Cat","dir":"img/Cat","actions":null,"behaviors":null}]})");
  ASSERT_TRUE(missing && null);
  EXPECT_EQ(*missing, *null);
  EXPECT_EQ(write_pack(*missing), write_pack(*null));
}

class Store : public ::testing::Test {
 protected:
  testing::TempData temp;
  fs::path dir() { return *shimeji_dir(); }
  // Writes with write_pack directly, skipping save_pack's check. This lets a test plant any folder
  // name, including a staging name or the empty string.
  void pack(const std::string& folder, const Pack& p) { write_file(dir() / folder / "pack.json", write_pack(p)); }
};

TEST_F(Store, PackJsonIsNeverWrittenSoThatItCannotBeReadBack) {
  const Character good = character("shimeji:0123456789abcdef:0", "Cat");
  // Cases: a control byte in name and dir, a dir climbing out with "..", a control byte in the
  // actions path, and a dir from the root.
  const Character bad[] = {
      character("shimeji:0123456789abcdef:1", "Ca\x01t", "img/Ca\x01t"),
      character("shimeji:0123456789abcdef:2", "Dog", "img/../../Dog"),
      character("shimeji:0123456789abcdef:3", "Eel", "img/Eel", "conf/\x1b.xml"),
      character("shimeji:0123456789abcdef:4", "Fox", "/img/Fox"),
  };
  EXPECT_TRUE(reads_back(good));
  const fs::path folder = dir() / "0123456789abcdef";
  fs::create_directories(folder);
  for (const Character& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reads_back(c));
    // One bad record refuses the whole save, good record included, and no pack.json appears.
    EXPECT_FALSE(save_pack(folder, Pack{"P", {good, c}}));
    EXPECT_FALSE(fs::exists(folder / "pack.json")) << "nothing written";
  }
  ASSERT_TRUE(save_pack(folder, Pack{"P", {good}}));
  EXPECT_EQ(list_characters(), std::vector<Character>{good});
}

TEST_F(Store, ABadCharacterHidesOnlyItselfAndIsKeptBeforePackJsonIsRewritten) {
  const std::string key = "0123456789abcdef";
  const Character cat = character("shimeji:" + key + ":0", "Cat");
  const Character eel = character("shimeji:" + key + ":2", "Eel", "img/Eel");
  std::string text = write_pack(Pack{"P.zip", {cat, eel}});
  // Inserts Dog, whose dir leaves the pack, right after the comma following Cat's record, so it
  // sits between Cat and Eel in the raw text.
  text.insert(text.find(R"(,{"id")") + 1, R"({"id":"shimeji:)" + key + R"(:1","name":"Dog","dir":"../Dog"},)");
  write_file(dir() / key / "pack.json", text);
  EXPECT_EQ(list_characters(), (std::vector<Character>{cat, eel}));
  ASSERT_TRUE(resolve_character(eel.id));

  remove_characters({cat.id});
  EXPECT_EQ(list_characters(), std::vector<Character>{eel});
  // Removing Cat rewrites pack.json with Eel only. The first text, with Dog in it, is in
  // pack.json.bad.
  EXPECT_EQ(read_file(dir() / key / "pack.json.bad"), text) << "the character that did not read is kept";
}

// Characters that did not read are kept in the copy of pack.json with their pictures: deleting the
// pack's last readable character leaves the folder, the copy and those pictures, and lists none.
TEST_F(Store, DeletingTheLastReadableCharacterKeepsThePackWhileCharactersThatDidNotReadRemain) {
  const std::string key = "0123456789abcdef";
  const Character cat = character("shimeji:" + key + ":0", "Cat");
  const Character eel = character("shimeji:" + key + ":2", "Eel", "img/Eel");
  // actions is the number 3, so this record never reads. It is inserted as the first record.
  const std::string dog = R"({"id":"shimeji:)" + key + R"(:1","name":"Dog","dir":"img/Dog","actions":3})";
  const fs::path folder = dir() / key;
  struct Case {
    const char* what;
    std::vector<Character> readable;  // deleted one by one
  };
  const Case cases[] = {
      {"one readable character", {cat}},
      {"two, deleted one at a time", {cat, eel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = write_pack(Pack{"P.zip", c.readable});
    text.insert(text.find(R"([{"id")") + 1, dog + ",");
    write_file(folder / "pack.json", text);
    write_file(folder / "img/Dog/shime1.png", png());
    for (const Character& gone : c.readable) {
      ASSERT_TRUE(resolve_character(gone.id));
      remove_characters({gone.id});
      EXPECT_FALSE(resolve_character(gone.id));
    }
    EXPECT_TRUE(list_characters().empty());
    EXPECT_EQ(read_file(folder / "pack.json.bad"), text) << "the character that did not read is kept";
    EXPECT_EQ(read_file(folder / "img/Dog/shime1.png"), png()) << "and its pictures";
    auto left = parse_pack(read_file(folder / "pack.json"));
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (Pack{"P.zip", {}}));
    // Clears the folder so the next case starts without a pack.json.bad, which would keep the pack
    // on its own.
    fs::remove_all(folder);
  }

  // Nothing left unread: the last character takes the pack folder with it.
  pack(key, Pack{"P.zip", {cat, eel}});
  remove_characters({cat.id, eel.id});
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Store, TheFolderIsMadePrivateAndAgainAfterItWasRemoved) {
  auto made = shimeji_dir();
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, temp.data() / "shimeji");
  struct stat st {};
  ASSERT_EQ(stat(made->c_str(), &st), 0);
  // Only the permission bits are compared with 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(*made);
  EXPECT_TRUE(shimeji_dir() && fs::is_directory(*made));
}

TEST_F(Store, ListsPacksInFolderOrderAndSkipsWhatIsNotAPack) {
  const std::string b = "bbbbbbbbbbbbbbbb", a = "aaaaaaaaaaaaaaaa";
  pack(b, {"B.zip", {character("shimeji:" + b + ":0", "B0"), character("shimeji:" + b + ":1", "B1")}});
  pack(a, {"A.zip", {character("shimeji:" + a + ":0", "A0")}});
  // The folder name is not checked when listing: "any name" lists, and sorts after the a-key and
  // before the b-key.
  pack("any name", {"C", {character("shimeji:cccccccccccccccc:0", "C0")}});
  // A staging folder is skipped even with a valid pack. Trailing text, a missing pack.json, or a
  // folder named pack.json each hide their folder.
  pack(".incoming-dddddddddddddddd", {"D", {character("shimeji:dddddddddddddddd:0", "D0")}});
  write_file(dir() / "eeeeeeeeeeeeeeee/pack.json", R"({"name":"E","characters":[]} trailing)");
  fs::create_directories(dir() / "ffffffffffffffff/img");
  fs::create_directories(dir() / "gggggggggggggggg/pack.json");  // a folder, not a file

  std::vector<std::string> names;
  for (const Character& c : list_characters()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A0", "C0", "B0", "B1"})) << "\"any name\" sorts between the keys";
}

// A store over its bounds (from before they were kept, or edited by hand) lists the first of each
// pack and of the whole store, and loses nothing on disk.
TEST_F(Store, AStoreOverItsBoundsListsWithinThemAndKeepsTheRest) {
  auto many = [](const std::string& key, std::size_t n) {
    Pack p{key + ".zip", {}};
    for (std::size_t i = 0; i < n; ++i) {
      p.characters.push_back(character("shimeji:" + key + ":" + std::to_string(i), key.substr(0, 1) + std::to_string(i)));
    }
    return p;
  };
  const std::string big = "0000000000000000", small = "1111111111111111";
  // 200 × 50 makes 10000 characters in one pack, of which the first 200 are listed.
  pack(big, many(big, max_pack_characters * 50));
  pack(small, many(small, 2));
  const std::string before = read_file(dir() / big / "pack.json");

  std::vector<Character> listed = list_characters();
  ASSERT_EQ(listed.size(), max_pack_characters + 2);
  EXPECT_EQ(listed[max_pack_characters - 1].name, "0" + std::to_string(max_pack_characters - 1));
  EXPECT_EQ(listed[max_pack_characters].name, "10") << "the next pack still lists";
  EXPECT_EQ(read_file(dir() / big / "pack.json"), before);
  // Resolving ignores the listing bounds, so the last character of the oversized pack still
  // resolves.
  EXPECT_TRUE(resolve_character("shimeji:" + big + ":" + std::to_string(max_pack_characters * 50 - 1)));

  // Full packs up to the store's bound and beyond it: the first in folder order fill it.
  for (char k = '2'; k <= '9'; ++k) pack(std::string(16, k), many(std::string(16, k), max_pack_characters));
  listed = list_characters();
  ASSERT_EQ(listed.size(), max_store_characters);
  // Counts: 200 from key 0, 2 from key 1, and 600 from keys 2 to 4 make 802. Key 5 has room for
  // 198, so its last listed index is 197, which is max_pack_characters − 3.
  EXPECT_EQ(listed.back().id, "shimeji:" + std::string(16, '5') + ":" + std::to_string(max_pack_characters - 3));
}

TEST_F(Store, AnEmptyOrMissingStoreListsNothing) {
  EXPECT_TRUE(list_characters().empty());
  // A file where the data folder should be: nothing can be made.
  fs::remove_all(temp.data());
  // A file put where the data folder should be makes shimeji_dir fail, and listing then returns
  // nothing.
  write_file(temp.data(), "not a folder");
  EXPECT_FALSE(shimeji_dir());
  EXPECT_TRUE(list_characters().empty());
}

TEST_F(Store, ResolvesOnlyWellFormedIdsByTheirWholeText) {
  const std::string key = "0123456789abcdef";
  pack(key, {"P.zip",
             {character("shimeji:" + key + ":0", "First"), character("shimeji:" + key + ":7", "Seventh"),
              character("shimeji:" + key + ":0", "Twin")}});
  pack("0123456789ABCDEF", {"Q.zip", {character("shimeji:0123456789ABCDEF:0", "Upper")}});

  auto first = resolve_character("shimeji:" + key + ":0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->folder, dir() / key);
  EXPECT_EQ(first->character.name, "First") << "the first of two equal ids";
  EXPECT_EQ(resolve_character("shimeji:" + key + ":7")->character.name, "Seventh") << "the number is not parsed";
  EXPECT_EQ(resolve_character("shimeji:0123456789ABCDEF:0")->character.name, "Upper");

  // Refused: the built-in id, no colon, a wrong or capitalised prefix, a non-hex digit, 15 digits,
  // an empty key, an index the pack lacks, extra text after the number, and a key spelled in case
  // that no stored id matches.
  for (const std::string& bad : std::vector<std::string>{"shimeji:builtin", "shimeji", "pet:" + key + ":0", "Shimeji:" + key + ":0",
                          "shimeji:0123456789abcdeg:0", "shimeji:0123456789abcde:0", "shimeji::0", "shimeji:",
                          "shimeji:" + key + ":1", "shimeji:0123456789ABCDEF:0x", "shimeji:0123456789abcDEF:0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(resolve_character(bad));
  }
}

TEST_F(Store, AnEmptyKeyNeverNamesTheStoreItself) {
  // An empty folder name puts pack.json in the shimeji folder itself. The empty key still fails
  // is_pack_key.
  pack("", {"Root", {character("shimeji::0", "Root")}});  // pack.json in the shimeji folder itself
  ASSERT_TRUE(fs::exists(dir() / "pack.json"));
  EXPECT_FALSE(resolve_character("shimeji::0"));
}

TEST_F(Store, TakeCharacterFindsTheFirstMatch) {
  std::vector<Character> list{character("a", "1"), character("b", "2"), character("b", "3")};
  EXPECT_EQ(take_character(list, "b")->name, "2");
  EXPECT_FALSE(take_character(list, "c"));
}

TEST_F(Store, TheStartUpSweepRemovesLeftoversOnly) {
  const std::string key = "0123456789abcdef";
  pack(key, {"P.zip", {character("shimeji:" + key + ":0", "Kept")}});
  // Staging folders go whatever they hold; the key folder without pack.json goes. The non-key
  // folder "notes", a plain file named like a key, and the real pack stay.
  write_file(dir() / ".incoming-1111111111111111/img/a.png", png());
  write_file(dir() / ".incoming-2222222222222222/pack.json", "{}");
  write_file(dir() / "3333333333333333/img/Cat/shime1.png", png());  // a pack that lost its pack.json
  write_file(dir() / "notes/readme.txt", "mine");
  write_file(dir() / "4444444444444444", "a file");
  sweep_store();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{key, "4444444444444444", "notes"}));
  EXPECT_EQ(list_characters().size(), 1u);
}

}  // namespace
}  // namespace wobbin::shimeji::test
