/*
 * Implements the fake desktop shell for tests. Windows, monitors, tray, dialogs, sprites, sounds
 * and events live in memory behind one mutex, with a steady clock and a wall clock that move only
 * through set_wall and advance. Calls bound to the main thread go through MainQueue: ask is used
 * for queries that wait for an answer and tell for changes that are posted. On the thread that
 * built the shell these run at once; from other threads they run when the test calls pump. Sleeps
 * off the main thread block until advance moves the steady clock far enough or the shell closes.
 * Dialogs are recorded as pending and answered later by the answer_ methods.
 */
#include "shell/fake/fake_shell.h"

namespace wobbin::shell {
namespace {

using namespace std::chrono_literals;

// Fixed starting points keep every run alike; the wall clock starts at 2024-01-01T00:00:00Z.
constexpr auto steady_start = std::chrono::hours(1000);
constexpr auto wall_start = std::chrono::seconds(1704067200);

Error window_not_found() { return Error{"window not found"}; }
Error query_failed() { return Error{"the window query failed"}; }

bool contains(const Rect& r, Position p) {
  // Half-open: a monitor at x 0 with width 1440 holds x 1439 but not 1440, so a point on a shared
  // edge belongs to one monitor only.
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// Searches depth first through submenus; the first item with the id wins.
MenuItem* find_item(Menu& menu, std::string_view id) {
  for (MenuItem& item : menu) {
    if (item.id == id) return &item;
    if (MenuItem* inner = find_item(item.items, id)) return inner;
  }
  return nullptr;
}

}  // namespace

// ---- Page call answers ----

json::Value CallAnswer::value() const {
  if (!answered) return nullptr;
  // On duplicate keys the last value counts; text that does not parse gives a default Value, and
  // an unanswered call gives null.
  auto parsed = json::parse(json, json::Duplicates::keep_last);
  return parsed ? *parsed : json::Value();
}

bool SentCall::answered() const {
  // The responder writes answer_ from whichever thread answers, so reads take the call's own
  // mutex.
  std::lock_guard lock(mutex_);
  return answer_.answered;
}

CallAnswer SentCall::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

// ---- Construction and the main thread ----

FakeShell::FakeShell(const config::Config& config)
    : config_(config),
      pages_(*this, config_, handlers_),
      steady_(steady_start),
      wall_(wall_start),
      monitors_{Monitor{"fake-0", Rect{0, 0, 1440, 900}, Rect{0, 25, 1440, 875}, 1}} {}

FakeShell::~FakeShell() {
  // Ended first, so queued closures that capture this are dropped and a query waiting on one fails
  // rather than blocking the joins below.
  queue_.end();  // waiting queries fail and nothing posted refers to a dead shell
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // Wakes threads in sleep_for and wait_for_input; their wait conditions check closing_, so they
  // return and can be joined.
  clock_moved_.notify_all();
  // Tasks may spawn tasks while we join.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    // Joined outside the lock, since each task locks mutex_ at its end to lower running_tasks_.
    for (std::thread& t : threads) t.join();
  }
}

int FakeShell::pump() { return queue_.drain(); }

bool FakeShell::pump_until(std::function<bool()> done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The pump runs first, so work posted by other threads can make done true; the deadline is on
    // the real clock, not the fake one.
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

bool FakeShell::wait_tasks(std::chrono::milliseconds limit) {
  return pump_until(
      [this] {
        std::lock_guard lock(mutex_);
        // Each task lowers this only after its function returns.
        return running_tasks_ == 0;
      },
      limit);
}

// Unlike exit, this leaves exit_code unset.
void FakeShell::end_loop() { queue_.end(); }

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool FakeShell::on_main_thread() const { return queue_.on_main_thread(); }

bool FakeShell::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  // From another thread the call only queues fn, and returns false once the loop has ended.
  return queue_.post(std::move(fn));
}

void FakeShell::spawn_task(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Raised under the same lock that adds the thread, so wait_tasks cannot see zero before the task
  // has started.
  ++running_tasks_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard done(mutex_);
    --running_tasks_;
  });
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  // Ending the queue makes later posts and worker queries fail, as when the real loop stops.
  queue_.end();
}

// ---- Clocks ----

void FakeShell::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  // Only the wall clock moves, and no sleeper is woken, since sleeps wait on the steady clock.
  wall_ = wall;
}

void FakeShell::advance(std::chrono::milliseconds by) {
  {
    std::lock_guard lock(mutex_);
    // Both clocks move by the same amount, so any offset set through set_wall is kept.
    steady_ += by;
    wall_ += by;
  }
  // Notified after unlocking, so woken sleepers can take the mutex at once.
  clock_moved_.notify_all();
}

int FakeShell::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

// Unlike sleepers, which counts the threads asleep now, this total never goes down.
int FakeShell::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::chrono::steady_clock::time_point FakeShell::now() {
  std::lock_guard lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point FakeShell::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

void FakeShell::sleep_for(std::chrono::milliseconds duration) {
  // Nobody else would move the clock while the main thread sleeps.
  if (on_main_thread()) {
    // No other thread would move the clock while the main thread waits, so the sleep passes at
    // once; a pass run on the test's thread thus never blocks.
    advance(duration);
    return;
  }
  std::unique_lock lock(mutex_);
  // The deadline is on the fake steady clock: starting at 1000 hours, a 5 s sleep ends once
  // advance brings it to 1000 hours and 5 s, however much real time passes.
  auto until = steady_ + duration;
  ++sleepers_;
  ++sleeps_;
  // closing_ ends the wait early so the destructor can join the thread.
  clock_moved_.wait(lock, [&] { return steady_ >= until || closing_; });
  --sleepers_;
}

Result<bool> FakeShell::wait_for_input(InputKind, std::chrono::milliseconds timeout) {
  if (on_main_thread()) {
    // On the main thread the wait times out at once, reporting no input.
    advance(timeout);
    return false;
  }
  std::unique_lock lock(mutex_);
  // The count seen at the start; input_comes raises it, which ends the wait with true.
  int seen = input_count_;
  auto until = steady_ + timeout;
  ++sleepers_;
  clock_moved_.wait(lock, [&] { return steady_ >= until || input_count_ != seen || closing_; });
  --sleepers_;
  // False on timeout or when the shell closes.
  return input_count_ != seen;
}

void FakeShell::input_comes() {
  {
    std::lock_guard lock(mutex_);
    ++input_count_;
  }
  clock_moved_.notify_all();
}

// ---- Windows ----

FakeWindow* FakeShell::find_window(std::string_view label) {
  // The pointer points into windows_ and holds only while mutex_ is held and windows_ is
  // unchanged.
  for (FakeWindow& w : windows_) {
    if (w.options.label == label) return &w;
  }
  return nullptr;
}

std::optional<Monitor> FakeShell::monitor_at(Position point) const {
  for (const Monitor& m : monitors_) {
    if (contains(m.bounds, point)) return m;
  }
  return std::nullopt;
}

template <class F>
Result<void> FakeShell::change_window(std::string_view label, F change) {
  // The label is copied, as the closure may run later on the main thread, after the caller's view
  // is gone.
  return tell(queue_, [this, label = std::string(label), change]() -> Result<void> {
    std::lock_guard lock(mutex_);
    FakeWindow* w = find_window(label);
    // When the change was posted from a worker, tell has already returned Ok, so this error is
    // discarded.
    if (!w) return window_not_found();
    change(*w);
    return Ok();
  });
}

template <class T, class F>
Result<T> FakeShell::query_window(std::string_view label, F read) {
  return ask<T>(queue_, [this, label = std::string(label), read]() -> Result<T> {
    std::lock_guard lock(mutex_);
    FakeWindow* w = find_window(label);
    if (!w) return window_not_found();
    // A missing window reports not found even when its label is set to fail.
    if (failing_queries_.contains(label)) return query_failed();
    return read(*w);
  });
}

// Read directly under the lock, not through the queue, so tests see only changes that have already
// run.
std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const FakeWindow& w : windows_) {
    if (w.options.label == label) return w;
  }
  return std::nullopt;
}

void FakeShell::fail_next_create(std::string message) {
  std::lock_guard lock(mutex_);
  // Only the next create fails, since create_window clears the message once it is used.
  fail_create_ = std::move(message);
}

void FakeShell::fail_queries(std::string_view label, bool fail) {
  std::lock_guard lock(mutex_);
  if (fail) {
    failing_queries_.emplace(label);
  } else if (auto it = failing_queries_.find(label); it != failing_queries_.end()) {
    failing_queries_.erase(it);
  }
}

bool FakeWindow::catches(double x, double y) const {
  // Without an input shape the whole window rectangle catches; a click-through window starts with
  // an empty shape, which catches nothing.
  if (!input_shape) return x >= 0 && y >= 0 && x < options.width && y < options.height;
  for (const Rect& r : *input_shape) {
    if (r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height) return true;
  }
  return false;
}

Result<void> FakeShell::create_window(const WindowOptions& options) {
  // A query: the caller learns whether the window exists.
  return ask<void>(queue_, [this, options]() -> Result<void> {
    std::lock_guard lock(mutex_);
    if (fail_create_) {
      Error e{std::move(*fail_create_)};
      fail_create_.reset();
      return e;
    }
    // Labels must be unique.
    if (find_window(options.label)) return Error{"a window labelled " + options.label + " already exists"};
    FakeWindow w;
    w.options = options;
    w.visible = options.visible;
    if (options.click_through) w.input_shape.emplace();
    // A given position wins; with none and no monitors, the window keeps its default position.
    if (options.position) {
      w.position = *options.position;
    } else if (!monitors_.empty()) {
      const Monitor& m = monitors_.front();
      // Sized by the first monitor's scale and centred in its work area: with the default monitor
      // a 320 by 320 window lands at (560, 302), the 555 spare pixels of height halved down to 277
      // below y 25.
      auto width = static_cast<std::int32_t>(options.width * m.scale);
      auto height = static_cast<std::int32_t>(options.height * m.scale);
      w.position = {m.work_area.x + (m.work_area.width - width) / 2, m.work_area.y + (m.work_area.height - height) / 2};
    }
    windows_.push_back(std::move(w));
    return Ok();
  });
}

Result<void> FakeShell::show(std::string_view label) {
  return change_window(label, [](FakeWindow& w) { w.visible = true; });
}

Result<void> FakeShell::hide(std::string_view label) {
  return change_window(label, [](FakeWindow& w) { w.visible = false; });
}

Result<void> FakeShell::close(std::string_view label) {
  return tell(queue_, [this, label = std::string(label)]() -> Result<void> {
    {
      std::lock_guard lock(mutex_);
      FakeWindow* w = find_window(label);
      if (!w) return window_not_found();
      // Erased by index, from the pointer's offset into windows_.
      windows_.erase(windows_.begin() + (w - windows_.data()));
      if (auto it = sprites_.find(label); it != sprites_.end()) sprites_.erase(it);
      if (auto it = drifts_.find(label); it != drifts_.end()) drifts_.erase(it);
    }
    pages_.forget(label);
    return Ok();
  });
}

Result<void> FakeShell::destroy(std::string_view label) { return close(label); }

Result<void> FakeShell::set_position(std::string_view label, Position position) {
  return tell(queue_, [this, label = std::string(label), position]() -> Result<void> {
    {
      std::lock_guard lock(mutex_);
      FakeWindow* w = find_window(label);
      if (!w) return window_not_found();
      w->position = position;
    }
    // The desktop reports the program's own moves too.
    WindowEvent moved{WindowEvent::Kind::moved, label, position, {}};
    queue_.post([this, moved] {
      if (handlers_.window_event) handlers_.window_event(moved);
    });
    return Ok();
  });
}

Result<void> FakeShell::set_input_shape(std::string_view label, InputShape shape) {
  return change_window(label, [shape = std::move(shape)](FakeWindow& w) {
    w.input_shape = shape;
    // Counts every shape set, so tests can see how often one was sent.
    ++w.shapes_set;
  });
}

Result<void> FakeShell::start_dragging(std::string_view label) {
  return change_window(label, [](FakeWindow& w) { ++w.drags_started; });
}

Result<bool> FakeShell::is_visible(std::string_view label) {
  return query_window<bool>(label, [](const FakeWindow& w) { return w.visible; });
}

Result<Position> FakeShell::outer_position(std::string_view label) {
  return query_window<Position>(label, [](const FakeWindow& w) { return w.position; });
}

double FakeShell::scale_at(Position point) const {
  if (auto m = monitor_at(point)) return m->scale;
  // A point on no monitor takes the first monitor's scale, or 1 when there are no monitors.
  return monitors_.empty() ? 1.0 : monitors_.front().scale;
}

Result<double> FakeShell::scale_factor(std::string_view label) {
  return query_window<double>(label, [this](const FakeWindow& w) { return scale_at(w.position); });
}

Result<std::optional<Monitor>> FakeShell::current_monitor(std::string_view label) {
  return query_window<std::optional<Monitor>>(label, [this](const FakeWindow& w) { return monitor_at(w.position); });
}

std::vector<std::string> FakeShell::window_labels() {
  auto labels = ask<std::vector<std::string>>(queue_, [this] {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const FakeWindow& w : windows_) out.push_back(w.options.label);
    return out;
  });
  // A failed query, such as one after the loop ends, gives an empty list.
  return labels ? std::move(*labels) : std::vector<std::string>{};
}

// Like the real shell's, read at once on any thread.
std::vector<WindowSpot> FakeShell::window_spots() {
  std::lock_guard lock(mutex_);
  std::vector<WindowSpot> out;
  for (const FakeWindow& w : windows_) {
    // A window whose queries fail is reported as hidden, matching how pet_remind treats a failed
    // visibility query.
    bool readable = !failing_queries_.contains(w.options.label);
    out.push_back({w.options.label, readable && w.visible, w.position, scale_at(w.position)});
  }
  return out;
}

// ---- Monitors, cursor and idle times ----

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeShell::set_cursor(CursorPos cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

void FakeShell::fail_cursor(bool fail) {
  std::lock_guard lock(mutex_);
  fail_cursor_ = fail;
}

void FakeShell::set_idle(double any_seconds, double key_seconds) {
  std::lock_guard lock(mutex_);
  idle_any_ = any_seconds;
  idle_key_ = key_seconds;
}

Result<std::vector<Monitor>> FakeShell::monitors() {
  return ask<std::vector<Monitor>>(queue_, [this] {
    std::lock_guard lock(mutex_);
    return monitors_;
  });
}

Result<std::optional<Monitor>> FakeShell::primary_monitor() {
  return ask<std::optional<Monitor>>(queue_, [this]() -> std::optional<Monitor> {
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
  });
}

// Like the real shell's, answered on the calling thread.
Result<CursorPos> FakeShell::cursor_position() {
  std::lock_guard lock(mutex_);
  // Stays failing until fail_cursor(false), unlike the one-shot create and tray failures.
  if (fail_cursor_) return Error{"the cursor position is unavailable"};
  return cursor_;
}

Result<double> FakeShell::seconds_since_input() {
  std::lock_guard lock(mutex_);
  return idle_any_;
}

Result<double> FakeShell::seconds_since_key() {
  std::lock_guard lock(mutex_);
  return idle_key_;
}

// ---- Events ----

void FakeShell::emit_to(std::string_view label, std::string_view event, const json::Ordered& sent) {
  json::Value payload(sent);
  std::lock_guard lock(mutex_);
  // An unknown label drops the event silently.
  if (FakeWindow* w = find_window(label)) {
    w->events.emplace_back(event, payload);
    // event_texts keeps the exact text of the ordered value, alongside the parsed payload in
    // events.
    w->event_texts.push_back(json::dump(sent));
  }
}

void FakeShell::emit(std::string_view event, const json::Ordered& sent) {
  json::Value payload(sent);
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    // Every window gets the event, visible or not, and so does the app's own list.
    for (FakeWindow& w : windows_) {
      w.events.emplace_back(event, payload);
      w.event_texts.push_back(json::dump(sent));
    }
    app_events_.emplace_back(event, payload);
    auto [from, to] = listeners_.equal_range(event);
    // Handlers are copied under the lock and posted after it is released, so emit never waits for
    // the main thread.
    for (auto it = from; it != to; ++it) handlers.push_back(it->second);
  }
  // Posting never waits for the main thread; once the loop has ended the listeners are skipped.
  for (EventHandler& h : handlers) queue_.post([h = std::move(h), payload] { h(payload); });
}

void FakeShell::listen(std::string_view event, EventHandler handler) {
  std::lock_guard lock(mutex_);
  // Several handlers may listen to one event; emit posts all of them.
  listeners_.emplace(std::string(event), std::move(handler));
}

std::vector<std::pair<std::string, json::Value>> FakeShell::app_events() const {
  std::lock_guard lock(mutex_);
  return app_events_;
}

bool FakeShell::page_listens(std::string_view label, std::string_view event) const {
  return pages_.listens(label, event);
}

// ---- Tray ----

void FakeShell::fail_tray(std::string message) {
  std::lock_guard lock(mutex_);
  fail_tray_ = std::move(message);
}

void FakeShell::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}

Result<bool> FakeShell::tray_host_present() {
  std::lock_guard lock(mutex_);
  return tray_host_;
}

Result<void> FakeShell::create_tray(TrayOptions options) {
  std::lock_guard lock(mutex_);
  // A one-shot failure: the message is used once and cleared.
  if (fail_tray_) {
    Error e{std::move(*fail_tray_)};
    fail_tray_.reset();
    return e;
  }
  // A second create replaces the first tray.
  tray_ = std::move(options);
  return Ok();
}

Result<void> FakeShell::set_tray_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  if (!tray_) return Error{"there is no tray"};
  tray_->menu = std::move(menu);
  return Ok();
}

Result<void> FakeShell::set_menu_item_text(std::string_view item_id, std::string_view text) {
  std::lock_guard lock(mutex_);
  MenuItem* item = tray_ ? find_item(tray_->menu, item_id) : nullptr;
  if (!item) return Error{"no menu item " + std::string(item_id)};
  item->text = text;
  return Ok();
}

std::optional<TrayOptions> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void FakeShell::choose_tray_item(std::string id) {
  std::function<void(const std::string&)> on_menu;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock and run without it, so it may call back into tray
    // methods that lock mutex_.
    if (tray_) on_menu = tray_->on_menu;
  }
  if (on_menu) run_on_main([on_menu, id] { on_menu(id); });
}

// ---- Dialogs and popups ----

void FakeShell::add_dialog(PendingDialog pending) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(std::move(pending));
}

std::optional<FakeShell::PendingDialog> FakeShell::take_dialog(FakeDialog::Kind kind) {
  std::lock_guard lock(mutex_);
  // Dialogs are answered in the order they opened: the first unanswered one must be of the asked
  // kind, or nothing is taken. The entry stays in dialogs_, marked answered, and a copy is
  // returned.
  for (PendingDialog& d : dialogs_) {
    if (d.dialog.answered) continue;
    if (d.dialog.kind != kind) return std::nullopt;
    d.dialog.answered = true;
    return d;
  }
  return std::nullopt;
}

void FakeShell::popup_menu(std::string_view label, Menu menu,
                           std::function<void(std::optional<std::string> item_id)> chosen) {
  if (!on_main_thread()) {
    // From another thread the popup is re-posted to the main thread, where it is recorded; after
    // the loop ends it is dropped.
    run_on_main([this, label = std::string(label), menu, chosen] { popup_menu(label, menu, chosen); });
    return;
  }
  PendingDialog d;
  d.dialog.kind = FakeDialog::popup;
  d.dialog.menu = std::move(menu);
  d.dialog.label = label;
  d.on_choice = std::move(chosen);
  add_dialog(std::move(d));
}

void FakeShell::message(std::string title, std::string text, DialogKind kind, std::function<void()> done) {
  if (!on_main_thread()) {
    run_on_main([this, title, text, kind, done] { message(title, text, kind, done); });
    return;
  }
  PendingDialog d;
  d.dialog.kind = FakeDialog::message;
  d.dialog.title = std::move(title);
  d.dialog.text = std::move(text);
  d.dialog.dialog_kind = kind;
  d.on_message = std::move(done);
  add_dialog(std::move(d));
}

void FakeShell::confirm(std::string title, std::string text, DialogKind kind, std::string ok_label,
                        std::string cancel_label, std::function<void(bool)> answer) {
  if (!on_main_thread()) {
    run_on_main([this, title, text, kind, ok_label, cancel_label, answer] {
      confirm(title, text, kind, ok_label, cancel_label, answer);
    });
    return;
  }
  PendingDialog d;
  d.dialog.kind = FakeDialog::confirm;
  d.dialog.title = std::move(title);
  d.dialog.text = std::move(text);
  d.dialog.dialog_kind = kind;
  d.dialog.ok_label = std::move(ok_label);
  d.dialog.cancel_label = std::move(cancel_label);
  d.on_confirm = std::move(answer);
  add_dialog(std::move(d));
}

void FakeShell::pick_file(std::string title, std::vector<FileFilter> filters,
                          std::function<void(std::optional<std::string> path)> answer) {
  if (!on_main_thread()) {
    run_on_main([this, title, filters, answer] { pick_file(title, filters, answer); });
    return;
  }
  PendingDialog d;
  d.dialog.kind = FakeDialog::pick_file;
  d.dialog.title = std::move(title);
  d.dialog.filters = std::move(filters);
  d.on_choice = std::move(answer);
  add_dialog(std::move(d));
}

std::vector<FakeDialog> FakeShell::dialogs() const {
  std::lock_guard lock(mutex_);
  std::vector<FakeDialog> out;
  for (const PendingDialog& d : dialogs_) out.push_back(d.dialog);
  return out;
}

bool FakeShell::answer_message() {
  auto d = take_dialog(FakeDialog::message);
  if (!d) return false;
  // The callback runs on the caller's thread after take_dialog has released the lock.
  if (d->on_message) d->on_message();
  return true;
}

bool FakeShell::answer_confirm(bool ok) {
  auto d = take_dialog(FakeDialog::confirm);
  if (!d) return false;
  if (d->on_confirm) d->on_confirm(ok);
  return true;
}

bool FakeShell::answer_file(std::optional<std::string> path) {
  auto d = take_dialog(FakeDialog::pick_file);
  if (!d) return false;
  if (d->on_choice) d->on_choice(std::move(path));
  return true;
}

bool FakeShell::answer_popup(std::optional<std::string> item_id) {
  auto d = take_dialog(FakeDialog::popup);
  if (!d) return false;
  if (d->on_choice) d->on_choice(std::move(item_id));
  return true;
}

// ---- Sprites ----

bool FakeShell::has_picture(std::string_view key) {
  auto known = ask<bool>(queue_, [this, key = std::string(key)]() -> Result<bool> {
    std::lock_guard lock(mutex_);
    return pictures_.contains(key);
  });
  // A failed query counts as not known.
  return known && *known;
}

void FakeShell::add_picture(std::string key, std::string png) {
  (void)tell(queue_, [this, key = std::move(key), png = std::move(png)]() -> Result<void> {
    std::lock_guard lock(mutex_);
    pictures_[key] = png;
    // Counts every add, replacements included, so tests can see repeated uploads.
    ++picture_adds_;
    return Ok();
  });
}

void FakeShell::forget_pictures(std::string_view key_prefix) {
  (void)tell(queue_, [this, prefix = std::string(key_prefix)]() -> Result<void> {
    std::lock_guard lock(mutex_);
    std::erase_if(pictures_, [&](const auto& p) { return p.first.starts_with(prefix); });
    return Ok();
  });
}

Result<void> FakeShell::show_sprites(std::string_view label, std::vector<Sprite> sprites) {
  return tell(queue_, [this, label = std::string(label), sprites = std::move(sprites)]() -> Result<void> {
    std::lock_guard lock(mutex_);
    if (!find_window(label)) return window_not_found();
    // Replaces any sprites given before.
    sprites_[label] = sprites;
    return Ok();
  });
}

std::vector<Sprite> FakeShell::sprites(std::string_view label) const {
  std::lock_guard lock(mutex_);
  std::vector<Sprite> out;
  auto it = sprites_.find(label);
  // Only what would be on screen: the window must be visible and each sprite's picture known and
  // non-empty; given_sprites returns the list as sent.
  bool visible = std::any_of(windows_.begin(), windows_.end(),
                             [&](const FakeWindow& w) { return w.options.label == label && w.visible; });
  if (it == sprites_.end() || !visible) return out;
  for (const Sprite& sprite : it->second) {
    auto picture = pictures_.find(sprite.picture);
    if (picture != pictures_.end() && !picture->second.empty()) out.push_back(sprite);
  }
  return out;
}

std::vector<Sprite> FakeShell::given_sprites(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = sprites_.find(label);
  return it == sprites_.end() ? std::vector<Sprite>{} : it->second;
}

// ---- Drifting pictures ----

Result<void> FakeShell::show_drift(std::string_view label, std::optional<Drift> drift) {
  return tell(queue_, [this, label = std::string(label), drift = std::move(drift)]() -> Result<void> {
    std::lock_guard lock(mutex_);
    if (!find_window(label)) return window_not_found();
    // An empty drift clears the window's drift.
    if (drift) {
      drifts_[label] = *drift;
    } else if (auto it = drifts_.find(label); it != drifts_.end()) {
      drifts_.erase(it);
    }
    return Ok();
  });
}

std::optional<Drift> FakeShell::drift(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = drifts_.find(label);
  bool visible = std::any_of(windows_.begin(), windows_.end(),
                             [&](const FakeWindow& w) { return w.options.label == label && w.visible; });
  if (it == drifts_.end() || !visible) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeShell::pictures() const {
  std::lock_guard lock(mutex_);
  // Copied into a std::map, so keys come out sorted.
  return {pictures_.begin(), pictures_.end()};
}

int FakeShell::picture_adds() const {
  std::lock_guard lock(mutex_);
  return picture_adds_;
}

// ---- Desktop services ----

// Sound players follow the main-thread rule like the real ones.
Result<std::uint64_t> FakeShell::open_sound(const std::string& path, SoundFormat format, float volume) {
  return ask<std::uint64_t>(queue_, [this, path, format, volume]() -> Result<std::uint64_t> {
    std::lock_guard lock(mutex_);
    if (fail_sounds_) return Error{"cannot play " + path};
    FakeSound sound;
    sound.path = path;
    sound.format = format;
    sound.volume = volume;
    sounds_[next_sound_] = sound;
    // Player ids come from next_sound_: the current value is returned, then raised.
    return next_sound_++;
  });
}

bool FakeShell::sound_playing(std::uint64_t player) {
  auto playing = ask<bool>(queue_, [this, player]() -> Result<bool> {
    std::lock_guard lock(mutex_);
    auto it = sounds_.find(player);
    // A closed or unknown player is never playing.
    return it != sounds_.end() && !it->second.closed && it->second.playing;
  });
  return playing && *playing;
}

void FakeShell::play_sound(std::uint64_t player) {
  (void)tell(queue_, [this, player]() -> Result<void> {
    std::lock_guard lock(mutex_);
    // Closed players ignore play; plays counts each call that reaches an open player, and
    // stop_sound counts stops the same way.
    if (auto it = sounds_.find(player); it != sounds_.end() && !it->second.closed) {
      it->second.playing = true;
      ++it->second.plays;
    }
    return Ok();
  });
}

void FakeShell::stop_sound(std::uint64_t player) {
  (void)tell(queue_, [this, player]() -> Result<void> {
    std::lock_guard lock(mutex_);
    if (auto it = sounds_.find(player); it != sounds_.end() && !it->second.closed) {
      it->second.playing = false;
      ++it->second.stops;
    }
    return Ok();
  });
}

void FakeShell::close_sound(std::uint64_t player) {
  (void)tell(queue_, [this, player]() -> Result<void> {
    std::lock_guard lock(mutex_);
    if (auto it = sounds_.find(player); it != sounds_.end()) {
      it->second.playing = false;
      it->second.closed = true;
    }
    return Ok();
  });
}

std::map<std::uint64_t, FakeSound> FakeShell::sounds() const {
  std::lock_guard lock(mutex_);
  return sounds_;
}

void FakeShell::finish_sound(std::uint64_t player) {
  // Ends playback as a finished sound would, directly under the lock without the queue.
  std::lock_guard lock(mutex_);
  if (auto it = sounds_.find(player); it != sounds_.end()) it->second.playing = false;
}

void FakeShell::fail_sounds(bool fail) {
  std::lock_guard lock(mutex_);
  fail_sounds_ = fail;
}

Result<void> FakeShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  // Stays failing until fail_open(false).
  if (fail_open_) return Error{"could not open " + std::string(url)};
  opened_urls_.emplace_back(url);
  return Ok();
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

void FakeShell::fail_open(bool fail) {
  std::lock_guard lock(mutex_);
  fail_open_ = fail;
}

void FakeShell::set_launch_links(Result<std::vector<std::string>> links) {
  std::lock_guard lock(mutex_);
  launch_links_ = std::move(links);
}

Result<std::vector<std::string>> FakeShell::launch_links() {
  std::lock_guard lock(mutex_);
  return launch_links_;
}

// ---- Page calls and the program's handlers ----

std::shared_ptr<SentCall> FakeShell::send_call(std::string_view label, std::string command, Payload payload,
                                               bool own_page) {
  auto sent = std::make_shared<SentCall>();
  // The responder holds the SentCall through a shared pointer, so an answer that comes late still
  // has somewhere to go.
  Responder responder([sent](bool ok, std::string json_text) {
    std::lock_guard lock(sent->mutex_);
    sent->answer_ = CallAnswer{true, ok, std::move(json_text)};
  });
  pages_.handle(Call{std::move(command), std::move(payload), std::string(label), std::move(responder)}, own_page);
  return sent;
}

CallAnswer FakeShell::call(std::string_view label, std::string command, Payload payload, bool own_page,
                           std::chrono::milliseconds limit) {
  auto sent = send_call(label, std::move(command), std::move(payload), own_page);
  // Pumps so handlers posted to the main thread can run; when the limit passes first, the returned
  // answer has answered false.
  pump_until([&] { return sent->answered(); }, limit);
  return sent->answer();
}

bool FakeShell::send_one_way(std::string_view label, std::string command, Payload payload, bool own_page) {
  return pages_.handle_one_way(std::move(command), std::move(payload), std::string(label), own_page);
}

void FakeShell::hand_over(std::vector<std::string> args, std::string cwd) {
  auto second_instance = handlers_.second_instance;
  if (!second_instance) return;
  // The second-instance handler runs on a task thread, not the main thread; without a handler
  // nothing happens.
  spawn_task([second_instance, args = std::move(args), cwd = std::move(cwd)] { second_instance(args, cwd); });
}

void FakeShell::run_event(RunEvent event) {
  // Delivered on a later pump, not inline; dropped once the loop has ended.
  queue_.post([this, event = std::move(event)] {
    if (handlers_.run_event) handlers_.run_event(event);
  });
}

void FakeShell::web_process_ended(std::string reason) {
  queue_.post([this, reason = std::move(reason)] {
    if (handlers_.web_process_ended) handlers_.web_process_ended(reason);
  });
}

void FakeShell::window_event(WindowEvent event) {
  queue_.post([this, event = std::move(event)] {
    if (handlers_.window_event) handlers_.window_event(event);
  });
}

}  // namespace wobbin::shell
