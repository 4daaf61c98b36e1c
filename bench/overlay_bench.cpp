// The shimeji overlay with 1 and 10 walking characters drawn from the built-in pictures, beside
// the app alone (its pet window and no overlay), measured from outside under a private Xvfb and
// compositor, beside a base build measured in the same run (round after round, alternating which
// goes first, medians reported):
//   - CPU of each process while they walk: the UI process, the web and network processes, the
//     rest of the app's tree, the X server and the compositor; what the overlay adds to the app
//     alone of the same build and round;
//   - frames per second that reach the overlay window (X damage reports) and the share of the
//     window such a frame repaints, and the damage reports of the small windows the characters
//     are shown in (under a compositor a move is reported as damage too, so these are moves and
//     redraws together);
//   - memory: PSS of the app's whole tree;
//   - the machine's load while each figure was taken: the load average and the cores busy.
//
// The built-in character multiplies by itself, so the figures would depend on chance; the bench
// imports a pack of its own instead, made of the built-in pictures and actions that only walk,
// and puts the wanted number of copies out through shimeji.json.
//
//   overlay_bench <wobbin-pet> <built-in pictures folder> [--base <wobbin-pet> --base-name NAME]
//                 [--seconds S] [--settle S] [--counts 1,10] [--rounds N]
//
// Built and run by bench/overlay_bench.sh.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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
constexpr int kScreenHeight = 1080;

struct Build {
  std::string name;
  fs::path app;
};

struct Options {
  std::vector<Build> builds;  // this build first, then the base
  fs::path pictures;
  int seconds = 60;
  int settle = 10;
  int rounds = 3;
  std::vector<int> counts{1, 10};
};

// CPU figures are percent of one core.
struct Sample : CpuShares {
  double frames = 0;           // per second, into the overlay window
  std::optional<double> area;  // share of the overlay window a frame repaints, in percent; none without frames
  double redraws = 0;          // damage reports per second of the sprite windows together (moves and redraws)
  double windows = 0;          // sprite windows seen at the end
  double pss_mib = 0;
  double load = 0;  // the machine's load average over a minute, at the end
  double busy = 0;  // cores busy on the whole machine while measured, this app included
};

// ---- The machine's load --------------------------------------------------------------------------

// Jiffies of all cores together: busy, and in all.
struct CpuTimes {
  unsigned long long busy = 0, all = 0;
};

CpuTimes cpu_times() {
  std::istringstream in(slurp("/proc/stat").value_or(""));
  std::string cpu;
  in >> cpu;
  CpuTimes t;
  unsigned long long v = 0;
  // user nice system idle iowait irq softirq steal (guest time is in user time already)
  for (int field = 0; field < 8 && in >> v; ++field) {
    t.all += v;
    if (field != 3 && field != 4) t.busy += v;
  }
  return t;
}

// ---- The desktop ---------------------------------------------------------------------------------

void start_desktop(Desktop& d) {
  bench::start_desktop(d, 700, kScreenWidth, kScreenHeight);
  // The pointer rests in a corner, away from every character.
  XWarpPointer(d.x, None, DefaultRootWindow(d.x), 0, 0, 0, 0, kScreenWidth - 1, 0);
  XSync(d.x, False);
}

// Windows come and go while the bench looks at them: an error about one that is gone is no error.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The overlay: the mapped top-level window of its title that covers the whole screen.
std::optional<::Window> overlay_window(Display* x) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::optional<::Window> found;
  XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a)) continue;
    if (a.map_state != IsViewable || a.width != kScreenWidth || a.height != kScreenHeight) continue;
    // Managed in older builds, override-redirect now: known by its title.
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) && name) {
      if (std::string_view(name) == "Wobbin Pet shimeji") found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// Counts the frames drawn into the overlay window (one damage report between two readings of it)
// and how much of it they repaint, and the damage reports of the sprite windows: the mapped
// override-redirect windows smaller than the screen, looked for again every half second.
class FrameCounter {
 public:
  struct Seen {
    long frames = 0;
    std::optional<double> share;
    long redraws = 0;
    size_t windows = 0;
  };

  FrameCounter(Display* x, ::Window overlay) : x_(x), overlay_(overlay) {
    int error = 0;
    if (!XDamageQueryExtension(x_, &event_base_, &error)) die("the X server has no DAMAGE extension");
    XWindowAttributes a;
    XGetWindowAttributes(x_, overlay, &a);
    window_area_ = static_cast<double>(a.width) * a.height;
    damages_.push_back(XDamageCreate(x_, overlay, XDamageReportNonEmpty));
    parts_ = XFixesCreateRegion(x_, nullptr, 0);
    scan();
    XSync(x_, False);
    // A new damage object reports the whole window once: that is no frame.
    drain();
    seen_ = {};
    pixels_ = 0;
  }
  ~FrameCounter() {
    for (Damage d : damages_) XDamageDestroy(x_, d);
    XFixesDestroyRegion(x_, parts_);
    XSync(x_, False);
  }

  Seen count_until(Clock::time_point until) {
    auto next_scan = Clock::now();
    for (;;) {
      if (Clock::now() >= next_scan) {
        scan();
        next_scan = Clock::now() + 500ms;
      }
      drain();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    Seen seen = seen_;
    if (seen_.frames) seen.share = 100.0 * pixels_ / (window_area_ * static_cast<double>(seen_.frames));
    seen.windows = sprites_.size();
    seen_ = {};
    pixels_ = 0;
    return seen;
  }

 private:
  void scan() {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &n)) return;
    std::set<::Window> now;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (children[i] == overlay_ || !XGetWindowAttributes(x_, children[i], &a)) continue;
      if (a.map_state != IsViewable || !a.override_redirect || a.width * a.height >= kScreenWidth * kScreenHeight) continue;
      now.insert(children[i]);
      // A window's damage object ends with the window.
      if (!sprites_.count(children[i])) XDamageCreate(x_, children[i], XDamageReportNonEmpty);
    }
    if (children) XFree(children);
    sprites_ = std::move(now);
  }

  void drain() {
    while (XPending(x_)) {
      XEvent e;
      XNextEvent(x_, &e);
      if (e.type != event_base_ + XDamageNotify) continue;
      auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&e);
      XDamageSubtract(x_, notify->damage, None, parts_);
      if (notify->drawable != overlay_) {
        ++seen_.redraws;
        continue;
      }
      int count = 0;
      XRectangle bounds;
      if (XRectangle* rects = XFixesFetchRegionAndBounds(x_, parts_, &count, &bounds)) {
        for (int i = 0; i < count; ++i) pixels_ += static_cast<double>(rects[i].width) * rects[i].height;
        XFree(rects);
      }
      ++seen_.frames;
    }
    XFlush(x_);
  }

  Display* x_;
  ::Window overlay_;
  int event_base_ = 0;
  std::vector<Damage> damages_;
  std::set<::Window> sprites_;
  XserverRegion parts_ = 0;
  double window_area_ = 1;
  Seen seen_;
  double pixels_ = 0;
};

// ---- The walking pack ----------------------------------------------------------------------------

const char* kActions = R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <ActionList>
    <Action Name="Walk" Type="Move" BorderType="Floor">
      <Animation>
        <Pose Image="/shime1.png" ImageAnchor="64,128" Velocity="-2,0" Duration="6" />
        <Pose Image="/shime2.png" ImageAnchor="64,128" Velocity="-2,0" Duration="6" />
        <Pose Image="/shime1.png" ImageAnchor="64,128" Velocity="-2,0" Duration="6" />
        <Pose Image="/shime3.png" ImageAnchor="64,128" Velocity="-2,0" Duration="6" />
      </Animation>
    </Action>
    <Action Name="Falling" Type="Embedded" Class="com.group_finity.mascot.action.Fall" Gravity="2">
      <Animation><Pose Image="/shime4.png" ImageAnchor="64,128" Velocity="0,0" Duration="250" /></Animation>
    </Action>
    <Action Name="Pinched" Type="Embedded" Class="com.group_finity.mascot.action.Dragged">
      <Animation><Pose Image="/shime5.png" ImageAnchor="64,128" Velocity="0,0" Duration="1" /></Animation>
    </Action>
    <Action Name="Fall" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Dragged" Type="Sequence" Loop="true"><ActionReference Name="Pinched" /></Action>
    <Action Name="Thrown" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Stroll" Type="Sequence">
      <ActionReference Name="Walk" TargetX="${Math.floor(64 + Math.random() * (mascot.environment.workArea.width - 128))}" />
    </Action>
  </ActionList>
</Mascot>
)";

const char* kBehaviors = R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <BehaviorList>
    <Behavior Name="Fall" Frequency="0" />
    <Behavior Name="Dragged" Frequency="0" />
    <Behavior Name="Thrown" Frequency="0" />
    <Condition Condition="#{mascot.environment.floor.isOn(mascot.anchor)}">
      <Behavior Name="Stroll" Frequency="100" />
    </Condition>
  </BehaviorList>
</Mascot>
)";

// Makes the pack, imports it once with `app` and returns its character's id (from shimeji.json).
std::string import_walkers(const Options& o, const fs::path& app, const fs::path& scratch) {
  Desktop d;
  start_desktop(d);
  const fs::path pack = d.root / "home" / "Walkers.zudiduzoz";
  for (int n = 1; n <= 46; ++n) {
    std::string name = "shime" + std::to_string(n) + ".png";
    fs::create_directories(pack / "img" / "Walker");
    fs::copy_file(o.pictures / name, pack / "img" / "Walker" / name);
  }
  write_text(pack / "conf" / "actions.xml", kActions);
  write_text(pack / "conf" / "behaviors.xml", kBehaviors);
  pid_t running = spawn({app.string(), pack.string()}, d.env, d.root / "logs" / "app.log");
  const fs::path kept = d.root / "data" / "pet.wobbin.app" / "shimeji.json";
  std::smatch m;
  std::string text;
  const std::regex id(R"re("(shimeji:[0-9a-f]{16}:[0-9]+)")re");
  for (int i = 0; i < 600; ++i) {
    text = slurp(kept).value_or("");
    if (std::regex_search(text, m, id)) break;
    std::this_thread::sleep_for(50ms);
  }
  stop(running);
  if (m.empty()) die("the walking pack was not imported:\n" + slurp(d.root / "logs" / "app.log").value_or(""));
  fs::remove_all(scratch);
  fs::copy(d.root / "data", scratch, fs::copy_options::recursive);
  return m[1];
}

// ---- One measurement -----------------------------------------------------------------------------

Sample measure(const Options& o, const Build& build, const fs::path& data, const std::string& id, int count) {
  Desktop d;
  start_desktop(d);
  fs::remove_all(d.root / "data");
  fs::copy(data, d.root / "data", fs::copy_options::recursive);
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + id + "\"";
  write_text(d.root / "data" / "pet.wobbin.app" / "shimeji.json", "{\"out\":[" + out + "],\"muted\":false}");

  pid_t app = spawn({build.app.string()}, d.env, d.root / "logs" / "app.log");
  std::optional<::Window> window;
  const auto start = Clock::now();
  while (Clock::now() - start < 60s) {
    if (::waitpid(app, nullptr, WNOHANG) == app) die("the app ended:\n" + slurp(d.root / "logs" / "app.log").value_or(""));
    if (count == 0 || (window = overlay_window(d.x))) break;
    std::this_thread::sleep_for(50ms);
  }
  if (count > 0 && !window) die("no overlay window");
  // They fall in, land and start walking; a pet window appears beside them.
  std::this_thread::sleep_for(std::chrono::seconds(o.settle + (count == 0 ? 5 : 0)));

  std::unique_ptr<FrameCounter> frames;
  if (window) frames = std::make_unique<FrameCounter>(d.x, *window);
  const CpuStart cpu = cpu_start(d, app);
  const CpuTimes machine_before = cpu_times();
  const auto until = Clock::now() + std::chrono::seconds(o.seconds);
  FrameCounter::Seen drawn;
  if (frames) drawn = frames->count_until(until);
  else std::this_thread::sleep_until(until);
  Sample r;
  const double seconds = cpu_since(cpu, r);
  const CpuTimes machine_after = cpu_times();
  r.frames = static_cast<double>(drawn.frames) / seconds;
  r.area = drawn.share;
  r.redraws = static_cast<double>(drawn.redraws) / seconds;
  r.windows = static_cast<double>(drawn.windows);
  r.load = load_average();
  if (machine_after.all > machine_before.all) {
    r.busy = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)) *
             static_cast<double>(machine_after.busy - machine_before.busy) /
             static_cast<double>(machine_after.all - machine_before.all);
  }
  frames.reset();
  r.pss_mib = pss_kib(tree(app)) / 1024.0;
  if (::waitpid(app, nullptr, WNOHANG) == app) die("the app ended while measured");
  stop(app);
  return r;
}

Options parse(int argc, char** argv) {
  Options o;
  std::optional<fs::path> base;
  std::string base_name = "base";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--seconds") o.seconds = std::stoi(value());
    else if (a == "--settle") o.settle = std::stoi(value());
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--base") base = value();
    else if (a == "--base-name") base_name = value();
    else if (a == "--counts") {
      o.counts.clear();
      std::istringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.counts.push_back(std::stoi(n));
    } else positional.push_back(a);
  }
  if (positional.size() != 2)
    die("usage: overlay_bench <wobbin-pet> <pictures> [--base <wobbin-pet> --base-name NAME] [--seconds S] "
        "[--settle S] [--counts 1,10] [--rounds N]");
  o.builds.push_back({"this build", positional[0]});
  if (base) o.builds.push_back({base_name, *base});
  o.pictures = positional[1];
  for (const Build& b : o.builds)
    if (!fs::exists(b.app)) die(b.app.string() + " not found");
  if (!fs::exists(o.pictures / "shime46.png")) die("no built-in pictures in " + o.pictures.string());
  for (int n : o.counts)
    if (n < 1 || n > 100) die("counts go from 1 to 100");
  if (o.rounds < 1) die("at least one round");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  XSetErrorHandler(ignore_x_error);
  std::vector<fs::path> scratch;
  std::vector<std::string> ids;
  for (size_t b = 0; b < o.builds.size(); ++b) {
    std::fprintf(stderr, "%s: importing the walking pack...\n", o.builds[b].name.c_str());
    scratch.push_back(fs::temp_directory_path() /
                      ("wobbin-overlay-bench-data-" + std::to_string(::getpid()) + "-" + std::to_string(b)));
    ids.push_back(import_walkers(o, o.builds[b].app, scratch.back()));
  }

  std::vector<int> counts{0};
  counts.insert(counts.end(), o.counts.begin(), o.counts.end());
  // samples[build][count] = one Sample per round
  std::vector<std::map<int, std::vector<Sample>>> samples(o.builds.size());
  for (int round = 0; round < o.rounds; ++round)
    for (int n : counts)
      for (size_t k = 0; k < o.builds.size(); ++k) {
        // Alternate which build goes first, so a load that comes and goes hits both alike.
        size_t b = round % 2 ? o.builds.size() - 1 - k : k;
        std::fprintf(stderr, "round %d/%d: %s, %d walking...\n", round + 1, o.rounds, o.builds[b].name.c_str(), n);
        samples[b][n].push_back(measure(o, o.builds[b], scratch[b], ids[b], n));
      }
  for (const fs::path& p : scratch) fs::remove_all(p);

  std::printf("Median of %d round%s; %d s of walking after a %d s settle; CPU in %% of one core, the app's whole\n"
              "tree with the X server and the compositor; \"overlay adds\" is against the app alone of the same\n"
              "build and round. Overlay frames: damage reports of the overlay window per second, and the share\n"
              "of it such a frame repaints. Sprite damage: reports per second of the characters' own windows\n"
              "(a move counts, as a redraw does). Load: the machine's load average over a minute, and how many\n"
              "of its %ld cores were busy while measured, this app included.\n",
              o.rounds, o.rounds == 1 ? "" : "s", o.seconds, o.settle, ::sysconf(_SC_NPROCESSORS_ONLN));
  struct Row {
    const char* name;
    std::function<std::optional<double>(const Sample&)> get;
    const char* format;
  };
  const std::vector<Row> rows = {
      {"CPU, everything", [](const Sample& s) { return std::optional(s.total()); }, "%.2f"},
      {"  UI process", [](const Sample& s) { return std::optional(s.ui); }, "%.2f"},
      {"  web process", [](const Sample& s) { return std::optional(s.web); }, "%.2f"},
      {"  network process", [](const Sample& s) { return std::optional(s.network); }, "%.2f"},
      {"  other (sandbox)", [](const Sample& s) { return std::optional(s.other); }, "%.2f"},
      {"  X server", [](const Sample& s) { return std::optional(s.x_server); }, "%.2f"},
      {"  compositor", [](const Sample& s) { return std::optional(s.compositor); }, "%.2f"},
      {"overlay frames/s", [](const Sample& s) { return std::optional(s.frames); }, "%.2f"},
      {"  area per frame (%)", [](const Sample& s) { return s.area; }, "%.1f"},
      {"sprite damage/s", [](const Sample& s) { return std::optional(s.redraws); }, "%.1f"},
      {"sprite windows", [](const Sample& s) { return std::optional(s.windows); }, "%.0f"},
      {"PSS (MiB)", [](const Sample& s) { return std::optional(s.pss_mib); }, "%.1f"},
      {"load average", [](const Sample& s) { return std::optional(s.load); }, "%.1f"},
      {"cores busy", [](const Sample& s) { return std::optional(s.busy); }, "%.1f"},
  };
  auto figure = [&](size_t b, int n, const Row& row) {
    std::vector<double> values;
    for (const Sample& s : samples[b][n])
      if (auto v = row.get(s)) values.push_back(*v);
    return median_of(values);
  };
  // Each round against the same round's app alone.
  auto adds = [&](size_t b, int n, double (*get)(const Sample&)) {
    std::vector<double> values;
    for (size_t r = 0; r < samples[b][n].size() && r < samples[b][0].size(); ++r)
      values.push_back(get(samples[b][n][r]) - get(samples[b][0][r]));
    return median_of(values);
  };
  for (int n : counts) {
    if (n == 0) std::printf("\n%-30s", "the app alone (a pet window)");
    else std::printf("\n%-30s", (std::to_string(n) + " walking").c_str());
    for (const Build& b : o.builds) std::printf("%14s", b.name.c_str());
    if (o.builds.size() == 2) std::printf("%10s", "ratio");
    std::printf("\n");
    auto line = [](const char* name, const std::vector<std::optional<double>>& values, const char* format) {
      print_line(28, name, values, format);
    };
    auto added = [&](const char* name, double (*get)(const Sample&), const char* format) {
      std::vector<std::optional<double>> values;
      for (size_t b = 0; b < o.builds.size(); ++b) values.push_back(adds(b, n, get));
      line(name, values, format);
    };
    for (const Row& row : rows) {
      std::vector<std::optional<double>> values;
      for (size_t b = 0; b < o.builds.size(); ++b) values.push_back(figure(b, n, row));
      line(row.name, values, row.format);
      if (n > 0 && &row == &rows.front()) added("  overlay adds", [](const Sample& s) { return s.total(); }, "%.2f");
      if (n > 0 && std::string_view(row.name) == "PSS (MiB)")
        added("  overlay adds", [](const Sample& s) { return s.pss_mib; }, "%.1f");
    }
  }
  return 0;
}
