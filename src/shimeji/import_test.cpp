/*
 * Tests pack import end to end. Each test builds a source, which is a folder, a ZIP written byte
 * by byte with RawZip, or a RAR made by the rar tool. It then calls import_shimeji_pack on the
 * store and checks the result against the stored tree, pack.json, character ids, error codes and
 * exact user-facing messages. The PackImport fixture's TempData and Scratch members are made anew
 * for every test, so stores and sources do not carry over between tests. Smaller tests call the
 * lower pieces directly: extract_pack_zip and copy_pack_folder with a hand-set Budget, and
 * pack_key and clean_name. They check limits on entries, bytes and characters, path safety,
 * permissions and concurrency.
 */
#include "shimeji/import.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <thread>

#include "shimeji/folders.h"
#include "shimeji/test_packs.h"

namespace wobbin::shimeji::test {
namespace {

// Error messages are compared as whole strings, so any change to the wording in the importer must
// be mirrored here.
const std::string bad_zip = "This zip can't be opened. It may be damaged.";
const std::string bad_rar = "This .rar can't be opened. It may be damaged, or protected with a password.";
const std::string too_big = "This is too big to be a shimeji.";
const std::string zip_too_many = "This zip has too many files to be a shimeji.";
const std::string no_images =
    "There's no shimeji in this. A shimeji has its pictures in a folder (often img/<name>/, named shime1.png, "
    "shime2.png\xe2\x80\xa6). If it's a Wobbin Pet download, unzip it and open the .zudiduzoz file inside.";

// Every path below a folder, relative, in path order; folders end in "/".
std::vector<std::string> tree(const fs::path& root) {
  // Holds paths relative to root with '/' separators, so expected lists compare the same on every
  // platform.
  std::vector<std::string> out;
  // The iterator does not follow directory links, so a link to a folder is listed once and never
  // descended into.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = relative_slash_path(root, it->path());
    // Only real folders get the trailing slash; a link to a folder shows as a bare name, which
    // lets the tests tell whether a link or a real folder was made.
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  // Sorted by bytes, so uppercase names come before lowercase ones and the expected vectors must
  // follow that order.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture giving each test its own data folder, scratch space and store, plus helpers that read
// back what an import left in the store.
class PackImport : public ::testing::Test {
 protected:
  testing::TempData temp;
  Scratch s;

  fs::path store() { return *shimeji_dir(); }
  // Passes the source as a string, the same form pack_key hashes, so the folder a test looks up
  // matches the one the import wrote.
  Imported import(const fs::path& source) { return import_shimeji_pack(store(), source.string()); }
  // The pack folder is named by pack_key of the same source string; this helper reads back that
  // folder's pack.json.
  std::string pack_json(const fs::path& source) { return read_file(store() / pack_key(source.string()) / "pack.json"); }
  // The store holds nothing but these folders.
  std::vector<std::string> store_entries() {
    std::vector<std::string> out;
    // Lists only the top level, so each imported pack shows as one key folder and any leftover
    // temporary folder would show too.
    for (auto& e : fs::directory_iterator(store())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void expect_error(const Imported& got, const std::string& code, const std::string& message) {
    // ASSERT stops here on success, so the code and message checks below never touch an empty
    // error.
    ASSERT_TRUE(got.error) << "imported " << got.characters.size() << " characters";
    EXPECT_EQ(got.error->code, code);
    EXPECT_EQ(got.error->message, message);
  }
  // A ZIP of every file below `folder`, names relative to it.
  void zip_folder(const fs::path& folder, const fs::path& archive) {
    RawZip zip;
    std::vector<fs::path> files;
    // Files are sorted before adding so the archive's entry order, and with it the import result,
    // is the same on every run.
    list_files_recursive(folder, files);
    sort_paths(files);
    for (const fs::path& f : files) zip.add(relative_slash_path(folder, f), read_file(f));
    zip.write(archive);
  }
};

TEST_F(PackImport, PackJsonOfEachLayoutFromFoldersZipsAndRars) {
  enum class Kind { folder, zip, rar };
  struct Case {
    const char* what;
    Kind kind;
    // An empty second member is replaced by png() when written, so a picture needs no inline
    // bytes.
    std::vector<std::pair<std::string, std::string>> files;  // empty content: a picture
    // K stands in for the pack key, which depends on the source path and size and so is only known
    // once the source exists.
    std::string want;  // pack.json with K for the key
  };
  // 81 characters is too long to be taken as a name, so the character keeps its folder name Cat.
  std::string long_name(81, 'L');
  // The XML files are encoded in Shift_JIS with element names that are not in English. The
  // importer must recognise them by their content, because their file names give no hint.
  std::string sjis_actions = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n" +
                             encoded("<マスコット><動作リスト><動作 名前=\"立つ\"/></動作リスト></マスコット>", "SHIFT_JIS");
  std::string sjis_behaviors = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n" +
                               encoded("<マスコット><行動リスト><行動 名前=\"立つ\"/></行動リスト></マスコット>", "SHIFT_JIS");
  const Case cases[] = {
      {"several characters under img, an unused folder, a name from conf/<name>/info.xml",
       Kind::folder,
       {{"img/Cat/shime1.png", ""}, {"img/Cat/shime2.png", ""}, {"img/Dog/shime1.png", ""},
        {"img/unused/shime1.png", ""}, {"conf/actions.xml", actions_xml()}, {"conf/behaviors.xml", behaviors_xml()},
        {"conf/Dog/info.xml", "<Information><Name><![CDATA[ Doggo ]]></Name></Information>"},
        {"sound/bark.wav", "RIFF"}},
       R"({"name":"Pack","characters":[)"
       R"({"id":"shimeji:K:0","name":"Cat","dir":"img/Cat","actions":"conf/actions.xml","behaviors":"conf/behaviors.xml"},)"
       R"({"id":"shimeji:K:1","name":"Doggo","dir":"img/Dog","actions":"conf/actions.xml","behaviors":"conf/behaviors.xml"}]})"},
      {"one character with Japanese XML names and 名前",
       Kind::zip,
       {{"Cat/img/shime1.png", ""}, {"Cat/\xe5\x8b\x95\xe4\xbd\x9c.xml", actions_xml()},
        {"Cat/\xe8\xa1\x8c\xe5\x8b\x95.xml", behaviors_xml()},
        {"Cat/conf/info.xml", "<Information><Name></Name><\xe5\x90\x8d\xe5\x89\x8d>\xe7\x8c\xab</\xe5\x90\x8d\xe5\x89\x8d></Information>"}},
       R"({"name":"Pack.zip","characters":[)"
       R"({"id":"shimeji:K:0","name":"猫","dir":"Cat/img","actions":"Cat/動作.xml","behaviors":"Cat/行動.xml"}]})"},
      {"frames only: named after the source, no XML",
       Kind::zip,
       {{"shime1.png", ""}, {"shime2.png", ""}, {"shime3.png", ""}},
       R"({"name":"Pack.zip","characters":[{"id":"shimeji:K:0","name":"Pack","dir":"","actions":null,"behaviors":null}]})"},
      {"mangled XML names and a name too long for info.xml",
       Kind::rar,
       {{"img/Cat/shime1.png", ""}, {"conf/\xc3\x95\xc3\xaf\xc3\xb2\xc3\xb5\xc2\xa2\xc2\xa3.xml", actions_xml()},
        {"conf/\xc3\xac" "s\xc3\xb4\xc2\xab.xml", behaviors_xml()},
        {"conf/info.xml", "<Information><Name>" + long_name + "</Name></Information>"}},
       R"({"name":"Pack.rar","characters":[{"id":"shimeji:K:0","name":"Cat","dir":"img/Cat",)"
       R"("actions":"conf/Õïòõ¢£.xml","behaviors":"conf/ìsô«.xml"}]})"},
      {"Shift_JIS XML under other names, found by its content",
       Kind::rar,
       {{"img/Neko/shime1.png", ""}, {"conf/a.xml", sjis_actions}, {"conf/b.xml", sjis_behaviors},
        {"conf/readme.xml", "<readme/>"}},
       R"({"name":"Pack.rar","characters":[{"id":"shimeji:K:0","name":"Neko","dir":"img/Neko",)"
       R"("actions":"conf/a.xml","behaviors":"conf/b.xml"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Scratch per case gives each source its own path and so its own pack key and store
    // folder.
    Scratch one;
    fs::path content = one.root() / "Pack";
    for (const auto& [name, bytes] : c.files) write_file(content / name, bytes.empty() ? png() : bytes);
    fs::path source = content;
    if (c.kind == Kind::zip) {
      source = one.root() / "Pack.zip";
      zip_folder(content, source);
    } else if (c.kind == Kind::rar) {
      source = one.root() / "Pack.rar";
      // The archive is written one level up as ../Pack.rar. With -ep1, entry names are relative to
      // the content folder, the same as in the ZIP case.
      ASSERT_TRUE(rar(content, "a -r -ep1 -idq ../Pack.rar ."));
    }
    Imported got = import(source);
    // Streaming the message on failure explains which case broke, together with SCOPED_TRACE.
    ASSERT_FALSE(got.error) << got.error->message;
    std::string want = c.want;
    const std::string key = pack_key(source.string());
    // Replaces every :K: with the real key. The loop searches from the start each time. It still
    // ends, because a key is hex digits and cannot contain :K:.
    for (std::size_t at; (at = want.find(":K:")) != std::string::npos;) want.replace(at, 3, ":" + key + ":");
    EXPECT_EQ(pack_json(source), want);
    ASSERT_FALSE(got.characters.empty());
    // The returned characters must equal what pack.json parses to, so the caller's view and the
    // stored file agree.
    EXPECT_EQ(got.characters, parse_pack(want)->characters);
    // The newest character must resolve as soon as import returns, with no refresh step in
    // between.
    EXPECT_TRUE(resolve_character(got.characters.back().id)) << "resolvable as soon as the import returns";
  }
}

TEST_F(PackImport, ZipNamesThatAreNotUtf8AreReadAsLatin1) {
  // 猫 in Shift_JIS, as old archivers wrote it.
  RawZip().add("img/\x94\x4c/shime1.png", png()).write(s.root() / "Neko.zip");
  Imported got = import(s.root() / "Neko.zip");
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.characters.size(), 1u);
  // Each byte of the name is taken as Latin-1. 0x94 becomes the two UTF-8 bytes C2 94, and the
  // ASCII byte that follows it stays as it is.
  EXPECT_EQ(got.characters[0].dir, "img/\xc2\x94L");
  EXPECT_EQ(got.characters[0].name, "\xc2\x94L");
}

TEST_F(PackImport, TheKeyIsTheSourcePathsHashMixedWithItsSize) {
  EXPECT_EQ(pack_key("a"), "af63dc4c8601ec8c") << "FNV-1a 64 of \"a\" when nothing is there";
  fs::path file = s.root() / "Cat.zip";
  // Taken before the file exists, so this key covers the path alone.
  std::string before = pack_key(file.string());
  write_file(file, std::string(1000, 'x'));
  std::uint64_t with = std::stoull(pack_key(file.string()), nullptr, 16);
  // Writing 1000 bytes changes the key by exactly the size rotated left 17 bits: 1000 << 17 =
  // 131,072,000, XORed into the path hash.
  EXPECT_EQ(with ^ std::stoull(before, nullptr, 16), std::rotl(std::uint64_t{1000}, 17));
  EXPECT_EQ(pack_key(file.string()).size(), 16u);
  // A byte that is not valid UTF-8 hashes the same as the replacement sequence, so the path is
  // turned into text before it is hashed.
  EXPECT_EQ(pack_key("/x/\xff.zip"), pack_key("/x/\xef\xbf\xbd.zip")) << "hashed as text";
}

TEST_F(PackImport, TheSamePathKeepsItsIdsAndOneByteMoreMakesAnotherPack) {
  fs::path zip = s.root() / "Pair.zip";
  RawZip().add("img/Cat/shime1.png", png()).add("img/Dog/shime1.png", png()).write(zip);
  Imported first = import(zip);
  ASSERT_FALSE(first.error);
  const fs::path folder = store() / pack_key(zip.string());
  // A stray file in the pack folder shows whether a second import replaces the folder or merges
  // into it.
  write_file(folder / "stale.txt", "from before");

  Imported again = import(zip);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.characters, first.characters);
  // The old folder is swapped out whole, not patched.
  EXPECT_FALSE(fs::exists(folder / "stale.txt")) << "the folder was replaced";
  EXPECT_EQ(store_entries(), std::vector<std::string>{pack_key(zip.string())}) << "nothing left aside";

  // The same length with damaged data fails and keeps the pack it would have replaced.
  std::string bytes = read_file(zip);
  std::string damaged = bytes;
  // Flipping one byte keeps the length and so the key. The import therefore targets the same
  // folder, and it must fail without touching that folder.
  damaged[50] ^= 0x55;  // inside the first entry's data
  write_file(zip, damaged);
  expect_error(import(zip), "bad_archive", bad_zip);
  EXPECT_TRUE(resolve_character(first.characters[0].id));

  // One byte more changes the size and therefore the key, so this import makes a second pack
  // instead of replacing the first.
  write_file(zip, bytes + "!");
  Imported other = import(zip);
  ASSERT_FALSE(other.error) << other.error->message;
  EXPECT_NE(other.characters[0].id, first.characters[0].id);
  // Two characters from each pack, Cat and Dog, give four in all.
  EXPECT_EQ(list_characters().size(), 4u) << "the first pack stays beside the second";
}

TEST_F(PackImport, HostileNamesWriteNothingOutsideThePack) {
  const fs::path outside = s.root() / "abs.png";
  RawZip zip;
  // Covers parent-directory escapes, an absolute path, backslash separators, a leading ./, a
  // terminal escape sequence, a 256-byte name, a forged pack.json and a bare folder entry.
  zip.add("../escape.png", png())
      .add("../../escape.png", png())
      .add(outside.string(), png())
      .add("a\\..\\..\\b.png", png())
      .add("./img/Cat/shime1.png", png())
      .add("img/Cat/\x1b[1mbold.png", png())
      .add("img/Cat/" + std::string(256, 'n') + ".png", png())
      .add("pack.json", R"({"name":"x","characters":[{"id":"shimeji:0000000000000000:0","name":"x","dir":"../.."}]})")
      .add("img/Cat/", "");
  RawZip::Entry link;
  link.name = "img/Cat/link.png";
  link.data = "/etc/passwd";
  // The file type bits mark a symbolic link. The entry's data is taken as the link target.
  link.unix_mode = 0120777;  // a symbolic link, as Unix zip tools store one
  zip.add(link);
  zip.write(s.root() / "Evil.zip");

  Imported got = import(s.root() / "Evil.zip");
  ASSERT_FALSE(got.error) << got.error->message;
  const fs::path folder = store() / pack_key((s.root() / "Evil.zip").string());
  // Only img/Cat/shime1.png, reached through the ./ prefix, and the link entry, written as a file,
  // survive from the archive. The other hostile names leave nothing behind.
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"img/", "img/Cat/", "img/Cat/link.png", "img/Cat/shime1.png",
                                                    "pack.json"}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "img/Cat/link.png"))) << "a link is written as a file";
  EXPECT_EQ(read_file(folder / "img/Cat/link.png"), "/etc/passwd");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(store() / "escape.png"));
  EXPECT_FALSE(fs::exists(temp.data() / "escape.png"));
  EXPECT_FALSE(fs::exists(store() / "b.png"));
  // The archive's own pack.json is overwritten by the one the import writes, named after the
  // source file.
  EXPECT_EQ(parse_pack(read_file(folder / "pack.json"))->name, "Evil.zip") << "pack.json is the store's own";
}

TEST_F(PackImport, TwentyThousandAndOneEntriesAreRefusedBeforeAnythingIsWritten) {
  RawZip zip;
  // Method 0 stores entries uncompressed, keeping this 20,001-entry archive fast to write.
  zip.add("img/Cat/shime1.png", png(), 0);
  for (int i = 1; i <= 20'000; ++i) zip.add("f" + std::to_string(i), "", 0);
  zip.write(s.root() / "Over.zip");
  expect_error(import(s.root() / "Over.zip"), "too_big", zip_too_many);
  // The count is checked before extraction starts, so not even a temporary folder remains.
  EXPECT_TRUE(store_entries().empty());
}

TEST_F(PackImport, APackAndTheStoreHoldBoundedNumbersOfCharacters) {
  // Builds an archive with n characters, one folder each under img.
  auto characters = [&](const std::string& name, std::size_t n) {
    RawZip zip;
    for (std::size_t i = 0; i < n; ++i) zip.add("img/C" + std::to_string(i) + "/shime1.png", png(), 0);
    zip.write(s.root() / name);
    return s.root() / name;
  };
  expect_error(import(characters("Over.zip", max_pack_characters + 1)), "too_big",
               "This pack has too many characters. A shimeji pack can have up to 200.");
  EXPECT_TRUE(store_entries().empty());
  const fs::path full = characters("Full.zip", max_pack_characters);
  ASSERT_EQ(import(full).characters.size(), max_pack_characters);

  // Packs from before fill the store up to one below its bound.
  std::size_t left = max_store_characters - max_pack_characters - 1;
  for (char k = 'a'; left > 0; ++k) {
    // Each fake pack gets a 16-character key made of one repeated letter. It is the same length as
    // a real key and cannot clash with one.
    const std::string key(16, k);
    Pack p{"Old.zip", {}};
    // Fills packs of up to 200: a, b and c take 200 each and d takes the last 199.
    for (std::size_t i = 0; i < std::min(left, max_pack_characters); ++i) {
      p.characters.push_back({"shimeji:" + key + ":" + std::to_string(i), "Old", "img/Old", {}, {}});
    }
    left -= p.characters.size();
    // Writing pack.json directly stands in for packs that earlier imports would have left in the
    // store.
    write_file(store() / key / "pack.json", write_pack(p));
  }
  const std::vector<std::string> before = store_entries();
  // 999 plus 2 would exceed 1,000, so the import is refused before anything is written.
  expect_error(import(characters("Two.zip", 2)), "store_full",
               "There's no room for this pack: Wobbin Pet keeps up to 1,000 shimeji characters, and you have 999. "
               "Delete some to make room (More \u2192 Delete a pet).");
  EXPECT_EQ(store_entries(), before) << "nothing left behind";
  EXPECT_FALSE(import(characters("One.zip", 1)).error) << "exactly the bound";
  EXPECT_EQ(list_characters().size(), max_store_characters);
  // Re-importing Full.zip replaces its own 200 characters instead of adding to them, so a store at
  // the bound still accepts it.
  EXPECT_FALSE(import(full).error) << "an import again replaces its own characters";
}

// The limits at a smaller scale, on the unpackers themselves.
TEST_F(PackImport, EveryFileAndFolderMadeCountsAndCosts) {
  // Runs the ZIP unpacker with only the entry limit set and reports how many entries the budget
  // counted.
  auto unpack = [&](const RawZip& zip, std::uint32_t limit) {
    Scratch out;
    zip.write(out.root() / "a.zip");
    Budget budget;
    budget.max_entries = limit;
    fs::create_directory(out.root() / "dest");
    auto error = extract_pack_zip(out.root() / "a.zip", out.root() / "dest", budget, true);
    return std::make_pair(error, budget.entries);
  };
  RawZip flat;
  for (int i = 0; i < 50; ++i) flat.add("f" + std::to_string(i), "", 0);
  auto [ok, used] = unpack(flat, 50);
  // Exactly the limit is allowed; the check is strictly greater than.
  EXPECT_FALSE(ok) << "exactly the limit";
  EXPECT_EQ(used, 50u);
  flat.add("f50", "", 0);
  auto [over, none] = unpack(flat, 50);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->message, zip_too_many);
  // The entry count from the archive's directory is checked up front. So 51 entries fail before
  // any file is made, and the counter stays at zero.
  EXPECT_EQ(none, 0u) << "refused before anything was written";

  // 26 files each in a folder of its own make 52 things on disk.
  RawZip folders;
  for (int i = 0; i < 26; ++i) folders.add("d" + std::to_string(i) + "/shime1.png", "", 0);
  // The folders are made during extraction and count as they are made, so the refusal comes at the
  // 50th thing, partway through the archive.
  auto [deep, count] = unpack(folders, 50);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->message, zip_too_many);
  EXPECT_EQ(count, 50u);

  // A folder source counts every entry, links and all, with the same counter.
  fs::path src = s.root() / "Many";
  // s.files makes img, img/Cat and shime1.png: three entries. With the 48 links below that makes
  // 51, one over the limit.
  s.files(src, {"img/Cat/shime1.png"});
  for (int i = 0; i < 48; ++i) fs::create_symlink("/etc/passwd", src / ("l" + std::to_string(i)));
  Budget budget;
  budget.max_entries = 50;
  fs::create_directory(s.root() / "copy");
  auto error = copy_pack_folder(src, s.root() / "copy", budget);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "This folder has too many files to be a shimeji.");

  // Costs also: each file or folder costs at least 4 KiB of the budget.
  Budget small;
  // a/b/shime1.png makes two folders and one empty file. At one entry_cost each that uses exactly
  // three, and empty files still cost.
  small.bytes = 3 * entry_cost;
  RawZip three;
  three.add("a/b/shime1.png", "", 0);
  Scratch out;
  three.write(out.root() / "t.zip");
  fs::create_directory(out.root() / "dest");
  EXPECT_FALSE(extract_pack_zip(out.root() / "t.zip", out.root() / "dest", small, true));
  EXPECT_EQ(small.bytes, 0u);
  // A fourth entry needs a fourth entry_cost, which the budget no longer has, so the unpack fails
  // as too big.
  three.add("c", "", 0);
  three.write(out.root() / "t.zip");
  small.bytes = 3 * entry_cost;
  fs::create_directory(out.root() / "dest2");
  auto costly = extract_pack_zip(out.root() / "t.zip", out.root() / "dest2", small, true);
  ASSERT_TRUE(costly);
  EXPECT_EQ(costly->message, too_big);
}

TEST_F(PackImport, SizesThatLieAreDamageAndMemoryStaysSmall) {
  struct Case {
    const char* what;
    RawZip::Entry entry;
    std::string code, message;
  };
  // Builds a second picture entry whose declared size can differ from its real data. Method 8 is
  // deflate and method 0 is stored.
  auto entry = [](std::string data, std::uint16_t method, std::optional<std::uint64_t> declared) {
    RawZip::Entry e;
    e.name = "img/Cat/shime2.png";
    e.data = std::move(data);
    e.method = method;
    e.declared = declared;
    return e;
  };
  const Case cases[] = {
      {"1 MiB of data declared as 1,000 bytes", entry(std::string(1 << 20, '\0'), 8, 1000), "bad_archive", bad_zip},
      {"one byte more than declared", entry("0123456789A", 0, 10), "bad_archive", bad_zip},
      {"one byte less than declared", entry("012345678", 0, 10), "bad_archive", bad_zip},
      {"250 MB declared, 10 bytes there", entry("0123456789", 0, 250'000'000), "bad_archive", bad_zip},
      {"more than the budget declared", entry("0123456789", 0, 314'572'801), "too_big", too_big},
  };
  rusage before{};
  // Peak resident memory is read before and after, so a lie that made the importer buffer declared
  // or inflated sizes would show up as growth.
  getrusage(RUSAGE_SELF, &before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawZip zip;
    zip.add("img/Cat/shime1.png", png()).add(c.entry);
    zip.write(s.root() / "Liar.zip");
    expect_error(import(s.root() / "Liar.zip"), c.code, c.message);
    EXPECT_TRUE(store_entries().empty());
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak memory grew by more than 64 MiB (in KiB)";
}

TEST_F(PackImport, BrokenEncryptedAndMissingArchives) {
  RawZip::Entry secret;
  secret.name = "img/Cat/shime1.png";
  secret.data = png();
  secret.encrypted = true;
  RawZip().add(secret).write(s.root() / "Locked.zip");
  expect_error(import(s.root() / "Locked.zip"), "bad_archive", bad_zip);

  // Method 12 is bzip2 in the ZIP format. It is not unpacked, so the archive reports as damaged.
  RawZip().add("img/Cat/shime1.png", png(), 12).write(s.root() / "Bzip2.zip");
  expect_error(import(s.root() / "Bzip2.zip"), "bad_archive", bad_zip);

  write_file(s.root() / "Junk.zip", "PK but not really");
  expect_error(import(s.root() / "Junk.zip"), "bad_archive", bad_zip);
  // A missing source gives read_failed, carrying the system's error text as the message.
  expect_error(import(s.root() / "Gone.mascot"), "read_failed", "No such file or directory");

  RawZip().add("readme.txt", "hi").write(s.root() / "Empty.zip");
  // An archive that opens but has no picture folder gives no_images and leaves the store empty.
  expect_error(import(s.root() / "Empty.zip"), "no_images", no_images);
  EXPECT_TRUE(store_entries().empty());
}

TEST_F(PackImport, SourcesAreSortedByKindBeforeExtension) {
  // A folder named like an archive is copied; a file named only ".rar" has no extension: a ZIP.
  s.files(s.root() / "Cat.rar", {"shime1.png"});
  EXPECT_FALSE(import(s.root() / "Cat.rar").error);
  // A file named only ".rar" counts as having no extension, so it is read as a ZIP.
  RawZip().add("shime1.png", png()).write(s.root() / "x/.rar");
  EXPECT_FALSE(import(s.root() / "x/.rar").error);
  // Capitals name a RAR all the same.
  s.files(s.root() / "rar-src", {"Cat/shime1.png"});
  // The extension is matched regardless of case.
  ASSERT_TRUE(rar(s.root() / "rar-src", "a -r -ep1 -idq ../Cat.RAR ."));
  Imported got = import(s.root() / "Cat.RAR");
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.characters[0].name, "Cat");
}

TEST_F(PackImport, RarLinksAreNeverMadeAndLoopsDoNotHang) {
  fs::path src = s.root() / "links";
  s.files(src, {"img/Cat/shime1.png", "img/Cat/shime2.png"});
  // With -ol, rar stores links as links. This gives a loop to the parent, a file link out of the
  // tree and a folder link to the scratch root.
  fs::create_directory_symlink("..", src / "img/Cat/loop");
  fs::create_symlink("/etc/passwd", src / "img/Cat/passwd.png");
  fs::create_directory_symlink(s.root(), src / "evil");
  ASSERT_TRUE(rar(src, "a -r -ol -idq ../Links.rar ."));
  // Then a real file under the link's name, after the link in the archive: it would land outside
  // if the link were made.
  fs::remove(src / "evil");
  s.files(src, {"evil/planted.png"});
  ASSERT_TRUE(rar(src, "a -ol -idq ../Links.rar evil/planted.png"));

  Imported got = import(s.root() / "Links.rar");
  ASSERT_FALSE(got.error) << got.error->message;
  const fs::path folder = store() / pack_key((s.root() / "Links.rar").string());
  // evil/ is a real folder here, so the link entry made nothing and the later file landed inside
  // the pack.
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"evil/", "evil/planted.png", "img/", "img/Cat/",
                                                    "img/Cat/shime1.png", "img/Cat/shime2.png", "pack.json"}));
  EXPECT_FALSE(fs::exists(s.root() / "planted.png"));
}

// An entry whose folder is already a file (a link entry, written as one, then `dir/file` through
// it), or a file whose name is already a folder, is left out like an unsafe name; the rest unpacks.
TEST_F(PackImport, EntriesBelowAFileOrOverAFolderAreSkippedNotTheWholePack) {
  RawZip::Entry link;
  link.name = "img/Dog";
  link.data = "../../../..";
  link.unix_mode = 0120777;
  RawZip zip;
  // The link entry becomes a file img/Dog, so img/Dog/shime1.png has a file as its parent. img/Cat
  // is a folder by the time its file entry comes, so that entry is dropped and img/Cat/shime2.png
  // still unpacks.
  zip.add(link)
      .add("img/Dog/shime1.png", png())
      .add("img/Cat/shime1.png", png())
      .add("img/Cat", "a file over a folder")
      .add("img/Cat/shime2.png", png());
  zip.write(s.root() / "Through.zip");
  const std::vector<std::string> want{"img/", "img/Cat/", "img/Cat/shime1.png", "img/Cat/shime2.png", "img/Dog",
                                      "pack.json"};
  Imported got = import(s.root() / "Through.zip");
  ASSERT_FALSE(got.error) << got.error->message;
  ASSERT_EQ(got.characters.size(), 1u);
  EXPECT_EQ(got.characters[0].dir, "img/Cat");
  EXPECT_EQ(tree(store() / pack_key((s.root() / "Through.zip").string())), want);

  // The same archive nested as a .mascot unpacks whole and goes.
  fs::path nested = s.root() / "Nested";
  // The nested archive sits in a folder as Pack.mascot. The folder import unpacks it into Pack/
  // beside itself and removes the .mascot.
  zip.write(nested / "Pack.mascot");
  got = import(nested);
  ASSERT_FALSE(got.error) << got.error->message;
  std::vector<std::string> in_folder{"Pack/"};
  // Every path gets the Pack/ prefix except pack.json, which the store writes at the top of the
  // pack folder.
  for (const std::string& p : want) in_folder.push_back(p == "pack.json" ? p : "Pack/" + p);
  EXPECT_EQ(tree(store() / pack_key(nested.string())), in_folder);

  // A RAR updated into the same shape: a file img/Dog, then img/Dog/shime1.png; img/Cat/shime1.png,
  // then a file img/Cat.
  fs::path src = s.root() / "rar-src";
  s.files(src, {"img/Cat/shime1.png", "img/Dog"});
  // The first pass stores img/Cat/shime1.png and a file img/Dog. The second, appended with the two
  // swapped, gives the same clashes as the ZIP above.
  ASSERT_TRUE(rar(src, "a -r -idq ../Through.rar ."));
  fs::remove_all(src / "img");
  s.files(src, {"img/Dog/shime1.png", "img/Cat"});
  ASSERT_TRUE(rar(src, "a -idq ../Through.rar img/Dog/shime1.png img/Cat"));
  got = import(s.root() / "Through.rar");
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(tree(store() / pack_key((s.root() / "Through.rar").string())),
            (std::vector<std::string>{"img/", "img/Cat/", "img/Cat/shime1.png", "img/Dog", "pack.json"}));
}

TEST_F(PackImport, RarFilesArePrivateAndPasswordsOrDamageAreRefused) {
  fs::path src = s.root() / "src";
  s.files(src, {"img/Cat/shime1.png", "img/\xe7\x8c\xab/shime1.png"});
  // 04777 sets the set-user-id bit and lets everyone read, write and run the file, so the 0600
  // result below shows modes are not copied from the archive.
  fs::permissions(src / "img/Cat/shime1.png", fs::perms(04777));
  ASSERT_TRUE(rar(src, "a -r -idq ../Plain.rar ."));
  Imported got = import(s.root() / "Plain.rar");
  ASSERT_FALSE(got.error) << got.error->message;
  ASSERT_EQ(got.characters.size(), 2u);
  // Characters come out in byte order of their folders, so the non-ASCII folder sorts after Cat.
  EXPECT_EQ(got.characters[1].name, "\xe7\x8c\xab");
  const fs::path folder = store() / pack_key((s.root() / "Plain.rar").string());
  struct stat st {};
  ASSERT_EQ(stat((folder / "img/Cat/shime1.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "no set-user-id, no other readers";
  ASSERT_EQ(stat((folder / "img/Cat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // -p encrypts file data only, and -hp encrypts the headers too. Both give the same damage
  // message.
  ASSERT_TRUE(rar(src, "a -r -psecret -idq ../Password.rar ."));
  expect_error(import(s.root() / "Password.rar"), "bad_archive", bad_rar);
  ASSERT_TRUE(rar(src, "a -r -hpsecret -idq ../Headers.rar ."));
  expect_error(import(s.root() / "Headers.rar"), "bad_archive", bad_rar);
  std::string bytes = read_file(s.root() / "Plain.rar");
  // Two damage points, at a third and at half of the archive, check that damage is found wherever
  // it falls.
  for (std::size_t at : {bytes.size() / 3, bytes.size() / 2}) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    write_file(s.root() / "Damaged.rar", damaged);
    expect_error(import(s.root() / "Damaged.rar"), "bad_archive", bad_rar);
  }
  write_file(s.root() / "Junk.rar", "Rar!");
  expect_error(import(s.root() / "Junk.rar"), "bad_archive", bad_rar);
  // After all the failures only Plain.rar's folder remains, so a failed RAR import leaves nothing
  // in the store.
  EXPECT_EQ(store_entries(), std::vector<std::string>{pack_key((s.root() / "Plain.rar").string())});
}

// rar keeps names it cannot read in its locale's character set (all but ASCII in the POSIX
// locale; bytes that are not UTF-8 in a UTF-8 one) as their bytes, marked; they read back as they
// were on disk, UTF-8 as UTF-8 and other bytes as Latin-1, like a ZIP's.
TEST_F(PackImport, RarNamesReadTheSameWhateverLocaleMadeThem) {
  fs::path src = s.root() / "src";
  // One folder name is UTF-8 and the other has a lone Latin-1 byte, which is not valid UTF-8.
  s.files(src, {"img/\xe7\x8c\xab/shime1.png", "img/caf\xe9/shime1.png"});
  write_file(src / "conf/\xe5\x8b\x95\xe4\xbd\x9c.xml", actions_xml());
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const fs::path archive = s.root() / (std::string(locale) + ".rar");
    // The third argument sets the locale rar runs in, so each pass stores the names in a different
    // form.
    ASSERT_TRUE(rar(src, "a -r -idq ../" + archive.filename().string() + " .", locale));
    Imported got = import(archive);
    ASSERT_FALSE(got.error) << got.error->message;
    ASSERT_EQ(got.characters.size(), 2u);
    // The Latin-1 byte is read back as its two-byte UTF-8 form. It sorts first because 'c' is
    // below the UTF-8 lead byte of the other name.
    EXPECT_EQ(got.characters[0].name, "caf\xc3\xa9");
    EXPECT_EQ(got.characters[0].dir, "img/caf\xc3\xa9");
    EXPECT_EQ(got.characters[1].name, "\xe7\x8c\xab");
    EXPECT_EQ(got.characters[1].dir, "img/\xe7\x8c\xab");
    EXPECT_EQ(got.characters[1].actions, "conf/\xe5\x8b\x95\xe4\xbd\x9c.xml");
  }
}

TEST_F(PackImport, NestedMascotArchivesUnpackBesideThemselvesOnce) {
  fs::path src = s.root() / "nested";
  s.files(src, {"img/Dog/shime1.png"});
  RawZip inner;
  inner.add("shime1.png", png()).add("shime2.png", png());
  // A .mascot inside the .mascot tests that unpacking goes only one level deep.
  inner.add("deeper.mascot", RawZip().add("shime1.png", png()).bytes());
  inner.write(src / "img/Cat.mascot");
  // A damaged .mascot is left in place as a plain file and does not fail the import.
  write_file(src / "img/Bad.mascot", "damaged");
  RawZip().add("Zipped/shime1.png", png()).write(src / "img/Zipped.zip");

  Imported got = import(src);
  ASSERT_FALSE(got.error) << got.error->message;
  const fs::path folder = store() / pack_key(src.string());
  // Cat.mascot became img/Cat/ and was removed. deeper.mascot, Bad.mascot and Zipped.zip stay as
  // they were.
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"img/", "img/Bad.mascot", "img/Cat/",
                                                    "img/Cat/deeper.mascot", "img/Cat/shime1.png",
                                                    "img/Cat/shime2.png", "img/Dog/", "img/Dog/shime1.png",
                                                    "img/Zipped.zip", "pack.json"}));
  ASSERT_EQ(got.characters.size(), 2u);
  EXPECT_EQ(got.characters[0].dir, "img/Cat");
  EXPECT_EQ(got.characters[1].dir, "img/Dog");

  // A ZIP inside is never opened.
  fs::path only_zip = s.root() / "only-zip";
  // Only .mascot files are unpacked, so a folder holding just a ZIP has no pictures.
  RawZip().add("img/Cat/shime1.png", png()).write(only_zip / "Cat.zip");
  expect_error(import(only_zip), "no_images", no_images);
}

TEST_F(PackImport, FolderCopyCountsLinksCopiesNoneAndKeepsFilesPrivate) {
  fs::path src = s.root() / "Folder";
  s.files(src, {"img/Cat/shime1.png", "img/Cat/conf/actions.xml"});
  // The source's own pack.json is replaced by the store's, so its empty list has no effect on the
  // characters.
  write_file(src / "pack.json", R"({"name":"mine","characters":[]})");
  fs::create_directory_symlink(src, src / "img/Cat/loop");
  fs::create_symlink("/etc/passwd", src / "img/Cat/passwd.png");
  Imported got = import(src);
  ASSERT_FALSE(got.error) << got.error->message;
  const fs::path folder = store() / pack_key(src.string());
  // Neither link appears in the copy, and the folder link's loop is not followed.
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"img/", "img/Cat/", "img/Cat/conf/", "img/Cat/conf/actions.xml",
                                                    "img/Cat/shime1.png", "pack.json"}));
  EXPECT_EQ(got.characters[0].actions, "img/Cat/conf/actions.xml");
  // Checked with lstat on every entry, so a copied link would fail here instead of passing as its
  // target's mode.
  for (const auto& e : fs::recursive_directory_iterator(store())) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
  }
  struct stat st {};
  ASSERT_EQ(stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PackImport, FolderNamesThatPackJsonCannotHoldAreCleaned) {
  fs::path src = s.root() / "Odd";
  // Each folder name has a character that cannot stay: a control byte, a newline, a byte that is
  // not UTF-8 or a backslash. The Fox pair both clean to Fox_.
  s.files(src, {"img/Ca\x01t/shime1.png", "img/Ca\x01t/conf/actions.xml", "img/Do\ng/shime1.png",
                "img/Ne\xffko/shime1.png", "img/a\\b/shime1.png",
                // The clean name stays with its owner; the one that would take it is left out.
                "img/Fox_/shime1.png", "img/Fox\x7f/shime1.png", "img/Fox\x7f/extra.png"},
          actions_xml());
  Imported got = import(src);
  ASSERT_FALSE(got.error) << got.error->message;

  const fs::path folder = store() / pack_key(src.string());
  auto stored = parse_pack(read_file(folder / "pack.json"));
  ASSERT_TRUE(stored) << "pack.json reads back: " << stored.error().message;
  std::vector<std::pair<std::string, std::string>> found;  // dir, name
  for (const Character& c : stored->characters) {
    found.emplace_back(c.dir, c.name);
    // Each cleaned dir must name a real folder, so the folders on disk were renamed along with the
    // names in pack.json.
    EXPECT_TRUE(fs::is_regular_file(folder / c.dir / "shime1.png")) << c.dir << " names its folder";
    EXPECT_TRUE(resolve_character(c.id)) << c.id;
  }
  // Sorted by byte, so uppercase names come before a_b. The Fox folder with the control byte is
  // absent because Fox_ was already taken.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"img/Ca_t", "Ca_t"},
                                                                     {"img/Do_g", "Do_g"},
                                                                     {"img/Fox_", "Fox_"},
                                                                     {"img/Ne\xef\xbf\xbdko", "Ne\xef\xbf\xbdko"},
                                                                     {"img/a_b", "a_b"}}));
  EXPECT_EQ(stored->characters, got.characters);
  // Paths inside a renamed folder follow the rename.
  EXPECT_EQ(stored->characters[0].actions, "img/Ca_t/conf/actions.xml");
  EXPECT_FALSE(fs::exists(folder / "img/Fox_/extra.png")) << "nothing of the left-out folder";
  EXPECT_EQ(list_characters().size(), 5u) << "the whole pack is visible";
}

TEST_F(PackImport, CleanNamesAreTextWithoutControlCharactersWithinTheLimit) {
  struct Case {
    std::string name;
    std::string clean;
  };
  const Case cases[] = {
      {"Cat", "Cat"},
      {"\xe7\x8c\xab", "\xe7\x8c\xab"},
      {"a\tb\nc\x1b[1m\x7f", "a_b_c_[1m_"},
      {"a\\b", "a_b"},
      {"\x94L", "\xef\xbf\xbdL"},
      {std::string(255, '\xff'), [] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "\xef\xbf\xbd";
         return s;
       }()},
      {std::string(254, 'a') + "\xe7\x8c\xab", std::string(254, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_name(c.name), c.clean);
    // Every cleaned name must also pass safe_relative_path, so cleaning never gives a name the
    // unpacker would reject.
    EXPECT_TRUE(safe_relative_path(clean_name(c.name)));
  }
}

TEST_F(PackImport, AFolderOverTheBudgetIsRefused) {
  fs::path big = s.root() / "Big";
  s.files(big, {"img/Cat/shime1.png"});
  { std::ofstream(big / "huge.bin"); }
  // The sparse file has a large size but uses no disk, so the refusal must come from the size the
  // file reports.
  fs::resize_file(big / "huge.bin", 314'572'801);  // sparse: nothing is on disk
  expect_error(import(big), "too_big", "This folder is too big to be a shimeji.");
  EXPECT_TRUE(store_entries().empty());
}

TEST_F(PackImport, ImportsAtTheSameTimeTakeTurns) {
  fs::path zip = s.root() / "Same.zip";
  RawZip().add("img/Cat/shime1.png", png()).write(zip);
  std::vector<Imported> results(4);
  std::vector<std::thread> threads;
  // Four threads import the same ZIP at once. Each writes its own slot, so the results need no
  // lock.
  for (auto& r : results) threads.emplace_back([&] { r = import(zip); });
  for (auto& t : threads) t.join();
  for (const Imported& r : results) EXPECT_FALSE(r.error);
  // The imports take turns: one pack folder and one character remain, and no half-written copies.
  EXPECT_EQ(store_entries(), std::vector<std::string>{pack_key(zip.string())});
  EXPECT_EQ(list_characters().size(), 1u);
}

}  // namespace
}  // namespace wobbin::shimeji::test
