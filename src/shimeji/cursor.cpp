// The overlay's cursor thread: a window that lets clicks through hears nothing of the mouse, so
// the page is told where the cursor is. The window itself takes the mouse only over the characters
// and the rectangles the page reported, a shape given to it whenever they change, so that clicks
// beside them pass whether or not the desktop says where the pointer is. The thread also takes
// the shape away from a page that went silent.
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

// The whole pixels a page rectangle [x, y, w, h] covers; none when it covers nothing.
std::optional<shell::Rect> pixels_of(const std::array<double, 4>& r) {
  for (double v : r) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  if (!(r[2] > 0 && r[3] > 0)) return std::nullopt;
  auto clamp = [](double v) { return std::clamp(v, -1e9, 1e9); };
  double x0 = std::floor(clamp(r[0])), y0 = std::floor(clamp(r[1]));
  double x1 = std::ceil(clamp(r[0] + r[2])), y1 = std::ceil(clamp(r[1] + r[3]));
  if (!(x1 > x0 && y1 > y0)) return std::nullopt;
  return shell::Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1 - x0),
                     static_cast<std::int32_t>(y1 - y0)};
}

// Main thread: gives the overlay window its shape, when that is not the one it has.
void apply(App& app) {
  auto now = app.shell.now();
  std::optional<shell::InputShape> shape = app.shimeji.hit.with([&](Hit& hit) -> std::optional<shell::InputShape> {
    shell::InputShape wanted = hit_shape(hit, now);
    if (wanted == hit.applied) return std::nullopt;
    hit.applied = wanted;
    return wanted;
  });
  if (shape) (void)app.shell.set_input_shape(overlay_label, std::move(*shape));  // the next change tries again
}

}  // namespace

shell::InputShape hit_shape(const Hit& hit, std::chrono::steady_clock::time_point now) {
  std::vector<shell::Rect> shape;
  if (now - hit.at > hit_timeout) return shape;
  if (hit.holding) return std::nullopt;
  std::size_t left = max_rects;
  auto add = [&](const std::array<double, 4>& r) {
    if (left == 0) return;
    --left;
    if (auto p = pixels_of(r)) shape.push_back(*p);
  };
  for (const auto& r : hit.rects) add(r);
  // The topmost characters first.
  for (auto r = hit.sprites.rbegin(); r != hit.sprites.rend(); ++r) add(*r);
  return shape;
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

  // A page that went silent lets go; the window is asked on the main thread.
  auto now = app.shell.now();
  if (app.shimeji.hit.with([&](const Hit& hit) { return hit_shape(hit, now) != hit.applied; })) {
    app.shell.run_on_main([&app] { apply(app); });
  }

  auto cursor = app.shell.cursor_position();
  if (!cursor) return;
  double x = (cursor->x - overlay->origin.x) / overlay->scale;
  double y = (cursor->y - overlay->origin.y) / overlay->scale;

  if (x != state.x || y != state.y) {
    app.shell.emit_to(overlay_label, "shimeji-cursor", json::Value::array({coordinate(x), coordinate(y)}));
    state.x = x;
    state.y = y;
  }
}

void follow_hits(App& app) { apply(app); }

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
