// Build tool: draws the default application icon from a small vector source.
//
//   make_icon SOURCE OUTPUT_DIR
//
// Writes OUTPUT_DIR/32x32.rgba (raw 8-bit RGBA, straight alpha, rows top to bottom) and
// 32x32.png, 128x128.png and 128x128@2x.png of the same drawing.
//
// The source holds one command per line; blank lines and lines starting with '#' are skipped.
// Coordinates are whole numbers on a square canvas, y pointing down, and each shape is painted
// over the ones before it.
//
//   size N                            the canvas is N x N units; comes first
//   circle   X Y R          COLOUR
//   ellipse  X Y RX RY      COLOUR
//   crescent X Y R X2 Y2 R2 COLOUR    inside the first circle and outside the second
//   shadow   X Y R0 R1      COLOUR    COLOUR out to R0, easing off to nothing at R1
//
// COLOUR is #rrggbb or #rrggbbaa.
//
// Everything is integer arithmetic on a fixed grid of samples per pixel, so the same source gives
// the same bytes on every machine and compiler.
#include "png_write.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using i64 = std::int64_t;
using i128 = __int128;  // ellipse tests multiply two squared distances

constexpr i64 kOne = 1 << 16;  // fixed-point 1.0 for coverage and alpha
constexpr int kGrid = 16;      // samples per pixel along each axis
constexpr i64 kMaxCanvas = 4096;

enum class Kind { circle, ellipse, crescent, shadow };

struct Shape {
  Kind kind;
  i64 v[6];  // centre and radii, as listed in the source
  int rgba[4];
};

struct Drawing {
  i64 size = 0;
  std::vector<Shape> shapes;
};

// ---- Source ----

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

i64 parse_number(const std::string& where, const std::string& token, i64 max) {
  i64 v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) fail(where, "expected a whole number, got '" + token + "'");
  if (v < 0 || v > max) fail(where, "'" + token + "' is outside 0.." + std::to_string(max));
  return v;
}

void parse_colour(const std::string& where, const std::string& token, int* rgba) {
  if ((token.size() != 7 && token.size() != 9) || token[0] != '#') {
    fail(where, "expected a colour #rrggbb or #rrggbbaa, got '" + token + "'");
  }
  rgba[3] = 255;
  for (std::size_t i = 1, c = 0; i < token.size(); i += 2, ++c) {
    unsigned v = 0;  // unsigned, so a '-' is rejected
    auto [end, ec] = std::from_chars(token.data() + i, token.data() + i + 2, v, 16);
    if (ec != std::errc() || end != token.data() + i + 2) fail(where, "bad colour '" + token + "'");
    rgba[c] = static_cast<int>(v);
  }
}

Drawing parse(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Drawing d;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path.string() + ":" + std::to_string(number);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (w.empty() || w[0][0] == '#') continue;

    if (w[0] == "size") {
      if (d.size) fail(where, "size given twice");
      if (w.size() != 2) fail(where, "expected: size N");
      d.size = parse_number(where, w[1], kMaxCanvas);
      if (d.size == 0) fail(where, "size must be positive");
      continue;
    }
    Shape s{};
    std::size_t numbers = 0;
    if (w[0] == "circle") s.kind = Kind::circle, numbers = 3;
    else if (w[0] == "ellipse") s.kind = Kind::ellipse, numbers = 4;
    else if (w[0] == "crescent") s.kind = Kind::crescent, numbers = 6;
    else if (w[0] == "shadow") s.kind = Kind::shadow, numbers = 4;
    else fail(where, "unknown command '" + w[0] + "'");
    if (!d.size) fail(where, "the first command must be 'size'");
    if (w.size() != numbers + 2) {
      fail(where, "'" + w[0] + "' takes " + std::to_string(numbers) + " numbers and a colour");
    }
    // Keeping every value on the canvas bounds the products in the sample tests below.
    for (std::size_t i = 0; i < numbers; ++i) s.v[i] = parse_number(where, w[i + 1], d.size);
    parse_colour(where, w[numbers + 1], s.rgba);
    if (s.kind == Kind::shadow) {
      if (s.v[2] >= s.v[3]) fail(where, "the inner radius must be smaller than the outer");
    } else if (s.v[2] == 0 || (s.kind == Kind::ellipse && s.v[3] == 0) || (s.kind == Kind::crescent && s.v[5] == 0)) {
      fail(where, "radius must be positive");
    }
    d.shapes.push_back(s);
  }
  if (!d.size) throw std::runtime_error(path.string() + ": no 'size' line");
  return d;
}

// ---- Drawing ----

i128 sq(i128 v) { return v * v; }

bool in_circle(i64 x, i64 y, i64 cx, i64 cy, i64 r) { return sq(x - cx) + sq(y - cy) <= sq(r); }

// Coverage of one sample point, 0..kOne. Coordinates are already on the sample grid's scale.
i64 coverage(const Shape& s, i64 x, i64 y) {
  const i64* v = s.v;
  switch (s.kind) {
    case Kind::circle:
      return in_circle(x, y, v[0], v[1], v[2]) ? kOne : 0;
    case Kind::ellipse:
      return sq(x - v[0]) * sq(v[3]) + sq(y - v[1]) * sq(v[2]) <= sq(v[2]) * sq(v[3]) ? kOne : 0;
    case Kind::crescent:
      return in_circle(x, y, v[0], v[1], v[2]) && !in_circle(x, y, v[3], v[4], v[5]) ? kOne : 0;
    case Kind::shadow: {
      i128 d2 = sq(x - v[0]) + sq(y - v[1]), inner = sq(v[2]), outer = sq(v[3]);
      if (d2 >= outer) return 0;
      if (d2 <= inner) return kOne;
      // Squaring the falloff lets the edge fade out smoothly instead of stopping at a ring.
      i64 t = static_cast<i64>((outer - d2) * kOne / (outer - inner));
      return t * t / kOne;
    }
  }
  return 0;
}

// Renders the drawing at `n` x `n` pixels. Sample (i + 1/2) / (n * kGrid) of the canvas is, scaled
// by 2 * n * kGrid, the whole number (2i + 1) * size, so shapes are scaled by 2 * n * kGrid to match.
std::vector<std::uint8_t> render(const Drawing& d, int n) {
  const i64 scale = 2 * i64{n} * kGrid, step = 2 * d.size;
  struct Placed {
    Shape s;
    i64 x0, y0, x1, y1;  // bounding box, to skip pixels a shape cannot touch
  };
  std::vector<Placed> placed;
  for (Shape s : d.shapes) {
    for (i64& v : s.v) v *= scale;
    i64 r = s.kind == Kind::shadow ? s.v[3] : s.v[2], ry = s.kind == Kind::ellipse ? s.v[3] : r;
    placed.push_back({s, s.v[0] - r, s.v[1] - ry, s.v[0] + r, s.v[1] + ry});
  }

  std::vector<std::uint8_t> out(std::size_t(n) * n * 4, 0);
  std::vector<const Placed*> here;
  for (int py = 0; py < n; ++py) {
    for (int px = 0; px < n; ++px) {
      const i64 left = px * kGrid * step, top = py * kGrid * step, width = kGrid * step;
      here.clear();
      for (const Placed& p : placed) {
        if (p.x1 >= left && p.x0 <= left + width && p.y1 >= top && p.y0 <= top + width) here.push_back(&p);
      }
      if (here.empty()) continue;

      // Premultiplied sums over the pixel's samples: colour in 0..255 * kOne, alpha in 0..kOne.
      i64 sum[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) {
          const i64 x = left + (2 * sx + 1) * d.size, y = top + (2 * sy + 1) * d.size;
          i64 c[4] = {0, 0, 0, 0};
          for (const Placed* p : here) {
            i64 a = coverage(p->s, x, y) * p->s.rgba[3] / 255;
            if (!a) continue;
            for (int k = 0; k < 3; ++k) c[k] = p->s.rgba[k] * a + (c[k] * (kOne - a) + kOne / 2) / kOne;
            c[3] = a + (c[3] * (kOne - a) + kOne / 2) / kOne;
          }
          for (int k = 0; k < 4; ++k) sum[k] += c[k];
        }
      }
      const i64 samples = i64{kGrid} * kGrid;
      const i64 alpha = (sum[3] * 255 + samples * kOne / 2) / (samples * kOne);
      if (!alpha) continue;
      std::uint8_t* o = &out[(std::size_t(py) * n + px) * 4];
      for (int k = 0; k < 3; ++k) o[k] = static_cast<std::uint8_t>(std::min<i64>(255, (sum[k] + sum[3] / 2) / sum[3]));
      o[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: make_icon SOURCE OUTPUT_DIR\n";
    return 2;
  }
  const Drawing drawing = parse(argv[1]);
  const fs::path out_dir = argv[2];
  fs::create_directories(out_dir);

  const std::vector<std::uint8_t> small = render(drawing, 32);
  write_file(out_dir / "32x32.rgba", std::string(small.begin(), small.end()));
  write_file(out_dir / "32x32.png", wobbin::tools::encode_png(32, 32, small));
  write_file(out_dir / "128x128.png", wobbin::tools::encode_png(128, 128, render(drawing, 128)));
  write_file(out_dir / "128x128@2x.png", wobbin::tools::encode_png(256, 256, render(drawing, 256)));
  return 0;
} catch (const std::exception& e) {
  std::cerr << "make_icon: " << e.what() << "\n";
  return 1;
}
