// The self-updater of the real program against a maker's site on this machine: the program
// variant built for that site (and for a key pair made in the build folder) runs from a bundle
// in a temporary folder, finds the offer, installs from the tray and relaunches; and every kind
// of failure ends with the download page opened and the old bundle running.
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "local_site.h"
#include "minisign_keys.h"
#include "tray_menu.h"

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;
namespace ms = tools::minisign;

const std::string kBundle = "Wobbin Pet.app";
const std::string kDownloadPage = "/download?utm_source=wobbin-pet-app";

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "updater"; }

std::string text_of(const fs::path& p) { return read_file(p).value_or(""); }

ms::SecretKey local_key() {
  auto key = ms::read_secret_key_file(text_of(WOBBIN_LOCAL_MAKER_KEY));
  if (!key) throw std::runtime_error("no local maker's key at " WOBBIN_LOCAL_MAKER_KEY);
  return *key;
}

// A bundle folder at `app` holding the local maker's program and a note of which build it is.
void lay_out(const fs::path& app, const std::string& build) {
  fs::create_directories(app / "Contents" / "MacOS");
  fs::copy_file(WOBBIN_LOCAL_MAKER_BINARY, app / "Contents" / "MacOS" / "wobbin-pet",
                fs::copy_options::overwrite_existing);
  std::ofstream(app / "Contents" / "build.txt") << build;
}

// A release archive whose top folder is `top`, made with tar as a maker would.
std::string archive(const fs::path& work, const std::string& top, const std::string& build) {
  fs::path stage = work / ("stage-" + build);
  lay_out(stage / top, build);
  fs::path out = work / (build + ".tar.gz");
  std::string command = "tar -czf '" + out.string() + "' -C '" + stage.string() + "' '" + top + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
  return text_of(out);
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

LocalSite::Response manifest(LocalSite& site, const std::string& archive_path, std::size_t bytes,
                             const std::string& signature) {
  LocalSite::Response r;
  r.type = "application/json";
  r.body = "{\"version\":\"0.7.0\",\"windows\":null,\"mac\":{\"url\":" + json_string(site.url(archive_path)) +
           ",\"bytes\":" + std::to_string(bytes) + ",\"signature\":" + json_string(signature) + "}}";
  return r;
}

// The archive in eight pieces a quarter second apart, so the progress shows.
LocalSite::Response slowly(std::string body) {
  LocalSite::Response r;
  r.body = std::move(body);
  r.chunks = 8;
  r.gap = 250ms;
  return r;
}

// The browser of this desktop: writes every address it is asked to open to a file.
fs::path catch_opened_urls(Desktop& desk) {
  fs::path log = desk.root() / "opened-urls.txt";
  fs::path script = desk.root() / "open-url";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(desk.data_home() / "applications");
  std::ofstream(desk.data_home() / "applications" / "url-catcher.desktop")
      << "[Desktop Entry]\nType=Application\nName=URL catcher\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(desk.config_home() / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=url-catcher.desktop\n"
         "x-scheme-handler/https=url-catcher.desktop\n";
  return log;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(text_of(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the program reported to the site's statistics collector, all batches joined.
std::string reported(LocalSite& site) {
  std::string out;
  for (const auto& r : site.requests("POST", "/api/app/event")) out += r.body + "\n";
  return out;
}
bool wait_reported(LocalSite& site, const std::string& text, Duration timeout) {
  return wait_until([&] { return reported(site).find(text) != std::string::npos; }, timeout, 100ms);
}

// The pet page's speech bubble: its fill colour above the pet's box.
constexpr Rgb kBubbleFill{0xff, 0xf8, 0xfc};

int bubble_pixels(Desktop& desk, const WindowInfo& w) {
  Rect area{w.geometry.x, w.geometry.y, w.geometry.width, std::max(0, std::min(100, w.geometry.height - 252))};
  int count = 0;
  for (const Rgb& c : desk.pixels(area)) {
    count += std::abs(c.r - kBubbleFill.r) <= 6 && std::abs(c.g - kBubbleFill.g) <= 6 && std::abs(c.b - kBubbleFill.b) <= 6;
  }
  return count;
}

// Waits for the bubble, then keeps a picture of it.
bool bubble_seen(Desktop& desk, const WindowInfo& w, const std::string& picture, Duration timeout) {
  if (!wait_until([&] { return bubble_pixels(desk, w) >= 800; }, timeout, 100ms)) return false;
  desk.screenshot(artifacts() / picture, Rect{w.geometry.x, w.geometry.y, w.geometry.width, 110});
  return true;
}

// Whether a one-colour line that is neither the row above nor below it crosses the menu between
// two lines of text.
bool separator_between(Desktop& desk, const Rect& menu, int from, int to) {
  for (int y = from + 6; y <= to - 6; ++y) {
    bool line = true;
    Rgb first = desk.pixel(menu.x + menu.width / 5, y);
    for (int i = 1; i <= 6 && line; ++i) {
      int x = menu.x + menu.width / 5 + i * menu.width / 10;
      Rgb here = desk.pixel(x, y);
      line = here == first && !(desk.pixel(x, y - 2) == here) && !(desk.pixel(x, y + 2) == here);
    }
    if (line) return true;
  }
  return false;
}

struct Offer {
  unsigned long menu = 0;
  int x = 0, y = 0;
};

// Opens the tray menu and checks that it starts with the offer, set apart by a separator.
std::optional<Offer> offer_line(Desktop& desk, const std::string& picture) {
  std::optional<Rect> icon;
  if (!wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) {
    ADD_FAILURE() << "no icon in the tray";
    return std::nullopt;
  }
  wait_until([&] { return menus(desk).empty(); }, 10s);
  auto before = menu_ids(desk);
  if (!click_tray_icon(desk, *icon)) {
    ADD_FAILURE() << "the tray icon never had the pointer";
    return std::nullopt;
  }
  std::vector<int> lines;
  // The offer, "Add a pet", "Hide pets", "Customize", "More", "Quit Wobbin Pet".
  auto menu = wait_for_menu(desk, before, 6, lines);
  if (!menu) {
    ADD_FAILURE() << "no tray menu with an offer above its five lines; read " << lines.size();
    return std::nullopt;
  }
  desk.screenshot(artifacts() / picture, menu->geometry);
  EXPECT_TRUE(separator_between(desk, menu->geometry, lines[0], lines[1])) << "no separator after the offer";
  return Offer{menu->id, menu->geometry.x + menu->geometry.width / 3, lines[0]};
}

// Chooses the tray's first item, which must be the offer.
bool choose_update(Desktop& desk, const std::string& picture) {
  auto at = offer_line(desk, picture);
  return at && desk.click_on(at->menu, at->x, at->y);
}

// The pet window "pet-1" of the process `pid`.
std::optional<WindowInfo> pet_of(Desktop& desk, pid_t pid, Duration timeout) {
  std::optional<WindowInfo> found;
  wait_until(
      [&] {
        auto w = desk.find_window("pet-1");
        if (w && w->pid == pid) found = w;
        return found.has_value();
      },
      timeout, 100ms);
  return found;
}

std::optional<pid_t> pid_of_pet(Desktop& desk, pid_t other_than, Duration timeout) {
  std::optional<pid_t> pid;
  wait_until(
      [&] {
        auto w = desk.find_window("pet-1");
        if (w && w->pid && *w->pid != other_than) pid = w->pid;
        return pid.has_value();
      },
      timeout, 100ms);
  return pid;
}

// Only the bundle beside it: no staging, no previous bundle.
std::vector<std::string> beside(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The child named `name` of process `parent`, from the lists of children its threads keep.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::istringstream children(text_of(task.path() / "children"));
    for (pid_t pid; children >> pid;) {
      if (text_of("/proc/" + std::to_string(pid) + "/comm") == name + "\n") return pid;
    }
  }
  return std::nullopt;
}

class Updater : public ::testing::Test {
 protected:
  LocalSite site{WOBBIN_LOCAL_MAKER_PORT};
  Desktop desk{DesktopOptions{.tray = true}};
  fs::path opened = catch_opened_urls(desk);
  fs::path apps = desk.root() / "Applications";
  fs::path bundle = apps / kBundle;
  fs::path work = desk.root() / "work";
  ms::SecretKey key = local_key();

  void SetUp() override {
    lay_out(bundle, "old");
    fs::create_directories(work);
  }
  Process& start() { return desk.start({(bundle / "Contents" / "MacOS" / "wobbin-pet").string()}); }
  std::string build() { return text_of(bundle / "Contents" / "build.txt"); }
  // Waits for the n-th opened address; it must be the download page.
  void expect_download_page(std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return lines_of(opened).size() >= n; }, 20s)) << "the download page did not open";
    auto urls = lines_of(opened);
    if (urls.size() >= n) {
      EXPECT_EQ(urls[n - 1], site.url(kDownloadPage));
    }
  }
};

TEST_F(Updater, InstallsTheOfferSwapsTheBundleAndRelaunches) {
  std::string good = archive(work, kBundle, "new");
  site.serve("/app-latest.json",
             manifest(site, "/wobbin-pet-0.7.0.tar.gz", good.size(), ms::sign(key, good, true, "wobbin-pet 0.7.0")));
  site.serve("/wobbin-pet-0.7.0.tar.gz", slowly(good));

  Process& old = start();
  auto pet = pet_of(desk, old.pid(), 30s);
  ASSERT_TRUE(pet) << old.errors();
  ASSERT_TRUE(wait_for_file(desk.data_home() / "pet.wobbin.app" / "update-told.txt", 20s)) << old.errors();
  EXPECT_EQ(text_of(desk.data_home() / "pet.wobbin.app" / "update-told.txt"), "0.7.0");
  EXPECT_TRUE(bubble_seen(desk, *pet, "ready.png", 10s)) << "no \"New version ready\" note";
  EXPECT_EQ(site.requests("GET", "/app-latest.json").size(), 1u);

  // The relaunched program will find a manifest signed by another key.
  std::string other = ms::sign(ms::generate(), good, true, "wobbin-pet 0.7.0");
  ASSERT_TRUE(choose_update(desk, "offer.png"));
  site.serve("/app-latest.json", manifest(site, "/wobbin-pet-0.7.0.tar.gz", good.size(), other));
  EXPECT_TRUE(wait_until([&] { return !site.requests("GET", "/wobbin-pet-0.7.0.tar.gz").empty(); }, 10s))
      << "the archive was not asked for";
  EXPECT_TRUE(bubble_seen(desk, *pet, "updating.png", 5s)) << "no progress note";

  EXPECT_EQ(old.wait(30s), 0) << old.errors();
  auto relaunched = pid_of_pet(desk, old.pid(), 30s);
  ASSERT_TRUE(relaunched) << "no relaunched program";
  std::string cmdline = text_of("/proc/" + std::to_string(*relaunched) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--after-update") + '\0' + std::to_string(old.pid()) + '\0' + "0.6.1"),
            std::string::npos);
  auto new_pet = pet_of(desk, *relaunched, 10s);
  ASSERT_TRUE(new_pet);
  EXPECT_TRUE(bubble_seen(desk, *new_pet, "updated.png", 15s)) << "no \"Updated to 0.6.1!\" note";
  EXPECT_EQ(build(), "new");
  EXPECT_TRUE(wait_until([&] { return beside(apps) == std::vector<std::string>{kBundle}; }, 20s))
      << "the previous bundle stays";
  EXPECT_TRUE(wait_reported(site, R"("from_version":"0.6.1","step":"done")", 20s)) << reported(site);
  EXPECT_NE(reported(site).find(R"("from_version":"0.6.1","reason":null,"step":"start")"), std::string::npos)
      << "the start, kept over the relaunch";

  // The relaunched program is offered the same version again, now signed by another key.
  EXPECT_TRUE(wait_until([&] { return site.requests("GET", "/app-latest.json").size() == 2; }, 20s));
  ASSERT_TRUE(choose_update(desk, "offer-again.png"));
  expect_download_page(1);
  EXPECT_TRUE(wait_reported(site, R"("detail":"signed with another key","reason":"signature","where":"update")", 20s))
      << reported(site);
  EXPECT_TRUE(bubble_seen(desk, *new_pet, "failed-signature.png", 5s));
  EXPECT_EQ(build(), "new");
  EXPECT_EQ(beside(apps), std::vector<std::string>{kBundle});
  EXPECT_EQ(kill(*relaunched, 0), 0) << "the program stopped";
  kill(*relaunched, SIGTERM);
}

// The user id in /proc/<pid>/status.
std::optional<uid_t> uid_of(pid_t pid) {
  std::istringstream status(text_of("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

// Gives `path` and everything under it to the user `uid`.
void give_to(const fs::path& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0);
}

TEST_F(Updater, ALeftoverWithAReadOnlyFolderDoesNotStopTheNextUpdate) {
  // The program runs as a user whom permissions stop, as users do: the one running the test, or
  // nobody in place of root. Its bundle holds a read-only folder, as a signed release may, and the
  // staging folder of an earlier update that could not be removed holds an old bundle with one too.
  const bool root = geteuid() == 0;
  const uid_t user = root ? 65534 : geteuid();
  fs::create_directories(bundle / "Contents" / "Resources" / "locked");
  std::ofstream(bundle / "Contents" / "Resources" / "locked" / "file") << "x";
  fs::path leftover = apps / "Wobbin Pet.update" / kBundle;
  lay_out(leftover, "older");
  fs::create_directories(leftover / "Contents" / "Resources" / "locked");
  std::ofstream(leftover / "Contents" / "Resources" / "locked" / "file") << "x";
  for (const fs::path& home : {desk.home(), desk.data_home(), desk.config_home(), desk.cache_home(),
                               desk.runtime_dir(), apps}) {
    if (root) give_to(home, user);
  }
  for (const fs::path& locked : {bundle / "Contents" / "Resources" / "locked",
                                 leftover / "Contents" / "Resources" / "locked"}) {
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(desk.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  std::string good = archive(work, kBundle, "new");
  site.serve("/app-latest.json",
             manifest(site, "/wobbin-pet-0.7.0.tar.gz", good.size(), ms::sign(key, good, true, "wobbin-pet 0.7.0")));
  site.serve("/wobbin-pet-0.7.0.tar.gz", LocalSite::Response{.body = good});

  std::vector<std::string> command{(bundle / "Contents" / "MacOS" / "wobbin-pet").string()};
  if (root) {
    command.insert(command.begin(), {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                     "--clear-groups", "--"});
  }
  Process& old = desk.start(command);
  auto pet = pet_of(desk, old.pid(), 30s);
  ASSERT_TRUE(pet) << old.errors();
  EXPECT_EQ(uid_of(old.pid()), user);
  // The start removed the leftover.
  EXPECT_TRUE(wait_until([&] { return beside(apps) == std::vector<std::string>{kBundle}; }, 10s))
      << "the leftover stays";
  ASSERT_TRUE(wait_for_file(desk.data_home() / "pet.wobbin.app" / "update-told.txt", 20s)) << old.errors();
  ASSERT_TRUE(choose_update(desk, "offer-read-only.png"));

  EXPECT_EQ(old.wait(30s), 0) << old.errors() << reported(site);
  auto relaunched = pid_of_pet(desk, old.pid(), 30s);
  ASSERT_TRUE(relaunched) << "no relaunched program; " << reported(site);
  EXPECT_EQ(uid_of(*relaunched), user);
  EXPECT_EQ(build(), "new");
  // The old bundle, read-only folder and all, went with staging.
  EXPECT_TRUE(wait_until([&] { return beside(apps) == std::vector<std::string>{kBundle}; }, 20s))
      << "a leftover stays";
  EXPECT_TRUE(lines_of(opened).empty()) << "the download page opened";
  kill(*relaunched, SIGTERM);
}

// Runs the script `name` of the source tree with `args` on this desktop; what it printed.
std::string run_script(Desktop& desk, const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", (fs::path(WOBBIN_SOURCE_DIR) / "scripts" / name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process& script = desk.start(argv);
  EXPECT_EQ(script.wait(60s), 0) << name << ": " << script.errors();
  return script.output();
}

TEST_F(Updater, KilledWhileReplacingTheBundleWithoutTheExchangeTheProgramStillStarts) {
  // Installed as a user installs it: the bundle in ~/.local/lib/wobbin-pet, and the link there
  // that the desktop entry starts.
  const fs::path lib = desk.home() / ".local" / "lib" / "wobbin-pet";
  const fs::path installed = lib / kBundle;
  const fs::path program = installed / "Contents" / "MacOS" / "wobbin-pet";
  ASSERT_EQ(run_script(desk, "install-bundle", {WOBBIN_LOCAL_MAKER_BINARY}), program.string() + "\n");
  run_script(desk, "install-desktop-entry", {program.string()});
  std::string exec;
  for (const std::string& line : lines_of(desk.data_home() / "applications" / "pet.wobbin.app.desktop")) {
    if (line.starts_with("Exec=")) exec = line.substr(5, line.find(' ') - 5);
  }
  const fs::path link = exec;
  ASSERT_EQ(link, lib / "wobbin-pet") << "the desktop entry starts " << exec;
  ASSERT_EQ(fs::read_symlink(link), program);
  std::ofstream(installed / "Contents" / "build.txt") << "old";
  std::ofstream(installed / "Contents" / "old-only.txt") << "old";

  // The release: a new build with a file the old one lacks.
  fs::path stage = work / "stage-new";
  lay_out(stage / kBundle, "new");
  std::ofstream(stage / kBundle / "Contents" / "new-only.txt") << "new";
  fs::path packed = work / "new.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + packed.string() + "' -C '" + stage.string() + "' '" + kBundle + "'").c_str()), 0);
  std::string release = text_of(packed);
  site.serve("/app-latest.json", manifest(site, "/wobbin-pet-0.7.0.tar.gz", release.size(),
                                          ms::sign(key, release, true, "wobbin-pet 0.7.0")));
  site.serve("/wobbin-pet-0.7.0.tar.gz", LocalSite::Response{.body = release});

  // On a file system that refuses the exchange, killed before the second rename that names the
  // bundle: where two renames of whole folders leave no bundle at all.
  Process& refusing = desk.start({WOBBIN_REFUSING_EXCHANGE, "--stop-at-rename", "2", "--under", installed.string(),
                                  "--", link.string()});
  auto first = pid_of_pet(desk, 0, 30s);
  ASSERT_TRUE(first) << refusing.errors();
  ASSERT_TRUE(wait_for_file(desk.data_home() / "pet.wobbin.app" / "update-told.txt", 20s)) << refusing.errors();
  ASSERT_TRUE(choose_update(desk, "offer-refused-exchange.png"));
  EXPECT_EQ(refusing.wait(60s), 0) << refusing.errors() << reported(site);
  EXPECT_NE(refusing.output().find("stopped before"), std::string::npos) << refusing.output();
  EXPECT_TRUE(wait_until([&] { return !desk.find_window("pet-1"); }, 20s)) << "the killed program's pet stays";

  // The old bundle or the new one, whole.
  auto built = [&] { return text_of(installed / "Contents" / "build.txt"); };
  auto whole = [&] {
    bool old_one = built() == "old" && fs::exists(installed / "Contents" / "old-only.txt");
    bool new_one = built() == "new" && fs::exists(installed / "Contents" / "new-only.txt");
    return old_one != new_one && fs::exists(installed / "Contents" / (old_one ? "old-only.txt" : "new-only.txt")) &&
           !fs::exists(installed / "Contents" / (old_one ? "new-only.txt" : "old-only.txt"));
  };
  for (const fs::path& way : {link, program}) {
    SCOPED_TRACE("started from " + way.string());
    Process& app = desk.start({way.string()});
    auto pet = pet_of(desk, app.pid(), 30s);
    EXPECT_TRUE(pet) << "exit " << app.wait(0ms).value_or(-1) << ": " << app.errors();
    EXPECT_TRUE(wait_until([&] { return beside(lib) == std::vector<std::string>{kBundle, "wobbin-pet"}; }, 20s))
        << "leftovers stay";
    EXPECT_TRUE(whole()) << "build " << built();
    app.kill();
    EXPECT_TRUE(wait_until([&] { return !desk.find_window("pet-1"); }, 20s));
  }
}

TEST_F(Updater, FailuresOpenTheDownloadPageAndKeepTheOldBundle) {
  // A release whose top folder has another name than the installed bundle.
  std::string misnamed = archive(work, "Wobbin Pet 0.7.0.app", "new");
  site.serve("/app-latest.json",
             manifest(site, "/wobbin-pet-0.7.0.tar.gz", misnamed.size(), ms::sign(key, misnamed, true, "0.7.0")));
  std::string tampered = misnamed;
  tampered[tampered.size() / 2] ^= 0x01;
  site.serve("/wobbin-pet-0.7.0.tar.gz", slowly(tampered));

  Process& app = start();
  auto pet = pet_of(desk, app.pid(), 30s);
  ASSERT_TRUE(pet) << app.errors();
  ASSERT_TRUE(wait_for_file(desk.data_home() / "pet.wobbin.app" / "update-told.txt", 20s));

  // A second start while an update could be using the staging and previous bundles leaves them.
  fs::create_directories(apps / "Wobbin Pet.update" / "Wobbin Pet.app");
  fs::create_directories(apps / "Wobbin Pet.old" / "Contents");
  EXPECT_EQ(start().wait(20s), 0);
  EXPECT_TRUE(fs::exists(apps / "Wobbin Pet.update" / "Wobbin Pet.app"));
  EXPECT_TRUE(fs::exists(apps / "Wobbin Pet.old" / "Contents"));
  fs::remove_all(apps / "Wobbin Pet.update");
  fs::remove_all(apps / "Wobbin Pet.old");

  // A tampered archive.
  ASSERT_TRUE(choose_update(desk, "offer.png"));
  expect_download_page(1);
  EXPECT_TRUE(
      wait_reported(site, R"("detail":"the signature does not match the file","reason":"signature","where":"update")",
                    20s))
      << reported(site);
  EXPECT_TRUE(bubble_seen(desk, *pet, "failed-tampered.png", 5s));
  EXPECT_EQ(beside(apps), std::vector<std::string>{kBundle});

  // A download that stalls: half of it, then a byte every 20 s, which never falls silent for a
  // minute. A minute without real progress ends it.
  LocalSite::Response stalled;
  stalled.body = misnamed;
  stalled.stall_after = misnamed.size() / 2;
  stalled.trickle = 20s;
  site.serve("/wobbin-pet-0.7.0.tar.gz", stalled);
  ASSERT_TRUE(choose_update(desk, "offer-after-failure.png"));
  EXPECT_TRUE(bubble_seen(desk, *pet, "stalled.png", 5s));
  EXPECT_TRUE(wait_until([&] { return lines_of(opened).size() >= 2; }, 80s)) << "the trickling download went on";
  expect_download_page(2);
  EXPECT_TRUE(wait_reported(site, R"("detail":"network","reason":"network","where":"update")", 20s))
      << reported(site);

  // The signed archive, whose bundle folder has another name.
  site.serve("/wobbin-pet-0.7.0.tar.gz", slowly(misnamed));
  ASSERT_TRUE(choose_update(desk, "offer-last.png"));
  expect_download_page(3);
  EXPECT_TRUE(wait_reported(site, R"("detail":"couldn't unpack","reason":"write","where":"update")", 20s))
      << reported(site);

  EXPECT_EQ(build(), "old");
  EXPECT_EQ(beside(apps), std::vector<std::string>{kBundle});
  EXPECT_TRUE(app.running()) << app.errors();
  EXPECT_EQ(site.requests("GET", "/wobbin-pet-0.7.0.tar.gz").size(), 3u);
}

TEST_F(Updater, AnArchiveThatUnpacksPastItsBoundFailsWhileThePetsMoveOn) {
  // A signed release that packs 264 MB into about 8 MB: eight of random bytes, then zeros.
  fs::path stage = work / "stage-huge";
  lay_out(stage / kBundle, "huge");
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(8u << 20, '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(stage / kBundle / "Contents" / "MacOS" / "wobbin-pet", std::ios::binary | std::ios::trunc) << bytes;
  }
  std::ofstream(stage / kBundle / "Contents" / "zeros").close();
  fs::resize_file(stage / kBundle / "Contents" / "zeros", 256u << 20);
  fs::path out = work / "huge.tar.gz";
  std::string command = "tar -czf '" + out.string() + "' -C '" + stage.string() + "' '" + kBundle + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string huge = text_of(out);
  ASSERT_LT(huge.size(), 10u << 20);
  site.serve("/app-latest.json",
             manifest(site, "/wobbin-pet-0.7.0.tar.gz", huge.size(), ms::sign(key, huge, true, "wobbin-pet 0.7.0")));
  site.serve("/wobbin-pet-0.7.0.tar.gz", LocalSite::Response{.body = huge});

  Process& app = start();
  auto pet = pet_of(desk, app.pid(), 30s);
  ASSERT_TRUE(pet) << app.errors();
  ASSERT_TRUE(wait_for_file(desk.data_home() / "pet.wobbin.app" / "update-told.txt", 20s)) << app.errors();
  ASSERT_TRUE(choose_update(desk, "offer-huge.png"));

  // tar is held where it is as soon as it runs: the unpack stays under way while the test looks.
  std::optional<pid_t> tar;
  ASSERT_TRUE(wait_until([&] { return (tar = child_named(app.pid(), "tar")).has_value(); }, 60s, 2ms))
      << "no unpack began; " << app.errors();
  ASSERT_EQ(kill(*tar, SIGSTOP), 0);
  EXPECT_TRUE(fs::exists(apps / "Wobbin Pet.update")) << "the unpack was already over";

  // The pets go on breathing and the tray opens: the program's main thread is not waiting.
  std::vector<Rgb> seen = desk.pixels(pet->geometry);
  int moves = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        auto now = desk.pixels(pet->geometry);
        if (now == seen) return false;
        seen = std::move(now);
        return ++moves == 3;
      },
      20s, 50ms))
      << "the pet stood still while the archive was unpacked";
  desk.screenshot(artifacts() / "unpacking.png", pet->geometry);
  if (auto icon = tray_icon(desk)) {
    auto before = menu_ids(desk);
    EXPECT_TRUE(click_tray_icon(desk, *icon));
    std::optional<WindowInfo> menu;
    EXPECT_TRUE(wait_until(
        [&] {
          for (auto& m : menus(desk)) {
            if (!before.contains(m.id)) menu = m;
          }
          return menu.has_value();
        },
        10s))
        << "the tray menu did not open while the archive was unpacked";
    if (menu) desk.screenshot(artifacts() / "unpacking-menu.png", menu->geometry);
    desk.type_key("Escape");
    EXPECT_TRUE(wait_until([&] { return menus(desk).empty(); }, 10s));
  } else {
    ADD_FAILURE() << "no icon in the tray";
  }
  EXPECT_TRUE(fs::exists(apps / "Wobbin Pet.update"));

  // Let go: the unpack crosses its bound, tar is stopped and staging removed.
  ASSERT_EQ(kill(*tar, SIGCONT), 0);
  expect_download_page(1);
  EXPECT_TRUE(wait_reported(site, R"("detail":"couldn't unpack","reason":"write","where":"update")", 20s))
      << reported(site);
  EXPECT_TRUE(wait_until([&] { return kill(*tar, 0) != 0; }, 10s)) << "tar still runs";
  EXPECT_TRUE(bubble_seen(desk, *pet, "failed-huge.png", 10s));
  EXPECT_EQ(build(), "old");
  EXPECT_EQ(beside(apps), std::vector<std::string>{kBundle});
  EXPECT_TRUE(app.running()) << app.errors();
}

}  // namespace
}  // namespace wobbin::e2e
