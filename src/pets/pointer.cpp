// The pointer thread tells each page where the pointer is: over its pet, and near it for the
// head to follow. Beside the pet the window lets clicks through, and there it hears nothing of
// the mouse.
#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "pets/pets.h"

namespace wobbin::pets {
namespace {

using namespace std::chrono_literals;

constexpr double circle_x = 160;  // the middle of the pet drawn by the page
constexpr double circle_y = 230;
constexpr double circle_radius = 300;
constexpr auto period = 30ms;
// After this many passes that saw nothing move, the thread sleeps until the pointer moves. It
// still looks now and then, for a window or a mask that changed under a still pointer.
constexpr int still_passes_before_waiting = 10;
constexpr auto still_look = 250ms;

json::Value at(PointerPos p) { return {{"x", p.x}, {"y", p.y}}; }

template <class Map>
void keep_only(Map& records, const std::vector<std::string>& labels) {
  std::erase_if(records, [&](const auto& entry) {
    return std::find(labels.begin(), labels.end(), entry.first) == labels.end();
  });
}

}  // namespace

bool mask_contains(const HitMask& mask, double x, double y) {
  if (!(x >= 0 && y >= 0) || mask.cell == 0) return false;
  if (!(x < mask.w && y < mask.h)) return false;
  std::uint64_t column = static_cast<std::uint64_t>(std::floor(x)) / mask.cell;
  std::uint64_t row = static_cast<std::uint64_t>(std::floor(y)) / mask.cell;
  std::uint64_t columns = (std::uint64_t{mask.w} + mask.cell - 1) / mask.cell;
  std::uint64_t index = row * columns + column;
  return index < mask.bits.size() && mask.bits[index] != 0;
}

std::vector<shell::Rect> mask_shape(const HitMask& mask) {
  std::vector<shell::Rect> shape;
  if (mask.cell == 0 || mask.w == 0) return shape;
  const std::uint64_t cell = mask.cell;
  const std::uint64_t columns = (std::uint64_t{mask.w} + cell - 1) / cell;
  const std::uint64_t cells = std::min<std::uint64_t>(mask.bits.size(), columns * ((mask.h + cell - 1) / cell));
  auto pixels = [](std::uint64_t v) { return static_cast<std::int32_t>(std::min<std::uint64_t>(v, INT32_MAX)); };
  // Runs of set cells row by row; a run exactly below one of the row above lengthens it.
  std::vector<std::size_t> above, here;
  for (std::uint64_t row_start = 0; row_start < cells; row_start += columns) {
    here.clear();
    const std::uint64_t row_end = std::min(row_start + columns, cells);
    for (std::uint64_t i = row_start; i < row_end;) {
      if (mask.bits[i] == 0) {
        ++i;
        continue;
      }
      std::uint64_t start = i;
      while (i < row_end && mask.bits[i] != 0) ++i;
      const std::uint64_t y = row_start / columns * cell;
      shell::Rect run{pixels((start - row_start) * cell), pixels(y),
                      pixels(std::min<std::uint64_t>((i - row_start) * cell, mask.w) - (start - row_start) * cell),
                      pixels(std::min<std::uint64_t>(y + cell, mask.h) - y)};
      auto same = std::find_if(above.begin(), above.end(), [&](std::size_t k) {
        return shape[k].x == run.x && shape[k].width == run.width;
      });
      if (same != above.end()) {
        shape[*same].height += run.height;
        here.push_back(*same);
      } else {
        here.push_back(shape.size());
        shape.push_back(run);
      }
    }
    std::swap(above, here);
  }
  return shape;
}

void pointer_pass(App& app, PointerRecords& records) {
  // Both reads answer on this thread: a pass in which nothing changed never wakes the main thread.
  auto cursor = app.shell.cursor_position();
  if (!cursor) return;
  std::vector<shell::WindowSpot> spots = app.shell.window_spots();
  std::erase_if(spots, [](const shell::WindowSpot& spot) { return !is_pet_label(spot.label); });
  bool same = records.last_cursor == *cursor && records.last_spots == spots;
  records.still_passes = same ? records.still_passes + 1 : 0;
  records.last_cursor = *cursor;
  records.last_spots = spots;
  std::vector<std::string> windows;
  for (const auto& spot : spots) windows.push_back(spot.label);
  // A window that reuses a closed window's label starts afresh.
  keep_only(records.pointer, windows);
  keep_only(records.cursor, windows);

  for (const shell::WindowSpot& spot : spots) {
    if (!spot.visible) continue;
    const std::string& label = spot.label;
    PointerPos p{(cursor->x - spot.origin.x) / spot.scale, (cursor->y - spot.origin.y) / spot.scale};

    // A pointer over another kind of window is over none of the pets, wherever it was last seen.
    bool inside = !cursor->elsewhere && app.pets.masks.with([&](const auto& masks) {
      auto it = masks.find(label);
      return it != masks.end() && mask_contains(it->second, p.x, p.y);
    });

    if (inside) {
      auto last = records.pointer.find(label);
      if (last == records.pointer.end() || last->second != p) {
        app.shell.emit_to(label, "pet-pointer", at(p));
        records.pointer[label] = p;
      }
    } else if (records.pointer.erase(label) > 0) {
      app.shell.emit_to(label, "pet-pointer-out", nullptr);
    }

    if (!cursor->elsewhere && std::hypot(p.x - circle_x, p.y - circle_y) < circle_radius) {
      auto last = records.cursor.find(label);
      if (last == records.cursor.end() || last->second != p) {
        app.shell.emit_to(label, "pet-cursor", at(p));
        records.cursor[label] = p;
      }
    } else if (records.cursor.erase(label) > 0) {
      app.shell.emit_to(label, "pet-cursor", nullptr);
    }
  }
}

void pointer_wait(App& app, const PointerRecords& records) {
  if (records.still_passes >= still_passes_before_waiting) {
    if (app.shell.wait_for_input(shell::InputKind::pointer, still_look)) return;
  }
  app.shell.sleep_for(period);  // also when the desktop cannot tell of input
}

void pointer_loop(App& app) {
  PointerRecords records;
  for (;;) {
    pointer_wait(app, records);
    pointer_pass(app, records);
  }
}

}  // namespace wobbin::pets
