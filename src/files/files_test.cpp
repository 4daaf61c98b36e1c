/*
 * Exercises the file helpers in a fresh temporary folder per test: atomic replacement and the mode
 * it leaves, removal of temporary files left by cut-short writes, the single "<path>.bad" copy
 * kept before a data file not read whole is replaced or removed, tree removal and reading that
 * never go through links, and the data-folder lookup. SetUp makes the folder and TearDown removes
 * it, so several tests count the folder's entries to prove no temporary file stayed. Cases that
 * depend on permissions or descriptor limits run their step in a child process as the unprivileged
 * user, because root ignores permissions; the failed-write case forks as well, so its file-size
 * limit never reaches the test process.
 */
#include "files/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "files/test_files.h"

namespace wobbin::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array, not a
    // literal; a null return means no folder was made, and the ASSERT stops the test before `dir`
    // is used.
    char tmpl[] = "/tmp/wobbin-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads the whole file as bytes; a missing file gives an empty string rather than an error, so a
  // missing file shows up as a content mismatch.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir;
};

TEST_F(FilesTest, WriteAtomicallyReplacesTheWholeFile) {
  fs::path p = dir / "pets.json";
  ASSERT_TRUE(write_atomically(p, "first, and longer"));
  ASSERT_TRUE(write_atomically(p, "second"));
  EXPECT_EQ(slurp(p), "second");
  // One entry left proves that each write renamed its temporary file away instead of leaving it
  // beside the data file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, WrittenFilesAreTheOwnersAlone) {
  fs::path p = dir / "telemetry.json";
  ASSERT_TRUE(write_atomically(p, "{}"));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Only the permission bits are compared; the default `mode` of write_atomically is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The leftovers sit up to two folders below `data` and the kept file under a/b/c sits three below,
// so this pins the depth of the walk between those two.
TEST_F(FilesTest, LeftoversOfInterruptedWritesAreRemovedAndNothingElse) {
  auto put = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  const fs::path outside = dir / "outside";
  // Names match "." + name + ".tmp-" + six letters or digits; the name itself may hold dots and
  // dashes, as ".my-1.zudiduzoz" shows.
  const std::vector<fs::path> leftovers = {dir / "data" / ".pets.json.tmp-a1B2c3",
                                           dir / "data" / "pets" / ".my-1.zudiduzoz.tmp-ZZZZZZ",
                                           dir / "data" / "shimeji" / "pack" / ".pack.json.tmp-000000"};
  const std::vector<fs::path> kept = {dir / "data" / "pets.json",
                                      dir / "data" / ".pets.json.tmp-abc",       // not six characters
                                      dir / "data" / "pets.json.tmp-abcdef",     // no leading dot
                                      dir / "data" / ".x.tmp-abc-ef",            // not letters and digits
                                      dir / "data" / "a" / "b" / "c" / ".x.tmp-abcdef",  // too deep
                                      outside / ".y.tmp-abcdef"};
  for (const auto& p : leftovers) put(p);
  for (const auto& p : kept) put(p);
  // A folder with a matching name must stay, since only files are removed.
  fs::create_directories(dir / "data" / ".folder.tmp-abcdef");
  // The link leads to `outside`, whose matching file must survive; it would be removed only if the
  // walk followed the link.
  fs::create_directory_symlink(outside, dir / "data" / "link");

  remove_temporary_files(dir / "data");
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(dir / "data" / ".folder.tmp-abcdef")) << "only files";
}

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileWhole) {
  fs::path p = dir / "pets.json";
  ASSERT_TRUE(write_atomically(p, "old content"));
  // A file-size limit makes the write fail half-way through, as a full disk would.
  const std::string big(256 * 1024, 'x');
  // Forking keeps the file-size limit and the ignored signal inside the child; the child exits 0
  // when the write failed as wanted and 1 when it wrongly succeeded.
  pid_t child = fork();
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child, so write_atomically gets to report it.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB against 256 KiB of data: the write fails part of the way through, after bytes were
    // already written.
    rlimit lim{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_atomically(p, big);
    // _exit skips the atexit handlers and test-framework teardown the child inherited from the
    // parent.
    _exit(r ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Not exited normally means the child died from a signal, for example from SIGXFSZ.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(slurp(p), "old content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "temporary file left";
}

TEST_F(FilesTest, ADataFileNotReadWholeIsKeptOnceBeforeItIsReplaced) {
  const fs::path p = dir / "pets.json";
  const fs::path bad = dir / "pets.json.bad";
  EXPECT_EQ(bad_copy_path(p), bad);
  // Content the program did not write; note_read(false) makes the file owe its copy to `bad`.
  std::ofstream(p) << "theirs";
  note_read(p, false);
  ASSERT_TRUE(replace_data_file(p, "ours 1"));
  EXPECT_EQ(slurp(p), "ours 1");
  EXPECT_EQ(slurp(bad), "theirs");
  struct stat st {};
  ASSERT_EQ(stat(bad.c_str(), &st), 0);
  // The copy carries the same owner-only mode as the data files.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once: later writes replace the program's own text and leave the copy alone.
  ASSERT_TRUE(replace_data_file(p, "ours 2"));
  EXPECT_EQ(slurp(bad), "theirs");

  // A file read whole owes nothing; the copy of a file that again was not replaces the old copy,
  // so there is never more than one.
  note_read(p, true);
  ASSERT_TRUE(replace_data_file(p, "ours 3"));
  EXPECT_EQ(slurp(bad), "theirs");
  std::ofstream(p) << "theirs again";
  note_read(p, false);
  // Removal keeps the owed copy too, and it replaces the earlier "theirs" copy.
  ASSERT_TRUE(remove_data_file(p));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(slurp(bad), "theirs again");
  // The single entry left is pets.json.bad.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file stays";

  // A missing file owes no copy.
  const fs::path other = dir / "reminders.json";
  // The file does not exist yet, so nothing is copied even though it is noted as not read whole.
  note_read(other, false);
  ASSERT_TRUE(replace_data_file(other, "[]"));
  EXPECT_FALSE(fs::exists(dir / "reminders.json.bad"));
}

TEST_F(FilesTest, ADataFileWhoseCopyCannotBeKeptIsNotReplaced) {
  const fs::path p = dir / "shimeji.json";
  std::ofstream(p) << "theirs";
  // A non-empty folder at the copy's path makes keeping the copy impossible.
  fs::create_directories(dir / "shimeji.json.bad" / "in the way");
  note_read(p, false);
  auto refused = replace_data_file(p, "ours");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("cannot keep a copy"), std::string::npos) << refused.error().message;
  // Removal is refused for the same reason, and the file keeps its content.
  EXPECT_FALSE(remove_data_file(p));
  EXPECT_EQ(slurp(p), "theirs");

  // Still owed: once the copy can be made, the write goes ahead.
  fs::remove_all(dir / "shimeji.json.bad");
  // The debt outlived the refused calls, so this write first makes the copy.
  ASSERT_TRUE(replace_data_file(p, "ours"));
  EXPECT_EQ(slurp(p), "ours");
  EXPECT_EQ(slurp(dir / "shimeji.json.bad"), "theirs");
}

TEST_F(FilesTest, WriteIntoAMissingFolderFailsWithTheSystemText) {
  auto r = write_atomically(dir / "nope" / "x.json", "x");
  ASSERT_FALSE(r);
  // The message carries the system's text for the missing folder.
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos);
}

TEST_F(FilesTest, RemoveTreeNeverFollowsLinks) {
  fs::path outside = dir / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file.txt") << "precious";
  fs::path tree = dir / "tree";
  fs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "f") << "x";
  fs::create_directory_symlink(outside, tree / "a" / "link-to-folder");
  fs::create_symlink(outside / "keep" / "file.txt", tree / "link-to-file");

  ASSERT_TRUE(remove_tree(tree));
  // symlink_status also sees a dangling link, so this proves the path itself is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(slurp(outside / "keep" / "file.txt"), "precious");

  // A link given as the path itself is removed, not its target.
  fs::create_directory_symlink(outside, dir / "top-link");
  ASSERT_TRUE(remove_tree(dir / "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file.txt"));

  // Files and missing paths.
  std::ofstream(dir / "plain") << "x";
  EXPECT_TRUE(remove_tree(dir / "plain"));
  EXPECT_FALSE(fs::exists(dir / "plain"));
  // A missing path counts as removed.
  EXPECT_TRUE(remove_tree(dir / "missing"));
}

// `depth` folders, each inside the one before, made without ever holding more than two open.
bool make_nested(const fs::path& top, int depth) {
  // Each level is made and opened relative to its parent's descriptor, and then the parent is
  // closed; the deepest folder gets one empty file, so removal must empty it as well.
  if (mkdir(top.c_str(), 0755) != 0) return false;
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    // `next` is -1 when either call fails, which ends the loop.
    int next = mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1;
    if (i + 1 == depth && next >= 0) close(openat(next, "file", O_WRONLY | O_CREAT, 0644));
    close(fd);
    fd = next;
  }
  // A negative descriptor here means one of the levels could not be made.
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST_F(FilesTest, RemoveTreeEmptiesFoldersWithoutPermissionAndDeepTreesWithFewDescriptors) {
  // As a user whom permissions stop, in a folder of that user's.
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // The user owns `home`, so the user may remove the tree inside it.
  test::give_to_unprivileged_user(home);
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "locked");
  // `locked` stays root's and read-only; the check at the end proves remove_tree did not change it
  // through `ro-link`.
  ASSERT_EQ(chmod((outside / "locked").c_str(), 0555), 0);

  struct Case {
    std::string what;
    std::function<void(const fs::path& tree)> lay_out;  // as root; then given to the user
    std::optional<rlim_t> open_files;
  };
  const std::vector<Case> cases = {
      {"a folder without write permission",
       [&](const fs::path& tree) {
         fs::create_directories(tree / "Contents" / "ro" / "sub");
         std::ofstream(tree / "Contents" / "ro" / "file") << "x";
         std::ofstream(tree / "Contents" / "ro" / "sub" / "file") << "x";
         chmod((tree / "Contents" / "ro" / "sub").c_str(), 0555);
         chmod((tree / "Contents" / "ro").c_str(), 0555);
         // A link to a folder that stays read-only: never made writable through the link.
         fs::create_directory_symlink(outside / "locked", tree / "Contents" / "ro-link");
       },
       std::nullopt},
      {"a folder without any permission",
       [](const fs::path& tree) {
         fs::create_directories(tree / "none" / "inner");
         std::ofstream(tree / "none" / "inner" / "file") << "x";
         // Mode 0: remove_tree must give itself read and search permission before it can empty
         // this folder.
         chmod((tree / "none").c_str(), 0);
       },
       std::nullopt},
      {"the top folder itself read-only",
       [](const fs::path& tree) {
         fs::create_directories(tree);
         std::ofstream(tree / "file") << "x";
         // The entries inside need write permission on the top folder itself before they can be
         // removed.
         chmod(tree.c_str(), 0555);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tree = home / "tree";
    // Every case reuses home/tree; the removal as root after each case clears it, even when the
    // user's removal failed.
    c.lay_out(tree);
    test::give_to_unprivileged_user(tree);
    EXPECT_TRUE(test::as_unprivileged_user([&] {
      auto r = remove_tree(tree);
      // Printed by the child, so the reason for a failure shows in the test output.
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return r.ok();
    }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    // ASSERT, so that a tree left over does not spill into the next case.
    ASSERT_TRUE(remove_tree(tree));
  }
  struct stat st {};
  ASSERT_EQ(stat((outside / "locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u) << "changed through a link";

  // Far more nested folders than the limit of open files (scaled down from 2,000 under 1,024).
  const fs::path deep = home / "deep";
  // Made as the user, so the user owns every level.
  ASSERT_TRUE(test::as_unprivileged_user([&] { return make_nested(deep, 300); }));
  EXPECT_TRUE(test::as_unprivileged_user(
      [&] {
        auto r = remove_tree(deep);
        if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return r.ok();
      },
      64));
  EXPECT_FALSE(fs::exists(fs::symlink_status(deep)));
  ASSERT_TRUE(remove_tree(deep));
}

TEST_F(FilesTest, ReadFileReadsRegularFilesWithinTheLimit) {
  std::ofstream(dir / "f") << "12345";
  // A limit equal to the size is accepted and one byte less is refused, since at most `limit` + 1
  // bytes are read.
  EXPECT_EQ(*read_file(dir / "f", 5), "12345");
  EXPECT_FALSE(read_file(dir / "f", 4));
  EXPECT_FALSE(read_file(dir));  // a folder
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO that has no writer would block; the refusal has to come without a wait, or the
  // test hangs.
  EXPECT_FALSE(read_file(dir / "fifo"));  // must not block on a FIFO
  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  // The message is exactly the system text, with no path or prefix.
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// A file whose content is sent is read only when it is a regular file of its own: a link there,
// to a file or to a folder, to nothing or to another link, is put aside unread.
TEST_F(FilesTest, AFileToSendIsNeverReadThroughALink) {
  std::ofstream(dir / "secret") << "secret";
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "own") << "own";
  // The target of l4, so l4 is a link to another link.
  fs::create_symlink(dir / "secret", dir / "to-secret");
  struct Case {
    const char* name;
    std::string link_to;  // made a link to this first, when given
    Found found;
    const char* text;  // what is read, when anything
  };
  const Case cases[] = {
      {"own", "", Found::regular, "own"},
      {"missing", "", Found::missing, nullptr},
      {"folder", "", Found::other, nullptr},
      {"fifo", "", Found::other, nullptr},  // must not block
      {"l1", (dir / "secret").string(), Found::link, nullptr},
      {"l2", (dir / "folder").string(), Found::link, nullptr},
      {"l3", (dir / "nothing").string(), Found::link, nullptr},
      {"l4", (dir / "to-secret").string(), Found::link, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    // Each link is made just before it is read.
    if (!c.link_to.empty()) fs::create_symlink(c.link_to, path);
    // Preset to `regular`, so every case proves the call sets `found`.
    Found found = Found::regular;
    auto text = read_file_to_send(path, &found);
    EXPECT_EQ(found, c.found);
    ASSERT_EQ(text.ok(), c.text != nullptr);
    if (text) {
      EXPECT_EQ(*text, c.text);
    }
    if (c.found == Found::link) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "put aside";
      // The link was renamed as it was: its target is unchanged and was never resolved.
      EXPECT_EQ(fs::read_symlink(bad_copy_path(path)), c.link_to) << "as it was";
    }
  }
  // No case changed the file the links pointed to.
  EXPECT_EQ(slurp(dir / "secret"), "secret");
}

TEST_F(FilesTest, AppDataPathFollowsXdgDataHome) {
  // Both values are copied before setenv changes the environment, so they can be restored at the
  // end.
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  auto p = app_data_path("pet.wobbin.app", "pets.json");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir / "data" / "pet.wobbin.app" / "pets.json");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "pet.wobbin.app"));
  for (const auto& made : {dir / "data", dir / "data" / "pet.wobbin.app"}) {
    // Both folders made on the way are owner-only (0700).
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made << " is not private";
  }

  // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", dir.c_str(), 1);
  // The relative value is passed over and $HOME/.local/share is used.
  EXPECT_EQ(*app_data_path("pet.wobbin.app", "x"), dir / ".local/share/pet.wobbin.app/x");

  // A folder that cannot be created gives none.
  std::ofstream(dir / "blocker") << "x";
  // A regular file where the folder should be makes creating it fail.
  setenv("XDG_DATA_HOME", (dir / "blocker").c_str(), 1);
  EXPECT_FALSE(app_data_path("pet.wobbin.app", "x"));
  if (old_xdg) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace wobbin::files
