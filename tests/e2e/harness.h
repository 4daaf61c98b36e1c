// End-to-end harness: a private X desktop under Xvfb per test, the programs started on it, and
// ways to look at it and drive it from outside (X server, files, screenshots).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's own types, kept out of this header.
struct _XDisplay;

namespace wobbin::e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 800;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool operator==(const Rect&) const = default;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A mapped top-level window as the X server sees it.
struct WindowInfo {
  unsigned long id = 0;
  Rect geometry;                    // root coordinates, without the border
  bool override_redirect = false;
  std::string name;                 // _NET_WM_NAME, else WM_NAME
  std::string role;                 // WM_WINDOW_ROLE
  std::optional<pid_t> pid;         // _NET_WM_PID
  std::vector<std::string> state;   // _NET_WM_STATE atom names
  bool has_state(const std::string& atom) const;
};

struct Pointer {
  int x = 0, y = 0;
  unsigned long window = 0;  // top-level window under the pointer, 0 for the root
};

struct Press {
  int x = 0, y = 0;  // root coordinates
  unsigned button = 0;
};

// How many times longer than on a quiet machine things may take on this one (at least 1). Every
// deadline of the harness is stretched by it, so a busy machine makes a test slower, never failed.
// WOBBIN_E2E_SLOWDOWN sets it; otherwise it is measured when a deadline is first reached (and again
// when one is reached later, for a load that came meanwhile), and it only grows within a run.
double slowdown();
// One fresh measurement: how many times less of a core a busy thread gets here than it asks for.
double measure_slowdown();
// The cores this process may run on (fewer than the machine's when it is pinned, as CI may be).
unsigned usable_cores();

// A deadline `timeout` from now, stretched by the slowdown.
class Deadline {
 public:
  explicit Deadline(Duration timeout);
  bool passed() const;
  // Time left to the deadline as it stands now (the slowdown may still grow), 0 once passed.
  Duration left() const;

 private:
  std::chrono::steady_clock::time_point start_;
  Duration timeout_;
};

// `timeout` stretched by the slowdown: for a test's own deadlines that are no wait.
Duration stretched(Duration timeout);

// Polls `done` until it holds or the deadline `timeout` (stretched) passes; true when it held.
bool wait_until(const std::function<bool()>& done, Duration timeout, Duration interval = 20ms);
bool wait_until(const std::function<bool()>& done, const Deadline& deadline, Duration interval = 20ms);

std::optional<std::string> read_file(const std::filesystem::path& path);
bool wait_for_file(const std::filesystem::path& path, Duration timeout);
// Waits until the file's content differs from `before` (a missing file counts as empty);
// returns the new content.
std::optional<std::string> wait_for_change(const std::filesystem::path& path, const std::string& before,
                                           Duration timeout);

class Desktop;

struct StartOptions {
  std::map<std::string, std::string> env;  // added to, or replacing, the desktop's environment
  std::filesystem::path cwd;               // empty: the desktop's HOME
  std::vector<std::string> unset = {};     // taken out of the environment
};

// A program started on a Desktop, leader of its own process group. Owned by the Desktop.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // Exit code, or 128 + signal number when a signal ended it; nullopt when still running.
  std::optional<int> wait(Duration timeout);
  // SIGTERM to the whole group, SIGKILL after a short grace; returns how the leader ended.
  int kill();
  std::string output() const;  // stdout so far
  std::string errors() const;  // stderr so far

 private:
  friend class Desktop;
  Process(pid_t pid, std::filesystem::path out, std::filesystem::path err);
  bool reap(bool block);
  bool group_alive() const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

struct DesktopOptions {
  bool dbus = false;  // a private D-Bus session bus
  bool tray = false;  // a system tray host (trayer) at the top right
  bool wm = false;    // a window manager that frames and places the managed windows
  std::string window_manager = "openbox";  // which one: "openbox", "icewm" or "fluxbox"
  // A GNOME Wayland session in place of Xvfb: mutter, headless, with the programs' X server its
  // Xwayland; a session bus comes with it, and input goes through mutter's remote desktop, so that
  // it reaches Wayland windows too.
  bool wayland = false;
};

class RemotePointer;

// One private X desktop: Xvfb, a compositor, private HOME and XDG folders, optionally a session bus
// and a tray. Everything it started is killed when it goes away.
class Desktop {
 public:
  explicit Desktop(DesktopOptions options = {});
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  int display_number() const { return number_; }
  std::string display() const { return ":" + std::to_string(number_); }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path cache_home() const { return root_ / "cache"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  const std::map<std::string, std::string>& env() const { return env_; }

  // Replaces the X resources that programs read as they connect, as `xrdb` does ("Xft.dpi: 120").
  void set_resources(const std::string& text);
  // Serves integer XSETTINGS as a settings daemon does ("Xft/DPI", in 1024ths of a dot per inch);
  // called again, changes them under the running programs.
  void set_xsettings(const std::map<std::string, int>& settings);

  // Programs: `argv[0]` is looked up in PATH.
  Process& start(const std::vector<std::string>& argv, const StartOptions& options = {});
  Process& app(const std::vector<std::string>& args = {}, const StartOptions& options = {});
  // Reads a file under XDG_DATA_HOME.
  std::optional<std::string> read_data(const std::filesystem::path& relative) const;

  // Windows, bottom to top. Under a window manager, the windows it framed (not the frames).
  std::vector<WindowInfo> windows();
  std::optional<WindowInfo> find_window(const std::string& role);
  std::optional<WindowInfo> wait_for_window(const std::string& role, Duration timeout);
  // The program's message window: titled "Wobbin Pet" like the pets, but without a pet's role.
  std::optional<WindowInfo> wait_for_dialog(Duration timeout);

  // Real input through XTest, each step synced with the server; in a Wayland session through mutter,
  // each step answered by it.
  Pointer pointer();
  void move(int x, int y);
  void press(unsigned button = 1);
  void release(unsigned button = 1);
  void click(int x, int y, unsigned button = 1);
  // The same: the server hands a widget that follows the pointer itself (a menu, a button) the
  // move before the press. Over a window that catches the mouse only where its program says (a
  // pet, the overlay), use click_on.
  void click_settled(int x, int y, unsigned button = 1) { click(x, y, button); }
  // Moves the pointer to (x, y) and waits until the server routes it to the top-level `window`
  // there: for a window that catches the mouse only where its program says, until the program has
  // seen the pointer arrive; for one that lets it through, until the window below has it (its id,
  // 0 for the root). False when that never happened.
  bool point_at(unsigned long window, int x, int y, Duration timeout = 10s);
  // point_at, then a press and release; no click when the pointer never reached the window.
  bool click_on(unsigned long window, int x, int y, unsigned button = 1);
  // A keysym name ("Escape", "a") or a combination ("ctrl+q", "shift+Tab").
  void type_key(const std::string& keys);

  // PNG of the screen, or of `area`; parent folders are created.
  void screenshot(const std::filesystem::path& path, std::optional<Rect> area = std::nullopt);
  Rgb pixel(int x, int y);
  std::vector<Rgb> pixels(Rect area);  // row by row; none for an area empty or off the screen

  // The harness's own connection, for X work the helpers above do not cover.
  _XDisplay* x() const { return x_; }

 private:
  void start_server();
  void start_wayland_session();
  RemotePointer* remote();  // the Wayland session's pointer; none on Xvfb
  void start_dbus();
  void start_tray();
  void start_wm(const std::string& name);
  bool wait_for_selection(const std::string& name, Process& owner, Duration timeout);
  Process& spawn(const std::vector<std::string>& argv, const StartOptions& options, bool helper);
  void teardown();

  int number_ = -1;
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  _XDisplay* x_ = nullptr;
  Process* server_ = nullptr;
  std::vector<std::unique_ptr<Process>> helpers_;   // compositor, bus, window manager, tray
  std::vector<std::unique_ptr<Process>> programs_;  // what the test started
  unsigned long xsettings_ = 0;                     // the window that owns the XSETTINGS
  std::uint32_t xsettings_serial_ = 0;
  bool wayland_ = false;
  std::shared_ptr<RemotePointer> remote_;
};

struct CatcherOptions {
  std::optional<Rect> area;      // default: the whole screen
  Rgb colour{40, 40, 48};
  bool lowest = true;            // below every other window; otherwise on top
};

// A plain X window that records the button presses it receives, to prove where a click went.
// Create it after the Desktop so it goes away first.
class Catcher {
 public:
  explicit Catcher(Desktop& desktop, CatcherOptions options = {});
  Catcher(const Catcher&) = delete;
  Catcher& operator=(const Catcher&) = delete;
  ~Catcher();

  unsigned long id() const { return window_; }
  const Rect& area() const { return area_; }
  // The next press not returned before, waiting up to `timeout` for it.
  std::optional<Press> wait_press(Duration timeout);
  // Every press not returned before. Input already synced by the Desktop has been routed by the
  // server, so this is exact right after a click: no waiting needed to prove a press did not come.
  std::vector<Press> presses();

 private:
  void drain();

  _XDisplay* x_ = nullptr;
  unsigned long window_ = 0;
  Rect area_;
  std::deque<Press> pending_;
};

}  // namespace wobbin::e2e
