// Starts the real app under a private Xvfb and compositor with 1 and 5 pets and measures it from
// outside, awake and asleep, beside a base build measured in the same run (round after round,
// alternating which goes first; medians reported, each with the load average it was measured at):
//   - first paint: from start to the first pet on screen, and to every pet; nothing is measured
//     before every pet has painted;
//   - idle CPU of each process: the UI process, the web and network processes, the rest of the
//     app's tree (sandbox helpers), the X server and the compositor; per pet, and per added pet;
//   - the UI process alone while the web processes are stopped (what its own threads cost);
//   - frames per second that reach the pet windows (X damage reports), and the changes (moves,
//     restacks, redraws) of the small windows beside them, where a build draws the sleeping mark;
//   - memory: PSS of the app's whole tree, and per added pet.
//
// Asleep: the pets nap after 300 s without input, as for a user. Once every pet has painted, the
// pointer moves by a pixel (input, which starts those 300 s afresh) and the pets are measured
// awake; 300 s later they nap and are measured again. Runs overlap while they wait with their
// pets awake, and take turns for everything else (see Runner).
//
// The X server is measured in one state: warmed by a read of the whole screen before the app
// starts. Xvfb's allocator (glibc malloc) returns the top of its heap to the system whenever a
// freed block leaves more than its trim threshold free there, and faults the pages in again for
// the next frame: 270 heap resizes in 8 s with five pets. The first free of a block larger than
// its mmap threshold (128 KiB at first) raises both thresholds to that size, for good. Reading the
// whole screen frees a block of its size (9 MB here), as any screenshot does on a real desktop;
// a run whose X server never did so costs the X server about twice as much per frame.
//
//   pets_bench <wobbin-pet> [--base <wobbin-pet> --base-name NAME] [--rounds N] [--idle SECONDS]
//              [--settle SECONDS] [--ui-alone SECONDS] [--counts 1,5] [--awake-only]
//
// Built and run by bench/pets_bench.sh.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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
// Smaller windows than this beside the pets are where a build draws the sleeping mark.
constexpr int kSmallWindow = 200;
constexpr auto kNap = 300s;  // the program's time without input before the pets nap

const char* const kUsage =
    "usage: pets_bench <wobbin-pet> [--base <wobbin-pet> --base-name NAME] [--rounds N] [--idle SECONDS]\n"
    "                  [--settle SECONDS] [--ui-alone SECONDS] [--counts 1,5] [--awake-only]\n"
    "\n"
    "Measures the app with each count of pets, awake and asleep (300 s after the last input, as for a\n"
    "user), beside the base build, for N rounds (default 3), and prints medians, ratios and the load\n"
    "average each was measured at. Each measurement lasts --idle seconds (20) after --settle seconds (5);\n"
    "then the web processes are stopped for --ui-alone seconds (10) to measure the UI process alone.\n"
    "--awake-only skips the asleep measurements (and the wait for them).\n";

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
  bool asleep = true;
  std::vector<int> counts{1, 5};
};

// One measurement of the pets in one state. CPU figures are percent of one core.
struct Phase : CpuShares {
  bool measured = false;
  double ui_alone = 0;
  double frames = 0;        // per second, all pet windows together
  double small_changes = 0; // per second, all small windows together
  double pss_mib = 0;
  double load = 0;          // the 1-minute load average at the end
};

struct Sample {
  std::optional<double> first_paint;  // seconds from start
  std::optional<double> all_painted;
  Phase awake, asleep;
};

void log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "%s\n", line.c_str());
}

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

// Milliseconds since the last input, as the X server counts them (what the program reads).
unsigned long idle_ms(Display* x) {
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  unsigned long idle = 0;
  if (info && XScreenSaverQueryInfo(x, DefaultRootWindow(x), info)) idle = info->idle;
  if (info) XFree(info);
  return idle;
}

// Input from a user: the pointer a pixel to the left and back, in the screen's corner.
void nudge_pointer(Display* x) {
  XTestFakeMotionEvent(x, -1, kScreenWidth - 2, kScreenHeight - 1, CurrentTime);
  XTestFakeMotionEvent(x, -1, kScreenWidth - 1, kScreenHeight - 1, CurrentTime);
  XSync(x, False);
}

// Counts the frames drawn into the pet windows (the mapped top-level windows of a pet window's
// size): one damage report per window between two readings of it. Also counts the changes of the
// small windows: their damage reports, and the configure notices of their moves and restacks.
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
      if (!XGetWindowAttributes(x_, children[i], &a) || a.map_state != IsViewable) continue;
      if (a.width == kWindowWidth && a.height == kWindowHeight) {
        pets_.insert(XDamageCreate(x_, children[i], XDamageReportNonEmpty));
      } else if (a.override_redirect && a.width < kSmallWindow && a.height < kSmallWindow) {
        small_.insert(XDamageCreate(x_, children[i], XDamageReportNonEmpty));
        XSelectInput(x_, children[i], StructureNotifyMask);
        small_windows_.push_back(children[i]);
      }
    }
    if (children) XFree(children);
    XSync(x_, False);
    drain();
    frames_ = changes_ = 0;
  }
  ~FrameCounter() {
    for (Damage d : pets_) XDamageDestroy(x_, d);
    for (Damage d : small_) XDamageDestroy(x_, d);
    for (::Window w : small_windows_) XSelectInput(x_, w, NoEventMask);
    XSync(x_, False);
  }
  int windows() const { return static_cast<int>(pets_.size()); }
  int small_windows() const { return static_cast<int>(small_.size()); }

  // Counts until `until`; then frames and small-window changes since the last call.
  std::pair<long, long> count_until(Clock::time_point until) {
    for (;;) {
      drain();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    std::pair<long, long> n{frames_, changes_};
    frames_ = changes_ = 0;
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
        if (pets_.count(notify->damage)) ++frames_;
        else ++changes_;
      } else if (e.type == ConfigureNotify) {
        ++changes_;
      }
    }
    XFlush(x_);
  }

  Display* x_;
  int event_base_ = 0;
  std::set<Damage> pets_, small_;
  std::vector<::Window> small_windows_;
  long frames_ = 0, changes_ = 0;
};

// ---- One run: a build with a count of pets, awake and then asleep --------------------------------

// Runs take turns with the machine: a run starts its app, waits for every first paint, settles
// and measures the pets awake while no other run does anything but wait with its pets awake
// (which costs little); it then waits on its own for the nap and takes its turn again for it.
// A start is put off while a nap is due before it would end, so that no run's napping pets ever
// wait for a turn (the base build's would load the machine while another run measures).
class Runner {
 public:
  explicit Runner(const Options& o) : o_(o) {}

  // `started` is set once the run has measured its pets awake and let go of the machine.
  Sample run(const Build& build, int count, std::promise<void>& started) {
    Sample r;
    Desktop d;
    pid_t app = -1;
    Clock::time_point nap;
    {
      Turn turn(*this, nullptr);
      app = start(d, build, count, r);
      // The pets nap once this long has passed without input.
      nudge_pointer(d.x);
      nap = Clock::now() + kNap;
      if (o_.asleep) turn.announce(nap);
      std::this_thread::sleep_for(std::chrono::seconds(o_.settle_seconds));
      r.awake = measure(d, app, count);
    }
    started.set_value();
    if (o_.asleep) {
      Turn turn(*this, &nap);
      // The program's idle thread notices within a second of the X server's count passing 300 s.
      while (Clock::now() < nap || idle_ms(d.x) < std::chrono::milliseconds(kNap).count() + 1000) {
        std::this_thread::sleep_for(200ms);
        if (::waitpid(app, nullptr, WNOHANG) == app) die(build.name + " ended while its pets were awake");
      }
      std::this_thread::sleep_for(std::chrono::seconds(o_.settle_seconds));
      r.asleep = measure(d, app, count);
      stop(app);
    } else {
      Turn turn(*this, nullptr);
      stop(app);
    }
    return r;
  }

 private:
  // The machine, held by one run at a time. A run that waits for its pets' nap holds it from
  // shortly before the nap; any other takes it only when no nap is due before it would be done.
  class Turn {
   public:
    Turn(Runner& runner, const Clock::time_point* nap) : r_(runner), lock_(runner.mutex_) {
      if (nap) {
        r_.free_.wait_until(lock_, *nap - kEarly, [] { return false; });  // no earlier
        r_.free_.wait(lock_, [&] { return !r_.busy_; });
        r_.naps_.erase(r_.naps_.find(*nap));
      } else {
        const auto needs = std::chrono::seconds(r_.o_.settle_seconds + r_.o_.idle_seconds + r_.o_.ui_alone_seconds) + 30s;
        while (r_.busy_ || (!r_.naps_.empty() && *r_.naps_.begin() - kEarly < Clock::now() + needs)) {
          r_.free_.wait_for(lock_, 500ms);
        }
      }
      r_.busy_ = true;
      lock_.unlock();
    }
    ~Turn() {
      lock_.lock();
      r_.busy_ = false;
      r_.free_.notify_all();
    }
    void announce(Clock::time_point nap) {
      std::lock_guard lock(r_.mutex_);
      r_.naps_.insert(nap);
    }

   private:
    static constexpr auto kEarly = 2s;
    Runner& r_;
    std::unique_lock<std::mutex> lock_;
  };

  // Starts the app with `count` pets and waits for every one to be on screen.
  pid_t start(Desktop& d, const Build& build, int count, Sample& r) {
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

    const auto begun = Clock::now();
    pid_t app = spawn({build.app.string()}, d.env, d.root / "logs" / "app.log");
    std::vector<bool> seen(where.size(), false);
    size_t seen_count = 0;
    // However long it takes: nothing is measured before every pet is on screen.
    while (seen_count < where.size()) {
      for (size_t i = 0; i < where.size(); ++i) {
        if (seen[i] || not_backdrop(probe(d.x, where[i]), backdrop) < kPaintedPixels) continue;
        seen[i] = true;
        ++seen_count;
        double at = std::chrono::duration<double>(Clock::now() - begun).count();
        if (!r.first_paint) r.first_paint = at;
        if (seen_count == where.size()) r.all_painted = at;
      }
      if (::waitpid(app, nullptr, WNOHANG) == app) {
        auto text = slurp(d.root / "logs" / "app.log").value_or("");
        die(build.name + " ended during start-up:\n" + text);
      }
      std::this_thread::sleep_for(5ms);
    }
    return app;
  }

 private:
  Phase measure(Desktop& d, pid_t app, int count) {
    Phase r;
    auto frames = std::make_unique<FrameCounter>(d.x);
    const CpuStart cpu = cpu_start(d, app);
    auto [drawn, changed] = frames->count_until(cpu.at + std::chrono::seconds(o_.idle_seconds));
    const double seconds = cpu_since(cpu, r);
    r.frames = static_cast<double>(drawn) / seconds;
    r.small_changes = static_cast<double>(changed) / seconds;
    r.load = load_average();
    if (frames->windows() != count) log("pets_bench: " + std::to_string(frames->windows()) + " of " +
                                        std::to_string(count) + " pet windows are shown");
    frames.reset();  // while its windows still exist
    r.pss_mib = pss_kib(tree(app)) / 1024.0;

    // The UI process on its own: with the web processes stopped, what is left is the UI's own work.
    if (o_.ui_alone_seconds > 0) {
      std::vector<pid_t> web;
      for (const auto& [p, k] : cpu.kinds)
        if (k == Kind::web) web.push_back(p);
      for (pid_t p : web) ::kill(p, SIGSTOP);
      std::this_thread::sleep_for(1s);
      auto ui_before = ticks_of({app});
      const auto alone_start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(o_.ui_alone_seconds));
      auto ui_after = ticks_of({app});
      const double alone = std::chrono::duration<double>(Clock::now() - alone_start).count();
      const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
      r.ui_alone = 100.0 * static_cast<double>(spent(ui_before, ui_after, [](pid_t) { return true; })) / hz / alone;
      for (pid_t p : web) ::kill(p, SIGCONT);
    }
    r.measured = true;
    return r;
  }

  const Options& o_;
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
  std::multiset<Clock::time_point> naps_;  // of the runs waiting for their pets to nap
};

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
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--idle") o.idle_seconds = std::stoi(value());
    else if (a == "--settle") o.settle_seconds = std::stoi(value());
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--ui-alone") o.ui_alone_seconds = std::stoi(value());
    else if (a == "--awake-only") o.asleep = false;
    else if (a == "--base") base = value();
    else if (a == "--base-name") base_name = value();
    else if (a == "--counts") {
      o.counts.clear();
      std::istringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.counts.push_back(std::stoi(n));
    } else if (a.rfind("--", 0) == 0) die("unknown option " + a + "\n" + kUsage);
    else if (o.builds.empty()) o.builds.push_back({"this build", a});
    else die("unknown argument " + a);
  }
  if (o.builds.empty()) die(kUsage);
  if (base) o.builds.push_back({base_name, *base});
  for (const auto& b : o.builds)
    if (!fs::exists(b.app)) die(b.app.string() + " not found");
  for (int n : o.counts)
    if (n < 1 || n > 12) die("pet counts go from 1 to 12");
  if (o.rounds < 1) die("at least one round");
  return o;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // windows that went away meanwhile

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  XInitThreads();
  XSetErrorHandler(ignore_x_errors);
  Runner runner(o);

  // samples[build][count] = one Sample per round
  std::vector<std::map<int, std::vector<Sample>>> samples(o.builds.size());
  std::mutex samples_mutex;
  std::vector<std::thread> runs;
  const auto begun = Clock::now();
  for (int round = 0; round < o.rounds; ++round) {
    for (int n : o.counts) {
      for (size_t k = 0; k < o.builds.size(); ++k) {
        // Alternate which build goes first, so a load that comes and goes hits both alike.
        size_t b = round % 2 ? o.builds.size() - 1 - k : k;
        long at = static_cast<long>(std::chrono::duration<double>(Clock::now() - begun).count());
        log("[" + std::to_string(at) + " s] round " + std::to_string(round + 1) + "/" + std::to_string(o.rounds) +
            ": " + o.builds[b].name + ", " + std::to_string(n) + " pet" + (n == 1 ? "" : "s") + "...");
        std::promise<void> started;
        auto awake = started.get_future();
        runs.emplace_back([&, b, n, done = std::move(started)]() mutable {
          Sample s = runner.run(o.builds[b], n, done);
          std::lock_guard lock(samples_mutex);
          samples[b][n].push_back(s);
        });
        awake.wait();  // the next run starts while this one waits for its pets to nap
      }
    }
  }
  for (auto& t : runs) t.join();

  std::printf("Median of %d round%s; %d s measured after a %d s settle; CPU in %% of one core; the UI alone with\n"
              "the web processes stopped for %d s; frames per second reaching the pet windows; changes per second\n"
              "(moves, restacks, redraws) of the small windows beside them; PSS of the app's tree; the 1-minute\n"
              "load average at the end of each measurement. The X server read the whole screen once before the app\n"
              "started. Asleep: 300 s after the last input.\n",
              o.rounds, o.rounds == 1 ? "" : "s", o.idle_seconds, o.settle_seconds, o.ui_alone_seconds);
  struct Row {
    const char* name;
    std::function<std::optional<double>(const Sample&, const Phase&, int pets)> get;
    const char* format;
    bool start = false;  // of the start, shown with the awake figures
  };
  auto phase_value = [](double (*f)(const Phase&, int)) {
    return [f](const Sample&, const Phase& p, int n) -> std::optional<double> {
      if (!p.measured) return std::nullopt;
      return f(p, n);
    };
  };
  const std::vector<Row> rows = {
      {"first paint (s)", [](const Sample& s, const Phase&, int) { return s.first_paint; }, "%.2f", true},
      {"all painted (s)", [](const Sample& s, const Phase&, int) { return s.all_painted; }, "%.2f", true},
      {"CPU, everything", phase_value([](const Phase& p, int) { return p.total(); }), "%.2f"},
      {"CPU per pet", phase_value([](const Phase& p, int n) { return p.total() / n; }), "%.2f"},
      {"  UI process", phase_value([](const Phase& p, int) { return p.ui; }), "%.2f"},
      {"  web process", phase_value([](const Phase& p, int) { return p.web; }), "%.2f"},
      {"  network process", phase_value([](const Phase& p, int) { return p.network; }), "%.2f"},
      {"  other (sandbox)", phase_value([](const Phase& p, int) { return p.other; }), "%.2f"},
      {"  X server", phase_value([](const Phase& p, int) { return p.x_server; }), "%.2f"},
      {"  compositor", phase_value([](const Phase& p, int) { return p.compositor; }), "%.2f"},
      {"UI alone per pet", phase_value([](const Phase& p, int n) { return p.ui_alone / n; }), "%.3f"},
      {"frames/s per pet", phase_value([](const Phase& p, int n) { return p.frames / n; }), "%.2f"},
      {"small windows/s per pet", phase_value([](const Phase& p, int n) { return p.small_changes / n; }), "%.2f"},
      {"PSS (MiB)", phase_value([](const Phase& p, int) { return p.pss_mib; }), "%.1f"},
      {"load average", phase_value([](const Phase& p, int) { return p.load; }), "%.1f"},
  };
  using PhaseOf = const Phase& (*)(const Sample&);
  const std::vector<std::pair<const char*, PhaseOf>> phases = {
      {"awake", [](const Sample& s) -> const Phase& { return s.awake; }},
      {"asleep", [](const Sample& s) -> const Phase& { return s.asleep; }},
  };
  auto figure = [&](size_t b, int n, PhaseOf phase, const Row& row) -> std::optional<double> {
    std::vector<double> values;
    for (const Sample& s : samples[b][n])
      if (auto v = row.get(s, phase(s), n)) values.push_back(*v);
    return median_of(values);
  };
  // Per added pet, each round against the same round's single pet; with the median load of both.
  auto added = [&](size_t b, int n, PhaseOf phase, double (*f)(const Phase&)) -> std::optional<double> {
    if (n <= 1 || !samples[b].count(1)) return std::nullopt;
    std::vector<double> values;
    for (size_t r = 0; r < samples[b][n].size() && r < samples[b][1].size(); ++r) {
      const Phase& many = phase(samples[b][n][r]);
      const Phase& one = phase(samples[b][1][r]);
      if (many.measured && one.measured) values.push_back((f(many) - f(one)) / (n - 1));
    }
    return median_of(values);
  };

  auto line = [](const char* name, const std::vector<std::optional<double>>& values, const char* format) {
    print_line(24, name, values, format);
  };
  for (int n : o.counts) {
    for (const auto& [phase_name, phase] : phases) {
      if (!o.asleep && std::string(phase_name) == "asleep") continue;
      std::string title = std::to_string(n) + " pet" + (n == 1 ? "" : "s") + ", " + phase_name;
      std::printf("\n%-26s", title.c_str());
      for (const auto& b : o.builds) std::printf("%14s", b.name.c_str());
      if (o.builds.size() == 2) std::printf("%10s", "ratio");
      std::printf("\n");
      for (const Row& row : rows) {
        if (row.start && std::string(phase_name) != "awake") continue;
        std::vector<std::optional<double>> values;
        for (size_t b = 0; b < o.builds.size(); ++b) values.push_back(figure(b, n, phase, row));
        line(row.name, values, row.format);
      }
      if (n > 1) {
        std::vector<std::optional<double>> cpu, pss;
        for (size_t b = 0; b < o.builds.size(); ++b) {
          cpu.push_back(added(b, n, phase, [](const Phase& p) { return p.total(); }));
          pss.push_back(added(b, n, phase, [](const Phase& p) { return p.pss_mib; }));
        }
        line("CPU per added pet", cpu, "%.2f");
        line("PSS per added pet", pss, "%.1f");
      }
    }
  }
  return 0;
}
