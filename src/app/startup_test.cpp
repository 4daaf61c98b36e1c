/*
 * Exercises the start-up bundle repair and clean-up in three ways: against leftover layouts in a
 * temporary Applications folder, against an update killed at each of its supervised system calls,
 * and against the mapping from a running program's path to its home bundle. Bundles are compared
 * as flat maps from relative path to kind and content, so a change in a file's content, a link's
 * target or a folder's mode shows up.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>

#include "app/test_app.h"
#include "updates/install.h"
#include "updates/relaunch.h"
#include "updates/tarball.h"
#include "watched_calls.h"

namespace wobbin {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bundle folder holding the program and a note of which build it is.
void make_bundle(const fs::path& folder, const std::string& build) {
  fs::create_directories(folder / "Contents" / "MacOS");
  // The program is a regular file, which whole_bundle requires at Contents/MacOS.
  std::ofstream(folder / "Contents" / "MacOS" / "wobbin-pet") << "#!/bin/sh\n";
  std::ofstream(folder / "Contents" / "build.txt") << build;
}

TEST(StartUp, AMissingBundleIsPutBackFromAWholeLeftoverBeforeTheLeftoversGo) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& apps)> lay_out;
    std::string build;  // of the bundle after the start; empty: still missing
  };
  const std::vector<Case> cases = {
      {"the previous bundle", [](const fs::path& apps) { make_bundle(apps / "Wobbin Pet.old", "old"); }, "old"},
      {"the staged bundle",
       [](const fs::path& apps) {
         make_bundle(apps / "Wobbin Pet.update" / "Wobbin Pet.app", "new");
         // The archive lying beside the staged bundle does not stop it from being taken; the
         // clean-up then removes the staging folder with it.
         std::ofstream(apps / "Wobbin Pet.update" / "app.tar.gz") << "archive";
       },
       "new"},
      {"both: the previous one, which was whole when it was moved aside",
       [](const fs::path& apps) {
         make_bundle(apps / "Wobbin Pet.old", "old");
         make_bundle(apps / "Wobbin Pet.update" / "Wobbin Pet.app", "new");
       },
       "old"},
      {"a previous bundle without its program, and a whole staged one",
       [](const fs::path& apps) {
         make_bundle(apps / "Wobbin Pet.old", "old");
         // Without its program the previous bundle is not whole, so the staged one is taken
         // instead.
         fs::remove(apps / "Wobbin Pet.old" / "Contents" / "MacOS" / "wobbin-pet");
         make_bundle(apps / "Wobbin Pet.update" / "Wobbin Pet.app", "new");
       },
       "new"},
      {"a staged bundle whose program is a link",
       [](const fs::path& apps) {
         make_bundle(apps / "Wobbin Pet.update" / "Wobbin Pet.app", "new");
         fs::path program = apps / "Wobbin Pet.update" / "Wobbin Pet.app" / "Contents" / "MacOS" / "wobbin-pet";
         fs::remove(program);
         // A program that is a link fails the regular-file check under lstat, so nothing is
         // restored and both leftovers are removed.
         fs::create_symlink("/bin/sh", program);
       },
       ""},
      {"leftovers that are links to whole bundles",
       [](const fs::path& apps) {
         make_bundle(apps.parent_path() / "elsewhere" / "Wobbin Pet.app", "elsewhere");
         fs::create_symlink(apps.parent_path() / "elsewhere" / "Wobbin Pet.app", apps / "Wobbin Pet.old");
         // Both leftovers point at whole bundles, but lstat sees links, so neither is moved into
         // place.
         fs::create_symlink(apps.parent_path() / "elsewhere", apps / "Wobbin Pet.update");
       },
       ""},
      {"a bundle in its place: nothing is moved",
       [](const fs::path& apps) {
         // With the bundle present, the repair settles it instead of moving anything, and the
         // clean-up removes both leftovers.
         make_bundle(apps / "Wobbin Pet.app", "current");
         make_bundle(apps / "Wobbin Pet.old", "old");
         make_bundle(apps / "Wobbin Pet.update" / "Wobbin Pet.app", "new");
       },
       "current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh TempData for each case keeps the layouts apart; it also points HOME and
    // XDG_DATA_HOME at its own folder.
    testing::TempData temp;
    fs::path apps = temp.root() / "Applications";
    fs::path bundle = apps / "Wobbin Pet.app";
    fs::create_directories(apps);
    c.lay_out(apps);

    // As a start does: first the repair, then the clean-up.
    restore_missing_bundle(bundle, "wobbin-pet");
    remove_update_leftovers(bundle);

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename().string());
    // An empty build means no bundle is expected, so the Applications folder must be empty after
    // the clean-up.
    if (c.build.empty()) {
      EXPECT_TRUE(left.empty()) << left.size();
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"Wobbin Pet.app"});
      EXPECT_EQ(read(bundle / "Contents" / "build.txt"), c.build);
    }
    // The clean-up must remove only the links, never the bundle they pointed to.
    if (fs::exists(apps.parent_path() / "elsewhere")) {
      EXPECT_EQ(read(apps.parent_path() / "elsewhere" / "Wobbin Pet.app" / "Contents" / "build.txt"), "elsewhere");
    }
  }
}

// What a tree holds: each entry below `root` with its kind and its content, target or mode.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // An error ends the walk quietly; the map then holds what was seen up to that point.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    // Keys are relative to root, so bundles laid out in different temporary folders compare equal.
    std::string& what = out[it->path().lexically_relative(root).string()];
    if (S_ISLNK(st.st_mode)) {
      what = "link to " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      // Only the permission bits are kept, so a folder's mode is compared without its type bits.
      what = "folder " + std::to_string(st.st_mode & 07777);
    } else {
      what = "file " + read(it->path());
    }
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Sorted because the order of directory_iterator is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StartUp, AnUpdateKilledAtAnyStepWithoutTheExchangeLeavesAProgramThatStartsAndSettlesTheBundle) {
  namespace watch = tools::watched_calls;
  const std::string name = "Wobbin Pet.app";
  // The old bundle and the new one differ in every way an entry can: content, kind, presence.
  auto lay_out_old = [&](const fs::path& bundle) {
    make_bundle(bundle, "old");
    std::ofstream(bundle / "Contents" / "MacOS" / "wobbin-pet") << "old program";
    fs::create_directories(bundle / "Contents" / "Resources");
    std::ofstream(bundle / "Contents" / "Resources" / "a.txt") << "a";
    std::ofstream(bundle / "Contents" / "kind") << "a file";
    std::ofstream(bundle / "Contents" / "old-only.txt") << "old";
  };
  // Each entry gives a path, a tar type flag, content and a mode; '5' is a folder, '0' a regular
  // file and '2' a symbolic link. Resources becomes a link to MacOS, kind becomes a folder, and
  // new-only is a folder without write permission.
  std::vector<updates::test::TarEntry> entries = {
      {name + "/", '5', "", 0755},
      {name + "/Contents/", '5', "", 0755},
      {name + "/Contents/MacOS/", '5', "", 0755},
      {name + "/Contents/MacOS/wobbin-pet", '0', "new program", 0755},
      {name + "/Contents/build.txt", '0', "new", 0644},
      {name + "/Contents/Resources", '2', "MacOS", 0777},
      {name + "/Contents/kind/", '5', "", 0755},
      {name + "/Contents/kind/x.txt", '0', "now a folder", 0644},
      {name + "/Contents/new-only/", '5', "", 0555},
      {name + "/Contents/new-only/deep.txt", '0', "new", 0644},
  };
  // Built once; every pass below unpacks the same archive.
  const std::string archive = updates::test::tar(entries);

  // The trees a start may leave: the old bundle, or the new one as an update without a kill
  // leaves it.
  std::map<std::string, std::string> old_tree, new_tree;
  {
    testing::TempData temp;
    fs::path bundle = temp.root() / name;
    lay_out_old(bundle);
    old_tree = tree_of(bundle);
    // A reference install with a launch check that always succeeds, so new_tree is what a
    // completed update leaves.
    ASSERT_TRUE(updates::install_bundle(bundle, archive, "wobbin-pet", {},
                                        [](const fs::path&, const std::vector<std::string>&) { return Ok(); },
                                        updates::unpack_limits(0)));
    new_tree = tree_of(bundle);
    // The trees must differ, or the checks below could not tell which bundle was left.
    ASSERT_NE(old_tree, new_tree);
  }

  // starts decides whether the launch check accepts the new program; when it refuses, the update
  // is expected to put the old bundle back.
  for (bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "the new program starts" : "the new program cannot start: the old bundle goes back");
    // Each pass kills the child one supervised call later than the last, until a pass runs to its
    // end without reaching stop.
    for (int stop = 1;; ++stop) {
      SCOPED_TRACE("killed before its call number " + std::to_string(stop));
      testing::TempData temp;
      fs::path apps = temp.root() / "Applications";
      fs::path bundle = apps / name;
      lay_out_old(bundle);

      // The update runs in a child whose calls that change folders wait for this process, on a
      // file system that refuses the exchange.
      int ends[2];
      // The socket pair carries the child's listener descriptor to this process.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child puts its own calls under watch and hands the listener over; exit status 3
        // marks a failed setup, apart from the install's 0 and 1.
        int listener = watch::install(watch::Watch::entries);
        if (listener < 0 || !watch::send_descriptor(ends[1], listener)) _exit(3);
        close(listener);
        auto r = updates::install_bundle(
            bundle, archive, "wobbin-pet", {},
            [&](const fs::path&, const std::vector<std::string>&) -> Result<void> {
              if (starts) return Ok();
              return Error{"Exec format error"};
            },
            updates::unpack_limits(0));
        _exit(r ? 0 : 1);
      }
      close(ends[1]);
      int listener = watch::receive_descriptor(ends[0]);
      close(ends[0]);
      // A negative listener means supervision could not be set up, so the test cannot run here.
      ASSERT_GE(listener, 0) << "no seccomp supervision here";
      int count = 0;
      bool killed = false;
      while (auto call = watch::next_call(listener, 60000)) {
        // Only the child's own calls are counted; calls from other processes under the same
        // listener are let through uncounted.
        if (call->pid == child && ++count == stop) {
          // Killed while the call is still held, so that call never runs and the file system stays
          // as it was just before it.
          kill(child, SIGKILL);
          killed = true;
          break;
        }
        watch::let_go(listener, *call);  // this step, or tar's
      }
      int status = 0;
      waitpid(child, &status, 0);
      close(listener);

      // A pass that never reached stop saw every call, so it checks the finished update and ends
      // the loop.
      if (!killed) {
        // Not cut off: the update ran to its end.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), starts ? 0 : 1);
        EXPECT_EQ(tree_of(bundle), starts ? new_tree : old_tree);
        EXPECT_EQ(names_in(apps), std::vector<std::string>{name});
        // The count must exceed 20, so a pass that saw too few supervised calls fails instead of
        // ending the loop early.
        EXPECT_GT(count, 20);
        break;
      }
      // What a user starts is there, whole: the old program or the new one.
      fs::path program = bundle / "Contents" / "MacOS" / "wobbin-pet";
      // symlink_status, so that a link standing where the program should be does not count as the
      // program.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(program)));
      EXPECT_TRUE(read(program) == "old program" || read(program) == "new program") << read(program);
      // That program's start makes the bundle wholly its own and removes the leftovers.
      std::string started = read(program);
      restore_missing_bundle(bundle, "wobbin-pet");
      remove_update_leftovers(bundle);
      auto tree = tree_of(bundle);
      EXPECT_EQ(tree, started == "new program" ? new_tree : old_tree);
      EXPECT_EQ(names_in(apps), std::vector<std::string>{name});
      // Stops at the first failing kill point, so one fault is not reported again for every later
      // stop value.
      if (HasFailure()) break;
    }
  }
}

TEST(StartUp, AProgramRunningFromALeftoverKnowsItsBundle) {
  // Leftovers named .old or .update beside the bundle map back to the bundle's own name. A staging
  // folder with another name is not a leftover, so its bundle is its own home. A path not shaped
  // as Contents/MacOS inside a bundle, a bare .old, or a path outside any bundle gives no bundle.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a/Wobbin Pet.app/Contents/MacOS/wobbin-pet", "/a/Wobbin Pet.app"},
      {"/a/Wobbin Pet.old/Contents/MacOS/wobbin-pet", "/a/Wobbin Pet.app"},
      {"/a/Wobbin Pet.update/Wobbin Pet.app/Contents/MacOS/wobbin-pet", "/a/Wobbin Pet.app"},
      {"/a/Other.update/Wobbin Pet.app/Contents/MacOS/wobbin-pet", "/a/Other.update/Wobbin Pet.app"},
      {"/a/Wobbin Pet.update/Contents/MacOS/wobbin-pet", std::nullopt},
      {"/a/.old/Contents/MacOS/wobbin-pet", std::nullopt},
      {"/a/Wobbin Pet.app/MacOS/wobbin-pet", std::nullopt},
      {"/usr/bin/wobbin-pet", std::nullopt},
  };
  for (const auto& [exe, expected] : cases) {
    SCOPED_TRACE(exe);
    auto got = updates::home_bundle_of(exe);
    // Presence is checked first, so the dereference below runs only when both sides hold a value.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *expected);
    }
  }
}

}  // namespace
}  // namespace wobbin
