// Everything the back end asks of the desktop: web-view windows, monitors and the cursor, page
// calls and events, the tray, dialogs, the opener, idle times, clocks, tasks and the event loop.
//
// Main-thread rule: every operation may be called from any thread. On the main thread it runs at
// once; from another thread a query (a result is wanted) is sent to the main thread and waits
// for its answer, and a change (nothing comes back) is posted and returns at once. Once the event
// loop has ended, queries fail instead of waiting. Emitting an event never waits.
//
// Three operations are made for threads that poll many times a second and never wait for the
// main thread: `cursor_position` (asked of the desktop on the calling thread), `window_spots`
// (read from what the main thread last saw of the windows) and `wait_for_input` (which lets a
// thread sleep while the user does nothing instead of waking for every pass).
//
// Two implementations: the GTK/WebKit one the program runs on, and an in-memory fake for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/config.h"
#include "common/result.h"
#include "json/json.h"

namespace wobbin::shell {

// Physical pixels, desktop coordinates.
struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  Rect bounds;     // physical pixels
  Rect work_area;  // the part not covered by panels and docks, physical pixels
  double scale = 1;
};

// Where a window takes the mouse, in its logical pixels: these rectangles, or none for the whole
// window. Clicks anywhere else reach what lies below it.
using InputShape = std::optional<std::vector<Rect>>;

struct CursorPos {
  double x = 0;  // physical pixels
  double y = 0;
  // Over a window this display does not show (a Wayland window, through Xwayland): x and y are
  // only where it was last seen over one of its own.
  bool elsewhere = false;
  bool operator==(const CursorPos&) const = default;
};

// One live window as the main thread last saw it.
struct WindowSpot {
  std::string label;
  bool visible = false;
  Position origin;  // outer position, physical pixels
  double scale = 1;
  bool operator==(const WindowSpot&) const = default;
};

// Every window of the program is a transparent, undecorated, always-on-top, unfocused,
// unresizable web-view window without shadow, shown on all workspaces.
struct WindowOptions {
  std::string label;
  std::string page;   // app path, e.g. "index.html"
  std::string title;
  int width = 0;      // logical pixels
  int height = 0;
  bool visible = false;
  std::optional<Position> position;  // none: centred in the primary monitor's work area
  bool file_drops = false;           // dropped files become window events instead of being opened
  bool click_through = false;        // takes no click, from before it appears, until given a shape
  bool unmanaged = false;            // no window manager frames or places it
};

// A page's call of a command. Answered exactly once, from any thread.
class Responder {
 public:
  using Send = std::function<void(bool ok, std::string json_text)>;
  explicit Responder(Send send);

  void resolve(const json::Value& result) const;  // sent as compact JSON
  void resolve_json(std::string json_text) const;
  void reject(std::string_view message) const;    // sent as a JSON string
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct RawBody {
  std::string bytes;
};
using Payload = std::variant<json::Value, RawBody>;

struct Call {
  std::string command;
  Payload payload;
  std::string label;  // the calling window
  Responder responder;
};

struct WindowEvent {
  enum class Kind { moved, files_dropped };
  Kind kind = Kind::moved;
  std::string label;
  Position position;               // moved: the new outer position
  std::vector<std::string> paths;  // files_dropped
};

// Documents the system asks the running program to open (file URLs).
struct RunEvent {
  std::vector<std::string> urls;
};

struct MenuItem {
  enum class Kind { item, check, submenu, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> items;  // submenu

  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

struct TrayOptions {
  std::string id;
  config::Icon icon;
  std::string tooltip;
  Menu menu;
  std::function<void(const std::string& item_id)> on_menu;
};

enum class DialogKind { info, warning, error };

// What `wait_for_input` waits for: the pointer moving, or any input (pointer, buttons, keys).
enum class InputKind { pointer, any };

// The sound formats a player plays, each through a fixed chain of its own: RIFF WAVE with PCM or
// float samples, AIFF, and Sun AU with linear, mu-law or A-law samples.
enum class SoundFormat { wav, aiff, au, au_mulaw, au_alaw };

// One picture drawn in its own small window above the desktop, in the logical pixels of the window
// it belongs to and placed relative to that window's origin.
struct Sprite {
  std::uint64_t id = 0;  // one window per id
  std::string picture;   // a key given to add_picture
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool mirror = false;   // drawn mirrored left-right
  bool operator==(const Sprite&) const = default;
};

// A small picture beside a window, in a window of its own just below it, played through an
// endless loop of held steps that move it and set its opacity. The shell moves and fades it
// itself, so a page draws no frame for it.
struct DriftStep {
  double at = 0;       // when the step begins, as a fraction of the period: 0 to below 1
  double dx = 0;       // logical pixels added to the picture's place
  double dy = 0;
  double opacity = 1;  // 0 to 1
  bool operator==(const DriftStep&) const = default;
};

struct Drift {
  std::string png;
  double scale = 1;  // the picture's pixels per logical pixel
  double x = 0;      // its top-left corner before a step moves it, in logical pixels of the window
  double y = 0;
  std::chrono::milliseconds period{0};
  std::vector<DriftStep> steps;  // by `at`, the first at 0
  bool operator==(const Drift&) const = default;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// What the program gives the shell before the event loop starts.
struct Handlers {
  // A page command that is not a "plugin:" call. False, without answering: not a command of the
  // program; the shell then rejects it with "Command {C} not found".
  std::function<bool(Call&)> invoke;
  // Whether window `label` may send `command` without waiting for an answer. Nothing else comes
  // that way: the shell drops such a call unless this allows it.
  std::function<bool(std::string_view label, std::string_view command)> one_way;
  std::function<void(const WindowEvent&)> window_event;
  std::function<void(const RunEvent&)> run_event;
  // A second start's arguments (its program path first) and working folder; runs on a task.
  std::function<void(std::vector<std::string> args, std::string cwd)> second_instance;
  // Runs once on the main thread when the loop is ready; an error ends the start.
  std::function<Result<void>()> setup;
  // An item the program adds at the end of a page's context menu in window `label` (none:
  // nothing), and what runs when one of its items is chosen; the page hears that its menu was
  // dismissed.
  std::function<std::optional<MenuItem>(std::string_view label)> menu_extra;
  std::function<void(const std::string& item_id)> menu_extra_chosen;
  // The web process of the windows ended (a crash, or out of memory); their pages are being
  // loaded again. Once per ending, on the main thread, with a short reason.
  std::function<void(std::string reason)> web_process_ended;
};

using EventHandler = std::function<void(const json::Value& payload)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- Event loop and threads ----
  virtual bool on_main_thread() const = 0;
  // Runs `fn` on the main thread: at once when called there, else posted. False when the loop
  // has ended and `fn` will never run.
  virtual bool run_on_main(std::function<void()> fn) = 0;
  // Runs `fn` on the asynchronous task pool.
  virtual void spawn_task(std::function<void()> fn) = 0;
  // Ends the event loop; the program exits with `code`.
  virtual void exit(int code) = 0;

  // ---- Clocks ----
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Sleeps the calling thread; an interrupted sleep resumes for the remaining time.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // ---- Windows ----
  virtual Result<void> create_window(const WindowOptions& options) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> close(std::string_view label) = 0;
  virtual Result<void> destroy(std::string_view label) = 0;
  virtual Result<void> set_position(std::string_view label, Position position) = 0;
  // Where the window takes the mouse from now on, wherever the pointer is.
  virtual Result<void> set_input_shape(std::string_view label, InputShape shape) = 0;
  virtual Result<void> start_dragging(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<Position> outer_position(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  // The labels of the live windows, in the shell's order.
  virtual std::vector<std::string> window_labels() = 0;
  // The live windows in the shell's order, with their visibility, outer position and scale as
  // the main thread last saw them. Answers at once on any thread; a window whose state cannot
  // be read counts as hidden.
  virtual std::vector<WindowSpot> window_spots() = 0;

  // ---- Monitors and cursor ----
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // Physical pixels. Off the main thread it is asked of the desktop on the calling thread
  // itself, so a thread may poll it often without waking the main thread.
  virtual Result<CursorPos> cursor_position() = 0;

  // ---- Events ----
  // To the pages of one window that listen for `event`. The payload's keys keep their order.
  virtual void emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) = 0;
  // To every window's pages and to the back end's listeners.
  virtual void emit(std::string_view event, const json::Ordered& payload) = 0;
  // A back-end listener for app-wide events.
  virtual void listen(std::string_view event, EventHandler handler) = 0;

  // ---- Tray ----
  virtual Result<void> create_tray(TrayOptions options) = 0;
  // Whether the desktop shows tray icons: a system tray, or a StatusNotifier host.
  virtual Result<bool> tray_host_present() = 0;
  virtual Result<void> set_tray_menu(Menu menu) = 0;
  // Changes the text of one item of the current menu without rebuilding it.
  virtual Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) = 0;

  // A context menu built by a page, popped up at the cursor; `chosen` gets the picked item's id,
  // or none when the menu was dismissed.
  virtual void popup_menu(std::string_view label, Menu menu,
                          std::function<void(std::optional<std::string> item_id)> chosen) = 0;

  // ---- Sprites: pictures in windows of their own, drawn by the shell instead of a page ----
  // PNG pictures by key, kept (within a byte bound) until forgotten; decoded when first drawn.
  // A picture that cannot be decoded is known but never drawn; empty bytes mark one that cannot
  // be found. A picture dropped by the bound is no longer known and may be added again.
  virtual bool has_picture(std::string_view key) = 0;
  virtual void add_picture(std::string key, std::string png) = 0;
  virtual void forget_pictures(std::string_view key_prefix) = 0;
  // Replaces the sprites of a window; a later sprite is drawn above an earlier one, all of them
  // just below the window itself. Shown only while the window is visible, removed with it.
  virtual Result<void> show_sprites(std::string_view label, std::vector<Sprite> sprites) = 0;

  // ---- A drifting picture beside a window ----
  // Replaces the window's drifting picture, or removes it (none). Shown only while the window is
  // visible; removed with the window, and when its page is loaded again.
  virtual Result<void> show_drift(std::string_view label, std::optional<Drift> drift) = 0;

  // ---- Dialogs: shown from the main thread; they answer later and never block ----
  virtual void message(std::string title, std::string text, DialogKind kind, std::function<void()> done) = 0;
  virtual void confirm(std::string title, std::string text, DialogKind kind, std::string ok_label,
                       std::string cancel_label, std::function<void(bool)> answer) = 0;
  virtual void pick_file(std::string title, std::vector<FileFilter> filters,
                         std::function<void(std::optional<std::string> path)> answer) = 0;

  // ---- Sound players: one sound file each, played from its start ----
  // A player for the file; it reads the file when it plays. Fails when the player cannot be made.
  virtual Result<std::uint64_t> open_sound(const std::string& path, SoundFormat format, float volume) = 0;
  // Playing: from play_sound until the sound ends, fails or is stopped.
  virtual bool sound_playing(std::uint64_t player) = 0;
  virtual void play_sound(std::uint64_t player) = 0;
  virtual void stop_sound(std::uint64_t player) = 0;
  virtual void close_sound(std::uint64_t player) = 0;

  // ---- Desktop services ----
  virtual Result<void> open_url(std::string_view url) = 0;
  // The links of the program's scheme that the program was started with.
  virtual Result<std::vector<std::string>> launch_links() = 0;
  virtual Result<double> seconds_since_input() = 0;
  virtual Result<double> seconds_since_key() = 0;
  // Blocks the calling thread until the user gives input of `kind` or `timeout` passes; true when
  // input came. An error (at once) when the desktop cannot report input: the caller then polls.
  virtual Result<bool> wait_for_input(InputKind kind, std::chrono::milliseconds timeout) = 0;
};

}  // namespace wobbin::shell
