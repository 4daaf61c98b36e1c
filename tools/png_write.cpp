/*
 * Encodes an RGBA buffer as a PNG. Each row gets whichever of the five PNG row filters gives the
 * smallest sum of absolute byte values. All filtered rows are deflated at zlib's highest level
 * into one IDAT chunk. Each chunk is framed with its big-endian length and a CRC-32.
 */
#include "png_write.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace wobbin::tools {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  // The CRC covers the type and the data but not the length field, as PNG requires.
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Paeth predictor from the PNG format.
std::uint8_t paeth(int a, int b, int c) {
  // For example, a=10, b=20, c=15 gives p=15 and distances 5, 5, 0, so c is chosen. Ties go to a,
  // then to b.
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace

std::string encode_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  const std::size_t stride = std::size_t{width} * 4;
  if (rgba.size() != stride * height) throw std::invalid_argument("pixel buffer size does not match");

  // Per row, the filter with the smallest sum of absolute values (the usual heuristic).
  std::string raw;
  raw.reserve((stride + 1) * height);
  std::vector<std::uint8_t> zero(stride, 0), candidate(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = &rgba[y * stride];
    // The first row is predicted from an all-zero row above it, as PNG defines.
    const std::uint8_t* up = y ? &rgba[(y - 1) * stride] : zero.data();
    std::string best;
    long best_score = -1;
    for (int f = 0; f < 5; ++f) {
      long score = 0;
      for (std::size_t i = 0; i < stride; ++i) {
        // With 4 bytes per pixel, `a` and `c` are the same channel of the pixel to the left, or 0
        // for the first pixel.
        int a = i >= 4 ? row[i - 4] : 0, b = up[i], c = i >= 4 ? up[i - 4] : 0;
        int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
        // The subtraction wraps modulo 256, which the decoder undoes by adding.
        candidate[i] = static_cast<std::uint8_t>(row[i] - pred);
        // Each byte is scored as a signed value, so 0xFF scores 1 and 0x80 scores 128.
        score += static_cast<std::int8_t>(candidate[i]) < 0 ? -static_cast<std::int8_t>(candidate[i]) : candidate[i];
      }
      // The comparison is strict, so on a tie the lower filter number is kept.
      if (best_score < 0 || score < best_score) {
        best_score = score;
        best = std::string(1, static_cast<char>(f)) + std::string(candidate.begin(), candidate.end());
      }
    }
    raw += best;
  }

  // compress2 writes the real compressed length back into `size`, and the buffer is trimmed to it
  // afterwards.
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib failed");
  }
  z.resize(size);

  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, adaptive filter, no interlace

  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace wobbin::tools
