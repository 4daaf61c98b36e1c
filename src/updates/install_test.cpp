/*
 * Tests the update install from the outside: install_bundle against a fake Applications folder
 * with a launcher that only records, the refusal of archives whose contents reach past one bundle
 * folder, the unpack bounds, the clearing of special mode bits, the bundle swap with a real and a
 * refused exchange, and the two kinds of child process, tar and a detached program. Each
 * InstallBundle test starts from an old bundle and an empty folder outside it, so that
 * expect_untouched can check a failed install left exactly that. One test runs only as root and
 * hands the folders to an unprivileged user.
 */
#include "updates/install.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <fstream>
#include <sstream>

#include "app/test_app.h"
#include "files/test_files.h"
#include "updates/relaunch.h"
#include "updates/tarball.h"

namespace wobbin::updates {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;

// A file that cannot be opened reads as an empty string, because the failed stream yields no
// characters; the /proc polling loops below count on that while the file does not exist yet.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The old bundle in SetUp holds a program file of known text and build.txt "old", which every
// check of an untouched bundle compares against.
class InstallBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = temp.root() / "Applications";
    fs::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "MacOS" / "wobbin-pet") << "old program";
    std::ofstream(bundle / "Contents" / "build.txt") << "old";
    fs::create_directories(outside);
  }

  // The launcher records the program path and then each argument in `started` and returns
  // `start_result`, so a test can make the start fail after the swap has happened. The default
  // limits are those for an empty archive, which the floor of unpack_limits sets.
  Result<void> install(const std::string& archive, Result<void> start_result = Ok(),
                       UnpackLimits limits = unpack_limits(0)) {
    return install_bundle(
        bundle, archive, "wobbin-pet", {"--after-update", "42", "0.6.1"},
        [&](const fs::path& program, const std::vector<std::string>& args) {
          started.push_back(program.string());
          for (const auto& a : args) started.push_back(a);
          return start_result;
        },
        limits);
  }

  // Only the bundle, as it was, and nothing outside it.
  void expect_untouched() {
    // A count of one entry in Applications means the bundle alone: no staging, no old bundle and
    // no renamed leftover of a discard.
    EXPECT_EQ(read(bundle / "Contents" / "build.txt"), "old");
    // symlink_status, so that a link left behind counts as present even when it points nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(beside_bundle(bundle, "update")))) << "staging stays";
    EXPECT_FALSE(fs::exists(fs::symlink_status(beside_bundle(bundle, "old"))));
    EXPECT_TRUE(fs::is_empty(outside)) << "the archive wrote outside staging";
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  }

  // temp is declared before bundle and outside, whose initializers call temp.root(); members are
  // built in declaration order, so moving it below them would use it before it exists.
  testing::TempData temp;
  fs::path apps;
  fs::path bundle = temp.root() / "Applications" / "Wobbin Pet.app";
  fs::path outside = temp.root() / "outside";
  std::vector<std::string> started;
};

TEST_F(InstallBundle, SwapsTheBundlesAndStartsTheNewProgram) {
  // A leftover staging folder of an earlier attempt goes first.
  fs::create_directories(beside_bundle(bundle, "update") / "junk");
  // The leftover "junk" staging folder must be gone by the end, or the single-entry count below
  // would fail.
  auto entries = test::bundle_entries("Wobbin Pet.app", "new");
  // Links that reach their place through other links, and one to the bundle itself, stay inside.
  entries.push_back({"Wobbin Pet.app/Contents/s", '2', "."});
  entries.push_back({"Wobbin Pet.app/Contents/in", '2', "s/s/../Contents/MacOS"});
  entries.push_back({"Wobbin Pet.app/Contents/top", '2', ".."});
  auto r = install(test::tar(entries));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read(bundle / "Contents" / "build.txt"), "new");
  EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "Resources"), "MacOS") << "a link inside the bundle is fine";
  EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "in"), "s/s/../Contents/MacOS");
  EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "top"), "..");
  // Once the new program has started, the old bundle is gone with staging.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  // The program is started at its final path inside the bundle, not at its staging path.
  EXPECT_EQ(started, (std::vector<std::string>{(bundle / "Contents/MacOS/wobbin-pet").string(), "--after-update", "42",
                                               "0.6.1"}));
  // The execute bit must survive the clearing of special bits.
  struct stat st {};
  ASSERT_EQ(stat((bundle / "Contents/MacOS/wobbin-pet").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(InstallBundle, ALeftoverThatCannotBeRemovedDoesNotStopTheNextUpdate) {
  // A user whom permissions stop, with a leftover staging folder holding a folder that is not the
  // user's: neither removal nor any change of mode gets it out.
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a folder that is not the user's";
  // 0711 lets the unprivileged user pass through the temporary root without listing it.
  ASSERT_EQ(chmod(temp.root().c_str(), 0711), 0);
  fs::path staging = beside_bundle(bundle, "update");
  fs::create_directories(staging / "Wobbin Pet.app" / "Contents" / "ro");
  std::ofstream(staging / "Wobbin Pet.app" / "Contents" / "ro" / "file") << "x";
  // Removing "file" needs write permission on a 0555 folder, so this part of the leftover resists
  // a plain removal.
  ASSERT_EQ(chmod((staging / "Wobbin Pet.app" / "Contents" / "ro").c_str(), 0555), 0);
  files::test::give_to_unprivileged_user(apps);
  // Made after the handover while still root, so this folder and its file stay root's and the
  // unprivileged user can neither remove nor change them.
  fs::create_directories(staging / "not-mine");
  std::ofstream(staging / "not-mine" / "file") << "x";

  const std::string archive = test::tar(test::bundle_entries("Wobbin Pet.app", "new"));
  EXPECT_TRUE(files::test::as_unprivileged_user([&] {
    auto r = install_bundle(bundle, archive, "wobbin-pet", {}, [](const fs::path&, const std::vector<std::string>&) {
      return Ok();
    }, unpack_limits(0));
    if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return r.ok();
  }));
  EXPECT_EQ(read(bundle / "Contents" / "build.txt"), "new");
  // What was left is out of the way under another name, until a start can remove it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Besides the new bundle only the renamed staging leftover remains; the old bundle was removed.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "Wobbin Pet.app");
  EXPECT_TRUE(left[1].starts_with("Wobbin Pet.update-")) << left[1];
  // Run as root here, so the root-owned leftover can now go.
  discard_leftovers(bundle);
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
}

TEST_F(InstallBundle, AnythingButExactlyTheBundleFolderIsNotUnpacked) {
  // Appends `more` to a copy of `entries`, to build an archive that is a valid bundle plus one bad
  // addition.
  auto with = [](std::vector<TarEntry> entries, std::vector<TarEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  };
  const std::string name = "Wobbin Pet.app";
  const std::string out = outside.string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another top folder", test::tar(test::bundle_entries("Wobbin Pet 2.app", "new"))},
      {"a second top folder",
       test::tar(with(test::bundle_entries(name, "new"), test::bundle_entries("Other.app", "new")))},
      {"a file beside the bundle", test::tar(with(test::bundle_entries(name, "new"), {{"README", '0', "x"}}))},
      {"a bundle that is a file", test::tar({{name, '0', "x"}})},
      {"a bundle that is a link", test::tar({{name, '2', out}})},
      {"a link out by its absolute path",
       test::tar(with(test::bundle_entries(name, "new"), {{name + "/Contents/out", '2', out}}))},
      {"a link out by climbing",
       test::tar(with(test::bundle_entries(name, "new"), {{name + "/Contents/out", '2', "../../../outside"}}))},
      {"a link to the bundle's own folder",
       test::tar(with(test::bundle_entries(name, "new"), {{name + "/up", '2', ".."}}))},
      // Through a link to ".", each ".." climbs a real folder where the text sees it cancel out.
      {"a link out through a link to its own folder",
       test::tar(with(test::bundle_entries(name, "new"),
                      {{name + "/Contents/s", '2', "."}, {name + "/Contents/esc", '2', "s/s/../../../outside"}}))},
      {"a link out through a chain of links",
       test::tar(with(test::bundle_entries(name, "new"), {{name + "/Contents/s", '2', "."},
                                                          {name + "/Contents/up", '2', "s/.."},
                                                          {name + "/Contents/esc", '2', "up/../outside"}}))},
      {"a link that loops", test::tar(with(test::bundle_entries(name, "new"), {{name + "/Contents/loop", '2', "loop"}}))},
      {"a file written through a link",
       test::tar(with(test::bundle_entries(name, "new"),
                      {{name + "/out", '2', out}, {name + "/out/planted", '0', "x"}}))},
      {"a name that climbs out", test::tar(with(test::bundle_entries(name, "new"), {{"../outside/planted", '0', "x"}}))},
      {"an absolute name", test::tar(with(test::bundle_entries(name, "new"), {{out + "/planted", '0', "x"}}))},
      {"a device", test::tar(with(test::bundle_entries(name, "new"), {{name + "/dev", '3', ""}}))},
      {"not an archive", "just some bytes"},
      {"nothing", ""},
  };
  // Every case reuses the same fixture, so each must leave it untouched for the next; the first
  // case that installs stops the loop.
  for (const auto& [what, archive] : cases) {
    SCOPED_TRACE(what);
    auto r = install(archive);
    ASSERT_FALSE(r);
    // A refused layout, a tar failure and a non-archive all end with the same message, so a caller
    // learns nothing about the archive's contents.
    EXPECT_EQ(r.error().message, "couldn't unpack");
    expect_untouched();
    EXPECT_TRUE(started.empty());
  }
}

// The swap has happened when the start fails; expect_untouched proves it was undone and the new
// bundle removed.
TEST_F(InstallBundle, ANewProgramThatCannotStartPutsTheOldBundleBack) {
  auto r = install(test::tar(test::bundle_entries("Wobbin Pet.app", "new")), Error{"No such file or directory"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  expect_untouched();
  // Four entries: the launcher was called once, with the program path and its three arguments.
  EXPECT_EQ(started.size(), 4u);
}

TEST_F(InstallBundle, StagingThatCannotBeMadeFailsWithTheSystemsText) {
  // A file where staging's parent should be: the bundle's folder is not a folder.
  fs::path lone = temp.root() / "file";
  std::ofstream(lone) << "x";
  // The bundle's parent is a regular file, so making staging beside it fails with ENOTDIR, whose
  // system text is the message.
  auto r = install_bundle(lone / "Wobbin Pet.app", test::tar(test::bundle_entries("Wobbin Pet.app", "new")),
                          "wobbin-pet", {}, [](const fs::path&, const std::vector<std::string>&) { return Ok(); },
                          unpack_limits(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory");
}

TEST_F(InstallBundle, AnArchiveThatUnpacksPastItsBoundIsGivenUp) {
  // 8 MiB of zeros pack into a few kilobytes.
  auto entries = test::bundle_entries("Wobbin Pet.app", "new");
  // 8 << 20 is 8,388,608 bytes; the archive stays under 64 KiB, so only the bound on the unpacked
  // stream can stop it.
  entries.push_back({"Wobbin Pet.app/Contents/zeros", '0', std::string(8u << 20, '\0')});
  const std::string archive = test::tar(entries);
  ASSERT_LT(archive.size(), 64u << 10);
  struct statvfs st {};
  ASSERT_EQ(statvfs(temp.root().c_str(), &st), 0);
  // f_bavail counts blocks free to an unprivileged user, in units of f_frsize, giving bytes.
  const std::uint64_t free_now = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // The first case bounds the stream at 4 MiB, half the file; the second allows 1 TiB but asks to
  // keep 1 GiB more free than exists before tar writes anything.
  const std::vector<std::pair<std::string, UnpackLimits>> cases = {
      {"more unpacked than allowed", {4u << 20, 0}},
      {"less free space left than kept free", {1ull << 40, free_now + (1ull << 30)}},
  };
  for (const auto& [what, limits] : cases) {
    SCOPED_TRACE(what);
    auto r = install(archive, Ok(), limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "couldn't unpack");
    expect_untouched();
    EXPECT_TRUE(started.empty());
  }
  // The same archive within its bound.
  auto r = install(archive, Ok(), {9u << 20, 0});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fs::file_size(bundle / "Contents" / "zeros"), 8u << 20);
}

TEST(UnpackLimits, AMultipleOfTheArchiveAboveAFloorAndAMarginOfFreeSpace) {
  // 10 MiB gives 200 MiB, twenty times the archive; 1000 bytes gives the 64 MiB floor; the largest
  // size saturates instead of overflowing.
  EXPECT_EQ(unpack_limits(10u << 20).max_bytes, 200u << 20);
  EXPECT_EQ(unpack_limits(1000).max_bytes, 64u << 20) << "tar's padding alone is many times a small archive";
  EXPECT_EQ(unpack_limits(~0ull).max_bytes, ~0ull);
  EXPECT_EQ(unpack_limits(10u << 20).keep_free, 256u << 20);
}

TEST_F(InstallBundle, NoFileOrFolderKeepsASpecialModeBit) {
  const std::string name = "Wobbin Pet.app";
  auto entries = test::bundle_entries(name, "new");
  // The special bits are set from the archive's own modes, so any that survive came from tar.
  entries[0].mode = 01755;  // the bundle folder, sticky
  entries[3].mode = 06755;  // the program, set-user-id and set-group-id
  // A folder with set-group-id and sticky bits, holding a set-user-id tool, checks that folders
  // below the top are cleared too.
  entries.push_back({name + "/Contents/shared/", '5', "", 03777});
  entries.push_back({name + "/Contents/shared/tool", '0', "x", 04711});
  auto r = install(test::tar(entries));
  ASSERT_TRUE(r) << r.error().message;
  int seen = 0;
  // Links are skipped because their own mode is not what the clearing changes.
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;
    ++seen;
    EXPECT_EQ(st.st_mode & 07000, 0u) << e.path();
  }
  EXPECT_EQ(seen, 6);
  // recursive_directory_iterator never yields the bundle folder itself, so it is checked here.
  struct stat st {};
  ASSERT_EQ(lstat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  ASSERT_EQ(lstat((bundle / "Contents/MacOS/wobbin-pet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the other bits stay";
}

TEST(ClearSpecialBits, ChangesWhatIsInsideAndNothingALinkPointsTo) {
  testing::TempData temp;
  fs::path root = temp.root() / "root";
  fs::path outside = temp.root() / "outside";
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "tool") << "x";
  std::ofstream(outside) << "x";
  // The special bits are set with chmod after creation: 01777 sticky, 02755 set-group-id, 04755
  // set-user-id, and 06755 on the file reached only through the link.
  ASSERT_EQ(chmod(root.c_str(), 01777), 0);
  ASSERT_EQ(chmod((root / "sub").c_str(), 02755), 0);
  ASSERT_EQ(chmod((root / "sub" / "tool").c_str(), 04755), 0);
  ASSERT_EQ(chmod(outside.c_str(), 06755), 0);
  fs::create_symlink(outside, root / "sub" / "link");
  ASSERT_TRUE(clear_special_bits(root));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Only the bits above 0777 go; the permission bits of each entry stay as they were.
  EXPECT_EQ(mode(root), 0777u);
  EXPECT_EQ(mode(root / "sub"), 0755u);
  EXPECT_EQ(mode(root / "sub" / "tool"), 0755u);
  // The link's target keeps its bits, so the walk neither followed the link nor changed what it
  // points to.
  EXPECT_EQ(mode(outside), 06755u) << "changed through a link";
}

// A bundle folder at `folder` holding its program and a note of which build it is.
void make_bundle(const fs::path& folder, const std::string& build) {
  fs::create_directories(folder / "Contents" / "MacOS");
  // The program is a shell script whose comment names the build, so the two programs differ in
  // content.
  std::ofstream(folder / "Contents" / "MacOS" / "wobbin-pet") << "#!/bin/sh\n# " << build << "\n";
  std::ofstream(folder / "Contents" / "build.txt") << build;
}

// A missing path gives 0, so a comparison with an inode of a path that moved away fails instead of
// throwing.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SwapBundles, ExchangesInOneStepAndFallsBackToReplacingTheEntriesOnlyWhereRefused) {
  struct Case {
    std::string what;
    Exchange exchange;
    bool exchanged;
  };
  // The fakes return EINVAL and ENOSYS without touching anything, forcing the entry-by-entry
  // fallback on a file system that could exchange; capture-less lambdas convert to the Exchange
  // pointer.
  const std::vector<Case> cases = {
      {"an exchange", exchange_paths, true},
      {"a file system without the exchange", [](const fs::path&, const fs::path&) { return EINVAL; }, false},
      {"a kernel without the exchange", [](const fs::path&, const fs::path&) { return ENOSYS; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempData temp;
    fs::path bundle = temp.root() / "Wobbin Pet.app";
    fs::path previous = temp.root() / "Wobbin Pet.old";
    fs::path fresh = temp.root() / "Wobbin Pet.update" / "Wobbin Pet.app";
    make_bundle(bundle, "old");
    make_bundle(fresh, "new");
    const fs::path build = fs::path("Contents") / "build.txt";
    const fs::path program = fs::path("Contents") / "MacOS" / "wobbin-pet";
    // Inodes are taken before the swap so that the checks below prove files were moved, not
    // copied.
    ino_t old_folder = inode(bundle), new_folder = inode(fresh);
    ino_t old_build = inode(bundle / build), new_build = inode(fresh / build);
    ino_t old_program = inode(bundle / program), new_program = inode(fresh / program);

    auto swapped = swap_bundles(fresh, bundle, previous, "wobbin-pet", c.exchange);
    ASSERT_TRUE(swapped) << swapped.error().message;
    EXPECT_EQ(swapped->exchanged, c.exchanged);
    EXPECT_EQ(read(bundle / build), "new");
    // The new bundle's files moved in, not copies: the folders where exchanged, else the files.
    EXPECT_EQ(inode(bundle / build), new_build);
    EXPECT_EQ(inode(bundle / program), new_program);
    // After an exchange the bundle path names the new folder; after the fallback it is still the
    // old folder with new entries in it.
    EXPECT_EQ(inode(bundle), c.exchanged ? new_folder : old_folder);
    // old_bundle is where the old files now live: staging's path after an exchange, `previous`
    // after the fallback.
    EXPECT_EQ(swapped->old_bundle, c.exchanged ? fresh : previous);
    EXPECT_EQ(inode(swapped->old_bundle / build), old_build);
    EXPECT_EQ(inode(swapped->old_bundle / program), old_program);
    EXPECT_EQ(fs::exists(fs::symlink_status(previous)), !c.exchanged);
    // After the fallback the staged path still reads "new"; after an exchange it holds the old
    // bundle.
    EXPECT_EQ(read(fresh / build), c.exchanged ? "old" : "new");

    // Undoing restores the old inodes at the bundle, puts the new files back in staging and leaves
    // no `previous`.
    undo_swap(*swapped, fresh, bundle, c.exchange);
    EXPECT_EQ(inode(bundle / build), old_build);
    EXPECT_EQ(inode(bundle / program), old_program);
    EXPECT_EQ(inode(fresh / build), new_build);
    EXPECT_FALSE(fs::exists(fs::symlink_status(previous)));
  }

  // Any other refusal moves nothing.
  testing::TempData temp;
  fs::path bundle = temp.root() / "Wobbin Pet.app";
  fs::path fresh = temp.root() / "Wobbin Pet.update" / "Wobbin Pet.app";
  make_bundle(bundle, "old");
  make_bundle(fresh, "new");
  // EACCES is not one of the errors that lead to the fallback, so the swap fails with its system
  // text and nothing moves.
  auto refused = swap_bundles(fresh, bundle, temp.root() / "Wobbin Pet.old", "wobbin-pet",
                              [](const fs::path&, const fs::path&) { return EACCES; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Permission denied");
  EXPECT_EQ(read(bundle / "Contents" / "build.txt"), "old");
  EXPECT_EQ(read(fresh / "Contents" / "build.txt"), "new");
  EXPECT_FALSE(fs::exists(temp.root() / "Wobbin Pet.old"));
}

TEST(SwapBundles, WithoutTheExchangeReadOnlyFoldersAreReplacedAndPutBackByAUserWhomPermissionsStop) {
  testing::TempData temp;
  // 0711 lets the unprivileged user reach Applications through the temporary root.
  ASSERT_EQ(chmod(temp.root().c_str(), 0711), 0);
  fs::path apps = temp.root() / "Applications";
  fs::path bundle = apps / "Wobbin Pet.app";
  fs::path previous = apps / "Wobbin Pet.old";
  fs::path fresh = apps / "Wobbin Pet.update" / "Wobbin Pet.app";
  make_bundle(bundle, "old");
  make_bundle(fresh, "new");
  for (const auto& [folder, build] : {std::pair{bundle, "old"}, std::pair{fresh, "new"}}) {
    fs::create_directories(folder / "Contents" / "ro");
    std::ofstream(folder / "Contents" / "ro" / "file") << build;
    // Renaming entries into or out of a 0555 folder needs write permission on it, which the user
    // lacks until the swap changes the mode itself.
    ASSERT_EQ(chmod((folder / "Contents" / "ro").c_str(), 0555), 0);
  }
  files::test::give_to_unprivileged_user(apps);
  auto refused = [](const fs::path&, const fs::path&) { return EINVAL; };

  EXPECT_TRUE(files::test::as_unprivileged_user([&] {
    auto swapped = swap_bundles(fresh, bundle, previous, "wobbin-pet", refused);
    if (!swapped) {
      std::fprintf(stderr, "%s\n", swapped.error().message.c_str());
      return false;
    }
    bool replaced = read(bundle / "Contents" / "ro" / "file") == "new";
    undo_swap(*swapped, fresh, bundle, refused);
    return replaced && read(bundle / "Contents" / "ro" / "file") == "old";
  }));
  EXPECT_EQ(read(bundle / "Contents" / "build.txt"), "old");
  struct stat st {};
  ASSERT_EQ(stat((bundle / "Contents" / "ro").c_str(), &st), 0);
  // The read-only folder ends with its own 0555 mode, not the one the swap needed while it worked.
  EXPECT_EQ(st.st_mode & 0777, 0555u) << "the folder's own mode";
  EXPECT_FALSE(fs::exists(fs::symlink_status(previous)));
  // Two entries: the bundle and the staging folder; undo removed `previous`.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 2) << "the bundle and staging";
}

TEST(TarChild, DiesWithTheProgramThatStartedIt) {
  testing::TempData temp;
  // This process takes in what its child leaves behind, so that it sees how tar ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // tar's input stays open here, so that only the program's end can end tar.
  int ends[2];
  // With SOCK_CLOEXEC the pair's own descriptors close at exec, so tar holds the socket only
  // through what start gives it.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The program: starts tar, says which tar it started and waits to be killed.
    close(report[0]);
    auto tar = TarChild::start(temp.root(), ends[1]);
    // _exit in the forked copy, so the test framework's exit handlers do not run twice.
    if (!tar) _exit(1);
    pid_t pid = tar->pid();
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    for (;;) pause();
  }
  close(report[1]);
  pid_t tar = 0;
  // ::read is qualified because the file's read(path) helper hides the system call inside this
  // namespace.
  bool reported = ::read(report[0], &tar, sizeof tar) == sizeof tar;
  close(report[0]);
  // Killed once tar runs: a child killed before its exec ends early by design.
  fs::path comm = "/proc/" + std::to_string(tar) + "/comm";
  // Up to 3000 tries of 10 ms, 30 seconds, for /proc to name the process "tar", that is, for the
  // exec to have happened.
  for (int i = 0; reported && i < 3000 && read(comm) != "tar\n"; ++i) usleep(10000);
  if (reported) {
    EXPECT_EQ(read(comm), "tar\n");
    EXPECT_EQ(getpgid(tar), tar) << "a process group of its own";
  }
  // SIGKILL runs nothing in the program, so tar can end only through the mechanism TarChild sets
  // up, not through any cleanup of its own.
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  int status = 0;
  bool ended = false;
  // WNOHANG polling for up to 30 seconds; the wait works only because this process became tar's
  // new parent.
  for (int i = 0; reported && i < 3000 && !ended; ++i) {
    ended = waitpid(tar, &status, WNOHANG) == tar;
    if (!ended) usleep(10000);
  }
  // The cleanup runs before the asserts, so a failure does not leave this process a subreaper or
  // the sockets open.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  close(ends[0]);
  close(ends[1]);
  ASSERT_TRUE(reported) << "tar did not start";
  ASSERT_TRUE(ended) << "tar outlived the program";
  // A tar that ended by itself would have a normal exit status; only SIGKILL shows it died with
  // the program.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "tar ended by itself (" << status << ") rather than with the program";
}

TEST(StartDetached, StartsInASessionOfItsOwnWithOnlyTheStandardDescriptors) {
  testing::TempData temp;
  fs::path report = temp.root() / "report";
  // Says who it is and what it was given, then waits while the test looks at it.
  std::string probe = "echo \"$$ $*\" > '" + report.string() + ".tmp' && mv '" + report.string() + ".tmp' '" +
                      report.string() + "' && exec sleep 20";
  int stray = open("/dev/null", O_RDONLY);  // a descriptor the program holds without close-on-exec
  ASSERT_GE(stray, 3);
  // "probe" becomes $0, so $* prints only the three update arguments.
  auto r = start_detached("/bin/sh", {"-c", probe, "probe", "--after-update", "42", "0.6.1"});
  close(stray);
  ASSERT_TRUE(r) << r.error().message;
  // Up to 1000 tries of 20 ms, 20 seconds, for the report to appear.
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) usleep(20000);
  std::istringstream text(read(report));
  pid_t pid = 0;
  std::string args;
  text >> pid;
  // getline takes the rest of the line after the pid, with its leading space.
  std::getline(text, args);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(args, " --after-update 42 0.6.1");
  // Looked at once the shell has become `sleep`, with no descriptor of its own left open.
  fs::path proc = "/proc/" + std::to_string(pid);
  // cmdline is NUL-separated, so "sleep\0" in six bytes matches only once the exec has replaced
  // the shell.
  for (int i = 0; i < 1000 && !read(proc / "cmdline").starts_with(std::string("sleep\0", 6)); ++i) usleep(20000);
  EXPECT_EQ(getsid(pid), pid) << "leads a session of its own";
  // The loader briefly holds the libraries it maps; an inherited descriptor stays for good.
  const std::vector<std::string> standard{"0", "1", "2"};
  std::vector<std::string> fds;
  // The set of descriptors is read until it is exactly 0, 1 and 2, or 250 tries pass.
  for (int i = 0; i < 250 && fds != standard; ++i) {
    if (i > 0) usleep(20000);
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
  }
  EXPECT_EQ(fds, standard);
  kill(pid, SIGKILL);

  // A program that cannot be executed is reported to the caller with the system's text, not lost
  // in the detached child.
  auto missing = start_detached(temp.root() / "nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace wobbin::updates
