// The overlay's cursor thread: a window that lets clicks through hears nothing of the mouse, so
// the page is told where the cursor is, and the window catches the mouse only over the
// characters and the rectangles the page reported.
#include <cmath>

#include "app/app.h"
#include "shimeji/shimeji.h"

namespace wobbin::shimeji {
namespace {

using namespace std::chrono_literals;

constexpr auto period = 16ms;
constexpr auto period_without_overlay = 250ms;
// A still pointer is not asked for: each answer is a round trip to the X server, 60 a second.
// It is still asked now and then, for a pointer a program put elsewhere, which gives no input.
constexpr auto still_look = 250ms;

json::Value coordinate(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// Whether the mouse goes through at the page point. A report that is too old, because the page
// hangs, crashed or was never loaded, holds nothing; it is kept, so that a page that reports again
// catches again over characters it has not redrawn since.
bool goes_through(App& app, double x, double y) {
  auto now = app.shell.now();
  return app.shimeji.hit.with([&](const Hit& hit) { return now - hit.at > hit_timeout || lets_through(hit, x, y); });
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
  if (!overlay) {
    state.ignoring = true;  // as a new overlay is created
    return;
  }
  if (!overlay->visible) return;  // its state could not be read: try again next pass
  std::optional<shell::CursorPos> cursor = state.cursor;
  if (state.look || !cursor) {
    auto asked = app.shell.cursor_position();
    if (!asked) return;
    cursor = state.cursor = *asked;
    state.looked = app.shell.now();
  }
  double x = (cursor->x - overlay->origin.x) / overlay->scale;
  double y = (cursor->y - overlay->origin.y) / overlay->scale;

  if (x != state.x || y != state.y) {
    app.shell.emit_to(overlay_label, "shimeji-cursor", json::Value::array({coordinate(x), coordinate(y)}));
    state.x = x;
    state.y = y;
  }

  bool ignore = goes_through(app, x, y);
  if (ignore != state.ignoring) {
    (void)app.shell.set_ignore_cursor_events(overlay_label, ignore);  // the next change tries again
    state.ignoring = ignore;
  }
}

void forget_hits(App& app) {
  app.shimeji.hit.with([](Hit& hit) {
    hit.rects.clear();
    hit.sprites.clear();
    hit.holding = false;
  });
}

void cursor_wait(App& app, CursorState& state) {
  if (!state.overlay) {
    // Nothing to follow: a look now and then finds a new overlay, which lets every click
    // through until then.
    app.shell.sleep_for(period_without_overlay);
    state.look = true;
    return;
  }
  auto start = app.shell.now();
  auto moved = app.shell.wait_for_input(shell::InputKind::pointer, period);
  if (moved && *moved) {
    // Input ends the wait at once; the passes keep their pace.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(app.shell.now() - start);
    if (spent < period) app.shell.sleep_for(period - spent);
  }
  // Without word of input, every pass asks.
  state.look = !moved || *moved || !state.cursor || app.shell.now() - state.looked >= still_look;
}

void shimeji_cursor_loop(App& app) {
  CursorState state;
  for (;;) {
    cursor_wait(app, state);
    cursor_pass(app, state);
  }
}

}  // namespace wobbin::shimeji
