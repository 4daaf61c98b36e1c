// scripts/non-free-source on apt folders made here: which mirror the source it adds for Debian's
// non-free component is on, in which form, and when it adds none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/test_app.h"

namespace {

namespace fs = std::filesystem;

// Reads a whole file as bytes. Used both for the script's error output and for the source files it
// adds.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Two stanzas, with the security suite first. The added source must take its URI and Signed-By
// from the second stanza. It narrows that stanza's suites to plain bookworm and its components to
// non-free.
const std::string kDeb822 =
    "Types: deb\n"
    "URIs: http://mirror-a.invalid/debian-security\n"
    "Suites: bookworm-security\n"
    "Components: main non-free-firmware\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
    "\n"
    "# the main archive\n"
    "Types: deb\n"
    "URIs: http://mirror-a.invalid/debian\n"
    "Suites: bookworm bookworm-updates\n"
    "Components: main non-free-firmware\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n";
// Another vendor's archive that names its suite bookworm too; sorted before Debian's.
const std::string kVendor =
    "Types: deb\n"
    "URIs: https://vendor.invalid/linux/debian\n"
    "Suites: bookworm\n"
    "Components: stable\n";
// Only the last line is an enabled binary source of bookworm's main component. The comment,
// security and deb-src lines must all be passed over, and the bracketed options must be carried
// into the added line unchanged.
const std::string kOneLine =
    "# deb http://old.invalid/debian bookworm main\n"
    "deb http://mirror-b.invalid/debian-security bookworm-security main\n"
    "deb-src http://mirror-b.invalid/debian bookworm main\n"
    "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror-b.invalid/debian "
    "bookworm main contrib\n";

// `status` is the script's expected exit status. An empty `added` means no new file may appear in
// sources.list.d.
struct Case {
  std::string what;
  std::map<std::string, std::string> files;  // under the apt folder
  int status = 0;
  std::optional<std::pair<std::string, std::string>> added;  // its name in sources.list.d, its text
};

TEST(NonFreeSource, TakesTheMirrorOfTheMachinesOwnSourceInItsFormOrStops) {
  // The cases cover several rules. Files ending in ".disabled" and stanzas with "Enabled: no" are
  // ignored. A deb822 source wins over a one-line source when both exist. A multi-line Signed-By
  // key block is copied whole, while "Enabled: yes" is dropped. When non-free is already listed,
  // even before a trailing comment, the script succeeds and adds nothing.
  const std::vector<Case> cases = {
      {"a deb822 source",
       {{"sources.list.d/debian.sources", kDeb822},
        {"sources.list.d/debian-vendor.sources", kVendor},
        {"sources.list.d/zz.sources.disabled", "Types: deb\nURIs: http://off.invalid/debian\nSuites: bookworm\n"
                                                "Components: main\n"}},
       0,
       std::pair{"wobbin-non-free.sources",
                 "Types: deb\nURIs: http://mirror-a.invalid/debian\nSuites: bookworm\nComponents: non-free\n"
                 "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"}},
      {"a deb822 source with its key inside",
       {{"sources.list.d/debian.sources",
         "Types: deb\nURIs: http://mirror-a.invalid/debian\nSuites: bookworm\nComponents: main\nSigned-By:\n"
         " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL0BUBEADmW5Nj\n -----END PGP PUBLIC KEY BLOCK-----\n"
         "Enabled: yes\n"}},
       0,
       std::pair{"wobbin-non-free.sources",
                 "Types: deb\nURIs: http://mirror-a.invalid/debian\nSuites: bookworm\nComponents: non-free\nSigned-By:\n"
                 " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL0BUBEADmW5Nj\n"
                 " -----END PGP PUBLIC KEY BLOCK-----\n"}},
      {"a one-line source with options",
       {{"sources.list", kOneLine}, {"sources.list.d/debian-vendor.list", "deb https://vendor.invalid/debian bookworm stable\n"}},
       0,
       std::pair{"wobbin-non-free.list",
                 "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                 "http://mirror-b.invalid/debian bookworm non-free\n"}},
      {"a one-line source in sources.list.d",
       {{"sources.list.d/debian.list", "deb [ signed-by=/k.gpg ] http://mirror-c.invalid/debian bookworm main\n"}},
       0,
       std::pair{"wobbin-non-free.list", "deb [ signed-by=/k.gpg ] http://mirror-c.invalid/debian bookworm non-free\n"}},
      {"both forms: the deb822 one",
       {{"sources.list", kOneLine}, {"sources.list.d/debian.sources", kDeb822}},
       0,
       std::pair{"wobbin-non-free.sources",
                 "Types: deb\nURIs: http://mirror-a.invalid/debian\nSuites: bookworm\nComponents: non-free\n"
                 "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"}},
      {"no apt source at all", {}, 1, std::nullopt},
      {"no source of bookworm's main component",
       {{"sources.list", "deb http://mirror-b.invalid/debian-security bookworm-security main\n"
                         "# deb http://mirror-b.invalid/debian bookworm main\n"},
        {"sources.list.d/debian-vendor.sources", kVendor},
        {"sources.list.d/debian.sources",
         "Types: deb\nURIs: http://mirror-a.invalid/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n"}},
       1,
       std::nullopt},
      {"non-free already enabled by a deb822 source",
       {{"sources.list.d/debian.sources",
         "Types: deb\nURIs: http://mirror-a.invalid/debian\nSuites: bookworm\nComponents: main non-free\n"}},
       0,
       std::nullopt},
      {"non-free already enabled by a one-line source",
       {{"sources.list.d/debian.sources", kDeb822},
        {"sources.list", "deb http://mirror-b.invalid/debian bookworm main contrib non-free # for rar\n"}},
       0,
       std::nullopt},
  };
  // WOBBIN_SOURCE_DIR comes from the build, so the test runs the script from the source tree
  // rather than from an installed copy.
  const fs::path script = fs::path(WOBBIN_SOURCE_DIR) / "scripts" / "non-free-source";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh temporary folder, so files added by one case cannot be seen by the
    // next.
    wobbin::testing::TempData temp;
    const fs::path apt = temp.root() / "apt";
    fs::create_directories(apt);
    for (const auto& [name, text] : c.files) {
      // Case file names may include "sources.list.d/", so their folder is made first.
      fs::create_directories((apt / name).parent_path());
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the script runs.
      std::ofstream(apt / name) << text;
    }
    const fs::path errors = temp.root() / "errors.txt";
    // Paths are single-quoted for the shell. Only stderr is captured, so that a wrong exit status
    // can print the script's complaint.
    const std::string command = "bash '" + script.string() + "' '" + apt.string() + "' 2>'" + errors.string() + "'";
    const int status = std::system(command.c_str());
    // ASSERT returns from the whole test, so a script killed by a signal stops the remaining cases
    // too.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << read(errors);

    std::map<std::string, std::string> added;
    std::error_code ec;
    // The error_code overload turns a missing sources.list.d, as in the case with no apt source at
    // all, into an empty loop instead of an exception.
    for (const auto& e : fs::directory_iterator(apt / "sources.list.d", ec)) {
      // Any file the case did not write itself counts as added by the script.
      if (!c.files.contains("sources.list.d/" + e.path().filename().string())) {
        added[e.path().filename().string()] = read(e.path());
      }
    }
    if (c.added) {
      // Exactly one new file is expected, with this name and this exact text.
      EXPECT_EQ(added, (std::map<std::string, std::string>{*c.added}));
      struct stat st {};
      ASSERT_EQ(stat((apt / "sources.list.d" / c.added->first).c_str(), &st), 0);
      // Only the permission bits are compared, e.g. 0100644 & 0777 gives 0644.
      EXPECT_EQ(st.st_mode & 0777, 0644u) << "apt reads it as any user";
    } else {
      // The streamed message is built only when the check fails, and then the map is non-empty, so
      // begin() names the unexpected file.
      EXPECT_TRUE(added.empty()) << added.begin()->first;
    }
    if (c.status != 0) {
      const std::string message = read(errors);
      // On failure, stderr must name the package, the program and the component that is missing.
      for (const char* word : {"libunrar-dev", "rar", "non-free"}) EXPECT_NE(message.find(word), std::string::npos) << message;
    }
  }
}

}  // namespace
