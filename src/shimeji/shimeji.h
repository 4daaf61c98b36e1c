// The shimeji overlay's shared state.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/locked.h"

namespace wobbin::shimeji {

struct Choice {
  std::string id;    // a shimeji id
  std::string name;  // the character's display name
};

// The choice pending after a pack with several characters was imported.
struct Choosing {
  std::vector<Choice> choices;
  std::string how;
};

// The shimeji.json record.
struct Kept {
  std::vector<std::string> out;  // one id per copy put out, in order
  bool muted = false;

  bool operator==(const Kept&) const = default;
};

// The overlay's click-through rectangles (page pixels) and whether a character is being dragged.
struct Hit {
  std::vector<std::array<double, 4>> rects;
  bool holding = false;
};

// The three parts are never locked two at a time.
struct Shimeji {
  Locked<std::optional<Choosing>> choosing;
  Locked<std::optional<Kept>> kept;
  Locked<Hit> hit;
};

}  // namespace wobbin::shimeji
