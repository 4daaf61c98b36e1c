/*
 * Runs each test on a throwaway desktop of its own. Desktop makes a temporary root holding a home,
 * XDG folders and logs, builds an environment from nothing, and starts either Xvfb with xcompmgr
 * (plus an optional bus, window manager and tray) or a headless mutter session with Xwayland.
 * Every program goes through spawn, which puts it in its own process group with its output in the
 * logs and keeps it as a Process until teardown stops the test's programs, then the helpers, then
 * the server, and removes the root. Every wait goes through wait_until and Deadline, whose
 * timeouts stretch by a slowdown measured on a loaded machine. The X helpers list windows, drive
 * the pointer and keys through XTest or mutter's remote session, read pixels, and Catcher records
 * presses on a window of its own.
 */
#include "harness.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <gio/gio.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "png_write.h"

namespace wobbin::e2e {
namespace fs = std::filesystem;

namespace {

// No process is judged after kGrace: anything still alive then is sent SIGKILL.
constexpr Duration kGrace = 3s;             // between SIGTERM and SIGKILL; nothing is judged after it
constexpr Duration kStartTimeout = 30s;     // for the server and helpers to come up
// The cap on the factor timeouts are stretched by, whether it is measured or set through
// WOBBIN_E2E_SLOWDOWN.
constexpr double kMostSlowdown = 20;
// The slowdown is measured again at most this often; a new measurement can only raise it.
constexpr Duration kMeasureAgainAfter = 10s;
constexpr int kFirstDisplay = 20;           // leaves low numbers to real desktops
constexpr int kLastDisplay = 999;

// Windows vanish while we look at them; Xlib's default handler would end the test process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Called from the Desktop constructor, once per process: XInitThreads must come before any other
// Xlib call to take effect.
void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_x_error);
  });
}

// Xvfb's lock file and socket for display n; either one present means the number is taken.
fs::path lock_file(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
fs::path socket_file(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

// The pid written in Xvfb's lock file; nullopt when the file is missing or does not start with a
// number (stol skips leading spaces).
std::optional<pid_t> lock_owner(int n) {
  auto text = read_file(lock_file(n));
  if (!text) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Live (not zombie) processes of a group. Orphans are re-parented to an init that may never reap
// them, so kill(-pgid, 0) alone would report zombies as alive.
bool live_group_member(pid_t pgid) {
  // ESRCH means no process is in the group at all; any other answer, EPERM included, falls through
  // to the /proc scan.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file(entry.path() / "stat");
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    // 'Z' is a zombie and 'X' a dead process; any other state is a live member.
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// SIGTERM to every group, SIGKILL to what is left after the grace, then reap the leaders.
void terminate(const std::vector<Process*>& processes) {
  // A process is gone once its leader is reaped or no longer running and no live process is left
  // in its group, so a leader that ended with children still running is not gone.
  auto gone = [](Process* p) { return !p->running() && !live_group_member(p->pid()); };
  std::vector<Process*> left;
  for (Process* p : processes)
    if (!gone(p)) left.push_back(p);
  for (Process* p : left) {
    ::kill(-p->pid(), SIGTERM);
    ::kill(p->pid(), SIGTERM);  // in case it left its group
  }
  // Polls every 10 ms for up to the grace, which Deadline stretches by the slowdown.
  wait_until([&] {
    for (Process* p : left)
      if (!gone(p)) return false;
    return true;
  }, kGrace, 10ms);
  for (Process* p : left) {
    if (gone(p)) continue;
    ::kill(-p->pid(), SIGKILL);
    ::kill(p->pid(), SIGKILL);
  }
  // Reaps each leader so its status_ is set; a leader already reaped returns at once.
  for (Process* p : left) p->wait(kGrace);
}

// Searches like execvp: a name holding a slash is used as it stands, and an empty PATH entry
// stands for the current folder. It throws before any fork, so spawn fails in the parent.
std::string find_program(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("program not found in PATH: " + name);
}

// Reads up to 1 << 20 32-bit units of the property. The result is empty when the property is
// missing or of another type, and format and count are written only when it was read.
std::vector<unsigned char> property(Display* x, Window w, const char* name, Atom type, int* format = nullptr,
                                    unsigned long* count = nullptr) {
  Atom actual = None;
  int fmt = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, 1 << 20, False, type, &actual, &fmt, &n, &after,
                         &data) == Success &&
      data) {
    // Xlib hands out 32-bit items as longs.
    std::size_t item = fmt == 32 ? sizeof(long) : static_cast<std::size_t>(fmt / 8);
    // n items of the size worked out above: for format 8, n bytes; for format 32, n longs.
    out.assign(data, data + n * item);
    if (format) *format = fmt;
    if (count) *count = n;
  }
  if (data) XFree(data);
  return out;
}

// The raw bytes as a string, with no added terminator; empty when the property is missing.
std::string text_property(Display* x, Window w, const char* name, Atom type) {
  auto bytes = property(x, w, name, type);
  return {bytes.begin(), bytes.end()};
}

// Empty unless the property has format 32; the longs are copied as Xlib handed them.
std::vector<long> long_property(Display* x, Window w, const char* name, Atom type) {
  int format = 0;
  unsigned long count = 0;
  auto bytes = property(x, w, name, type, &format, &count);
  std::vector<long> out;
  if (format != 32) return out;
  out.resize(count);
  std::memcpy(out.data(), bytes.data(), count * sizeof(long));
  return out;
}

// Scales a masked channel to 0..255. With mask 0xF800 (5 bits) the shift is 11 and max is 31: 31
// gives 255, 16 gives 131. A mask of 0 gives 0.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  unsigned long value = (pixel & mask) >> std::countr_zero(mask);
  unsigned long max = mask >> std::countr_zero(mask);
  return static_cast<std::uint8_t>(value * 255 / max);
}

// A byte times 257 fills the 16-bit range: 255 gives 65535, 128 gives 32896. Throws when the
// default colormap cannot supply the colour.
unsigned long alloc_colour(Display* x, Rgb c) {
  XColor colour{};
  colour.red = static_cast<unsigned short>(c.r * 257);
  colour.green = static_cast<unsigned short>(c.g * 257);
  colour.blue = static_cast<unsigned short>(c.b * 257);
  colour.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(x, DefaultColormap(x, DefaultScreen(x)), &colour))
    throw std::runtime_error("cannot allocate a colour");
  return colour.pixel;
}

}  // namespace

// ---- Waiting and files -------------------------------------------------------------------------

unsigned usable_cores() {
  // The CPUs this process may run on, from its affinity set; otherwise hardware_concurrency, and
  // never less than 1.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Spins for 100 ms of wall time and compares it with the CPU time the thread got: 25 ms of CPU in
// 100 ms gives a slowdown of 4. The result is clamped to 1..20, and no CPU time at all gives 20.
double measure_slowdown() {
  // A thread that always wants the processor: the share of it that it gets is the share the
  // programs under test get too.
  constexpr auto span = 100ms;
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto wall_start = std::chrono::steady_clock::now();
  const auto cpu_start = cpu();
  auto wall = std::chrono::steady_clock::duration::zero();
  // An empty body on purpose: the thread spins, and its CPU time grows only while it is scheduled.
  while ((wall = std::chrono::steady_clock::now() - wall_start) < span) {
  }
  const double got = std::chrono::duration<double>(cpu() - cpu_start).count();
  const double asked = std::chrono::duration<double>(wall).count();
  if (got <= 0) return kMostSlowdown;
  return std::clamp(asked / got, 1.0, kMostSlowdown);
}

// WOBBIN_E2E_SLOWDOWN counts only when the whole string is a number of at least 1, and is capped
// at 20; "abc" or "0.5" fall through to measuring. Measuring is guarded by a mutex, repeated at
// most every 10 s, and keeps the highest value seen, so the factor never drops within a process.
double slowdown() {
  if (const char* set = std::getenv("WOBBIN_E2E_SLOWDOWN")) {
    char* end = nullptr;
    const double value = std::strtod(set, &end);
    if (end != set && *end == '\0' && value >= 1) return std::min(value, kMostSlowdown);
  }
  static std::mutex mutex;
  static double measured = 1;
  static std::optional<std::chrono::steady_clock::time_point> at;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!at || now - *at >= kMeasureAgainAfter) {
    measured = std::max(measured, measure_slowdown());
    at = std::chrono::steady_clock::now();
  }
  return measured;
}

// For example, 20 s at a slowdown of 2.5 becomes 50 s.
Duration stretched(Duration timeout) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(timeout) * slowdown());
}

Deadline::Deadline(Duration timeout) : start_(std::chrono::steady_clock::now()), timeout_(timeout) {}

// With a 20 s timeout and a slowdown of 3, this turns true only 60 s after the start.
bool Deadline::passed() const {
  const auto waited = std::chrono::steady_clock::now() - start_;
  // The slowdown is only asked for once the plain timeout is over: a quick run never measures it.
  return waited >= timeout_ && waited >= std::chrono::duration<double>(timeout_) * slowdown();
}

// The time left until the stretched end, never below zero; unlike passed, it always asks for the
// slowdown.
Duration Deadline::left() const {
  const auto end = start_ + stretched(timeout_);
  return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(end - std::chrono::steady_clock::now()));
}

// done is checked before the deadline, so a condition that holds at the very end still counts, and
// done runs at least once even with a zero timeout.
bool wait_until(const std::function<bool()>& done, const Deadline& deadline, Duration interval) {
  while (true) {
    if (done()) return true;
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(interval);
  }
}

// Goes through Deadline, so the timeout stretches on a slow machine.
bool wait_until(const std::function<bool()>& done, Duration timeout, Duration interval) {
  return wait_until(done, Deadline(timeout), interval);
}

// Reads the whole file as bytes; nullopt only when it cannot be opened, and an empty file gives an
// empty string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only that the path exists: a file just created may not be fully written yet.
bool wait_for_file(const fs::path& path, Duration timeout) {
  return wait_until([&] { return fs::exists(path); }, timeout);
}

// A missing file reads as "", so with before = "" this waits for a file that is there and not
// empty. Returns the new text, or nullopt if it never changed.
std::optional<std::string> wait_for_change(const fs::path& path, const std::string& before, Duration timeout) {
  std::string now;
  if (wait_until([&] { now = read_file(path).value_or(""); return now != before; }, timeout)) return now;
  return std::nullopt;
}

bool WindowInfo::has_state(const std::string& atom) const {
  for (const auto& s : state)
    if (s == atom) return true;
  return false;
}

// ---- Process -----------------------------------------------------------------------------------

Process::Process(pid_t pid, fs::path out, fs::path err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

Process::~Process() = default;

// Once status_ is set, waitpid is never asked again. An exit gives its code and a signal 128 plus
// its number (SIGTERM gives 143). WNOHANG answering 0 means still running and leaves status_
// unset.
bool Process::reap(bool block) {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  } else if (r < 0) {
    status_ = -1;  // not our child any more; nothing to wait for
  }
  return status_.has_value();
}

// Reaps as a side effect: a child that has ended gets its status here.
bool Process::running() { return !reap(false); }

// Polls every 10 ms and sends no signal: nullopt means it was still running when the time ran out.
std::optional<int> Process::wait(Duration timeout) {
  wait_until([&] { return reap(false); }, timeout, 10ms);
  return status_;
}

// Stops the whole process group as teardown does; -1 when the leader still had not been reaped
// after the grace.
int Process::kill() {
  terminate({this});
  return status_.value_or(-1);
}

// Read anew on each call: the child writes these files as it runs, so a call shows what it has
// written so far.
std::string Process::output() const { return read_file(out_).value_or(""); }
std::string Process::errors() const { return read_file(err_).value_or(""); }

// ---- Desktop -----------------------------------------------------------------------------------

Desktop::Desktop(DesktopOptions options) {
  init_xlib();
  // mkdtemp fills in the XXXXXX. The root holds every folder and log of this desktop and is
  // removed in teardown.
  std::string pattern = (fs::temp_directory_path() / "wobbin-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  try {
    for (const auto& dir : {home(), data_home(), config_home(), cache_home(), runtime_dir(), root_ / "logs"})
      fs::create_directories(dir);
    // Only the owner may use the runtime folder, as the XDG base directory rules require.
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);

    // Built from nothing, so the developer's own session (Wayland, bus, XDG folders) cannot leak in.
    const char* path = std::getenv("PATH");
    env_["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // Sanitizer settings and the library path are kept so that instrumented builds run as
    // configured.
    for (const char* keep : {"LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(keep)) env_[keep] = value;
    env_["HOME"] = home();
    env_["XDG_DATA_HOME"] = data_home();
    env_["XDG_CONFIG_HOME"] = config_home();
    env_["XDG_CACHE_HOME"] = cache_home();
    env_["XDG_RUNTIME_DIR"] = runtime_dir();
    env_["NO_AT_BRIDGE"] = "1";
    env_["GDK_BACKEND"] = "x11";
    env_["LANG"] = "C.UTF-8";

    // The Wayland desktop returns early, without xcompmgr, a window manager or a tray. The bus
    // comes first so its address is in env_ when mutter is spawned and when RemotePointer connects
    // later.
    if (options.wayland) {
      start_dbus();
      start_wayland_session();
      return;
    }
    start_server();
    // Set only after the server is up, so every helper below and every later program uses this
    // display.
    env_["DISPLAY"] = display();

    // xcompmgr counts as up once it owns the compositing manager selection for screen 0.
    Process& compositor = spawn({"xcompmgr"}, {}, true);
    if (!wait_for_selection("_NET_WM_CM_S0", compositor, kStartTimeout))
      throw std::runtime_error("xcompmgr did not start: " + compositor.errors());
    if (options.dbus) start_dbus();
    if (options.wm) start_wm(options.window_manager);
    if (options.tray) start_tray();
  } catch (...) {
    teardown();
    throw;
  }
}

Desktop::~Desktop() { teardown(); }

// Tries display numbers from 20 to 999 until the deadline, skipping any with a lock file or
// socket. Each failed try adds its errors to the final message.
void Desktop::start_server() {
  std::string failures;
  const Deadline deadline(kStartTimeout);
  for (int n = kFirstDisplay; n <= kLastDisplay && !deadline.passed(); ++n) {
    if (fs::exists(lock_file(n)) || fs::exists(socket_file(n))) continue;
    auto& server = spawn({"Xvfb", ":" + std::to_string(n), "-screen", "0",
                          std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten",
                          "tcp"},
                         {}, true);
    server_ = &server;
    // Xvfb takes the lock atomically; a parallel test that won the race makes ours exit, and we
    // move on. Only a connection whose peer is our Xvfb counts.
    Display* x = nullptr;
    // The wait ends when Xvfb has exited (another test took the number) or when a connection is
    // made whose peer is this Xvfb.
    wait_until([&] {
      if (!server.running()) return true;
      x = XOpenDisplay((":" + std::to_string(n)).c_str());
      if (!x) return false;
      ucred peer{};
      socklen_t len = sizeof peer;
      // SO_PEERCRED gives the pid of the process at the other end of the Unix socket.
      if (::getsockopt(ConnectionNumber(x), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == server.pid())
        return true;
      XCloseDisplay(x);
      x = nullptr;
      return false;
    }, deadline, 10ms);
    if (x) {
      number_ = n;
      x_ = x;
      return;
    }
    failures += server.errors();
    server.kill();
    server_ = nullptr;
    // The failed Xvfb was the last helper spawned, so pop_back removes exactly it.
    helpers_.pop_back();
  }
  throw std::runtime_error("could not start Xvfb:\n" + failures);
}

// True once anyone owns the selection while the given process runs; it does not check that this
// process is the owner.
bool Desktop::wait_for_selection(const std::string& name, Process& owner, Duration timeout) {
  Atom selection = XInternAtom(x_, name.c_str(), False);
  return wait_until([&] { return XGetSelectionOwner(x_, selection) != None && owner.running(); }, timeout);
}

// mutter's remote desktop session: a pointer that reaches every window of the session. The
// session lives as long as the connection that made it.
class RemotePointer {
 public:
  // Opens a connection of its own to the session bus, creates a remote desktop session and starts
  // it; throws if any step fails.
  explicit RemotePointer(const std::string& bus_address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) throw std::runtime_error(std::string("no session bus: ") + take(error));
    GVariant* made = nullptr;
    // mutter offers the interface a moment after its Wayland display is up.
    wait_until([&] {
      made = g_dbus_connection_call_sync(bus_, kName, "/org/gnome/Mutter/RemoteDesktop", kName, "CreateSession",
                                         nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      return made != nullptr;
    }, kStartTimeout, 100ms);
    if (!made) throw std::runtime_error("mutter offers no remote desktop session");
    const char* path = nullptr;
    // "&o" borrows the path from the variant, so it is copied into session_ before the unref.
    g_variant_get(made, "(&o)", &path);
    session_ = path;
    g_variant_unref(made);
    call("Start", nullptr);
  }
  ~RemotePointer() {
    if (bus_) g_object_unref(bus_);
  }

  // Motions are relative: the pointer is pushed into the top-left corner once, then moved from
  // where it went. Points stay on the screen, where the pointer is never held back.
  void move(int x, int y) {
    // Motions are sent as differences: with at_ at 100,50, move(300, 20) sends +200,-30.
    x = std::clamp(x, 0, kScreenWidth - 1);
    y = std::clamp(y, 0, kScreenHeight - 1);
    if (!at_) {
      // Four screen widths and heights up and left reach 0,0 from anywhere on the screen.
      call("NotifyPointerMotionRelative", g_variant_new("(dd)", -4.0 * kScreenWidth, -4.0 * kScreenHeight));
      at_ = {0, 0};
    }
    call("NotifyPointerMotionRelative", g_variant_new("(dd)", double(x - at_->first), double(y - at_->second)));
    at_ = {x, y};
  }
  void button(unsigned button, bool down) {
    // evdev codes: BTN_LEFT 0x110, BTN_RIGHT 0x111, BTN_MIDDLE 0x112.
    const int code = button == 3 ? 0x111 : button == 2 ? 0x112 : 0x110;
    call("NotifyPointerButton", g_variant_new("(ib)", code, down));
  }

 private:
  static constexpr const char* kName = "org.gnome.Mutter.RemoteDesktop";
  // Returns the error's message and frees the error.
  static std::string take(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
  }
  // A floating args variant is consumed by the call. Any failure throws with the method's name.
  void call(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kName, session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) throw std::runtime_error(std::string("remote desktop ") + method + ": " + take(error));
    g_variant_unref(reply);
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::optional<std::pair<int, int>> at_;
};

void Desktop::start_wayland_session() {
  // mutter starts Xwayland on a display of its choosing and tells the program it runs: that one
  // writes down its environment and waits.
  const fs::path told = root_ / "session.env";
  const std::string wayland_display = "wobbin-" + fs::path(root_).filename().string();
  // The shell writes its environment to a .part file and then renames it, so told appears only
  // when complete; sleep keeps mutter's session alive.
  Process& mutter = spawn({"mutter", "--headless", "--wayland", "--virtual-monitor",
                           std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight), "--wayland-display",
                           wayland_display, "--", "sh", "-c",
                           "env > '" + told.string() + ".part' && mv '" + told.string() + ".part' '" + told.string() +
                               "' && exec sleep 1000000"},
                          {}, true);
  // Fails both when time runs out and when mutter exits before the file appears.
  if (!wait_until([&] { return fs::exists(told) || !mutter.running(); }, kStartTimeout) || !fs::exists(told))
    throw std::runtime_error("mutter did not start: " + mutter.errors());
  std::istringstream lines(read_file(told).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    // Only these three variables are taken from mutter's session.
    for (const char* key : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
      if (line.rfind(std::string(key) + "=", 0) == 0) env_[key] = line.substr(std::strlen(key) + 1);
    }
  }
  const std::string& display = env_["DISPLAY"];
  // Expects ":N"; N becomes the display number.
  if (display.size() < 2 || display[0] != ':') throw std::runtime_error("mutter gave no X display");
  number_ = std::stoi(display.substr(1));
  ::setenv("XAUTHORITY", env_["XAUTHORITY"].c_str(), 1);  // for this process's own connection
  // Retried every 50 ms while Xwayland comes up.
  if (!wait_until([&] { return (x_ = XOpenDisplay(display.c_str())) != nullptr; }, kStartTimeout, 50ms))
    throw std::runtime_error("cannot connect to Xwayland at " + display);
  wayland_ = true;
}

// Null on X desktops, so move, press and release fall back to XTest.
RemotePointer* Desktop::remote() {
  // Made when first used: a pointer made while mutter was still setting up its session stays
  // where it is until a button is pressed.
  if (wayland_ && !remote_) remote_ = std::make_shared<RemotePointer>(env_["DBUS_SESSION_BUS_ADDRESS"]);
  return remote_.get();
}

// The bus listens on a socket in the runtime folder. --print-address=1 writes to stdout, which
// spawn sends to the log, and its first line is the address.
void Desktop::start_dbus() {
  const std::string address = "unix:path=" + (runtime_dir() / "bus").string();
  Process& bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                        "--print-address=1"},
                       {}, true);
  // It prints the address once it listens.
  std::string printed;
  wait_until([&] {
    printed = bus.output();
    return printed.find('\n') != std::string::npos || !bus.running();
  }, kStartTimeout);
  if (printed.find('\n') == std::string::npos || !bus.running())
    throw std::runtime_error("dbus-daemon did not start: " + bus.errors());
  env_["DBUS_SESSION_BUS_ADDRESS"] = printed.substr(0, printed.find('\n'));
}

// trayer counts as up once it owns the system tray selection for screen 0.
void Desktop::start_tray() {
  Process& tray = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                         "--transparent", "false"},
                        {}, true);
  if (!wait_for_selection("_NET_SYSTEM_TRAY_S0", tray, kStartTimeout))
    throw std::runtime_error("trayer did not start: " + tray.errors());
}

// An unknown name throws invalid_argument before anything is started.
void Desktop::start_wm(const std::string& name) {
  // openbox with its own empty configuration folder: the system's default settings.
  std::vector<std::string> argv{"openbox", "--sm-disable"};
  if (name == "icewm") {
    // Without its task bar, whose own tray would take the icon from the tray host.
    const fs::path preferences = root_ / "icewm-preferences";
    std::ofstream(preferences) << "ShowTaskBar=0\n";
    argv = {"icewm", "-c", preferences.string()};
  } else if (name == "fluxbox") {
    // As it comes, its own tray in its toolbar: the tray host of its desktop. Its style's
    // wallpaper is left alone: without a program to set it, an error box would pop up over the
    // test at some moment.
    const fs::path overlay = root_ / "fluxbox-overlay";
    std::ofstream(overlay) << "background: none\n";
    std::ofstream(root_ / "fluxbox-init") << "session.styleOverlay: " << overlay.string() << "\n";
    argv = {"fluxbox", "-rc", (root_ / "fluxbox-init").string()};
  } else if (name != "openbox") {
    throw std::invalid_argument("no such window manager: " + name);
  }
  Process& wm = spawn(argv, {}, true);
  // fluxbox takes no WM_S0 selection: it is up once it names itself on the root window.
  auto named = [&] {
    return wm.running() && !long_property(x_, DefaultRootWindow(x_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  };
  // The others are up once they own WM_S for the default screen.
  const bool up = name == "fluxbox" ? wait_until(named, kStartTimeout)
                                    : wait_for_selection("WM_S" + std::to_string(DefaultScreen(x_)), wm, kStartTimeout);
  if (!up) throw std::runtime_error(name + " did not start: " + wm.errors());
}

// Replaces the resource database on the root window; XSync makes sure the server has it before
// this returns.
void Desktop::set_resources(const std::string& text) {
  XChangeProperty(x_, DefaultRootWindow(x_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  XSync(x_, False);
}

// Each call replaces every setting at once, and settings missing from the map are dropped.
void Desktop::set_xsettings(const std::map<std::string, int>& settings) {
  // The XSETTINGS format: a header, then per setting its type (0, an integer), name, the serial
  // of its last change and its value, each part padded to four bytes, in this machine's order.
  std::string data;
  auto card32 = [&](std::uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
  // The first byte gives the byte order: 0 for little-endian, 1 for big-endian.
  data += std::endian::native == std::endian::little ? '\0' : '\1';
  data.append(3, '\0');
  // The serial grows with each call, so clients can tell the settings changed.
  card32(++xsettings_serial_);
  card32(static_cast<std::uint32_t>(settings.size()));
  for (const auto& [name, value] : settings) {
    const auto length = static_cast<std::uint16_t>(name.size());
    // The type byte (0, an integer) and one pad byte, then the name's 16-bit length.
    data.append(2, '\0');
    data.append(reinterpret_cast<const char*>(&length), 2);
    data += name;
    // Pads the name to four bytes: "Gtk/Abc" (7 bytes) gets 1 zero byte, and an 8-byte name gets
    // none.
    data.append((4 - name.size() % 4) % 4, '\0');
    card32(xsettings_serial_);
    card32(static_cast<std::uint32_t>(value));
  }
  const Window root = DefaultRootWindow(x_);
  const Atom type = XInternAtom(x_, "_XSETTINGS_SETTINGS", False);
  const bool first = !xsettings_;
  // The window is made once and kept; later calls only replace its property.
  if (first) xsettings_ = XCreateSimpleWindow(x_, root, -1, -1, 1, 1, 0, 0, 0);
  XChangeProperty(x_, xsettings_, type, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  if (first) {
    // On the first call, takes the _XSETTINGS_S<screen> selection and announces it with a MANAGER
    // message on the root window, so clients already running start reading it.
    const Atom selection = XInternAtom(x_, ("_XSETTINGS_S" + std::to_string(DefaultScreen(x_))).c_str(), False);
    XSetSelectionOwner(x_, selection, xsettings_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(x_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(xsettings_);
    XSendEvent(x_, root, False, StructureNotifyMask, &manager);
  }
  XSync(x_, False);
}

// Programs started here are stopped in teardown before any helper.
Process& Desktop::start(const std::vector<std::string>& argv, const StartOptions& options) {
  return spawn(argv, options, false);
}

// Runs the real program with args after its path.
Process& Desktop::app(const std::vector<std::string>& args, const StartOptions& options) {
  std::vector<std::string> argv{WOBBIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return start(argv, options);
}

std::optional<std::string> Desktop::read_data(const fs::path& relative) const {
  return read_file(data_home() / relative);
}

// Helpers are stopped after the test's programs, in reverse order, and the server last. Throws for
// an empty command or a program not in PATH.
Process& Desktop::spawn(const std::vector<std::string>& argv, const StartOptions& options, bool helper) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  // Option values replace the desktop's values, then unset removes variables, so unset wins over
  // both.
  std::map<std::string, std::string> env = env_;
  for (const auto& [key, value] : options.env) env[key] = value;
  for (const auto& key : options.unset) env.erase(key);
  const std::string program = find_program(argv[0], env["PATH"]);
  const fs::path cwd = options.cwd.empty() ? home() : options.cwd;

  // Numbered across every desktop in the process, so log names never collide and sort in start
  // order.
  static int counter = 0;
  const std::string stem = std::to_string(++counter) + "-" + fs::path(argv[0]).filename().string();
  const fs::path out = root_ / "logs" / (stem + ".out");
  const fs::path err = root_ / "logs" / (stem + ".err");

  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_lines;
  for (const auto& [key, value] : env) env_lines.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  // Taken before fork, so the child can tell whether this process died before the death signal was
  // set.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Nothing outlives a test runner that was killed (a CTest timeout, a crash).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl, no death signal would come, so the child ends at once.
    if (::getppid() != parent) ::_exit(127);
    sigset_t all;
    // The signal mask is inherited through fork and exec, so every signal is unblocked for the
    // program.
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    int in_fd = ::open("/dev/null", O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 127, as shells report a command that could not run.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(127);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close_range(3, ~0U, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), args.data(), envp.data());
    // Reached only when execve failed; the message lands in the program's .err log.
    const char message[] = "exec failed\n";
    [[maybe_unused]] auto written = ::write(2, message, sizeof message - 1);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so a signal to the group cannot race the child's own call

  // Owned by the Desktop until teardown; the returned reference stays valid until then.
  auto process = std::unique_ptr<Process>(new Process(pid, out, err));
  Process& ref = *process;
  (helper ? helpers_ : programs_).push_back(std::move(process));
  return ref;
}

void Desktop::teardown() {
  if (x_) {
    // The screenshot is taken only for a failed test, while the display is still open.
    if (::testing::Test::HasFailure()) {
      if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        // Parameterised test names hold '/', which would make a folder of the file name.
        for (char& c : name)
          if (c == '/') c = '_';
        try {
          screenshot(fs::path(WOBBIN_ARTIFACTS) / (name + ".png"));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "no screenshot of the failed test: " << e.what();
        }
      }
    }
    XCloseDisplay(x_);
    x_ = nullptr;
  }

  // The test's programs first, while the display and bus are still there, then the helpers in
  // reverse order, the server last.
  std::vector<Process*> programs, helpers;
  for (auto& p : programs_) programs.push_back(p.get());
  for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it)
    if (it->get() != server_) helpers.push_back(it->get());
  terminate(programs);
  terminate(helpers);
  if (server_) {
    terminate({server_});
    // A killed Xvfb leaves its lock and socket behind.
    if (lock_owner(number_) == server_->pid()) {
      std::error_code ec;
      fs::remove(socket_file(number_), ec);
      fs::remove(lock_file(number_), ec);
    }
  }
  // Clearing destroys the Process objects, so references handed out earlier are no longer valid.
  programs_.clear();
  helpers_.clear();
  server_ = nullptr;

  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// ---- X: windows, pointer, keys, pixels ---------------------------------------------------------

namespace {

// The window a window manager put into `frame`: the one below it that has WM_STATE.
Window framed_client(Display* x, Window frame) {
  // Searches depth-first: every direct child is checked for WM_STATE before any is descended into.
  // 0 when none has it.
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(x, frame, &root, &parent, &kids, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (!property(x, kids[i], "WM_STATE", AnyPropertyType).empty()) found = kids[i];
  }
  for (unsigned int i = 0; i < count && !found; ++i) found = framed_client(x, kids[i]);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

// Only viewable children of the root. For a frame holding a client, the client's id, size and
// properties are reported, with its origin translated to root coordinates.
std::vector<WindowInfo> Desktop::windows() {
  std::vector<WindowInfo> out;
  Window root = DefaultRootWindow(x_), root_ret = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x_, root, &root_ret, &parent, &children, &count)) return out;
  const Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Window w = children[i];
    // The position inside the border, so it matches where the contents begin.
    Rect geometry{attrs.x + attrs.border_width, attrs.y + attrs.border_width, attrs.width, attrs.height};
    bool override_redirect = attrs.override_redirect;
    // Some window managers (icewm) make their frames override-redirect too.
    XWindowAttributes inner;
    Window child = 0;
    // The client's origin in root coordinates, through whatever frames lie between it and the
    // root.
    if (Window client = framed_client(x_, w); client && XGetWindowAttributes(x_, client, &inner) &&
                                               XTranslateCoordinates(x_, client, root, 0, 0, &geometry.x,
                                                                     &geometry.y, &child)) {
      w = client;
      geometry.width = inner.width;
      geometry.height = inner.height;
      override_redirect = inner.override_redirect;
    }
    WindowInfo info;
    info.id = w;
    info.geometry = geometry;
    info.override_redirect = override_redirect;
    // _NET_WM_NAME first, then WM_NAME when that is empty.
    info.name = text_property(x_, w, "_NET_WM_NAME", utf8);
    if (info.name.empty()) info.name = text_property(x_, w, "WM_NAME", AnyPropertyType);
    info.role = text_property(x_, w, "WM_WINDOW_ROLE", AnyPropertyType);
    // The first item of _NET_WM_PID is the pid.
    if (auto pid = long_property(x_, w, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
      info.pid = static_cast<pid_t>(pid[0]);
    for (long atom : long_property(x_, w, "_NET_WM_STATE", XA_ATOM)) {
      if (char* name = XGetAtomName(x_, static_cast<Atom>(atom))) {
        info.state.emplace_back(name);
        XFree(name);
      }
    }
    out.push_back(std::move(info));
  }
  if (children) XFree(children);
  return out;
}

// The first match in the order XQueryTree lists the root's children.
std::optional<WindowInfo> Desktop::find_window(const std::string& role) {
  for (auto& w : windows())
    if (w.role == role) return w;
  return std::nullopt;
}

std::optional<WindowInfo> Desktop::wait_for_window(const std::string& role, Duration timeout) {
  std::optional<WindowInfo> found;
  wait_until([&] { return (found = find_window(role)).has_value(); }, timeout);
  return found;
}

// A window named "Wobbin Pet" whose role does not start with "pet-"; when several match, the last
// one listed is kept.
std::optional<WindowInfo> Desktop::wait_for_dialog(Duration timeout) {
  std::optional<WindowInfo> found;
  wait_until(
      [&] {
        for (const WindowInfo& w : windows()) {
          if (w.name == "Wobbin Pet" && w.role.rfind("pet-", 0) != 0) found = w;
        }
        return found.has_value();
      },
      timeout);
  return found;
}

// window is the root's child under the pointer, 0 when there is none.
Pointer Desktop::pointer() {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry, child};
}

// Screen -1 sends the motion to the pointer's current screen; XSync makes sure the server has the
// event before this returns.
void Desktop::move(int x, int y) {
  if (RemotePointer* remote = this->remote()) {
    remote->move(x, y);
    return;
  }
  XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
  XSync(x_, False);
}

void Desktop::press(unsigned button) {
  if (RemotePointer* remote = this->remote()) {
    remote->button(button, true);
    return;
  }
  XTestFakeButtonEvent(x_, button, True, CurrentTime);
  XSync(x_, False);
}

void Desktop::release(unsigned button) {
  if (RemotePointer* remote = this->remote()) {
    remote->button(button, false);
    return;
  }
  XTestFakeButtonEvent(x_, button, False, CurrentTime);
  XSync(x_, False);
}

void Desktop::click(int x, int y, unsigned button) {
  move(x, y);
  press(button);
  release(button);
}

// Polls every 5 ms until the window under the pointer is the given one.
bool Desktop::point_at(unsigned long window, int x, int y, Duration timeout) {
  move(x, y);
  return wait_until([&] { return pointer().window == window; }, timeout, 5ms);
}

// Nothing is pressed when the pointer never reaches the window.
bool Desktop::click_on(unsigned long window, int x, int y, unsigned button) {
  if (!point_at(window, x, y)) return false;
  press(button);
  release(button);
  return true;
}

// Keys are joined by '+', as in "ctrl+A", and pressed in order, then released in reverse. "ctrl+A"
// presses Control_L, Shift_L and the A key, then releases them A first. A name with no key throws
// invalid_argument before anything is pressed.
void Desktop::type_key(const std::string& keys) {
  static const std::map<std::string, std::string> modifiers{
      {"ctrl", "Control_L"}, {"shift", "Shift_L"}, {"alt", "Alt_L"}, {"super", "Super_L"}};
  std::vector<KeyCode> codes;
  std::istringstream parts(keys);
  for (std::string part; std::getline(parts, part, '+');) {
    auto alias = modifiers.find(part);
    const std::string name = alias != modifiers.end() ? alias->second : part;
    KeySym sym = XStringToKeysym(name.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x_, sym);
    if (code == 0) throw std::invalid_argument("no key for " + part);
    // "A" or "exclam" sit on a shifted level.
    if (XkbKeycodeToKeysym(x_, code, 0, 0) != sym && XkbKeycodeToKeysym(x_, code, 0, 1) == sym)
      codes.push_back(XKeysymToKeycode(x_, XK_Shift_L));
    codes.push_back(code);
  }
  for (KeyCode code : codes) {
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XSync(x_, False);
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(x_, *it, False, CurrentTime);
    XSync(x_, False);
  }
}

// Reads the area from the root window, row by row, left to right; an empty or unreadable area
// gives an empty vector.
std::vector<Rgb> Desktop::pixels(Rect r) {
  std::vector<Rgb> out;
  if (r.width <= 0 || r.height <= 0) return out;
  // An area reaching off the screen cannot be read: none then, as for an empty one.
  XImage* image = XGetImage(x_, DefaultRootWindow(x_), r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  if (!image) return out;
  out.reserve(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height));
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      out.push_back({channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return out;
}

// The whole screen unless an area is given; every pixel is written fully opaque. Throws when the
// screen cannot be read or the file cannot be written.
void Desktop::screenshot(const fs::path& path, std::optional<Rect> area) {
  const Rect r = area.value_or(Rect{0, 0, kScreenWidth, kScreenHeight});
  const std::vector<Rgb> shot = pixels(r);
  if (shot.empty()) throw std::runtime_error("cannot read the screen");
  std::vector<std::uint8_t> rgba;
  rgba.reserve(shot.size() * 4);
  for (const Rgb& c : shot) rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
  const std::string png = tools::encode_png(static_cast<std::uint32_t>(r.width),
                                            static_cast<std::uint32_t>(r.height), rgba);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Throws when the point lies off the screen.
Rgb Desktop::pixel(int x, int y) {
  const std::vector<Rgb> one = pixels(Rect{x, y, 1, 1});
  if (one.empty()) throw std::runtime_error("cannot read the screen");
  return one.front();
}

// ---- Catcher -----------------------------------------------------------------------------------

Catcher::Catcher(Desktop& desktop, CatcherOptions options)
    : area_(options.area.value_or(Rect{0, 0, kScreenWidth, kScreenHeight})) {
  // A connection of its own, so its events never mix with the Desktop's.
  x_ = XOpenDisplay(desktop.display().c_str());
  if (!x_) throw std::runtime_error("cannot connect to " + desktop.display());
  XSetWindowAttributes attrs{};
  attrs.background_pixel = alloc_colour(x_, options.colour);
  // Override-redirect, so no window manager frames or moves it.
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask;
  window_ = XCreateWindow(x_, DefaultRootWindow(x_), area_.x, area_.y, static_cast<unsigned>(area_.width),
                          static_cast<unsigned>(area_.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XStoreName(x_, window_, "catcher");
  XMapWindow(x_, window_);
  // At the bottom of the stack, it gets only the presses that miss every other window.
  if (options.lowest) XLowerWindow(x_, window_);
  // Once synced the server routes input to it; there is no window manager to wait for.
  XSync(x_, False);
}

Catcher::~Catcher() {
  XDestroyWindow(x_, window_);
  XCloseDisplay(x_);
}

// Keeps only button presses on its own window and drops every other event.
void Catcher::drain() {
  while (XPending(x_)) {
    XEvent event;
    XNextEvent(x_, &event);
    if (event.type == ButtonPress && event.xbutton.window == window_)
      pending_.push_back({event.xbutton.x_root, event.xbutton.y_root, event.xbutton.button});
  }
}

// Presses come out oldest first; nullopt when none came in time.
std::optional<Press> Catcher::wait_press(Duration timeout) {
  if (!wait_until([&] { drain(); return !pending_.empty(); }, timeout, 5ms)) return std::nullopt;
  Press press = pending_.front();
  pending_.pop_front();
  return press;
}

// XSync has the server process every event sent so far, so drain sees them; the presses are
// returned and forgotten.
std::vector<Press> Catcher::presses() {
  XSync(x_, False);
  drain();
  std::vector<Press> out(pending_.begin(), pending_.end());
  pending_.clear();
  return out;
}

}  // namespace wobbin::e2e
