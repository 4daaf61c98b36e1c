// Starts the real app under a private Xvfb with 1, 5 and 10 pets and measures, from outside:
// the time from start to the first pet on screen (and to every pet), the CPU share of the
// app's whole process tree (web processes included) while the pets idle, and its memory (PSS).
//
//   pets_bench <path to wobbin-pet> [--idle SECONDS] [--settle SECONDS] [--counts 1,5,10]
//
// Built and run by bench/pets_bench.sh.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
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

struct Options {
  fs::path app;
  int idle_seconds = 30;
  int settle_seconds = 5;
  std::vector<int> counts{1, 5, 10};
};

struct Result {
  int pets = 0;
  std::optional<double> first_paint;  // seconds from start
  std::optional<double> all_painted;
  double cpu_share = 0;    // percent of one core, app and all its descendants
  double x_share = 0;      // percent of one core, X server and compositor
  double pss_mib = 0;      // app and all its descendants
  int processes = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "pets_bench: %s\n", message.c_str());
  std::exit(2);
}

// ---- Processes ---------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log) {
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    std::_Exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
}

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Stat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;  // user + system
};

std::optional<Stat> read_stat(pid_t pid) {
  auto text = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 2));
  std::string state;
  Stat s;
  fields >> state >> s.ppid;
  std::string skip;
  for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  s.ticks = utime + stime;
  return s;
}

// `root` and every process below it.
std::set<pid_t> tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      if (auto s = read_stat(static_cast<pid_t>(pid))) children[s->ppid].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
  }
  std::set<pid_t> all{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p])
      if (all.insert(c).second) todo.push_back(c);
  }
  return all;
}

std::map<pid_t, unsigned long long> ticks_of(const std::set<pid_t>& pids) {
  std::map<pid_t, unsigned long long> ticks;
  for (pid_t p : pids)
    if (auto s = read_stat(p)) ticks[p] = s->ticks;
  return ticks;
}

// Ticks spent between two readings; a process that appeared in between counts whole.
unsigned long long spent(const std::map<pid_t, unsigned long long>& before,
                         const std::map<pid_t, unsigned long long>& after) {
  unsigned long long sum = 0;
  for (const auto& [pid, t] : after) {
    auto it = before.find(pid);
    sum += it == before.end() ? t : (t >= it->second ? t - it->second : 0);
  }
  return sum;
}

double pss_kib(const std::set<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) {
    auto text = slurp("/proc/" + std::to_string(p) + "/smaps_rollup");
    if (!text) continue;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Pss:", 0) == 0) sum += std::strtod(line.c_str() + 4, nullptr);
    }
  }
  return sum;
}

// ---- The desktop ---------------------------------------------------------------------------------

struct Desktop {
  fs::path root;
  int display = -1;
  pid_t server = -1;
  pid_t compositor = -1;
  Display* x = nullptr;
  unsigned long backdrop = 0;  // the backdrop's pixel value
  std::map<std::string, std::string> env;

  ~Desktop() {
    if (x) XCloseDisplay(x);
    stop(compositor);
    stop(server);
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

void start_desktop(Desktop& d) {
  std::string pattern = (fs::temp_directory_path() / "wobbin-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
  d.root = pattern;
  for (const char* sub : {"home", "data", "config", "cache", "runtime", "logs"}) fs::create_directories(d.root / sub);
  fs::permissions(d.root / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  for (int n = 640; n < 700 && !d.x; ++n) {
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    std::string name = ":" + std::to_string(n);
    std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
    d.server = spawn({"Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp"}, {{"PATH", ::getenv("PATH")}},
                     d.root / "logs" / "xvfb.log");
    for (int i = 0; i < 250 && !d.x; ++i) {
      std::this_thread::sleep_for(20ms);
      if (::waitpid(d.server, nullptr, WNOHANG) == d.server) break;  // lost the display to another
      d.x = XOpenDisplay(name.c_str());
    }
    if (d.x) d.display = n;
    else stop(d.server);
  }
  if (!d.x) die("could not start Xvfb");

  const char* path = ::getenv("PATH");
  d.env = {{"PATH", path ? path : "/usr/bin:/bin"},
           {"HOME", d.root / "home"},
           {"XDG_DATA_HOME", d.root / "data"},
           {"XDG_CONFIG_HOME", d.root / "config"},
           {"XDG_CACHE_HOME", d.root / "cache"},
           {"XDG_RUNTIME_DIR", d.root / "runtime"},
           {"DISPLAY", ":" + std::to_string(d.display)},
           {"GDK_BACKEND", "x11"},
           {"NO_AT_BRIDGE", "1"},
           {"LANG", "C.UTF-8"}};
  d.compositor = spawn({"xcompmgr"}, d.env, d.root / "logs" / "xcompmgr.log");
  Atom cm = XInternAtom(d.x, "_NET_WM_CM_S0", False);
  for (int i = 0; i < 250 && XGetSelectionOwner(d.x, cm) == None; ++i) std::this_thread::sleep_for(20ms);
  if (XGetSelectionOwner(d.x, cm) == None) die("xcompmgr did not start");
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
  d.backdrop = colour.pixel;
  // Out of every pet's cursor circle, so no pet turns its head while we measure.
  XWarpPointer(d.x, None, DefaultRootWindow(d.x), 0, 0, 0, 0, kScreenWidth - 1, kScreenHeight - 1);
  XSync(d.x, False);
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

Result measure(const Options& o, int count) {
  Desktop d;
  start_desktop(d);
  auto where = places(count);
  write_pets(d, where);
  // The compositor shows the backdrop everywhere before the app starts.
  auto bare = [&] {
    for (const auto& p : where)
      if (not_backdrop(probe(d.x, p), d.backdrop) != 0) return false;
    return true;
  };
  for (int i = 0; i < 250 && !bare(); ++i) std::this_thread::sleep_for(20ms);
  if (!bare()) die("the backdrop did not show");

  Result r;
  r.pets = count;
  const auto start = Clock::now();
  pid_t app = spawn({o.app.string()}, d.env, d.root / "logs" / "app.log");
  std::vector<bool> seen(where.size(), false);
  size_t seen_count = 0;
  while (seen_count < where.size() && Clock::now() - start < 60s) {
    for (size_t i = 0; i < where.size(); ++i) {
      if (seen[i] || not_backdrop(probe(d.x, where[i]), d.backdrop) < kPaintedPixels) continue;
      seen[i] = true;
      ++seen_count;
      double at = std::chrono::duration<double>(Clock::now() - start).count();
      if (!r.first_paint) r.first_paint = at;
      if (seen_count == where.size()) r.all_painted = at;
    }
    if (::waitpid(app, nullptr, WNOHANG) == app) {
      auto log = slurp(d.root / "logs" / "app.log").value_or("");
      die("the app ended during start-up:\n" + log);
    }
    std::this_thread::sleep_for(5ms);
  }

  std::this_thread::sleep_for(std::chrono::seconds(o.settle_seconds));
  const std::set<pid_t> xs{d.server, d.compositor};
  auto before = ticks_of(tree(app));
  auto x_before = ticks_of(xs);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  auto pids = tree(app);
  auto after = ticks_of(pids);
  auto x_after = ticks_of(xs);
  const double seconds = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  r.cpu_share = 100.0 * static_cast<double>(spent(before, after)) / hz / seconds;
  r.x_share = 100.0 * static_cast<double>(spent(x_before, x_after)) / hz / seconds;
  r.pss_mib = pss_kib(pids) / 1024.0;
  r.processes = static_cast<int>(pids.size());
  stop(app);
  return r;
}

std::string seconds_text(const std::optional<double>& s) {
  if (!s) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", *s);
  return buf;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--idle") o.idle_seconds = std::stoi(value());
    else if (a == "--settle") o.settle_seconds = std::stoi(value());
    else if (a == "--counts") {
      o.counts.clear();
      std::istringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.counts.push_back(std::stoi(n));
    } else if (o.app.empty()) o.app = a;
    else die("unknown argument " + a);
  }
  if (o.app.empty()) die("usage: pets_bench <wobbin-pet> [--idle S] [--settle S] [--counts 1,5,10]");
  if (!fs::exists(o.app)) die(o.app.string() + " not found");
  for (int n : o.counts)
    if (n < 1 || n > 12) die("pet counts go from 1 to 12");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::vector<Result> results;
  for (int n : o.counts) {
    std::fprintf(stderr, "measuring %d pet%s...\n", n, n == 1 ? "" : "s");
    results.push_back(measure(o, n));
  }
  const Result* one = nullptr;
  for (const auto& r : results)
    if (r.pets == 1) one = &r;

  std::printf("Idle: %d s after a %d s settle; CPU in %% of one core; PSS of the app and all its descendants.\n\n",
              o.idle_seconds, o.settle_seconds);
  std::printf("%-5s %-12s %-12s %-10s %-10s %-12s %-11s %-16s %s\n", "pets", "first paint", "all painted", "CPU tree",
              "CPU/pet", "X+compositor", "PSS", "PSS/added pet", "processes");
  for (const auto& r : results) {
    char cpu[32], per[32], xs[32], pss[32], added[32];
    std::snprintf(cpu, sizeof cpu, "%.2f %%", r.cpu_share);
    std::snprintf(per, sizeof per, "%.2f %%", r.cpu_share / r.pets);
    std::snprintf(xs, sizeof xs, "%.2f %%", r.x_share);
    std::snprintf(pss, sizeof pss, "%.1f MiB", r.pss_mib);
    if (one && r.pets > 1) std::snprintf(added, sizeof added, "%.1f MiB", (r.pss_mib - one->pss_mib) / (r.pets - 1));
    else std::snprintf(added, sizeof added, "-");
    std::printf("%-5d %-12s %-12s %-10s %-10s %-12s %-11s %-16s %d\n", r.pets, seconds_text(r.first_paint).c_str(),
                seconds_text(r.all_painted).c_str(), cpu, per, xs, pss, added, r.processes);
  }
  return 0;
}
