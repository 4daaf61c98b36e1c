#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/test_app.h"
#include "updates/relaunch.h"

namespace wobbin {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bundle folder holding the program and a note of which build it is.
void make_bundle(const fs::path& folder, const std::string& build) {
  fs::create_directories(folder / "Contents" / "MacOS");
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
         fs::remove(apps / "Wobbin Pet.old" / "Contents" / "MacOS" / "wobbin-pet");
         make_bundle(apps / "Wobbin Pet.update" / "Wobbin Pet.app", "new");
       },
       "new"},
      {"a staged bundle whose program is a link",
       [](const fs::path& apps) {
         make_bundle(apps / "Wobbin Pet.update" / "Wobbin Pet.app", "new");
         fs::path program = apps / "Wobbin Pet.update" / "Wobbin Pet.app" / "Contents" / "MacOS" / "wobbin-pet";
         fs::remove(program);
         fs::create_symlink("/bin/sh", program);
       },
       ""},
      {"leftovers that are links to whole bundles",
       [](const fs::path& apps) {
         make_bundle(apps.parent_path() / "elsewhere" / "Wobbin Pet.app", "elsewhere");
         fs::create_symlink(apps.parent_path() / "elsewhere" / "Wobbin Pet.app", apps / "Wobbin Pet.old");
         fs::create_symlink(apps.parent_path() / "elsewhere", apps / "Wobbin Pet.update");
       },
       ""},
      {"a bundle in its place: nothing is moved",
       [](const fs::path& apps) {
         make_bundle(apps / "Wobbin Pet.app", "current");
         make_bundle(apps / "Wobbin Pet.old", "old");
         make_bundle(apps / "Wobbin Pet.update" / "Wobbin Pet.app", "new");
       },
       "current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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
    if (c.build.empty()) {
      EXPECT_TRUE(left.empty()) << left.size();
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"Wobbin Pet.app"});
      EXPECT_EQ(read(bundle / "Contents" / "build.txt"), c.build);
    }
    if (fs::exists(apps.parent_path() / "elsewhere")) {
      EXPECT_EQ(read(apps.parent_path() / "elsewhere" / "Wobbin Pet.app" / "Contents" / "build.txt"), "elsewhere");
    }
  }
}

TEST(StartUp, AProgramRunningFromALeftoverKnowsItsBundle) {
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
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *expected);
    }
  }
}

}  // namespace
}  // namespace wobbin
