// The built-in shimeji's committed pictures: 46 frames the engine can place by their anchors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSize = 128;
constexpr int kFrames = 46;
// The committed pictures and poses.json are read from the source tree, not from the build output.
const fs::path kFolder = fs::path(WOBBIN_SOURCE_DIR) / "shimeji";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A big-endian 32-bit value; the caller must leave four bytes after `at`.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

// Just enough of a PNG reader for our own 8-bit RGBA, non-interlaced pictures; returns the
// alpha channel, or an empty vector (with a failure recorded) when the file is anything else.
std::vector<std::uint8_t> alpha_of(const fs::path& path) {
  // 33 bytes is the minimum: an 8-byte signature, then IHDR's 4-byte length, 4-byte type, 13 bytes
  // of data and 4-byte CRC. The first chunk's type therefore sits at offset 12.
  const std::string png = read(path);
  if (png.size() < 33 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") {
    ADD_FAILURE() << path << " is not a PNG";
    return {};
  }
  // Width and height start at offset 16, right after the first chunk's length and type.
  EXPECT_EQ(be32(png, 16), std::uint32_t(kSize)) << path;
  EXPECT_EQ(be32(png, 20), std::uint32_t(kSize)) << path;
  EXPECT_EQ(png.substr(24, 2), std::string("\x08\x06", 2)) << path << ": not 8-bit RGBA";
  // Offsets 24 and 25 hold depth and colour type, and offset 28 holds the interlace method.
  EXPECT_EQ(png[28], '\0') << path << ": interlaced";
  // EXPECT only records a failure, so the function returns empty here and the tests skip the
  // frame.
  if (be32(png, 16) != kSize || be32(png, 20) != kSize || png.substr(24, 2) != std::string("\x08\x06", 2) ||
      png[28] != '\0')
    return {};

  std::string z;
  // Each chunk adds 12 bytes of length, type and CRC around its data. All IDAT pieces are joined,
  // since the zlib stream may be split across them.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be32(png, at);
    if (png.substr(at + 4, 4) == "IDAT") z += png.substr(at + 8, len);
    at += 12 + std::size_t{len};
  }
  constexpr std::size_t stride = kSize * 4;
  // Each row is one filter byte plus 512 pixel bytes, giving 128 × 513 = 65664 bytes in all.
  std::vector<std::uint8_t> raw((stride + 1) * kSize);
  uLongf size = raw.size();
  // A stream that inflates to more bytes fails uncompress, and one that inflates to fewer fails
  // the size check.
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK ||
      size != raw.size()) {
    ADD_FAILURE() << path << ": damaged image data";
    return {};
  }

  std::vector<std::uint8_t> rgba(stride * kSize, 0);
  for (std::size_t y = 0; y < kSize; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &rgba[y * stride];
    // On the first row there is no row above, so `b` and `c` read as 0.
    const std::uint8_t* up = y ? &rgba[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= 4 ? row[i - 4] : 0, b = up ? up[i] : 0, c = up && i >= 4 ? up[i - 4] : 0;
      int pred = 0;
      if (filter == 1) pred = a;
      else if (filter == 2) pred = b;
      else if (filter == 3) pred = (a + b) / 2;
      else if (filter == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Ties break in the same order as in the encoder's Paeth predictor.
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter != 0) {
        ADD_FAILURE() << path << ": unknown row filter " << int(filter);
        return {};
      }
      // The addition wraps modulo 256, restoring the original byte.
      row[i] = static_cast<std::uint8_t>(in[i] + pred);
    }
  }
  std::vector<std::uint8_t> alpha(kSize * kSize);
  // Alpha is the fourth byte of each pixel.
  for (std::size_t p = 0; p < alpha.size(); ++p) alpha[p] = rgba[p * 4 + 3];
  return alpha;
}

struct Frame {
  int number;
  std::string pose;
  // The anchor's second coordinate, taken from poses.json.
  int anchor_y;
  std::vector<std::uint8_t> alpha;
  // A pixel counts as part of the figure at alpha 128 or above.
  bool solid(int x, int y) const { return alpha[y * kSize + x] >= 128; }
  // top, bottom and left give the first solid row or column seen from that side, or -1 for a frame
  // with nothing solid.
  int top() const {
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        if (solid(x, y)) return y;
    return -1;
  }
  int bottom() const {
    for (int y = kSize - 1; y >= 0; --y)
      for (int x = 0; x < kSize; ++x)
        if (solid(x, y)) return y;
    return -1;
  }
  int left() const {
    for (int x = 0; x < kSize; ++x)
      for (int y = 0; y < kSize; ++y)
        if (solid(x, y)) return x;
    return -1;
  }
  bool held_at_cursor() const {
    // Dragging keeps the cursor 120 px above the anchor: the character hangs from there.
    for (int y = 6; y <= 10; ++y)
      for (int x = 62; x <= 66; ++x)
        if (solid(x, y)) return true;
    return false;
  }
};

std::vector<Frame> frames() {
  const auto table = wobbin::json::parse(read(kFolder / "poses.json"));
  // A parse failure yields no frames; the tests that check the frame count then fail too.
  if (!table) {
    ADD_FAILURE() << "poses.json: " << table.error().message;
    return {};
  }
  std::vector<Frame> out;
  for (const auto& f : (*table)["frames"]) {
    // Frames keep the order of poses.json. Their number comes from "frame", and the picture is
    // found as shimeN.png.
    const int n = f["frame"].get<int>();
    out.push_back({n, f["pose"].get<std::string>(), f["anchor"][1].get<int>(),
                   alpha_of(kFolder / ("shime" + std::to_string(n) + ".png"))});
  }
  return out;
}

bool starts_with_any(const std::string& pose, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (pose.starts_with(p)) return true;
  return false;
}

TEST(ShimejiArt, FortySixFramesOfTransparentSquaresWithAFigureInside) {
  const auto all = frames();
  ASSERT_EQ(all.size(), std::size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const Frame& f = all[i];
    EXPECT_EQ(f.number, i + 1);
    // A picture that could not be read has already recorded its failure.
    if (f.alpha.empty()) continue;
    // A 2×2 block at each corner, 16 pixels in all, must be fully transparent.
    for (int y : {0, 1, kSize - 2, kSize - 1})
      for (int x : {0, 1, kSize - 2, kSize - 1}) EXPECT_EQ(f.alpha[y * kSize + x], 0) << f.number << " at " << x << "," << y;
    int opaque = 0;
    for (auto a : f.alpha) opaque += a == 255;
    // 800 fully opaque pixels is about 5% of the 16384 in a frame.
    EXPECT_GT(opaque, 800) << "frame " << f.number << " shows almost nothing";
  }
  // Stray pictures numbered 0 or 47 would fall outside the numbering.
  EXPECT_FALSE(fs::exists(kFolder / "shime0.png"));
  EXPECT_FALSE(fs::exists(kFolder / ("shime" + std::to_string(kFrames + 1) + ".png")));
}

// The engine places a frame by its anchor, so a floor pose that floats or sinks by a row makes
// the character hop between frames.
TEST(ShimejiArt, FramesMeetTheFloorCeilingOrCursorTheirAnchorsPromise) {
  for (const Frame& f : frames()) {
    if (f.alpha.empty()) continue;
    // Ceiling poses must have their top row between 43 and 50, close to the anchor at 48.
    if (f.anchor_y == 48) {
      EXPECT_GE(f.top(), 43) << f.pose << " pokes through the ceiling";
      EXPECT_LE(f.top(), 50) << f.pose << " does not reach the ceiling";
    } else if (starts_with_any(f.pose, {"pinched", "resist"})) {
      EXPECT_TRUE(f.held_at_cursor()) << f.pose << " is not held at the cursor";
    } else if (f.anchor_y == 128 && !starts_with_any(f.pose, {"fall", "jump", "thrown", "wall-"})) {
      EXPECT_EQ(f.bottom(), kSize - 1) << f.pose << " does not stand on the bottom row";
    }
  }
}

// Fan-made picture sets share one numbering, and a pack of pictures alone is played with the
// built-in actions; ours keeps it, so that the actions show each number in its place.
TEST(ShimejiArt, FramesKeepTheNumberingPictureSetsShare) {
  const auto all = frames();
  ASSERT_EQ(all.size(), std::size_t(kFrames));
  // Both ends of the range are included.
  const auto in = [](int n, int first, int last) { return n >= first && n <= last; };
  for (const Frame& f : all) {
    if (f.alpha.empty()) continue;
    const int n = f.number;
    if (in(n, 5, 10)) {
      EXPECT_TRUE(f.held_at_cursor()) << n << " is not held up by the pointer";
    } else if (in(n, 12, 14)) {
      // Clinging to a wall on the left along column 64, and on the screen's side of it.
      EXPECT_EQ(f.anchor_y, 128) << n;
      // The leftmost solid column must be 64, 65 or 66.
      EXPECT_GE(f.left(), 64) << n << " reaches into the wall";
      EXPECT_LE(f.left(), 66) << n << " does not touch the wall";
    } else if (in(n, 23, 25)) {
      EXPECT_EQ(f.anchor_y, 48) << n << " does not hang from the ceiling";
    } else if (in(n, 30, 33)) {
      // 112 is the anchor row for sitting on a ledge.
      EXPECT_EQ(f.anchor_y, 112) << n << " does not sit on a ledge";
    } else {
      EXPECT_EQ(f.anchor_y, 128) << n;
      // Every frame outside the ranges above stands at anchor 128, and all of them but 4 and 22
      // touch the bottom row.
      if (n != 4 && n != 22) {  // falling and jumping
        EXPECT_EQ(f.bottom(), kSize - 1) << n << " is not on the floor";
      }
    }
  }
}

}  // namespace
