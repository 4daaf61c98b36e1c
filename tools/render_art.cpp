// Build tool: renders the built-in artwork's vector sources to the PNGs the app ships.
//
//   render_art pets SOURCES OUT
//     Every folder SOURCES/PET must hold body.svg and head1.svg .. head4.svg; each one is drawn
//     to fill a 520x520 frame and written as OUT/PET/LAYER.png.
//   render_art shimeji SOURCES OUT
//     SOURCES must hold shime1.svg .. shime46.svg; each one is drawn to fill a 128x128 frame and
//     written as OUT/shimeN.png. The frames may pull shared parts in with xi:include.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "png_write.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPetSize = 520;
const char* const kLayers[] = {"body", "head1", "head2", "head3", "head4"};
constexpr int kShimejiSize = 128;
constexpr int kShimejiFrames = 46;

// Cairo hands back premultiplied native-endian ARGB; the encoder wants straight RGBA.
std::vector<std::uint8_t> to_straight_rgba(cairo_surface_t* surface, int size) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  std::uint8_t* out = rgba.data();
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < size; ++x, out += 4) {
      const std::uint32_t p = row[x];
      const std::uint32_t a = p >> 24;
      const std::uint32_t c[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
      for (int i = 0; i < 3; ++i)
        out[i] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c[i] * 255 + a / 2) / a));
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return rgba;
}

void render(const fs::path& svg, const fs::path& png, int size) {
  if (!fs::is_regular_file(svg)) throw std::runtime_error("missing " + svg.string());
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(svg.c_str(), &error);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  bool ok = handle && rsvg_handle_render_document(handle, cr, &viewport, &error);
  std::string message = error ? error->message : "cannot render";
  ok = ok && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  std::vector<std::uint8_t> rgba;
  if (ok) rgba = to_straight_rgba(surface, size);
  if (error) g_error_free(error);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  if (handle) g_object_unref(handle);
  if (!ok) throw std::runtime_error(svg.string() + ": " + message);

  fs::create_directories(png.parent_path());
  std::ofstream out(png, std::ios::binary | std::ios::trunc);
  out << wobbin::tools::encode_png(size, size, rgba);
  if (!out) throw std::runtime_error("cannot write " + png.string());
}

void render_pets(const fs::path& sources, const fs::path& output) {
  std::vector<fs::path> pets;
  for (const auto& entry : fs::directory_iterator(sources))
    if (entry.is_directory()) pets.push_back(entry.path());
  if (pets.empty()) throw std::runtime_error("no pet folders in " + sources.string());
  std::sort(pets.begin(), pets.end());
  for (const auto& pet : pets)
    for (const char* layer : kLayers)
      render(pet / (std::string(layer) + ".svg"), output / pet.filename() / (std::string(layer) + ".png"), kPetSize);
}

void render_shimeji(const fs::path& sources, const fs::path& output) {
  for (int n = 1; n <= kShimejiFrames; ++n) {
    const std::string name = "shime" + std::to_string(n);
    render(sources / (name + ".svg"), output / (name + ".png"), kShimejiSize);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 4 ? argv[1] : "";
  if (kind != "pets" && kind != "shimeji") {
    std::cerr << "usage: render_art pets|shimeji SOURCES OUT\n";
    return 2;
  }
  try {
    if (kind == "pets")
      render_pets(argv[2], argv[3]);
    else
      render_shimeji(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "render_art: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
