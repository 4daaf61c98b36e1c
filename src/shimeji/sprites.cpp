// The characters drawn as native windows: the overlay page sends where each one stands and which
// picture it shows, the shell draws them, and the overlay catches the mouse over them. A picture
// is read once, with the checks shimeji_character applies, and handed to the shell, which keeps
// it until the character is loaded afresh.
#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/embedded.h"
#include "shimeji/folders.h"
#include "shimeji/shimeji.h"
#include "shimeji/store.h"

namespace wobbin::shimeji {
namespace {

Error tuple_error(const json::Value& v) {
  if (!v.is_array()) return Error{"invalid type: " + json::describe(v) + ", expected a tuple of size 8"};
  return Error{"invalid length " + std::to_string(v.size()) + ", expected a tuple of size 8"};
}

Result<double> to_finite(const json::Value& v) {
  auto n = json::to_f64(v);
  if (!n) return n.error();
  if (!std::isfinite(*n)) return Error{"invalid value: " + json::describe(v) + ", expected a finite number"};
  return *n;
}

Result<double> to_side(const json::Value& v) {
  auto n = to_finite(v);
  if (!n) return n.error();
  if (!(*n > 0 && *n <= max_sprite_side)) {
    return Error{"invalid value: " + json::describe(v) + ", expected a size above 0 and at most 4096"};
  }
  return *n;
}

Result<json::Value> read_sprite(const json::Value& v) {
  if (!v.is_array() || v.size() != 8) return tuple_error(v);
  auto id = json::to_u64(v[0]);
  if (!id) return id.error();
  auto character = json::to_string(v[1]);
  if (!character) return character.error();
  auto image = json::to_string(v[2]);
  if (!image) return image.error();
  double box[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = i < 2 ? to_finite(v[3 + i]) : to_side(v[3 + i]);
    if (!n) return n.error();
    box[i] = i < 2 ? std::clamp(*n, -max_sprite_offset, max_sprite_offset) : *n;
  }
  auto mirror = json::to_bool(v[7]);
  if (!mirror) return mirror.error();
  return json::Value::array({*id, *character, *image, box[0], box[1], box[2], box[3], *mirror});
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The picture file of a pack character, when `image` is exactly the key shimeji_character gives
// it: a PNG below the character's folder reached through no link.
std::optional<fs::path> picture_file(const Resolved& resolved, std::string_view image) {
  if (!image.starts_with('/')) return std::nullopt;
  std::string_view name = image.substr(1);
  auto relative = safe_relative_path(name);
  if (!relative) return std::nullopt;
  fs::path root = resolved.character.dir.empty() ? resolved.folder : resolved.folder / resolved.character.dir;
  fs::path file = root / *relative;
  // "./a.png" or "a\b.png" would reach a file under another key.
  if (relative_slash_path(root, file) != name) return std::nullopt;
  auto ext = path_extension(file);
  if (!ext || !equals_ascii_ci(*ext, "png")) return std::nullopt;
  // Every folder on the way, from the pack folder down, is a real folder.
  fs::path at = resolved.folder;
  if (!is_folder(at)) return std::nullopt;
  std::vector<std::string> parts = path_components(resolved.character.dir);
  for (const std::string& part : path_components(*relative)) parts.push_back(part);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    if (!is_folder(at)) return std::nullopt;
  }
  return file;
}

}  // namespace

std::string sprite_picture_key(std::string_view character, std::string_view image) {
  std::string key(character);
  key += '\n';
  key += image;
  return key;
}

std::optional<std::string> sprite_picture(std::string_view character, std::string_view image) {
  if (character == builtin_id) {
    for (const embedded::Entry& e : embedded::shimeji()) {
      if (image.size() == e.key.size() + 1 && image.starts_with('/') && image.substr(1) == e.key) {
        return std::string(reinterpret_cast<const char*>(e.data), e.size);
      }
    }
    return std::nullopt;
  }
  auto resolved = resolve_character(character);
  if (!resolved) return std::nullopt;
  auto file = picture_file(*resolved, image);
  if (!file) return std::nullopt;
  auto bytes = read_bounded(*file, max_picture_bytes);
  if (!bytes || !acceptable_png(*bytes)) return std::nullopt;
  return bytes;
}

Result<json::Value> read_sprites(const json::Value& v) {
  if (!v.is_array()) return Error{"invalid type: " + json::describe(v) + ", expected a sequence"};
  if (v.size() > max_sprites) {
    return Error{"invalid length " + std::to_string(v.size()) + ", expected at most 1000 sprites"};
  }
  json::Value out = json::Value::array();
  for (const json::Value& e : v) {
    auto sprite = read_sprite(e);
    if (!sprite) return sprite.error();
    out.push_back(std::move(*sprite));
  }
  return out;
}

Result<json::Ordered> shimeji_sprites(App& app, const std::string& caller, const json::Value& list) {
  if (caller != overlay_label) return Error{"shimeji_sprites is for the overlay window only"};
  std::vector<shell::Sprite> sprites;
  sprites.reserve(list.size());
  for (const json::Value& s : list) {
    auto character = s[1].get<std::string>();
    auto image = s[2].get<std::string>();
    // Character ids hold no line break, so the key names one character and one picture.
    if (character.find('\n') != std::string::npos) continue;
    std::string key = sprite_picture_key(character, image);
    // A picture that cannot be found is remembered as empty, so it is not looked for every frame.
    if (!app.shell.has_picture(key)) app.shell.add_picture(key, sprite_picture(character, image).value_or(""));
    shell::Sprite sprite{s[0].get<std::uint64_t>(), std::move(key), s[3].get<double>(), s[4].get<double>(),
                         s[5].get<double>(), s[6].get<double>(), s[7].get<bool>()};
    // One window per id: a later sprite of the same id replaces the earlier one.
    std::erase_if(sprites, [&](const shell::Sprite& e) { return e.id == sprite.id; });
    sprites.push_back(std::move(sprite));
  }
  // What is drawn catches the mouse, from now on.
  std::vector<std::array<double, 4>> boxes;
  boxes.reserve(sprites.size());
  for (const shell::Sprite& s : sprites) boxes.push_back({s.x, s.y, s.width, s.height});
  auto at = app.shell.now();
  app.shimeji.hit.with([&](Hit& h) {
    h.sprites = std::move(boxes);
    h.at = at;
  });
  follow_hits(app);
  if (auto shown = app.shell.show_sprites(overlay_label, std::move(sprites)); !shown) return shown.error();
  return json::Ordered(nullptr);
}

}  // namespace wobbin::shimeji
