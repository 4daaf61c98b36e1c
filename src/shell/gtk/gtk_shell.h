// The shell on GTK 3, WebKitGTK 4.1 and X11.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/dispatch.h"
#include "shell/gtk/drifts.h"
#include "shell/gtk/idle_times.h"
#include "shell/gtk/sounds.h"
#include "shell/gtk/sprites.h"
#include "shell/page_calls.h"
#include "shell/desktop.h"

namespace wobbin::shell {

class GtkShell final : public Desktop {
 public:
  // Starts GTK on X11. `args` are the process arguments, the program path first.
  GtkShell(const config::Config& config, std::vector<std::string> args);
  ~GtkShell() override;

  Handlers& handlers() override { return handlers_; }
  int run() override;

  // Runs a script in a window's page (for the end-to-end probe of this layer).
  void evaluate_script(std::string_view label, std::string script);
  // Adds a script to the page of every window with this label created from now on, run when the
  // document has been parsed (for the end-to-end probe of the program).
  void add_page_script(std::string label, std::string script);

  // ---- Shell ----
  bool on_main_thread() const override { return queue_.on_main_thread(); }
  bool run_on_main(std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;
  void exit(int code) override;

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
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
                  std::function<void(std::optional<std::string>)> chosen) override;

  void message(std::string title, std::string text, DialogKind kind, std::function<void()> done) override;
  void confirm(std::string title, std::string text, DialogKind kind, std::string ok_label, std::string cancel_label,
               std::function<void(bool)> answer) override;
  void pick_file(std::string title, std::vector<FileFilter> filters,
                 std::function<void(std::optional<std::string>)> answer) override;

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
  Result<bool> wait_for_input(InputKind kind, std::chrono::milliseconds timeout) override;

  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    Position last_position{INT32_MIN, INT32_MIN};
    // Shown on the screen (mapped by the server, so placed by any window manager) since it was
    // last hidden. Until then its position is the one it asked for, kept in `known`; after that,
    // the last one read.
    bool placed = false;
    Position known;
    bool unmanaged = false;  // no window manager frames it
    bool process_ended = false;  // its web process went away; the view reloads shortly
    // Events sent before the page listened to them (it was still loading), oldest first.
    std::deque<std::pair<std::string, std::string>> held;
  };

 private:
  friend struct ShellGlue;

  Window* find(std::string_view label);  // main thread only
  Window* find_view(WebKitWebView* view);
  void deliver(std::string_view label, std::string_view event, const std::string& payload_json);
  void release_held(std::string_view label);  // after the page listened to another event
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_call(WebKitURISchemeRequest* request);
  void serve_message(const std::string& label, std::string_view text);  // a one-way call
  void on_configure(Window& w);
  void on_mapped(Window& w, bool mapped);
  Position position_of(Window& w);  // physical pixels
  void on_drop(Window& w, std::vector<std::string> paths);
  void forget_window(GtkWidget* window);
  void keep_spot(Window& w);  // main thread: records what the window looks like now
  void on_web_process_ended(Window& w, WebKitWebProcessTerminationReason reason);
  void reload_ended_views();
  Result<Monitor> monitor_of(GdkMonitor* monitor);

  const config::Config& config_;
  std::vector<std::string> args_;
  Handlers handlers_;
  std::atomic<bool> wake_pending_{false};
  MainQueue queue_;
  PageCalls calls_;
  std::string key_;  // per-run key given to the program's own pages
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;  // creation order
  std::string display_name_;
  bool xwayland_ = false;
  std::future<bool> software_gl_;  // whether GL draws on the CPU here; taken by the first window
  std::mutex spots_mutex_;
  std::vector<WindowSpot> spots_;  // what keep_spot saw of each window, for other threads
  std::multimap<std::string, std::string> page_scripts_;  // main thread only
  std::mutex listeners_mutex_;
  std::multimap<std::string, EventHandler, std::less<>> listeners_;
  GThreadPool* pool_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  IdleTimes idle_;
  Sounds sounds_;    // main thread only
  Sprites sprites_;  // main thread only
  Drifts drifts_;    // main thread only

  // Reloading views whose web process ended: one pass per end, later ones when it keeps ending.
  bool reload_pending_ = false;
  std::string ended_reason_;
  std::chrono::steady_clock::time_point last_reload_{};
  std::chrono::milliseconds reload_delay_{0};

  // Tray.
  struct Tray;
  std::unique_ptr<Tray> tray_;
};

}  // namespace wobbin::shell
