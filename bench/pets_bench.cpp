// Starts the real app under a private Xvfb and compositor with 1, 5 and 10 pets and measures it
// from outside, beside a base build measured in the same run (round after round, alternating
// which goes first, medians reported):
//   - first paint: from start to the first pet on screen, and to every pet;
//   - idle CPU of each process: the UI process, the web and network processes, the rest of the
//     app's tree (sandbox helpers), the X server and the compositor;
//   - the UI process alone while the web processes are stopped (what the polling threads cost);
//   - frames per second that reach the pet windows (X damage reports);
//   - memory: PSS of the app's whole tree, and per added pet.
//
//   pets_bench <wobbin-pet> [--base <wobbin-pet> --base-name NAME] [--rounds N] [--idle SECONDS]
//              [--settle SECONDS] [--ui-alone SECONDS] [--counts 1,5,10]
//
// Built and run by bench/pets_bench.sh.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_desktop.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1200;
constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 360;
constexpr int kColumns = kScreenWidth / kWindowWidth;  // 6 by 2 windows fit without overlap
// The pet box within a window: 260 by 260 at (30, 100). The probe watches the column through
// its middle, where every built-in pet has its body.
constexpr int kProbeX = 160;
constexpr int kProbeTop = 100;
constexpr int kProbeHeight = 260;
constexpr int kPaintedPixels = 10;

struct Build {
  std::string name;
  fs::path app;
};

struct Options {
  std::vector<Build> builds;  // this build first, then the base
  int rounds = 3;
  int idle_seconds = 20;
  int settle_seconds = 5;
  int ui_alone_seconds = 10;
  std::vector<int> counts{1, 5, 10};
};

// CPU figures are percent of one core.
struct Sample {
  std::optional<double> first_paint;  // seconds from start
  std::optional<double> all_painted;
  double ui = 0, web = 0, network = 0, other = 0, x_server = 0, compositor = 0;
  double ui_alone = 0;
  double frames = 0;  // per second, all pet windows together
  double pss_mib = 0;
  double total() const { return ui + web + network + other + x_server + compositor; }
};

// ---- The desktop ---------------------------------------------------------------------------------

// Returns the backdrop's pixel value.
unsigned long start_desktop(Desktop& d) {
  bench::start_desktop(d, 640, kScreenWidth, kScreenHeight);
  // A plain backdrop of one colour under everything: a pet's first paint is the first change to it.
  XSetWindowAttributes attrs{};
  XColor colour{};
  colour.red = 0x2800;
  colour.green = 0x3000;
  colour.blue = 0x3800;
  XAllocColor(d.x, DefaultColormap(d.x, DefaultScreen(d.x)), &colour);
  attrs.background_pixel = colour.pixel;
  attrs.override_redirect = True;
  Window backdrop = XCreateWindow(d.x, DefaultRootWindow(d.x), 0, 0, kScreenWidth, kScreenHeight, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
  XMapWindow(d.x, backdrop);
  XLowerWindow(d.x, backdrop);
  XSync(d.x, False);
  // Out of every pet's cursor circle, so no pet turns its head while we measure.
  XWarpPointer(d.x, None, DefaultRootWindow(d.x), 0, 0, 0, 0, kScreenWidth - 1, kScreenHeight - 1);
  XSync(d.x, False);
  return colour.pixel;
}

struct Place {
  int x = 0, y = 0;
};

std::vector<Place> places(int count) {
  std::vector<Place> all;
  for (int i = 0; i < count; ++i) all.push_back({(i % kColumns) * kWindowWidth, (i / kColumns) * (kWindowHeight + 20)});
  return all;
}

void write_pets(const Desktop& d, const std::vector<Place>& where) {
  fs::path folder = d.root / "data" / "pet.wobbin.app";
  fs::create_directories(folder);
  std::string json = "{";
  for (size_t i = 0; i < where.size(); ++i) {
    if (i) json += ",";
    json += "\"pet-" + std::to_string(i + 1) + "\":{\"x\":" + std::to_string(where[i].x) + ",\"y\":" +
            std::to_string(where[i].y) + ",\"pet\":\"wobbin\"}";
  }
  json += "}";
  std::ofstream(folder / "pets.json") << json;
}

// The probe column of one pet window, as pixel values.
std::vector<unsigned long> probe(Display* x, const Place& p) {
  XImage* image = XGetImage(x, DefaultRootWindow(x), p.x + kProbeX, p.y + kProbeTop, 1, kProbeHeight, AllPlanes,
                            ZPixmap);
  std::vector<unsigned long> column(kProbeHeight);
  if (!image) return column;
  for (int y = 0; y < kProbeHeight; ++y) column[y] = XGetPixel(image, 0, y);
  XDestroyImage(image);
  return column;
}

int not_backdrop(const std::vector<unsigned long>& column, unsigned long backdrop) {
  int count = 0;
  for (unsigned long p : column) count += (p & 0xffffff) != (backdrop & 0xffffff);
  return count;
}

// Counts the frames drawn into the pet windows (the mapped top-level windows of a pet window's
// size): one damage report per window between two readings of it.
class FrameCounter {
 public:
  explicit FrameCounter(Display* x) : x_(x) {
    int error = 0;
    if (!XDamageQueryExtension(x_, &event_base_, &error)) die("the X server has no DAMAGE extension");
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &n);
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(x_, children[i], &a)) continue;
      if (a.map_state != IsViewable || a.width != kWindowWidth || a.height != kWindowHeight) continue;
      damages_.push_back(XDamageCreate(x_, children[i], XDamageReportNonEmpty));
    }
    if (children) XFree(children);
    XSync(x_, False);
    drain();
    frames_ = 0;
  }
  ~FrameCounter() {
    for (Damage d : damages_) XDamageDestroy(x_, d);
    XSync(x_, False);
  }
  int windows() const { return static_cast<int>(damages_.size()); }

  // Counts until `until`, then returns the frames seen since the last call.
  long count_until(Clock::time_point until) {
    for (;;) {
      drain();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    long n = frames_;
    frames_ = 0;
    return n;
  }

 private:
  void drain() {
    while (XPending(x_)) {
      XEvent e;
      XNextEvent(x_, &e);
      if (e.type == event_base_ + XDamageNotify) {
        auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&e);
        XDamageSubtract(x_, notify->damage, None, None);
        ++frames_;
      }
    }
    XFlush(x_);
  }

  Display* x_;
  int event_base_ = 0;
  std::vector<Damage> damages_;
  long frames_ = 0;
};

Sample measure(const Options& o, const Build& build, int count) {
  Desktop d;
  const unsigned long backdrop = start_desktop(d);
  auto where = places(count);
  write_pets(d, where);
  // The compositor shows the backdrop everywhere before the app starts.
  auto bare = [&] {
    for (const auto& p : where)
      if (not_backdrop(probe(d.x, p), backdrop) != 0) return false;
    return true;
  };
  for (int i = 0; i < 250 && !bare(); ++i) std::this_thread::sleep_for(20ms);
  if (!bare()) die("the backdrop did not show");

  Sample r;
  const auto start = Clock::now();
  pid_t app = spawn({build.app.string()}, d.env, d.root / "logs" / "app.log");
  std::vector<bool> seen(where.size(), false);
  size_t seen_count = 0;
  while (seen_count < where.size() && Clock::now() - start < 60s) {
    for (size_t i = 0; i < where.size(); ++i) {
      if (seen[i] || not_backdrop(probe(d.x, where[i]), backdrop) < kPaintedPixels) continue;
      seen[i] = true;
      ++seen_count;
      double at = std::chrono::duration<double>(Clock::now() - start).count();
      if (!r.first_paint) r.first_paint = at;
      if (seen_count == where.size()) r.all_painted = at;
    }
    if (::waitpid(app, nullptr, WNOHANG) == app) {
      auto log = slurp(d.root / "logs" / "app.log").value_or("");
      die(build.name + " ended during start-up:\n" + log);
    }
    std::this_thread::sleep_for(5ms);
  }

  std::this_thread::sleep_for(std::chrono::seconds(o.settle_seconds));
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto pids = tree(app);
  std::map<pid_t, Kind> kinds;
  for (pid_t p : pids) kinds[p] = kind_of(p, app);
  auto of = [&](Kind k) { return [&, k](pid_t p) { return kinds.count(p) && kinds.at(p) == k; }; };
  const std::set<pid_t> xs{d.server, d.compositor};

  auto frames = std::make_unique<FrameCounter>(d.x);
  auto before = ticks_of(pids);
  auto x_before = ticks_of(xs);
  const auto idle_start = Clock::now();
  long drawn = frames->count_until(idle_start + std::chrono::seconds(o.idle_seconds));
  auto after = ticks_of(pids);
  auto x_after = ticks_of(xs);
  const double seconds = std::chrono::duration<double>(Clock::now() - idle_start).count();
  auto share = [&](unsigned long long ticks) { return 100.0 * static_cast<double>(ticks) / hz / seconds; };
  r.ui = share(spent(before, after, of(Kind::ui)));
  r.web = share(spent(before, after, of(Kind::web)));
  r.network = share(spent(before, after, of(Kind::network)));
  r.other = share(spent(before, after, of(Kind::other)));
  r.x_server = share(spent(x_before, x_after, [&](pid_t p) { return p == d.server; }));
  r.compositor = share(spent(x_before, x_after, [&](pid_t p) { return p == d.compositor; }));
  r.frames = static_cast<double>(drawn) / seconds;
  if (frames->windows() != count) {
    std::fprintf(stderr, "pets_bench: %s shows %d of %d pet windows\n", build.name.c_str(), frames->windows(), count);
  }
  frames.reset();  // while its windows still exist
  r.pss_mib = pss_kib(tree(app)) / 1024.0;

  // The UI process on its own: with the web processes stopped, what is left is the UI's own work.
  if (o.ui_alone_seconds > 0) {
    std::vector<pid_t> web;
    for (const auto& [p, k] : kinds)
      if (k == Kind::web) web.push_back(p);
    for (pid_t p : web) ::kill(p, SIGSTOP);
    std::this_thread::sleep_for(1s);
    auto ui_before = ticks_of({app});
    const auto alone_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.ui_alone_seconds));
    auto ui_after = ticks_of({app});
    const double alone = std::chrono::duration<double>(Clock::now() - alone_start).count();
    r.ui_alone = 100.0 * static_cast<double>(spent(ui_before, ui_after, [](pid_t) { return true; })) / hz / alone;
    for (pid_t p : web) ::kill(p, SIGCONT);
  }
  stop(app);
  return r;
}

Options parse(int argc, char** argv) {
  Options o;
  std::optional<fs::path> base;
  std::string base_name = "base";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--idle") o.idle_seconds = std::stoi(value());
    else if (a == "--settle") o.settle_seconds = std::stoi(value());
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--ui-alone") o.ui_alone_seconds = std::stoi(value());
    else if (a == "--base") base = value();
    else if (a == "--base-name") base_name = value();
    else if (a == "--counts") {
      o.counts.clear();
      std::istringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.counts.push_back(std::stoi(n));
    } else if (o.builds.empty()) o.builds.push_back({"this build", a});
    else die("unknown argument " + a);
  }
  if (o.builds.empty()) die("usage: pets_bench <wobbin-pet> [--base <wobbin-pet> --base-name NAME] [--rounds N] [--idle S] [--settle S] [--ui-alone S] [--counts 1,5,10]");
  if (base) o.builds.push_back({base_name, *base});
  for (const auto& b : o.builds)
    if (!fs::exists(b.app)) die(b.app.string() + " not found");
  for (int n : o.counts)
    if (n < 1 || n > 12) die("pet counts go from 1 to 12");
  if (o.rounds < 1) die("at least one round");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // samples[build][count] = one Sample per round
  std::vector<std::map<int, std::vector<Sample>>> samples(o.builds.size());
  for (int round = 0; round < o.rounds; ++round) {
    for (int n : o.counts) {
      for (size_t k = 0; k < o.builds.size(); ++k) {
        // Alternate which build goes first, so a load that comes and goes hits both alike.
        size_t b = round % 2 ? o.builds.size() - 1 - k : k;
        std::fprintf(stderr, "round %d/%d: %s, %d pet%s...\n", round + 1, o.rounds, o.builds[b].name.c_str(), n,
                     n == 1 ? "" : "s");
        samples[b][n].push_back(measure(o, o.builds[b], n));
      }
    }
  }

  std::printf("Median of %d round%s; idle %d s after a %d s settle; CPU in %% of one core; the UI alone with the\n"
              "web processes stopped for %d s; frames per second reaching the pet windows; PSS of the app's tree.\n",
              o.rounds, o.rounds == 1 ? "" : "s", o.idle_seconds, o.settle_seconds, o.ui_alone_seconds);
  struct Row {
    const char* name;
    std::function<std::optional<double>(const Sample&, int pets)> get;
    const char* format;
  };
  auto opt = [](const std::optional<double>& v) { return v; };
  const std::vector<Row> rows = {
      {"first paint (s)", [&](const Sample& s, int) { return opt(s.first_paint); }, "%.2f"},
      {"all painted (s)", [&](const Sample& s, int) { return opt(s.all_painted); }, "%.2f"},
      {"CPU, everything", [](const Sample& s, int) { return std::optional(s.total()); }, "%.2f"},
      {"CPU per pet", [](const Sample& s, int n) { return std::optional(s.total() / n); }, "%.2f"},
      {"  UI process", [](const Sample& s, int) { return std::optional(s.ui); }, "%.2f"},
      {"  web process", [](const Sample& s, int) { return std::optional(s.web); }, "%.2f"},
      {"  network process", [](const Sample& s, int) { return std::optional(s.network); }, "%.2f"},
      {"  other (sandbox)", [](const Sample& s, int) { return std::optional(s.other); }, "%.2f"},
      {"  X server", [](const Sample& s, int) { return std::optional(s.x_server); }, "%.2f"},
      {"  compositor", [](const Sample& s, int) { return std::optional(s.compositor); }, "%.2f"},
      {"UI alone per pet", [](const Sample& s, int n) { return std::optional(s.ui_alone / n); }, "%.3f"},
      {"frames/s per pet", [](const Sample& s, int n) { return std::optional(s.frames / n); }, "%.2f"},
      {"PSS (MiB)", [](const Sample& s, int) { return std::optional(s.pss_mib); }, "%.1f"},
  };
  auto figure = [&](size_t b, int n, const Row& row) -> std::optional<double> {
    std::vector<double> values;
    for (const Sample& s : samples[b][n])
      if (auto v = row.get(s, n)) values.push_back(*v);
    if (values.empty()) return std::nullopt;
    return median(values);
  };
  // PSS per added pet, each round against the same round's single pet.
  auto added = [&](size_t b, int n) -> std::optional<double> {
    if (n <= 1 || !samples[b].count(1)) return std::nullopt;
    std::vector<double> values;
    for (size_t r = 0; r < samples[b][n].size() && r < samples[b][1].size(); ++r)
      values.push_back((samples[b][n][r].pss_mib - samples[b][1][r].pss_mib) / (n - 1));
    return median(values);
  };

  auto cell = [](std::optional<double> v, const char* format) {
    if (!v) return std::string("never");
    char buf[32];
    std::snprintf(buf, sizeof buf, format, *v);
    return std::string(buf);
  };
  for (int n : o.counts) {
    std::printf("\n%d pet%s%-*s", n, n == 1 ? "" : "s", n == 1 ? 17 : 16, "");
    for (const auto& b : o.builds) std::printf("%14s", b.name.c_str());
    if (o.builds.size() == 2) std::printf("%10s", "ratio");
    std::printf("\n");
    auto line = [&](const char* name, std::vector<std::optional<double>> values, const char* format) {
      std::printf("  %-20s", name);
      for (const auto& v : values) std::printf("%14s", cell(v, format).c_str());
      if (values.size() == 2 && values[0] && values[1] && *values[1] != 0) std::printf("%10.2f", *values[0] / *values[1]);
      std::printf("\n");
    };
    for (const Row& row : rows) {
      std::vector<std::optional<double>> values;
      for (size_t b = 0; b < o.builds.size(); ++b) values.push_back(figure(b, n, row));
      line(row.name, values, row.format);
    }
    if (n > 1) {
      std::vector<std::optional<double>> values;
      for (size_t b = 0; b < o.builds.size(); ++b) values.push_back(added(b, n));
      line("PSS per added pet", values, "%.1f");
    }
  }
  return 0;
}
