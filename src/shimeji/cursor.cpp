// The overlay's cursor thread: a window that lets clicks through hears nothing of the mouse, so
// the page is told where the cursor is, and the window catches the mouse only over the
// characters and the rectangles the page reported. The thread looks when the pointer moves; when
// the page reports, the main thread weighs the report against the pointer's last place, so that
// characters walking under a still pointer catch it without the thread waking for every frame.
#include <cmath>

#include "app/app.h"
#include "shimeji/shimeji.h"

namespace wobbin::shimeji {
namespace {

using namespace std::chrono_literals;

constexpr auto period = 16ms;
// Without an overlay, or while the pointer is still: for a new overlay, a pointer a program put
// elsewhere (which gives no input), and a page that went silent.
constexpr auto look = 250ms;

json::Value coordinate(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// Decides, under the lock, whether the mouse goes through at the pointer's last place; true when
// the overlay window must be asked for it. A report that is too old, because the page hangs,
// crashed or was never loaded, holds nothing; it is kept, so that a page that reports again
// catches again over characters it has not redrawn since.
bool decide(Hit& hit, std::chrono::steady_clock::time_point now) {
  if (!hit.cursor) return false;
  hit.ignoring = now - hit.at > hit_timeout || lets_through(hit, (*hit.cursor)[0], (*hit.cursor)[1]);
  return hit.ignoring != hit.applied;
}

// Main thread: asks the overlay window for the latest decision, when it has another.
void apply(App& app) {
  std::optional<bool> ignore = app.shimeji.hit.with([](Hit& hit) -> std::optional<bool> {
    if (hit.ignoring == hit.applied) return std::nullopt;
    hit.applied = hit.ignoring;
    return hit.ignoring;
  });
  if (ignore) (void)app.shell.set_ignore_cursor_events(overlay_label, *ignore);  // the next change tries again
}

}  // namespace

bool rect_contains(const std::array<double, 4>& r, double x, double y) {
  return r[0] <= x && x < r[0] + r[2] && r[1] <= y && y < r[1] + r[3];
}

bool lets_through(const Hit& hit, double x, double y) {
  if (hit.holding) return false;
  std::size_t left = max_rects;
  for (const auto& r : hit.rects) {
    if (left-- == 0) return true;
    if (rect_contains(r, x, y)) return false;
  }
  // The topmost characters first.
  for (auto r = hit.sprites.rbegin(); r != hit.sprites.rend(); ++r) {
    if (left-- == 0) return true;
    if (rect_contains(*r, x, y)) return false;
  }
  return true;
}

void cursor_pass(App& app, CursorState& state) {
  // Both reads answer on this thread: a pass in which nothing changed never wakes the main thread,
  // and without an overlay the desktop is not asked at all.
  std::optional<shell::WindowSpot> overlay;
  for (shell::WindowSpot& spot : app.shell.window_spots()) {
    if (spot.label == overlay_label) overlay = std::move(spot);
  }
  state.overlay = overlay.has_value();
  if (!overlay || !overlay->visible) return;  // a state that could not be read is read next pass
  auto cursor = app.shell.cursor_position();
  if (!cursor) return;
  double x = (cursor->x - overlay->origin.x) / overlay->scale;
  double y = (cursor->y - overlay->origin.y) / overlay->scale;

  if (x != state.x || y != state.y) {
    app.shell.emit_to(overlay_label, "shimeji-cursor", json::Value::array({coordinate(x), coordinate(y)}));
    state.x = x;
    state.y = y;
  }

  auto now = app.shell.now();
  bool ask = app.shimeji.hit.with([&](Hit& hit) {
    hit.cursor = {x, y};
    return decide(hit, now);
  });
  // The window is asked on the main thread for what is decided when it gets there.
  if (ask) app.shell.run_on_main([&app] { apply(app); });
}

void follow_hits(App& app) {
  auto now = app.shell.now();
  if (app.shimeji.hit.with([&](Hit& hit) { return decide(hit, now); })) apply(app);
}

void forget_hits(App& app) {
  app.shimeji.hit.with([](Hit& hit) {
    hit.rects.clear();
    hit.sprites.clear();
    hit.holding = false;
  });
  follow_hits(app);
}

void cursor_wait(App& app, CursorState& state) {
  // Without an overlay there is nothing to follow: a new one lets every click through until the
  // thread finds it.
  if (!state.overlay) {
    app.shell.sleep_for(look);
    return;
  }
  auto start = app.shell.now();
  auto moved = app.shell.wait_for_input(shell::InputKind::pointer, look);
  // Input ends the wait at once; the passes keep their pace. Without word of input, every pass.
  if (!moved || *moved) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(app.shell.now() - start);
    if (spent < period) app.shell.sleep_for(period - spent);
  }
}

void shimeji_cursor_loop(App& app) {
  CursorState state;
  for (;;) {
    cursor_wait(app, state);
    cursor_pass(app, state);
  }
}

}  // namespace wobbin::shimeji
