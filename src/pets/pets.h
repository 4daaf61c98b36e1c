// The pets' shared state (window placements and click masks) and the small helpers every
// feature uses to find pets and pet windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/locked.h"
#include "common/result.h"

namespace wobbin {
struct App;
}

namespace wobbin::pets {

// One pet window's record. x and y are the outer position in physical pixels.
struct Place {
  std::string pet;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool pending = false;  // the label is reserved and its window is being built; never saved

  bool operator==(const Place&) const = default;
};

// A pet window's click mask: one value per cell, row by row; nonzero means the pet is there.
struct HitMask {
  std::vector<std::uint8_t> bits;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t cell = 0;
};

// The two parts are never locked together.
struct Pets {
  Locked<std::unordered_map<std::string, HitMask>> masks;
  Locked<std::map<std::string, Place>> places;  // by label, in byte order
};

// The user pets' folder in the data folder, created when missing.
Result<std::filesystem::path> pets_dir();

// A window label that belongs to a pet window: "pet-" and at least one more byte.
bool is_pet_label(std::string_view label);

// The live pet windows, hidden ones included, in the shell's order.
std::vector<std::string> pet_windows(App& app);

// "my-" followed by ASCII letters, digits and hyphens, 3 to 40 bytes in all.
bool is_user_pet_id(std::string_view id);

// "wobbin", "deza" or "veder".
bool is_builtin_pet(std::string_view id);

}  // namespace wobbin::pets
