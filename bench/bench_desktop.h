// What the benchmarks share: child processes, readings of /proc (CPU ticks, process trees, PSS,
// the load average), medians and report lines, a private desktop (Xvfb, a session bus, xcompmgr) in
// a temporary folder, and the CPU a run's processes spend on it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(2);
}

// ---- Processes ---------------------------------------------------------------------------------

inline pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const fs::path& log) {
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
}

inline std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Stat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;  // user + system
};

inline std::optional<Stat> read_stat(pid_t pid) {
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
inline std::set<pid_t> tree(pid_t root) {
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

enum class Kind { ui, web, network, other };

inline Kind kind_of(pid_t pid, pid_t app) {
  if (pid == app) return Kind::ui;
  std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm").value_or("");
  if (comm.rfind("WebKitWeb", 0) == 0) return Kind::web;
  if (comm.rfind("WebKitNet", 0) == 0) return Kind::network;
  return Kind::other;
}

inline std::map<pid_t, unsigned long long> ticks_of(const std::set<pid_t>& pids) {
  std::map<pid_t, unsigned long long> ticks;
  for (pid_t p : pids)
    if (auto s = read_stat(p)) ticks[p] = s->ticks;
  return ticks;
}

// Ticks spent between two readings by the processes `keep` selects.
inline unsigned long long spent(const std::map<pid_t, unsigned long long>& before,
                         const std::map<pid_t, unsigned long long>& after, const std::function<bool(pid_t)>& keep) {
  unsigned long long sum = 0;
  for (const auto& [pid, t] : after) {
    if (!keep(pid)) continue;
    auto it = before.find(pid);
    sum += it == before.end() ? t : (t >= it->second ? t - it->second : 0);
  }
  return sum;
}

inline double pss_kib(const std::set<pid_t>& pids) {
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

// The machine's load average over a minute.
inline double load_average() {
  double one = 0;
  std::istringstream(slurp("/proc/loadavg").value_or("0")) >> one;
  return one;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// None of none.
inline std::optional<double> median_of(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  return median(std::move(v));
}

// ---- Reports -------------------------------------------------------------------------------------

inline std::string cell(std::optional<double> v, const char* format) {
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, format, *v);
  return buf;
}

// A line of figures, one per build, the name in `name_width` columns; with two builds, the ratio of
// the first to the second.
inline void print_line(int name_width, const char* name, const std::vector<std::optional<double>>& values,
                       const char* format) {
  std::printf("  %-*s", name_width, name);
  for (const auto& v : values) std::printf("%14s", cell(v, format).c_str());
  if (values.size() == 2 && values[0] && values[1] && *values[1] != 0) std::printf("%10.2f", *values[0] / *values[1]);
  std::printf("\n");
}

// ---- The desktop ---------------------------------------------------------------------------------

struct Desktop {
  fs::path root;
  int display = -1;
  pid_t server = -1;
  pid_t compositor = -1;
  pid_t bus = -1;
  Display* x = nullptr;
  std::map<std::string, std::string> env;

  ~Desktop() {
    if (x) XCloseDisplay(x);
    stop(compositor);
    stop(bus);
    stop(server);
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Starts the desktop on the first free display from `first_display`, with a screen of `width` x `height`.
inline void start_desktop(Desktop& d, int first_display, int width, int height) {
  std::string pattern = (fs::temp_directory_path() / (std::string("wobbin-") + program_invocation_short_name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
  d.root = pattern;
  for (const char* sub : {"home", "data", "config", "cache", "runtime", "logs"}) fs::create_directories(d.root / sub);
  fs::permissions(d.root / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  for (int n = first_display; n < first_display + 60 && !d.x; ++n) {
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    std::string name = ":" + std::to_string(n);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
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
  // A session bus of our own, ended with the desktop: without one, the app would start one that
  // outlives the run.
  std::string bus_address = "unix:path=" + (d.root / "runtime" / "bus").string();
  d.bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address}, d.env,
                d.root / "logs" / "dbus.log");
  d.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  for (int i = 0; i < 250 && !fs::exists(d.root / "runtime" / "bus"); ++i) std::this_thread::sleep_for(20ms);
  // One state of the X server for every measurement: its allocator warmed by a read of the whole
  // screen, as a desktop's is by its first screenshot. Until a block that large is freed, Xvfb's
  // malloc gives the top of its heap back after each frame and faults it in again for the next,
  // which doubles the X server's share (see pets_bench.cpp).
  if (XImage* whole = XGetImage(d.x, DefaultRootWindow(d.x), 0, 0, width, height, AllPlanes, ZPixmap)) {
    XDestroyImage(whole);
  }
  d.compositor = spawn({"xcompmgr"}, d.env, d.root / "logs" / "xcompmgr.log");
  Atom cm = XInternAtom(d.x, "_NET_WM_CM_S0", False);
  for (int i = 0; i < 250 && XGetSelectionOwner(d.x, cm) == None; ++i) std::this_thread::sleep_for(20ms);
  if (XGetSelectionOwner(d.x, cm) == None) die("xcompmgr did not start");
}

// ---- CPU of a run ------------------------------------------------------------------------------

// In percent of one core: the app's tree by kind of process, the X server and the compositor.
struct CpuShares {
  double ui = 0, web = 0, network = 0, other = 0, x_server = 0, compositor = 0;
  double total() const { return ui + web + network + other + x_server + compositor; }
};

// Where a measurement of CPU starts: the app's tree as it is then, its ticks and those of the
// desktop's X server and compositor.
struct CpuStart {
  pid_t server = -1, compositor = -1;
  std::map<pid_t, Kind> kinds;
  std::map<pid_t, unsigned long long> app_ticks, x_ticks;
  std::chrono::steady_clock::time_point at;
};

inline CpuStart cpu_start(const Desktop& d, pid_t app) {
  CpuStart s;
  s.server = d.server;
  s.compositor = d.compositor;
  const std::set<pid_t> pids = tree(app);
  for (pid_t p : pids) s.kinds[p] = kind_of(p, app);
  s.app_ticks = ticks_of(pids);
  s.x_ticks = ticks_of({d.server, d.compositor});
  s.at = std::chrono::steady_clock::now();
  return s;
}

// Fills `into` with what was spent since `start`; returns the seconds that took.
inline double cpu_since(const CpuStart& start, CpuShares& into) {
  std::set<pid_t> pids;
  for (const auto& [p, kind] : start.kinds) pids.insert(p);
  const auto after = ticks_of(pids);
  const auto x_after = ticks_of({start.server, start.compositor});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.at).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto share = [&](unsigned long long ticks) { return 100.0 * static_cast<double>(ticks) / hz / seconds; };
  auto of = [&](Kind k) {
    return [&, k](pid_t p) { return start.kinds.count(p) && start.kinds.at(p) == k; };
  };
  into.ui = share(spent(start.app_ticks, after, of(Kind::ui)));
  into.web = share(spent(start.app_ticks, after, of(Kind::web)));
  into.network = share(spent(start.app_ticks, after, of(Kind::network)));
  into.other = share(spent(start.app_ticks, after, of(Kind::other)));
  into.x_server = share(spent(start.x_ticks, x_after, [&](pid_t p) { return p == start.server; }));
  into.compositor = share(spent(start.x_ticks, x_after, [&](pid_t p) { return p == start.compositor; }));
  return seconds;
}

}  // namespace bench
