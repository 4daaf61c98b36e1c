#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "pets/test_pets.h"

// Every folder listing of this test program passes through here; a test may make the first
// entry of a folder whose path it names unreadable, as a failing disk would.
namespace {
std::atomic<const char*> unreadable_in{nullptr};
}

extern "C" dirent* readdir(DIR* dir) {
  using Real = dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "readdir"));
  dirent* e = real(dir);
  const char* folder = unreadable_in.load();
  if (!e || !folder || e->d_name[0] == '.') return e;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0 || std::strncmp(path, folder, static_cast<std::size_t>(n)) != 0 || folder[n] != '\0') return e;
  unreadable_in = nullptr;  // once
  errno = EIO;
  return nullptr;
}

// Every file this test program opens by path passes through here too; a test may count how
// often one file is opened.
namespace {
std::atomic<const char*> counted_path{nullptr};
std::atomic<int> opens{0};
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  using Real = int (*)(const char*, int, ...);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const char* counted = counted_path.load();
  if (counted && std::strcmp(path, counted) == 0) ++opens;
  return real(path, flags, mode);
}

namespace wobbin::pets::test {
namespace {

using PetLibrary = PetsTest;

std::string named(const char* name) {
  json::Ordered doc = pet_doc();
  doc["name"] = name;
  return json::dump(doc);
}

TEST_F(PetLibrary, ListsUserPetsByNameThenAgeThenIdNumberingRepeatedNames) {
  const auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  auto put = [&](const std::string& file, const std::string& text, std::chrono::seconds age) {
    write_bytes(pets_folder() / file, text);
    std::filesystem::last_write_time(pets_folder() / file, t0 - age);
  };
  put("my-0123456789abcdef.zudiduzoz", named("Pip"), 10s);
  put("my-bbbb.zudiduzoz", named("Bob"), 5s);  // the newer Bob
  put("my-aaaa.zudiduzoz", named("Bob"), 20s);
  put("my-cccc.zudiduzoz", named("Bob"), 5s);  // as new as my-bbbb: the id decides
  put("my-dddd.zudiduzoz", "not json", 0s);
  put("my-eeee.zudiduzoz", R"({"format":"zudiduzoz","version":1,"layers":{},"name":"Zed","lines":[1]})", 0s);
  put("my-ffff.zudiduzoz", named(""), 0s);
  // Not listed: the stem's form, the extension's case, other files.
  put("My-abcd.zudiduzoz", named("A"), 0s);
  put("my-ab_cd.zudiduzoz", named("A"), 0s);
  put("my-" + std::string(38, 'a') + ".zudiduzoz", named("A"), 0s);
  put("my-abcd.ZUDIDUZOZ", named("A"), 0s);
  put(".zudiduzoz", named("A"), 0s);
  put("notes.txt", "x", 0s);

  auto list = list_pets(app());
  ASSERT_TRUE(list);
  EXPECT_EQ(json::dump(*list),
            R"([{"id":"my-ffff","name":""},{"id":"my-aaaa","name":"Bob"},{"id":"my-bbbb","name":"Bob 2"},)"
            R"({"id":"my-cccc","name":"Bob 3"},{"id":"my-dddd","name":"My pet"},{"id":"my-eeee","name":"My pet 2"},)"
            R"({"id":"my-0123456789abcdef","name":"Pip"}])");
}

TEST_F(PetLibrary, ListIsEmptyWithoutPets) { EXPECT_EQ(json::dump(*list_pets(app())), "[]"); }

TEST_F(PetLibrary, PetFileHandsOverTheStoredTextOrRefuses) {
  const std::string text = named("Pip");
  write_bytes(pets_folder() / "my-0123456789abcdef.zudiduzoz", text);
  write_bytes(pets_folder() / "my-bad.zudiduzoz", "{\"name\":\"\xc3\x28\"}");
  write_bytes(t.temp.root() / "data" / "outside.zudiduzoz", text);

  auto ok = shell().call("pet-1", "pet_file", json::Value{{"id", "my-0123456789abcdef"}});
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value(), text);

  struct Case {
    std::string id;
    std::string rejection;
  };
  const Case cases[] = {
      {"wobbin", "no such pet"},
      {"shimeji:builtin", "no such pet"},
      {"my-../../outside", "no such pet"},
      {"my-" + std::string(38, 'a'), "no such pet"},
      {"my-missing", "No such file or directory"},
      {"my-bad", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = shell().call("pet-1", "pet_file", json::Value{{"id", c.id}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value(), c.rejection);
  }
}

TEST_F(PetLibrary, AnEntryThatCannotBeReadIsSkippedAndTheListingGoesOn) {
  for (const char* id : {"my-aaaa", "my-bbbb", "my-cccc"}) write_bytes(pets_folder() / (std::string(id) + ".zudiduzoz"), named(id));
  const std::string folder = pets_folder().string();
  unreadable_in = folder.c_str();
  auto listed = user_pets(app());
  unreadable_in = nullptr;
  EXPECT_EQ(listed.size(), 2u) << "one of three could not be read";
}

TEST_F(PetLibrary, NamesAreShortenedAsThePageShortensThem) {
  EXPECT_EQ(shown_name("  Mr  Bean \t\n"), "Mr  Bean");
  EXPECT_EQ(shown_name("\u3000\u00a0Pip\u2028"), "Pip");
  EXPECT_EQ(shown_name(std::string(50, 'n')), std::string(40, 'n'));
  // 40 UTF-16 units: 20 emoji, or 39 letters and no half of one.
  std::string emoji;
  for (int i = 0; i < 25; ++i) emoji += "\U0001F600";
  EXPECT_EQ(shown_name(emoji), emoji.substr(0, 20 * 4));
  EXPECT_EQ(shown_name(std::string(39, 'a') + "\U0001F600"), std::string(39, 'a'));
  EXPECT_EQ(shown_name("   "), "");

  // A name of 20 MB reaches the tray and the page's menu as 40 letters.
  json::Ordered doc = pet_doc();
  doc["name"] = std::string(20'000'000, 'x');
  write_bytes(pets_folder() / "my-aaaa.zudiduzoz", json::dump(doc));
  auto listed = user_pets(app());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].label, std::string(40, 'x'));
}

TEST_F(PetLibrary, AStoredFileIsReadAgainOnlyWhenItChanged) {
  const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const std::filesystem::path path = pets_folder() / "my-aaaa.zudiduzoz";
  json::Ordered doc = pet_doc();
  doc["name"] = std::string(20'000'000, 'x');
  write_bytes(path, json::dump(doc));
  std::filesystem::last_write_time(path, an_hour_ago);
  const std::string watched = path.string();
  opens = 0;
  counted_path = watched.c_str();

  // Menus are built again and again; the name is read from the file once.
  for (int i = 0; i < 3; ++i) {
    auto listed = user_pets(app());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].label, std::string(40, 'x'));
  }
  ASSERT_TRUE(list_pets(app()));
  EXPECT_EQ(opens, 1);

  // A changed file is read again, also when it keeps its time.
  write_bytes(path, named("Bob"));
  std::filesystem::last_write_time(path, an_hour_ago);
  EXPECT_EQ(user_pets(app()).at(0).label, "Bob");
  EXPECT_EQ(opens, 2);

  // So is one written just now, until it has settled: its time may not show a second change.
  write_bytes(path, named("Pip"));
  EXPECT_EQ(user_pets(app()).at(0).label, "Pip");
  EXPECT_EQ(user_pets(app()).at(0).label, "Pip");
  EXPECT_EQ(opens, 4);
  counted_path = nullptr;
}

TEST_F(PetLibrary, ShortTextKeepsWholeCharactersWithinTheUnits) {
  struct Case {
    std::string text;
    std::size_t units;
    std::string kept;
  };
  const std::string emoji = "\U0001F600";
  const Case cases[] = {
      {"Pip", 40, "Pip"},
      {std::string(50, 'n'), 40, std::string(40, 'n')},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},            // two bytes each, one unit each
      {"\u732b\u732b\u732b", 2, "\u732b\u732b"},            // three bytes each
      {"a" + emoji + emoji, 4, "a" + emoji},          // an emoji takes two units
      {"a" + emoji, 2, "a"},                          // and is never cut in half
      {"ab\xff" "cd", 40, "ab"},                      // stops before a byte that begins nothing
      {"ab\xe7\x8c", 40, "ab"},                       // or a character cut short
      {"", 40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(short_text(c.text, c.units), c.kept);
  }
  EXPECT_EQ(short_text(std::string(20'000'000, 'W')), std::string(max_name_units, 'W'));
}

}  // namespace
}  // namespace wobbin::pets::test
