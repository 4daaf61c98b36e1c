// The in-memory shell the back-end tests run on: no display, deterministic clocks, and records
// of everything the program asked of the desktop.
//
// The thread that constructs it is the main thread. Nothing runs there by itself: the test pumps
// the main queue (pump, pump_until, wait_tasks). Window, monitor and cursor operations follow the
// main-thread rule like the real shell; every accessor may be called while workers run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/dispatch.h"
#include "shell/page_calls.h"
#include "shell/shell.h"

namespace wobbin::shell {

struct FakeWindow {
  WindowOptions options;
  bool visible = false;
  Position position;
  InputShape input_shape;  // where it takes the mouse; none: everywhere
  int shapes_set = 0;      // calls of set_input_shape
  int drags_started = 0;
  std::vector<std::pair<std::string, json::Value>> events;  // emitted to this window, in order
  std::vector<std::string> event_texts;                     // the same payloads as sent, compact JSON

  // Whether a click at this point of the window (logical pixels) reaches it.
  bool catches(double x, double y) const;
};

struct FakeDialog {
  enum Kind { message, confirm, pick_file, popup };
  Kind kind = message;
  std::string title, text;
  DialogKind dialog_kind = DialogKind::info;
  std::string ok_label, cancel_label;
  std::vector<FileFilter> filters;  // pick_file
  Menu menu;                        // popup
  std::string label;                // popup: the window it was popped up on
  bool answered = false;
};

struct FakeSound {
  std::string path;
  SoundFormat format = SoundFormat::wav;
  float volume = 1;
  bool playing = false;
  bool closed = false;
  int plays = 0;  // times it was started from the beginning
  int stops = 0;
};

struct CallAnswer {
  bool answered = false;
  bool ok = false;
  std::string json;  // compact JSON: the result, or the rejection message as a string

  wobbin::json::Value value() const;  // `json` parsed; null when unanswered
};

// A page call on its way; it may be answered from any thread.
class SentCall {
 public:
  bool answered() const;
  CallAnswer answer() const;

 private:
  friend class FakeShell;
  mutable std::mutex mutex_;
  CallAnswer answer_;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(const config::Config& config);
  ~FakeShell() override;  // ends the loop, wakes sleepers and joins every task

  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // Set before anything is pumped or called.
  Handlers& handlers() { return handlers_; }

  // ---- Driving the main thread (call these on the main thread) ----
  int pump();  // runs what is queued; returns how many ran
  bool pump_until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool wait_tasks(std::chrono::milliseconds limit = std::chrono::seconds(5));  // pumps meanwhile
  void end_loop();
  std::optional<int> exit_code() const;

  // ---- Clocks ----
  void set_wall(std::chrono::system_clock::time_point wall);
  void advance(std::chrono::milliseconds by);  // both clocks; wakes sleepers whose time has come
  int sleepers() const;                        // threads blocked in sleep_for
  int sleeps() const;                          // calls of sleep_for from other threads so far

  // ---- Windows, monitors, cursor, idle ----
  std::optional<FakeWindow> window(std::string_view label) const;
  void fail_next_create(std::string message);
  // is_visible, outer_position, scale_factor, current_monitor; window_spots shows the window hidden
  void fail_queries(std::string_view label, bool fail);
  void set_monitors(std::vector<Monitor> monitors);      // the first is the primary
  void set_cursor(CursorPos cursor);
  void fail_cursor(bool fail);
  void set_idle(double any_seconds, double key_seconds);

  // ---- Events, tray, dialogs, opener, launch links ----
  std::vector<std::pair<std::string, json::Value>> app_events() const;  // what emit sent, in order
  bool page_listens(std::string_view label, std::string_view event) const;
  void fail_tray(std::string message);  // the next create_tray fails
  void set_tray_host(bool present);     // whether the desktop shows tray icons (it does at first)
  std::optional<TrayOptions> tray() const;
  void choose_tray_item(std::string id);  // the user picks a tray menu item
  std::vector<FakeDialog> dialogs() const;
  // Each answers the oldest pending dialog; false when none is pending or it is of another kind.
  bool answer_message();
  bool answer_confirm(bool ok);
  bool answer_file(std::optional<std::string> path);
  bool answer_popup(std::optional<std::string> item_id);
  std::vector<std::string> opened_urls() const;
  void fail_open(bool fail);
  void set_launch_links(Result<std::vector<std::string>> links);

  // ---- Sound players ----
  std::map<std::uint64_t, FakeSound> sounds() const;  // by handle, closed ones included
  void finish_sound(std::uint64_t player);            // the sound reaches its end
  void fail_sounds(bool fail);                         // open_sound fails

  // ---- Sprites ----
  // The sprites on screen for a window: none while it is hidden, and only those whose picture is
  // known and not empty.
  std::vector<Sprite> sprites(std::string_view label) const;
  // The sprites last given for a window, as given.
  std::vector<Sprite> given_sprites(std::string_view label) const;
  std::map<std::string, std::string> pictures() const;  // known pictures by key
  int picture_adds() const;                             // times add_picture was called

  // ---- Drifting pictures ----
  // The drifting picture shown beside a window: none while the window is hidden.
  std::optional<Drift> drift(std::string_view label) const;

  // ---- Page calls and the program's other handlers ----
  std::shared_ptr<SentCall> send_call(std::string_view label, std::string command, Payload payload,
                                      bool own_page = true);
  // Sends and pumps until answered (the limit is real time).
  CallAnswer call(std::string_view label, std::string command, Payload payload, bool own_page = true,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
  // A call whose answer nobody waits for, as the pages send it one way; false when dropped.
  bool send_one_way(std::string_view label, std::string command, Payload payload, bool own_page = true);
  void hand_over(std::vector<std::string> args, std::string cwd);  // on a task
  void run_event(RunEvent event);                                  // through the main queue
  void window_event(WindowEvent event);                            // through the main queue
  void web_process_ended(std::string reason);                      // through the main queue

  // ---- Shell ----
  bool on_main_thread() const override;
  bool run_on_main(std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;
  void exit(int code) override;

  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wall_now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  Result<void> create_window(const WindowOptions& options) override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> close(std::string_view label) override;
  Result<void> destroy(std::string_view label) override;
  Result<void> set_position(std::string_view label, Position position) override;
  Result<void> set_input_shape(std::string_view label, InputShape shape) override;
  Result<void> start_dragging(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<Position> outer_position(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  std::vector<WindowSpot> window_spots() override;

  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<CursorPos> cursor_position() override;

  void emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) override;
  void emit(std::string_view event, const json::Ordered& payload) override;
  void listen(std::string_view event, EventHandler handler) override;

  Result<void> create_tray(TrayOptions options) override;
  Result<bool> tray_host_present() override;
  Result<void> set_tray_menu(Menu menu) override;
  Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) override;
  void popup_menu(std::string_view label, Menu menu,
                  std::function<void(std::optional<std::string> item_id)> chosen) override;

  void message(std::string title, std::string text, DialogKind kind, std::function<void()> done) override;
  void confirm(std::string title, std::string text, DialogKind kind, std::string ok_label,
               std::string cancel_label, std::function<void(bool)> answer) override;
  void pick_file(std::string title, std::vector<FileFilter> filters,
                 std::function<void(std::optional<std::string> path)> answer) override;

  Result<std::uint64_t> open_sound(const std::string& path, SoundFormat format, float volume) override;
  bool sound_playing(std::uint64_t player) override;
  void play_sound(std::uint64_t player) override;
  void stop_sound(std::uint64_t player) override;
  void close_sound(std::uint64_t player) override;

  bool has_picture(std::string_view key) override;
  void add_picture(std::string key, std::string png) override;
  void forget_pictures(std::string_view key_prefix) override;
  Result<void> show_sprites(std::string_view label, std::vector<Sprite> sprites) override;
  Result<void> show_drift(std::string_view label, std::optional<Drift> drift) override;

  Result<void> open_url(std::string_view url) override;
  Result<std::vector<std::string>> launch_links() override;
  Result<double> seconds_since_input() override;
  Result<double> seconds_since_key() override;
  // Sleeps the whole timeout on the fake clock unless `input_comes` was called meanwhile.
  Result<bool> wait_for_input(InputKind kind, std::chrono::milliseconds timeout) override;
  void input_comes();

 private:
  struct PendingDialog {
    FakeDialog dialog;
    std::function<void()> on_message;
    std::function<void(bool)> on_confirm;
    std::function<void(std::optional<std::string>)> on_choice;  // pick_file and popup
  };

  // The caller holds mutex_.
  FakeWindow* find_window(std::string_view label);
  std::optional<Monitor> monitor_at(Position point) const;
  double scale_at(Position point) const;
  void add_dialog(PendingDialog pending);
  std::optional<PendingDialog> take_dialog(FakeDialog::Kind kind);

  template <class F>
  Result<void> change_window(std::string_view label, F change);
  template <class T, class F>
  Result<T> query_window(std::string_view label, F read);

  const config::Config config_;
  Handlers handlers_;
  MainQueue queue_;
  PageCalls pages_;

  mutable std::mutex mutex_;  // guards everything below; never held while calling out
  std::condition_variable clock_moved_;
  std::vector<std::thread> threads_;
  int running_tasks_ = 0;
  int sleepers_ = 0;
  int sleeps_ = 0;
  bool closing_ = false;
  std::optional<int> exit_code_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point wall_;
  std::vector<FakeWindow> windows_;  // in creation order
  std::optional<std::string> fail_create_;
  std::set<std::string, std::less<>> failing_queries_;
  std::vector<Monitor> monitors_;
  CursorPos cursor_;
  bool fail_cursor_ = false;
  double idle_any_ = 0;
  double idle_key_ = 0;
  int input_count_ = 0;
  std::vector<std::pair<std::string, json::Value>> app_events_;
  std::multimap<std::string, EventHandler, std::less<>> listeners_;
  std::optional<TrayOptions> tray_;
  std::optional<std::string> fail_tray_;
  bool tray_host_ = true;
  std::vector<PendingDialog> dialogs_;
  std::vector<std::string> opened_urls_;
  bool fail_open_ = false;
  Result<std::vector<std::string>> launch_links_{std::vector<std::string>{}};
  std::map<std::uint64_t, FakeSound> sounds_;
  std::uint64_t next_sound_ = 1;
  bool fail_sounds_ = false;
  std::map<std::string, std::string, std::less<>> pictures_;
  int picture_adds_ = 0;
  std::map<std::string, std::vector<Sprite>, std::less<>> sprites_;  // by window label
  std::map<std::string, Drift, std::less<>> drifts_;                  // by window label
};

}  // namespace wobbin::shell
