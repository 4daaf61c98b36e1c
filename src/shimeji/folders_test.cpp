/*
 * Checks the path and folder helpers that pack import relies on, first as pure functions on
 * literal strings and then against real folder trees built in a Scratch directory. Table tests
 * pass each input through one helper and compare an optional result, so a case expects either an
 * exact value or nullopt. The PackFolders fixture builds a tree under F with Scratch::files and
 * write_file. It then asks find_pack_roots for the character roots before naming each root with
 * character_name and locating its XML with find_character_xml. Tests that need a second tree make
 * their own Scratch so F stays untouched.
 */
#include "shimeji/folders.h"

#include <unistd.h>

#include "shimeji/test_packs.h"

namespace wobbin::shimeji::test {
namespace {

// The cases show the rules: backslashes become slashes, empty and "." components drop out, and any
// ".." component rejects the whole name. So do a leading slash or backslash, an empty result, NUL,
// escape and DEL bytes, and a 256-byte name, while 255 bytes pass.
TEST(PackPaths, SafeRelativePathAcceptsOnlyNamesThatStayInside) {
  struct Case {
    std::string name;
    // nullopt means the name must be rejected; otherwise this is the exact normalised text
    // expected back.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"img/Cat/shime1.png", "img/Cat/shime1.png"},
      {"./img/a.png", "img/a.png"},
      {"img\\Cat\\shime1.png", "img/Cat/shime1.png"},
      {"a//b/./c/", "a/b/c"},
      {"../x", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\etc\\x", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"a/b/..", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x1b[31mb", std::nullopt},
      {"a\x7f", std::nullopt},
      {std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, 'n'), std::nullopt},
      {"\xe7\x8c\xab/\xe5\x8b\x95\xe4\xbd\x9c.xml", "\xe7\x8c\xab/\xe5\x8b\x95\xe4\xbd\x9c.xml"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the input that caused it.
    SCOPED_TRACE(c.name);
    auto got = safe_relative_path(c.name);
    // ASSERT rather than EXPECT: if got had a value while want did not, the dereference of c.want
    // below would be invalid, so a mismatch ends the test here.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Comparing native() checks the exact bytes, so "img\\Cat\\shime1.png" must come back as
      // "img/Cat/shime1.png", not merely as an equal path.
      EXPECT_EQ(got->native(), *c.want);
    }
  }
  std::string deep;
  // Sixty-four "d/" pairs make 64 components; the trailing slash adds none, as the "a//b/./c/"
  // case shows, so appending "x.png" makes 65.
  for (int i = 0; i < 64; ++i) deep += "d/";
  EXPECT_TRUE(safe_relative_path(deep + "x.png") == std::nullopt) << "65 components";
  EXPECT_TRUE(safe_relative_path(deep).has_value()) << "64 components";
}

// Ordering is component by component. "/F/a/x" sorts before "/F/a b/x" because "a" is a prefix of
// "a b", although in plain string order the space (0x20) sorts below the slash (0x2f). 'B' (0x42)
// sorts below 'a' (0x61), bytes above 0x7f come last, and "/F/a/x/" equals "/F/a/x", so six inputs
// give five paths.
TEST(PackPaths, PathOrderComparesComponentsByteByByte) {
  std::vector<fs::path> paths{"/F/a b/x", "/F/a/x", "/F/\xc3\xa9", "/F/a", "/F/B", "/F/a/x/"};
  sort_paths(paths);
  std::vector<fs::path> want{"/F/B", "/F/a", "/F/a/x", "/F/a b/x", "/F/\xc3\xa9"};
  EXPECT_EQ(paths, want) << "a prefix first, a space after the slash, upper case first, duplicates gone";
}

TEST(PackPaths, NamesRelativePathsAndParents) {
  // A trailing slash or "." is skipped to find the name; "..", the root and an empty path have
  // none.
  EXPECT_EQ(file_name_string("/a/Cat"), "Cat");
  EXPECT_EQ(file_name_string("/a/Cat/"), "Cat");
  EXPECT_EQ(file_name_string("/a/Cat/."), "Cat");
  EXPECT_EQ(file_name_string("/a/.."), "");
  EXPECT_EQ(file_name_string("/"), "");
  EXPECT_EQ(file_name_string(""), "");
  // A byte that is not UTF-8 comes back as the same three-byte replacement that lossy_text uses.
  EXPECT_EQ(file_name_string("/a/\xff.zip"), "\xef\xbf\xbd.zip");

  // "/p/Fx/a" shares a string prefix with "/p/F" but not a component, so it counts as outside and
  // comes back whole.
  EXPECT_EQ(relative_slash_path("/p/F", "/p/F/img/Cat"), "img/Cat");
  EXPECT_EQ(relative_slash_path("/p/F", "/p/F"), "");
  EXPECT_EQ(relative_slash_path("/p/F", "/p/Fx/a"), "/p/Fx/a") << "outside: the whole path";
  EXPECT_EQ(relative_slash_path("/p/F", "/p/F/a\\b"), "a/b");

  // Only the root has no parent here; a bare relative name has the empty path as its parent.
  EXPECT_EQ(parent_path("/a/b"), fs::path("/a"));
  EXPECT_EQ(parent_path("/a"), fs::path("/"));
  EXPECT_EQ(parent_path("/"), std::nullopt);
  EXPECT_EQ(parent_path("a"), fs::path(""));

  // The extension keeps its case. A name that is only a dot plus letters has none, and an
  // extension that is not UTF-8 counts as none.
  EXPECT_EQ(path_extension("/x/Cat.RAR"), "RAR");
  EXPECT_EQ(path_extension("/x/.rar"), std::nullopt);
  EXPECT_EQ(path_extension("/x/Cat"), std::nullopt);
  EXPECT_EQ(path_extension("/x/a.\xff"), std::nullopt);

  // A root under img/<name> belongs to the folder above img, a root that is an img folder belongs
  // to the folder holding it, and any other root belongs to F. The character's folder name skips a
  // final img in any case.
  EXPECT_EQ(character_pack_folder("/F", "/F/img/Cat"), fs::path("/F"));
  EXPECT_EQ(character_pack_folder("/F", "/F/Cat/img"), fs::path("/F/Cat"));
  EXPECT_EQ(character_pack_folder("/F", "/F/Cat"), fs::path("/F"));
  EXPECT_EQ(character_folder_name("/F/img/Cat"), "Cat");
  EXPECT_EQ(character_folder_name("/F/Cat/IMG"), "Cat");
}

// Each maximal bad sequence is replaced once: a sequence cut short by an ASCII byte gives one
// replacement, while two lone bad bytes give two. The three bytes of an encoded surrogate give
// three.
TEST(PackPaths, LossyTextReplacesEachBadSequenceOnce) {
  EXPECT_EQ(lossy_text("ok \xe7\x8c\xab"), "ok \xe7\x8c\xab");
  EXPECT_EQ(lossy_text("a\xe7\x8c" "b"), "a\xef\xbf\xbd" "b") << "a cut sequence is one replacement";
  EXPECT_EQ(lossy_text("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossy_text("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd") << "a surrogate is not text";
}

class PackFolders : public ::testing::Test {
 protected:
  // A scratch folder of its own for each test.
  Scratch s;
  // Built from s, which is declared first and so is constructed first; reordering these members
  // would use s before it exists.
  fs::path F = s.root() / "F";

  std::vector<fs::path> roots() { return find_pack_roots(F); }
};

// img/unused holds a frame but is not a root; sound/ and the conf files do not make roots either.
// Both characters share F/conf.
TEST_F(PackFolders, SeveralCharactersUnderImgShareConf) {
  s.files(F, {"img/Cat/shime1.png", "img/Cat/shime2.png", "img/Dog/shime1.png", "img/unused/shime1.png",
              "conf/actions.xml", "conf/behaviors.xml", "sound/meow.wav"});
  // Roots come back sorted, so Cat precedes Dog.
  ASSERT_EQ(roots(), (std::vector<fs::path>{F / "img/Cat", F / "img/Dog"}));
  for (const char* name : {"Cat", "Dog"}) {
    fs::path r = F / "img" / name;
    EXPECT_EQ(character_pack_folder(F, r), F);
    // The folder under img names each character, so the archive name is not used.
    EXPECT_EQ(character_name(F, r, "/x/Pack.zip"), name);
    EXPECT_EQ(find_character_xml(F, r, XmlKind::actions), F / "conf/actions.xml");
    EXPECT_EQ(find_character_xml(F, r, XmlKind::behaviors), F / "conf/behaviors.xml");
  }
}

TEST_F(PackFolders, ImgBesideActionsMakesOneCharacter) {
  s.files(F, {"Cat/actions.xml", "Cat/img/shime1.png", "Cat/img/x/shime1.png"});
  // An img folder beside actions.xml is a root; img/x also holds a frame but, lying inside a root,
  // is not another one.
  ASSERT_EQ(roots(), std::vector<fs::path>{F / "Cat/img"}) << "rule B; its sub-folder is inside a root";
  EXPECT_EQ(character_name(F, F / "Cat/img", "/x/Pack.zip"), "Cat");
  EXPECT_EQ(find_character_xml(F, F / "Cat/img", XmlKind::actions), F / "Cat/actions.xml");

  // Without the folder Cat, the name comes from the source.
  Scratch other;
  fs::path G = other.root() / "G";
  other.files(G, {"actions.xml", "img/shime1.png"});
  // Here the img folder's parent is the pack folder G itself, whose name is not used.
  ASSERT_EQ(find_pack_roots(G), std::vector<fs::path>{G / "img"});
  // Only the last extension is removed from the source's file name.
  EXPECT_EQ(character_name(G, G / "img", "/x/Tama.v2.zip"), "Tama.v2");
  EXPECT_EQ(find_character_xml(G, G / "img", XmlKind::actions), G / "actions.xml");
}

// Loose frames make the folder holding them a root. Names then come from the source: the stem of
// "/x/Neko.zip", the whole ".zip" when the name starts with its dot, and "Shimeji" when the source
// has no name at all.
TEST_F(PackFolders, FramesAloneMakeACharacterUnlessUnusedStandsInThePath) {
  s.files(F, {"shime1.png", "shime2.png", "shime0123.png", "readme.txt"});
  ASSERT_EQ(roots(), std::vector<fs::path>{F});
  EXPECT_EQ(character_name(F, F, "/x/Neko.zip"), "Neko") << "the pack folder itself: the source's stem";
  EXPECT_EQ(character_name(F, F, "/x/.zip"), ".zip");
  EXPECT_EQ(character_name(F, F, "/"), "Shimeji");
  EXPECT_EQ(relative_slash_path(F, F), "");

  Scratch other;
  // For a root found by its frames alone, a component named unused in any case anywhere in the
  // path excludes it, even one above F.
  other.files(other.root() / "Unused/pack", {"Cat/shime1.png"});
  EXPECT_TRUE(find_pack_roots(other.root() / "Unused/pack").empty()) << "unused anywhere in the path, F's too";
  // Under img the unused test looks only at the root's own name, so an unused folder higher up
  // does not exclude it.
  other.files(other.root() / "P", {"unused/img/Cat/shime1.png"});
  EXPECT_EQ(find_pack_roots(other.root() / "P"), std::vector<fs::path>{other.root() / "P/unused/img/Cat"})
      << "rule A looks at the folder's own name only";
}

// Of the four frame candidates only c counts. Case is ignored, but a frame name needs digits
// directly before the extension, and d's bytes do not qualify. Under img, a folder needs an entry
// ending in .png, and Old's folder named old.png counts.
TEST_F(PackFolders, FrameNamesAndTheFinalPictureCheck) {
  s.files(F, {"a/shime.png", "b/shime1a.png", "c/Shime7.PNG", "d/shime\xef\xbc\x91.png", "img/Readme/readme.txt",
              "img/Old/readme.txt", "img/Old/old.png/keep.txt"});
  EXPECT_EQ(roots(), (std::vector<fs::path>{F / "c", F / "img/Old"}))
      << "frames need digits; a root needs a .png entry, of any kind, directly inside";
}

// A folder named shimeji in any case does not name the character: the stem of "/x/Cat.zip" does,
// and "/x/" gives "x".
TEST_F(PackFolders, ShimejiFolderFallsBackToTheSourceStem) {
  s.files(F, {"SHIMEJI/shime1.png"});
  EXPECT_EQ(character_name(F, F / "SHIMEJI", "/x/Cat.zip"), "Cat");
  EXPECT_EQ(character_name(F, F / "SHIMEJI", "/x/"), "x");
}

// Only a Name tag with no attributes, inside the Information section, counts. Its text is trimmed
// and unwrapped from CDATA but entities are not decoded, and an empty or too long value passes to
// the next name tag; with none usable, the folder name Cat is used. An unclosed Information
// section still counts.
TEST_F(PackFolders, NamesFromInfoXml) {
  // 81 ASCII bytes, so 81 characters: one past the limit.
  const std::string long_name(81, 'n');
  struct Case {
    const char* what;
    std::string info;
    std::string want;
  };
  const Case cases[] = {
      {"CDATA and spaces", "<Information>\n <Name>  <![CDATA[ Cat ]]>  </Name></Information>", "Cat"},
      {"an empty Name, then 名前",
       "<Information><Name></Name><\xe5\x90\x8d\xe5\x89\x8d>\xe7\x8c\xab</\xe5\x90\x8d\xe5\x89\x8d></Information>",
       "\xe7\x8c\xab"},
      {"81 characters, then 名前",
       "<Information><Name>" + long_name + "</Name><\xe5\x90\x8d\xe5\x89\x8d>Tama</\xe5\x90\x8d\xe5\x89\x8d></Information>",
       "Tama"},
      {"81 characters alone: the folder", "<Information><Name>" + long_name + "</Name></Information>", "Cat"},
      {"80 characters of kanji", "<Information><Name>" + [] {
         // 80 three-byte characters, 240 bytes: accepted while 81 one-byte characters are not, so
         // the limit counts characters, not bytes.
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xe7\x8c\xab";
         return s;
       }() + "</Name></Information>",
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xe7\x8c\xab";
         return s;
       }()},
      {"no entity decoding", "<Information><Name>Tom &amp; Jerry</Name></Information>", "Tom &amp; Jerry"},
      {"never closed", "<Information><Name>Open</Name>", "Open"},
      {"a Name outside the section", "<Name>Out</Name><Information></Information><Name>After</Name>", "Cat"},
      {"attributes do not count", "<Information><Name lang=\"en\">Cat2</Name></Information>", "Cat"},
      {"full-width spaces trimmed", "<Information><Name>\xe3\x80\x80Mii\xe3\x80\x80</Name></Information>", "Mii"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree per case, so no case's info.xml is left for the next.
    Scratch one;
    fs::path G = one.root() / "G";
    one.files(G, {"img/Cat/shime1.png"});
    write_file(G / "conf/info.xml", c.info);
    EXPECT_EQ(character_name(G, G / "img/Cat", "/x/P.zip"), c.want);
  }
}

// The nearest info.xml wins. Cat's own conf/info.xml beats conf/cat/info.xml, which beats the
// pack-wide conf/info.xml, and all of these names match in any case, as with Conf and cat here.
TEST_F(PackFolders, ALaterInfoXmlWinsAndConfNamesIgnoreCase) {
  s.files(F, {"img/Cat/shime1.png", "img/Dog/shime1.png"});
  write_file(F / "Conf/INFO.XML", info_xml("Pack-wide"));
  write_file(F / "Conf/cat/Info.xml", info_xml("Kitty"));  // conf/N/info.xml, N in another case
  EXPECT_EQ(character_name(F, F / "img/Dog", "/x/P.zip"), "Pack-wide");
  EXPECT_EQ(character_name(F, F / "img/Cat", "/x/P.zip"), "Kitty");
  write_file(F / "img/Cat/conf/info.xml", info_xml("Own"));
  EXPECT_EQ(character_name(F, F / "img/Cat", "/x/P.zip"), "Own");
}

// Every file holds only "<x/>", so only its name can choose it: a fixed order of known names
// decides, whatever order the files were written in.
TEST_F(PackFolders, XmlByTableOrderJapaneseAndMangledNames) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string want_actions;
  };
  const Case cases[] = {
      {"actions.xml before 1.xml", {"1.xml", "actions.xml"}, "actions.xml"},
      {"the Japanese name", {"\xe5\x8b\x95\xe4\xbd\x9c.xml", "one.xml"}, "\xe5\x8b\x95\xe4\xbd\x9c.xml"},
      {"UTF-8 read as code page 850", {"\xc3\x95\xc3\xaf\xc3\xb2\xc3\xb5\xc2\xa2\xc2\xa3.xml"},
       "\xc3\x95\xc3\xaf\xc3\xb2\xc3\xb5\xc2\xa2\xc2\xa3.xml"},
      {"Shift_JIS read as code page 850", {"\xc3\xb4\xc2\xab\xc3\xac\xc3\xbd.xml", "1.xml"},
       "\xc3\xb4\xc2\xab\xc3\xac\xc3\xbd.xml"},
      {"another case of a table name", {"ACTIONS.XML"}, "ACTIONS.XML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch one;
    fs::path G = one.root() / "G";
    one.files(G, {"img/Cat/shime1.png"});
    for (const std::string& n : c.names) write_file(G / "conf" / n, "<x/>");
    EXPECT_EQ(find_character_xml(G, G / "img/Cat", XmlKind::actions), G / "conf" / c.want_actions);
  }
  Scratch one;
  fs::path G = one.root() / "G";
  one.files(G, {"img/Cat/shime1.png"});
  write_file(G / "conf/\xe8\xa1\x8c\xe5\x8b\x95.xml", "<x/>");
  write_file(G / "conf/2.xml", "<x/>");
  // The listed name wins over 2.xml for behaviors even though both files hold the same content.
  EXPECT_EQ(find_character_xml(G, G / "img/Cat", XmlKind::behaviors), G / "conf/\xe8\xa1\x8c\xe5\x8b\x95.xml");
}

// With no known name in conf, a file is chosen by its root tag.
TEST_F(PackFolders, XmlFoundByItsContentInAnyEncodingTheTestsKnow) {
  s.files(F, {"img/Cat/shime1.png"});
  // UTF-8 with a Japanese root tag, and Shift_JIS whose root tag lies past the first 64 KiB.
  write_file(F / "conf/b.xml", "<?xml version=\"1.0\"?><\xe8\xa1\x8c\xe5\x8b\x95\xe3\x83\xaa\xe3\x82\xb9\xe3\x83\x88/>");
  // The 70,000-byte comment pushes the root tag past the first 65,536 bytes, yet a.xml is still
  // found.
  std::string sjis = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<!--" + std::string(70'000, ' ') + "-->\n" +
                     encoded("<動作リスト><動作 名前=\"立つ\"/></動作リスト>", "SHIFT_JIS");
  write_file(F / "conf/a.xml", sjis);
  write_file(F / "conf/notes.txt", actions_xml());
  // notes.txt holds actions content but is not a .xml file, so a.xml is chosen.
  EXPECT_EQ(find_character_xml(F, F / "img/Cat", XmlKind::actions), F / "conf/a.xml");
  EXPECT_EQ(find_character_xml(F, F / "img/Cat", XmlKind::behaviors), F / "conf/b.xml");
  EXPECT_EQ(classify_xml(F / "conf/notes.txt"), XmlKind::actions) << "the extension is the caller's test";

  // EUC-JP has other bytes: such a file is found by its name only.
  write_file(F / "e/euc.xml", encoded("<?xml version=\"1.0\" encoding=\"EUC-JP\"?><動作リスト/>", "EUC-JP"));
  // The EUC-JP root tag is not recognised, so content gives no kind.
  EXPECT_EQ(classify_xml(F / "e/euc.xml"), std::nullopt);
  // English root tags in either spelling.
  write_file(F / "e/british.xml", "<Mascot><BehaviourList/></Mascot>");
  EXPECT_EQ(classify_xml(F / "e/british.xml"), XmlKind::behaviors);
}

TEST_F(PackFolders, TheCharactersOwnConfWinsAndImgGetsItsParentAsACandidate) {
  s.files(F, {"img/Cat/shime1.png"});
  write_file(F / "conf/actions.xml", actions_xml());
  write_file(F / "img/Cat/conf/actions.xml", actions_xml());
  // The character's own conf outranks the pack folder's conf.
  EXPECT_EQ(find_character_xml(F, F / "img/Cat", XmlKind::actions), F / "img/Cat/conf/actions.xml");
  EXPECT_EQ(find_character_xml(F, F / "img/Cat", XmlKind::behaviors), std::nullopt);
}

// conf and img/Linked lead outside the pack, loop leads back into F, and actions.xml is a file
// link. None of them is entered or read.
TEST_F(PackFolders, LinksAreNeverFollowed) {
  Scratch outside;
  outside.files(outside.root(), {"conf/actions.xml", "conf/info.xml", "frames/shime1.png"});
  write_file(outside.root() / "conf/info.xml", info_xml("Outside"));
  s.files(F, {"img/Cat/shime1.png"});
  fs::create_directory_symlink(outside.root() / "conf", F / "conf");
  fs::create_directory_symlink(outside.root() / "frames", F / "img/Linked");
  fs::create_directory_symlink(F, F / "img/Cat/loop");  // a loop back into the pack
  fs::create_symlink(outside.root() / "conf/actions.xml", F / "img/Cat/actions.xml");

  std::vector<fs::path> listed;
  // Appends every file and link below F; plain folders such as F/img are not listed.
  list_files_recursive(F, listed);
  sort_paths(listed);
  // The links appear as entries; loop is never entered, so the listing does not recurse into F
  // again.
  EXPECT_EQ(listed, (std::vector<fs::path>{F / "conf", F / "img/Cat/actions.xml", F / "img/Cat/loop",
                                           F / "img/Cat/shime1.png", F / "img/Linked"}))
      << "links are listed as they are, never entered";
  EXPECT_EQ(roots(), std::vector<fs::path>{F / "img/Cat"});
  // The outside info.xml, which names "Outside", is not read through the conf link.
  EXPECT_EQ(character_name(F, F / "img/Cat", "/x/P.zip"), "Cat");
  EXPECT_EQ(find_character_xml(F, F / "img/Cat", XmlKind::actions), std::nullopt);
}

}  // namespace
}  // namespace wobbin::shimeji::test
