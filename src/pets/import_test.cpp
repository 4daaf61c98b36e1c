/*
 * Tests the import path end to end by calling open_file on a test app and checking what the user
 * and the app see. The table test covers every refusal, checking its dialog text, its telemetry
 * reason and detail, and that no file is stored and no window opened; it also shows that each
 * limit passes at its edge and fails one step past it. The other tests cover FIFOs, Shimeji
 * routing, file kinds, stored ids, window placement, re-import and a refused update. Helpers build
 * pet files by editing pet_doc(), pad files and data URLs to exact byte counts, and forge PNG
 * headers.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <functional>

#include "pets/test_pets.h"

namespace wobbin::pets::test {
namespace {

using PetImport = PetsTest;

// Compared verbatim with the texts store_pet_file builds, so a change in wording there must be
// repeated here.
const std::string not_pet = "This isn't a Wobbin Pet file.";
const std::string damaged = "This Wobbin Pet file is damaged.";
const std::string no_pictures = "This Wobbin Pet file is missing its pictures.";

// Starts from a passing document, so each case differs from a valid file only in the field it
// edits.
std::string changed(const std::function<void(json::Ordered&)>& change) {
  json::Ordered doc = pet_doc();
  change(doc);
  return json::dump(doc);
}

// A valid pet file padded with white space to exactly `size` bytes.
std::string of_size(std::size_t size) {
  // Trailing spaces after the JSON still parse, so only the byte count decides whether the file is
  // accepted.
  std::string text = json::dump(pet_doc());
  text.resize(size, ' ');
  return text;
}

// `prefix` followed by filler up to `size` bytes.
std::string data_url(std::string_view prefix, std::size_t size) {
  std::string s(prefix);
  while (s.ends_with('=')) s.pop_back();  // the filler goes on as base64
  // Filling with 'A' keeps the text valid base64, so only the length decides the outcome. resize
  // also truncates if `size` is below the prefix length.
  s.resize(size, 'A');
  return s;
}

// A 1 x 1 PNG whose header claims `width` x `height` (its checksum made to match).
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  // The PNG is well-formed; only the IHDR dimensions are rewritten below.
  std::string png = tools::encode_png(1, 1, {0, 0, 0, 0});
  for (int i = 0; i < 4; ++i) {
    // Big-endian writes into the IHDR width at bytes 16 to 19 and the height at 20 to 23, after
    // the 8-byte signature and the chunk's length and type.
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // The IHDR CRC covers the 4-byte type and the 13 data bytes, 17 bytes from offset 12, and is
  // stored at 29. Recomputing it leaves the claimed size as the only thing wrong with the header.
  auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return "data:image/png;base64," + base64(png);
}

// A folder that is missing or unreadable yields an empty list instead of an error, so "nothing
// stored" holds even when the pets folder was never made.
std::vector<std::filesystem::path> stored(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename());
  }
  return out;
}

// Each case runs on its own fresh TestApp, so dialogs, telemetry and stored files cannot leak from
// one case into the next.
TEST_F(PetImport, EveryCheckHasItsMessageAndCodeInOrder) {
  struct Case {
    const char* name;
    std::string file;   // name of the file
    std::optional<std::string> bytes;  // none: the file does not exist
    std::string message;  // empty: imported
    std::string code;
    // The expected telemetry detail, which is file_kind of the file name; most cases use the pet
    // extension.
    std::string kind = "zudiduzoz";
  };
  const std::string picture =
      "This is a picture, not a pet yet. Put your pictures into the pet maker at wobbin.pet/desktop-pet-maker, then "
      "open the pet file it gives you.";
  const std::string psd =
      "This is a PSD, not a pet yet. Drop it into the pet maker at wobbin.pet/desktop-pet-maker, then open the pet "
      "file it gives you.";
  // Pairs around each limit (30 MiB, 4096 pixels, 460,800 and 921,600 bytes, 100 lines) show that
  // the limit passes and one more fails. Cases with two faults, and a picture name holding a real
  // pet file, pin down which check runs first.
  const Case cases[] = {
      {"a picture, even one that does not exist", "cat.PNG", std::nullopt, picture, "not_pet", "picture"},
      {"a picture that holds a pet file", "cat.webp", json::dump(pet_doc()), picture, "not_pet", "picture"},
      {"a PSD", "cat.psd", std::nullopt, psd, "not_pet", "psd"},
      {"a Tapstorm character", "cat.Tpstm", std::nullopt,
       "This is a Tapstorm character. Open it in Tapstorm: Wobbin Pet opens .zudiduzoz files.", "not_pet", "tpstm"},
      {"a missing file", "gone.zudiduzoz", std::nullopt, "No such file or directory", "read_failed"},
      {"exactly 30 MiB", "big.zudiduzoz", of_size(31'457'280), "", ""},
      {"a byte more", "big.zudiduzoz", of_size(31'457'281), "This file is too big to be a Wobbin Pet file.",
       "too_big"},
      {"not UTF-8", "pip.zudiduzoz", "{\"format\":\"zudiduzoz\",\"name\":\"\xff\"}", not_pet, "not_pet"},
      {"not JSON", "pip.txt", "hello", not_pet, "not_pet", "other"},
      {"a number in lines", "pip.zudiduzoz", changed([](auto& d) { d["lines"] = {"hi", 1}; }), not_pet, "not_pet"},
      {"lines null", "pip.zudiduzoz", changed([](auto& d) { d["lines"] = nullptr; }), not_pet, "not_pet"},
      {"written as an array", "pip.zudiduzoz",
       json::dump(json::Ordered::array({"zudiduzoz", 1, pet_doc()["layers"]})), not_pet, "not_pet"},
      {"a byte order mark first", "pip.zudiduzoz", "\xEF\xBB\xBF" + json::dump(pet_doc()), not_pet, "not_pet"},
      {"another format", "pip", changed([](auto& d) { d["format"] = "wobbinpet"; }), not_pet, "not_pet", "none"},
      {"version 2", "pip.zudiduzoz", changed([](auto& d) { d["version"] = 2; }), "", ""},
      {"version 3", "pip.zudiduzoz", changed([](auto& d) { d["version"] = 3; }),
       "This pet was made for a newer Wobbin Pet. Get the latest version from wobbin.pet.", "too_new"},
      {"version as a string", "pip.zudiduzoz", changed([](auto& d) { d["version"] = "2"; }), not_pet, "not_pet"},
      {"version -1", "pip.zudiduzoz", changed([](auto& d) { d["version"] = -1; }), not_pet, "not_pet"},
      {"a newer version and no pictures: the version first", "pip.zudiduzoz",
       changed([](auto& d) {
         // Both faults at once: the expected too_new shows the version check comes before the
         // layer check.
         d["version"] = 3;
         d["layers"] = json::Ordered::object();
       }),
       "This pet was made for a newer Wobbin Pet. Get the latest version from wobbin.pet.", "too_new"},
      {"the prefix alone is no picture", "pip.zudiduzoz",
       changed([](auto& d) { d["layers"]["body"] = "data:image/png;base64,"; }), damaged, "damaged"},
      {"a JPEG body", "pip.zudiduzoz", changed([](auto& d) { d["layers"]["body"] = "data:image/jpeg;base64,AA"; }),
       no_pictures, "no_pictures"},
      {"no head2", "pip.zudiduzoz", changed([](auto& d) { d["layers"].erase("head2"); }), no_pictures,
       "no_pictures"},
      {"a body that is not base64", "pip.zudiduzoz",
       changed([](auto& d) { d["layers"]["body"] = png_url() + "!"; }), damaged, "damaged"},
      {"a body that is no PNG", "pip.zudiduzoz",
       changed([](auto& d) { d["layers"]["body"] = "data:image/png;base64," + base64("GIF89a and some more bytes"); }),
       damaged, "damaged"},
      {"a broken optional layer", "pip.zudiduzoz",
       changed([](auto& d) { d["layers"]["head3"] = "data:image/png;base64,AAAA"; }), damaged, "damaged"},
      {"4096 pixels wide, base64 with white space and without padding", "pip.zudiduzoz",
       changed([](auto& d) {
         // 4096 is the largest side accepted. Stripping the padding and inserting a newline and a
         // space show that the decoder tolerates both.
         std::string url = png_url(4096, 1);
         while (url.ends_with("=")) url.pop_back();
         d["layers"]["head2"] = url.insert(40, "\n ");
       }),
       "", ""},
      {"4097 pixels wide", "pip.zudiduzoz", changed([](auto& d) { d["layers"]["head1"] = png_url(4097, 1); }),
       damaged, "damaged"},
      {"4097 pixels high", "pip.zudiduzoz", changed([](auto& d) { d["layers"]["head1"] = png_url(1, 4097); }),
       damaged, "damaged"},
      {"a small file claiming 20,000 x 20,000", "pip.zudiduzoz",
       changed([](auto& d) { d["layers"]["body"] = png_claiming(20'000, 20'000); }), damaged, "damaged"},
      {"an icon that is no PNG", "pip.zudiduzoz",
       changed([](auto& d) { d["icon"] = "data:image/png;base64,AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }), damaged,
       "damaged"},
      {"a named icon", "pip.zudiduzoz", changed([](auto& d) { d["icon"] = "sparkle"; }), "", ""},
      {"Heart", "pip.zudiduzoz", changed([](auto& d) { d["icon"] = "Heart"; }), damaged, "damaged"},
      {"an icon of 460,800 bytes", "pip.zudiduzoz",
       changed([](auto& d) { d["icon"] = data_url(png_url(), 460'800); }), "", ""},
      {"an icon of 460,801 bytes", "pip.zudiduzoz",
       changed([](auto& d) { d["icon"] = data_url(png_url(), 460'801); }), damaged, "damaged"},
      {"a named sound", "pip.zudiduzoz", changed([](auto& d) { d["sound"] = "chirp"; }), "", ""},
      {"a sound of 921,600 bytes", "pip.zudiduzoz",
       changed([](auto& d) { d["sound"] = data_url("data:audio/wav;base64,", 921'600); }), "", ""},
      {"a sound of 921,601 bytes", "pip.zudiduzoz",
       changed([](auto& d) { d["sound"] = data_url("data:audio/wav;base64,", 921'601); }), damaged, "damaged"},
      {"a video as sound", "pip.zudiduzoz", changed([](auto& d) { d["sound"] = "data:video/mp4;base64,"; }),
       damaged, "damaged"},
      {"100 lines", "pip.zudiduzoz", changed([](auto& d) { d["lines"] = std::vector<std::string>(100, "hi"); }),
       "", ""},
      {"101 lines", "pip.zudiduzoz", changed([](auto& d) { d["lines"] = std::vector<std::string>(101, "hi"); }),
       damaged, "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp fresh;
    // Files sit under "files" in the temp root. Without bytes nothing is written, so those cases
    // open a path that does not exist.
    auto path = fresh.temp.root() / "files" / c.file;
    if (c.bytes) write_bytes(path, *c.bytes);
    open_file(fresh.app, path.string(), std::nullopt, "open");
    auto dialogs = fresh.shell.dialogs();
    auto queue = fresh.app.telemetry.queue.copy();
    // An accepted file shows no dialog, opens exactly one window "pet-1" and stores exactly one
    // file.
    if (c.message.empty()) {
      EXPECT_TRUE(dialogs.empty());
      EXPECT_EQ(fresh.shell.window_labels(), std::vector<std::string>{"pet-1"});
      EXPECT_EQ(stored(fresh.data() / "pets").size(), 1u);
      continue;
    }
    // A refusal gives exactly one info message titled "Wobbin Pet" and exactly one telemetry
    // event.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, shell::FakeDialog::message);
    EXPECT_EQ(dialogs[0].title, "Wobbin Pet");
    EXPECT_EQ(dialogs[0].text, c.message);
    EXPECT_EQ(dialogs[0].dialog_kind, shell::DialogKind::info);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]["name"], "app_error");
    // The props mirror track_error's arguments: where "import", the refusal code as reason, and
    // the file kind as detail.
    EXPECT_EQ(queue[0]["props"], (json::Value{{"where", "import"}, {"reason", c.code}, {"detail", c.kind}}));
    EXPECT_TRUE(stored(fresh.data() / "pets").empty()) << "a refused file stores nothing";
    EXPECT_TRUE(fresh.shell.window_labels().empty());
  }
}

TEST_F(PetImport, OnlyRegularFilesAreRead) {
  auto fifo = t.temp.root() / "files" / "pipe.zudiduzoz";
  std::filesystem::create_directories(fifo.parent_path());
  // Opening a FIFO for reading blocks until a writer appears, so the test would hang if open_file
  // read it; the not_pet dialog shows it was refused instead.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  open_file(app(), fifo.string(), std::nullopt, "drop");  // must not wait for a writer
  ASSERT_EQ(shell().dialogs().size(), 1u);
  EXPECT_EQ(shell().dialogs()[0].text, not_pet);
  EXPECT_TRUE(stored(pets_folder()).empty());
}

TEST_F(PetImport, ShimejiSourcesAreNotTakenForPets) {
  auto folder = t.temp.root() / "files" / "pack.zudiduzoz";
  // A folder is a Shimeji source even when its name ends in the pet extension.
  std::filesystem::create_directories(folder);
  // Even an archive that holds a pet file's text is not a pet file: it goes to the pack import.
  auto zip = file("pack.ZIP", json::dump(pet_doc()));
  // Each path gives one dialog through the pack import; only the zip's text is checked.
  for (const auto& path : {folder, zip}) open_file(app(), path.string(), std::nullopt, "drop");
  ASSERT_EQ(shell().dialogs().size(), 2u);
  EXPECT_EQ(shell().dialogs()[1].text, "This zip can't be opened. It may be damaged.");
  EXPECT_TRUE(stored(pets_folder()).empty());
  EXPECT_TRUE(labels().empty());
  EXPECT_TRUE(is_shimeji_source(folder.string()));
  EXPECT_TRUE(is_shimeji_source("x.rar"));
  EXPECT_TRUE(is_shimeji_source("x.Mascot"));
  EXPECT_FALSE(is_shimeji_source("x.zudiduzoz"));
}

TEST_F(PetImport, FileKinds) {
  // rar and mascot are "other" here: file_kind knows nothing of Shimeji sources. "..zudiduzoz"
  // still has an extension, while ".zudiduzoz" does not.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.PSD", "psd"},        {"b.jpeg", "picture"},    {"b.gif", "picture"},  {"b.zip", "zip"},
      {"b.tpstm", "tpstm"},      {"b.ZUDIDUZOZ", "zudiduzoz"}, {"b.rar", "other"}, {"b.mascot", "other"},
      {"folder", "none"},        {".zudiduzoz", "none"},   {"a/..", "none"},      {"a.b/c", "none"},
      {"b.\xff", "none"},        {"..zudiduzoz", "zudiduzoz"},
  };
  for (auto [path, kind] : cases) EXPECT_EQ(file_kind(path), kind) << path;
}

TEST_F(PetImport, TheStoredIdComesFromTheMakersIdOrTheBytes) {
  // The published FNV-1a test vector.
  EXPECT_EQ(stored_pet_id(std::nullopt, "a"), "my-af63dc4c8601ec8c");
  // Empty input returns the FNV offset basis itself.
  EXPECT_EQ(stored_pet_id(std::nullopt, ""), "my-cbf29ce484222325");
  // An accepted maker id hashes "id:" plus the id, whatever the bytes.
  EXPECT_EQ(stored_pet_id(std::string("pet:42"), "whatever"), stored_pet_id(std::nullopt, "id:pet:42"));
  // An 81-character id and an id with a space are both rejected by valid_pet_id, so the hash falls
  // back to the bytes.
  EXPECT_EQ(stored_pet_id(std::string(81, 'a'), "bytes"), stored_pet_id(std::nullopt, "bytes"));
  EXPECT_EQ(stored_pet_id(std::string("pet 42"), "bytes"), stored_pet_id(std::nullopt, "bytes"));

  const std::string with_id = changed([](auto& d) { d["id"] = "pet:42"; });
  open_file(app(), file("a.zudiduzoz", with_id).string(), std::nullopt, "open");
  const std::string expected = stored_pet_id(std::nullopt, "id:pet:42");
  // The stored text equals the given text, and the window shows the id-based pet.
  EXPECT_EQ(read_text(pets_folder() / (expected + ".zudiduzoz")), with_id) << "the bytes, unchanged";
  EXPECT_EQ(pet_of_window(app(), "pet-1"), expected);

  const std::string spaced = changed([](auto& d) { d["id"] = "pet 42"; });
  open_file(app(), file("b.zudiduzoz", spaced).string(), std::nullopt, "open");
  // The rejected id falls back to the hash of the whole file text.
  EXPECT_TRUE(std::filesystem::exists(pets_folder() / (stored_pet_id(std::nullopt, spaced) + ".zudiduzoz")));
}

TEST_F(PetImport, ANewPetOpensAWindowAtThePlaceGiven) {
  // pet-1 must already stand at {100, 50} before first_pet_position is asked for the new pet's
  // place.
  open("pet-1", "wobbin", shell::Position{100, 50});
  auto path = file("pip.zudiduzoz", json::dump(pet_doc()));
  open_file(app(), path.string(), first_pet_position(app()), "open");
  const std::string id = stored_pet_id(std::nullopt, json::dump(pet_doc()));
  ASSERT_EQ(labels(), (std::vector<std::string>{"pet-1", "pet-2"}));
  // The new window must open exactly at the given place, visible, and show the pet whose id comes
  // from the bytes.
  EXPECT_EQ(shell().window("pet-2")->position, (shell::Position{240, 50}));
  EXPECT_TRUE(visible("pet-2"));
  EXPECT_EQ(pet_of_window(app(), "pet-2"), id);
  auto added = events_named("app_pet_added");
  ASSERT_EQ(added.size(), 1u);
  // A new window is tracked with updated false.
  EXPECT_EQ(added[0].props, (json::Value{{"how", "open"}, {"kind", "imported"}, {"updated", false}}));
}

TEST_F(PetImport, ImportingTheSamePetAgainReloadsItsWindowsInsteadOfOpeningOne) {
  const std::string text = json::dump(pet_doc());
  open_file(app(), file("pip.zudiduzoz", text).string(), std::nullopt, "open");
  ASSERT_EQ(labels(), std::vector<std::string>{"pet-1"});
  // Hiding pet-1 shows that re-importing brings a hidden window back.
  ASSERT_TRUE(shell().hide("pet-1"));  // put away as the last pet

  // Same text under another name, so the stored id is the same. The given place goes unused
  // because no window opens.
  open_file(app(), file("copy.zudiduzoz", text).string(), shell::Position{5, 5}, "drop");
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-1"}) << "no new window";
  EXPECT_TRUE(visible("pet-1")) << "the hidden pet comes back";
  std::vector<std::string> told;
  for (const auto& name : received_names("pet-1")) {
    if (name == "pet-reload" || name == "pet-note") told.push_back(name);
  }
  // The reload must come before the note.
  EXPECT_EQ(told, (std::vector<std::string>{"pet-reload", "pet-note"}));
  EXPECT_EQ(received_texts("pet-1", "pet-note"), std::vector<std::string>{R"({"text":"Updated!","stay":false})"});
  auto added = events_named("app_pet_added");
  ASSERT_EQ(added.size(), 2u);
  // The second addition is tracked with the new `how` and updated true.
  EXPECT_EQ(added[1].props, (json::Value{{"how", "drop"}, {"kind", "imported"}, {"updated", true}}));
}

TEST_F(PetImport, ABrokenUpdateLeavesTheWorkingPetAsItWas) {
  const std::string good = changed([](auto& d) { d["id"] = "pip"; });
  open_file(app(), file("pip.zudiduzoz", good).string(), std::nullopt, "open");
  // The id comes from the maker id "pip", so any accepted update would land on this same file.
  const std::string id = stored_pet_id(std::string("pip"), good);
  ASSERT_EQ(read_text(pets_folder() / (id + ".zudiduzoz")), good);

  const std::string broken = changed([](auto& d) {
    d["id"] = "pip";
    // Same maker id with one forged oversized layer: the file passes every check up to the
    // dimension check.
    d["layers"]["head1"] = png_claiming(20'000, 20'000);
  });
  open_file(app(), file("pip2.zudiduzoz", broken).string(), std::nullopt, "open");
  ASSERT_EQ(shell().dialogs().size(), 1u);
  EXPECT_EQ(shell().dialogs()[0].text, damaged);
  // The refused update left the earlier copy's bytes unchanged.
  EXPECT_EQ(read_text(pets_folder() / (id + ".zudiduzoz")), good);
  // The open window was sent neither a reload nor a note.
  EXPECT_TRUE(received("pet-1", "pet-reload").empty());
  EXPECT_TRUE(received("pet-1", "pet-note").empty()) << "no \"Updated!\"";
}

}  // namespace
}  // namespace wobbin::pets::test
