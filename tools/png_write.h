// Minimal PNG encoder for the build's artwork tools: 8-bit RGBA, not interlaced, and only the
// IHDR, IDAT and IEND chunks, so the output depends on nothing but the pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wobbin::tools {

// `rgba` holds width * height * 4 bytes, straight alpha, rows top to bottom.
std::string encode_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba);

}  // namespace wobbin::tools
