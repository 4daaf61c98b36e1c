// The updater's shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/locked.h"

namespace wobbin::updates {

// One platform's downloadable build.
struct UpdateFile {
  std::string url;
  std::uint64_t bytes = 0;
  std::string signature;  // the minisign signature file's text

  bool operator==(const UpdateFile&) const = default;
};

using Instant = std::chrono::steady_clock::time_point;

struct Updates {
  Locked<std::optional<Instant>> last_ask;
  Locked<std::optional<Instant>> found_at;
  Locked<bool> installing;
  Locked<std::optional<std::string>> offered_version;
  Locked<std::optional<UpdateFile>> offered;
  Locked<std::optional<std::string>> progress_item;  // id of the tray's progress item
};

}  // namespace wobbin::updates
