// What the shimeji end-to-end tests share: files, colours looked for on the screen, and packs of
// our own made of one-colour blocks.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace wobbin::e2e {

void write_text(const std::filesystem::path& path, const std::string& text);

bool near(Rgb a, Rgb b, int tolerance = 16);

// The bounding box of the pixels in an area that match, and how many there are.
struct Found {
  Rect box;
  int count = 0;
  int cx() const { return box.x + box.width / 2; }
  int cy() const { return box.y + box.height / 2; }
};

template <typename Match>
Found find(Desktop& desk, Rect area, Match match) {
  const std::vector<Rgb> pixels = desk.pixels(area);
  Found f;
  if (pixels.empty()) return f;
  int left = area.x + area.width, top = area.y + area.height, right = area.x - 1, bottom = area.y - 1;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      if (!match(pixels[static_cast<size_t>((y - area.y) * area.width + (x - area.x))])) continue;
      ++f.count;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (f.count) f.box = {left, top, right - left + 1, bottom - top + 1};
  return f;
}

Found colour(Desktop& desk, Rect area, Rgb c);
Found white(Desktop& desk, Rect area);

// Waits until `look` finds at least `pixels` pixels; what it found then.
template <typename Look>
std::optional<Found> wait_for(Look look, Duration timeout, int pixels = 40) {
  std::optional<Found> seen;
  wait_until(
      [&] {
        Found f = look();
        if (f.count >= pixels) seen = f;
        return seen.has_value();
      },
      timeout, 100ms);
  return seen;
}

// A 64 by 64 frame: a block of one colour standing on the bottom row, a notch showing the side it
// faces.
std::string frame_png(Rgb c);

// A character that falls in and strolls from one random place of the floor to the next, and what
// a test adds to it.
struct Walker {
  std::string walk{};       // attributes of its walk (checked every tick)
  std::string step{};       // attributes of the first pose of its walk, such as a sound
  std::string thrown{};     // attributes of the fall it is thrown into
  std::string actions{};    // more actions
  std::string stroll{};     // attributes of its stroll behaviour
  std::string behaviors{};  // more behaviours
};
std::string walker_actions(const Walker& w = {});
std::string walker_behaviors(const Walker& w = {});

// A behaviours file: the three behaviours the engine starts characters in, never chosen by
// chance, then `list`.
std::string behaviors_xml(const std::string& list);

// An action named `name` that brings out the character `born`.
std::string breed_action(const std::string& name, const std::string& born);

struct Character {
  std::string folder;
  Rgb colour;
  std::string actions;  // empty: the pack's shared files
  std::string behaviors;
};

// A pack in the common layout, made afresh: img/<folder>/shime1.png and shime2.png per character,
// the XML in conf/ beside img (shared) or in the character's own conf folder.
std::filesystem::path make_pack(const std::filesystem::path& where, const std::vector<Character>& characters,
                                const std::string& actions = "", const std::string& behaviors = "");

// Hands a shimeji source to the running app, as a second start does.
void import(Desktop& desk, const std::filesystem::path& source, Duration timeout = 30s);

}  // namespace wobbin::e2e
