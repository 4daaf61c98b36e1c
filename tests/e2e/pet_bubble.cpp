#include "pet_bubble.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace wobbin::e2e {
namespace {

// The pet page's bubble: its fill colour, drawn above the pet's box (the box starts 100 pixels
// below the window's top, and the bubble ends 252 pixels above the window's bottom).
constexpr Rgb bubble_fill{0xff, 0xf8, 0xfc};
constexpr int bubble_pixels = 800;  // a bubble of one short line fills several thousand

Rect above_pet(const WindowInfo& w) {
  return Rect{w.geometry.x, w.geometry.y, w.geometry.width, std::max(0, std::min(100, w.geometry.height - 252))};
}

// Pixels of the bubble's fill in `area`.
int fill_pixels(Desktop& desk, Rect area) {
  auto near = [](int a, int b) { return std::abs(a - b) <= 6; };
  int count = 0;
  for (const Rgb& c : desk.pixels(area)) {
    count += near(c.r, bubble_fill.r) && near(c.g, bubble_fill.g) && near(c.b, bubble_fill.b);
  }
  return count;
}

}  // namespace

bool bubble_shown(Desktop& desk, const WindowInfo& w) { return fill_pixels(desk, above_pet(w)) >= bubble_pixels; }

// The pet's own short remarks (a greeting, a yawn) go within 3 s by the page's clock.
bool long_bubble_shown(Desktop& desk, const WindowInfo& w, Duration timeout) {
  std::optional<std::chrono::steady_clock::time_point> since;
  return wait_until(
      [&] {
        // Where the window is now: a window manager may place it after it was first seen.
        auto now = w.role.empty() ? std::optional<WindowInfo>(w) : desk.find_window(w.role);
        if (!now || !bubble_shown(desk, *now)) {
          since.reset();
          return false;
        }
        if (!since) since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *since >= 6s;
      },
      timeout + 6s, 100ms);
}

}  // namespace wobbin::e2e
