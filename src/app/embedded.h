// Files linked into the executable at build time (see tools/pack_assets.cpp).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace wobbin::embedded {

struct Entry {
  std::string_view key;
  const unsigned char* data;
  std::size_t stored_size;  // bytes in the blob (Brotli-compressed for `assets`)
  std::size_t size;         // bytes once decompressed
};

// The pages and the built-in pets' pictures, Brotli-compressed, keyed by absolute path.
std::span<const Entry> assets();
// The configuration files under config/, stored as they are, keyed by their relative path.
std::span<const Entry> config();
// The built-in shimeji character's 46 frames, stored as they are, keyed "shime1.png" to "shime46.png".
std::span<const Entry> shimeji();

}  // namespace wobbin::embedded
