// Benchmark of the self-updater's hold on the event loop: the program variant built for the local
// maker's site installs a bundle of a given size (the program and incompressible filler) from the
// tray, round after round, while a probe from outside reads where the program's main thread is
// (/proc/<pid>/task/<pid>/syscall) every fraction of a millisecond. Whenever the thread is not in
// its event loop's poll it is busy or waiting on something else; the longest such stretch between
// choosing the update and the program's exit is how long the main thread was blocked. The same is
// measured over an idle stretch of the running program before the update, for comparison.
//
// Built and run by bench/update_bench.sh.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"
#include "local_site.h"
#include "minisign_keys.h"
#include "tray_menu.h"

namespace {

namespace fs = std::filesystem;
namespace ms = wobbin::tools::minisign;
using namespace wobbin::e2e;
using Clock = std::chrono::steady_clock;

const std::string kBundle = "Wobbin Pet.app";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "update_bench: %s\n", message.c_str());
  std::exit(2);
}

std::string text_of(const fs::path& p) { return read_file(p).value_or(""); }

// Where the main thread was, sampled: stretches outside the event loop's poll, with their times.
class Probe {
 public:
  struct Stretch {
    Clock::time_point start, end;
    std::string where;  // what the thread was in when the stretch began: "running" or a system call number
    bool last = false;  // ran until the process was gone: a block, the program's exit, or both
  };

  explicit Probe(pid_t pid) : path_("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall") {
    thread_ = std::thread([this] { run(); });
  }
  ~Probe() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Stretch> stretches() {
    std::lock_guard lock(mutex_);
    return stretches_;
  }
  long samples() const { return samples_; }

 private:
  void run() {
    std::optional<Stretch> open;
    char buf[256];
    bool gone = false;
    for (;;) {
      std::FILE* f = std::fopen(path_.c_str(), "r");
      std::size_t n = f ? std::fread(buf, 1, sizeof buf - 1, f) : 0;
      if (f) std::fclose(f);
      auto now = Clock::now();
      buf[n] = '\0';
      std::string first = std::string(buf).substr(0, std::string(buf).find_first_of(" \n"));
      if (first.empty()) {
        gone = true;  // the process has ended
        break;
      }
      if (stopping_) break;
      ++samples_;
      // poll (7) and ppoll (271): the event loop waiting for something to do.
      bool in_loop = first == "7" || first == "271";
      if (!in_loop && !open) open = Stretch{now, now, first};
      if (in_loop && open) {
        open->end = now;
        std::lock_guard lock(mutex_);
        stretches_.push_back(*open);
        open.reset();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (open) {
      open->end = Clock::now();
      open->last = gone;
      std::lock_guard lock(mutex_);
      stretches_.push_back(*open);
    }
  }

  std::string path_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> samples_{0};
  std::mutex mutex_;
  std::vector<Stretch> stretches_;
  std::thread thread_;
};

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The longest stretches that began within [from, to), longest first.
std::vector<Probe::Stretch> longest(const std::vector<Probe::Stretch>& all, Clock::time_point from,
                                    Clock::time_point to, std::size_t count) {
  std::vector<Probe::Stretch> in;
  for (const auto& s : all) {
    if (s.start >= from && s.start < to) in.push_back(s);
  }
  std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a.end - a.start > b.end - b.start; });
  if (in.size() > count) in.resize(count);
  return in;
}

std::string manifest(LocalSite& site, std::size_t bytes, const std::string& signature) {
  std::string escaped;
  for (char c : signature) {
    if (c == '\n') escaped += "\\n";
    else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
    else escaped += c;
  }
  return "{\"version\":\"0.7.0\",\"mac\":{\"url\":\"" + site.url("/release.tar.gz") + "\",\"bytes\":" +
         std::to_string(bytes) + ",\"signature\":\"" + escaped + "\"}}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: update_bench PROGRAM SECRET_KEY WORK [--rounds N] [--mb M] [--idle S]");
  fs::path program = argv[1];
  auto key = ms::read_secret_key_file(text_of(argv[2]));
  if (!key) die("no secret key in " + std::string(argv[2]));
  fs::path work = argv[3];
  int rounds = 3;
  std::uint64_t bundle_mb = 100;
  int idle_s = 10;
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (flag == "--mb") bundle_mb = std::stoull(argv[i + 1]);
    else if (flag == "--idle") idle_s = std::stoi(argv[i + 1]);
    else die("unknown option " + flag);
  }

  // The release: the program and incompressible filler, the bundle `bundle_mb` MB in all.
  fs::path stage = work / "stage";
  fs::create_directories(stage / kBundle / "Contents" / "MacOS");
  fs::copy_file(program, stage / kBundle / "Contents" / "MacOS" / "wobbin-pet", fs::copy_options::overwrite_existing);
  std::uint64_t want = bundle_mb * 1000 * 1000;
  std::uint64_t have = fs::file_size(program);
  if (want > have) {
    std::mt19937_64 random(42);
    std::string filler((want - have) & ~std::uint64_t{7}, '\0');
    for (std::size_t i = 0; i < filler.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(filler.data() + i, &v, 8);
    }
    std::ofstream(stage / kBundle / "Contents" / "filler.bin", std::ios::binary) << filler;
  }
  fs::path archive_path = work / "release.tar.gz";
  std::string command = "tar -czf '" + archive_path.string() + "' -C '" + stage.string() + "' '" + kBundle + "'";
  if (std::system(command.c_str()) != 0) die("tar failed");
  std::string archive = text_of(archive_path);
  std::string signature = ms::sign(*key, archive, true, "wobbin-pet 0.7.0");
  std::uint64_t unpacked = 0;
  for (const auto& e : fs::recursive_directory_iterator(stage)) {
    if (e.is_regular_file()) unpacked += e.file_size();
  }
  std::printf("bundle %.1f MB unpacked, archive %.1f MB\n", unpacked / 1e6, archive.size() / 1e6);

  LocalSite site(WOBBIN_LOCAL_MAKER_PORT);
  LocalSite::Response m;
  m.type = "application/json";
  m.body = manifest(site, archive.size(), signature);
  site.serve("/app-latest.json", m);
  LocalSite::Response a;
  a.body = archive;
  site.serve("/release.tar.gz", a);

  std::vector<double> idle_max, install_max, install_total;
  for (int round = 1; round <= rounds; ++round) {
    Desktop desk{DesktopOptions{.tray = true}};
    fs::path bundle = desk.root() / "Applications" / kBundle;
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::copy_file(program, bundle / "Contents" / "MacOS" / "wobbin-pet");
    Process& app = desk.start({(bundle / "Contents" / "MacOS" / "wobbin-pet").string()});
    if (!desk.wait_for_window("pet-1", 60s)) die("no pet window: " + app.errors());
    if (!wait_for_file(desk.data_home() / "pet.wobbin.app" / "update-told.txt", 60s)) die("no offer came");
    std::optional<Rect> icon;
    if (!wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 30s)) die("no tray icon");

    Probe probe(app.pid());
    auto idle_from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));  // the idle stretch measured
    auto chosen = Clock::now();
    if (!choose_in_tray(desk, *icon, {{6, 0}})) die("the offer is not in the tray menu");
    auto code = app.wait(300s);
    auto ended = Clock::now();
    probe.stop();
    if (!code || *code != 0) die("the install did not end the program with 0: " + app.errors());
    auto stretches = probe.stretches();

    auto idle = longest(stretches, idle_from, chosen, 1);
    auto during = longest(stretches, chosen, ended, 5);
    idle_max.push_back(idle.empty() ? 0 : ms_of(idle[0].end - idle[0].start));
    install_max.push_back(during.empty() ? 0 : ms_of(during[0].end - during[0].start));
    install_total.push_back(ms_of(ended - chosen) / 1000);
    std::printf("round %d: install %.1f s; main thread's longest stretch away from its loop: idle %.1f ms, "
                "install %.1f ms (%ld samples)\n",
                round, install_total.back(), idle_max.back(), install_max.back(), probe.samples());
    for (const auto& s : during) {
      std::printf("    %8.1f ms at %+.2f s (began in %s%s)\n", ms_of(s.end - s.start), ms_of(s.start - chosen) / 1000,
                  s.where.c_str(), s.last ? ", lasted until the program was gone" : "");
    }
    // The relaunched program runs in a session of its own; end it with the round.
    if (auto w = desk.wait_for_window("pet-1", 30s); w && w->pid && *w->pid != app.pid()) kill(*w->pid, SIGTERM);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median of %d: longest block of the main thread during the install %.1f ms (idle %.1f ms); "
              "install %.1f s\n",
              rounds, median(install_max), median(idle_max), median(install_total));
  return 0;
}
