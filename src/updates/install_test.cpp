#include "updates/install.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <fstream>
#include <sstream>

#include "app/test_app.h"
#include "updates/relaunch.h"
#include "updates/tarball.h"

namespace wobbin::updates {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = temp.root() / "Applications";
    fs::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "MacOS" / "wobbin-pet") << "old program";
    std::ofstream(bundle / "Contents" / "build.txt") << "old";
    fs::create_directories(outside);
  }

  Result<void> install(const std::string& archive, Result<void> start_result = Ok()) {
    return install_bundle(bundle, archive, "wobbin-pet", {"--after-update", "42", "0.6.1"},
                          [&](const fs::path& program, const std::vector<std::string>& args) {
                            started.push_back(program.string());
                            for (const auto& a : args) started.push_back(a);
                            return start_result;
                          });
  }

  // Only the bundle, as it was, and nothing outside it.
  void expect_untouched() {
    EXPECT_EQ(read(bundle / "Contents" / "build.txt"), "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(beside_bundle(bundle, "update")))) << "staging stays";
    EXPECT_FALSE(fs::exists(fs::symlink_status(beside_bundle(bundle, "old"))));
    EXPECT_TRUE(fs::is_empty(outside)) << "the archive wrote outside staging";
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  }

  testing::TempData temp;
  fs::path apps;
  fs::path bundle = temp.root() / "Applications" / "Wobbin Pet.app";
  fs::path outside = temp.root() / "outside";
  std::vector<std::string> started;
};

TEST_F(InstallBundle, SwapsTheBundlesAndStartsTheNewProgram) {
  // A leftover staging folder of an earlier attempt goes first.
  fs::create_directories(beside_bundle(bundle, "update") / "junk");
  auto r = install(test::tar(test::bundle_entries("Wobbin Pet.app", "new")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read(bundle / "Contents" / "build.txt"), "new");
  EXPECT_EQ(read(beside_bundle(bundle, "old") / "Contents" / "build.txt"), "old");
  EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "Resources"), "MacOS") << "a link inside the bundle is fine";
  EXPECT_FALSE(fs::exists(beside_bundle(bundle, "update")));
  EXPECT_EQ(started, (std::vector<std::string>{(bundle / "Contents/MacOS/wobbin-pet").string(), "--after-update", "42",
                                               "0.6.1"}));
  struct stat st {};
  ASSERT_EQ(stat((bundle / "Contents/MacOS/wobbin-pet").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(InstallBundle, AnythingButExactlyTheBundleFolderIsNotUnpacked) {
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
      {"a file written through a link",
       test::tar(with(test::bundle_entries(name, "new"),
                      {{name + "/out", '2', out}, {name + "/out/planted", '0', "x"}}))},
      {"a name that climbs out", test::tar(with(test::bundle_entries(name, "new"), {{"../outside/planted", '0', "x"}}))},
      {"an absolute name", test::tar(with(test::bundle_entries(name, "new"), {{out + "/planted", '0', "x"}}))},
      {"a device", test::tar(with(test::bundle_entries(name, "new"), {{name + "/dev", '3', ""}}))},
      {"not an archive", "just some bytes"},
      {"nothing", ""},
  };
  for (const auto& [what, archive] : cases) {
    SCOPED_TRACE(what);
    auto r = install(archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "couldn't unpack");
    expect_untouched();
    EXPECT_TRUE(started.empty());
  }
}

TEST_F(InstallBundle, ANewProgramThatCannotStartPutsTheOldBundleBack) {
  auto r = install(test::tar(test::bundle_entries("Wobbin Pet.app", "new")), Error{"No such file or directory"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  expect_untouched();
  EXPECT_EQ(started.size(), 4u);
}

TEST_F(InstallBundle, StagingThatCannotBeMadeFailsWithTheSystemsText) {
  // A file where staging's parent should be: the bundle's folder is not a folder.
  fs::path lone = temp.root() / "file";
  std::ofstream(lone) << "x";
  auto r = install_bundle(lone / "Wobbin Pet.app", test::tar(test::bundle_entries("Wobbin Pet.app", "new")),
                          "wobbin-pet", {}, [](const fs::path&, const std::vector<std::string>&) { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory");
}

TEST(StartDetached, StartsInASessionOfItsOwnWithOnlyTheStandardDescriptors) {
  testing::TempData temp;
  fs::path report = temp.root() / "report";
  // Says who it is and what it was given, then waits while the test looks at it.
  std::string probe = "echo \"$$ $*\" > '" + report.string() + ".tmp' && mv '" + report.string() + ".tmp' '" +
                      report.string() + "' && exec sleep 20";
  int stray = open("/dev/null", O_RDONLY);  // a descriptor the program holds without close-on-exec
  ASSERT_GE(stray, 3);
  auto r = start_detached("/bin/sh", {"-c", probe, "probe", "--after-update", "42", "0.6.1"});
  close(stray);
  ASSERT_TRUE(r) << r.error().message;
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) usleep(20000);
  std::istringstream text(read(report));
  pid_t pid = 0;
  std::string args;
  text >> pid;
  std::getline(text, args);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(args, " --after-update 42 0.6.1");
  // Looked at once the shell has become `sleep`, with no descriptor of its own left open.
  fs::path proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 1000 && !read(proc / "cmdline").starts_with(std::string("sleep\0", 6)); ++i) usleep(20000);
  EXPECT_EQ(getsid(pid), pid) << "leads a session of its own";
  // The loader briefly holds the libraries it maps; an inherited descriptor stays for good.
  const std::vector<std::string> standard{"0", "1", "2"};
  std::vector<std::string> fds;
  for (int i = 0; i < 250 && fds != standard; ++i) {
    if (i > 0) usleep(20000);
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
  }
  EXPECT_EQ(fds, standard);
  kill(pid, SIGKILL);

  auto missing = start_detached(temp.root() / "nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace wobbin::updates
