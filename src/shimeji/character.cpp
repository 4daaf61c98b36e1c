// What the overlay page gets for one character: its pictures and sounds as data URLs, its XML,
// and the other characters of its pack. Everything is read anew on every call, with bounds:
// a pack comes from the internet.
#include <glib.h>
#include <unistd.h>

#include "app/app.h"
#include "app/embedded.h"
#include "app/router.h"
#include "pets/pets.h"
#include "shimeji/folders.h"
#include "shimeji/shimeji.h"
#include "shimeji/store.h"
#include "telemetry/telemetry.h"

namespace wobbin::shimeji {
namespace {

// Encodes with GLib, copies into a std::string and frees GLib's buffer; the length is passed
// explicitly, so zero bytes inside the data are encoded too.
std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// Compares the extension without regard to ASCII case: "au" gives audio/basic, "aif" or "aiff"
// gives audio/aiff, and anything else, including a file with no extension, gives audio/wav.
std::string sound_mime(const fs::path& path) {
  auto ext = path_extension(path);
  if (ext && equals_ascii_ci(*ext, "au")) return "audio/basic";
  if (ext && (equals_ascii_ci(*ext, "aif") || equals_ascii_ci(*ext, "aiff"))) return "audio/aiff";
  return "audio/wav";
}

// Lowercases with GLib's UTF-8 rules so sound keys ignore case, e.g. "Cat/Hit.AU" becomes
// "cat/hit.au"; this is why two files that differ only in case compete for one key.
std::string unicode_lower(const std::string& text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered;
  g_free(lowered);
  return out;
}

// Uses symlink_status, so a symlink to a folder counts as no folder; the error code turns a
// missing path into false instead of an exception.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Null when no XML is named or the file can't be read within max_xml_bytes; otherwise the raw
// bytes in base64, so an encoding such as Shift_JIS reaches the page byte for byte.
json::Ordered xml_of(const fs::path& pack, const std::optional<std::string>& relative) {
  if (!relative) return nullptr;
  auto bytes = read_bounded(pack / *relative, max_xml_bytes);
  if (!bytes) return nullptr;
  return base64(*bytes);
}

// Keys are written in a fixed order, which json::Ordered keeps in the serialized answer; the tests
// check that order on the raw text.
json::Ordered character_data(std::string_view id, std::string_view name, std::string_view set, json::Ordered actions,
                             json::Ordered behaviors, json::Ordered images, json::Ordered sounds,
                             json::Ordered siblings) {
  json::Ordered data;
  data["id"] = id;
  data["name"] = name;
  data["set"] = set;
  data["actions"] = std::move(actions);
  data["behaviors"] = std::move(behaviors);
  data["images"] = std::move(images);
  data["sounds"] = std::move(sounds);
  data["siblings"] = std::move(siblings);
  return data;
}

// The size of a picture that shimeji_character would send, from its header alone; none for one
// it leaves out (unreadable, larger than a picture may be, or not an acceptable PNG).
std::optional<std::uint64_t> sent_picture_size(const fs::path& file) {
  // Only the 24 header bytes are read, which is all acceptable_png needs, so a large picture costs
  // one short pread here instead of the full read shimeji_character does.
  auto opened = open_regular(file);
  if (!opened || opened->size > max_picture_bytes) return std::nullopt;
  char head[24];
  ssize_t n = pread(opened->fd.get(), head, sizeof head, 0);
  if (n != static_cast<ssize_t>(sizeof head) || !acceptable_png(std::string_view(head, sizeof head))) {
    return std::nullopt;
  }
  return opened->size;
}

}  // namespace

PictureBounds picture_bounds(const fs::path& root) {
  std::vector<fs::path> files;
  list_files_recursive(root, files);
  std::size_t pictures = 0;
  std::uint64_t bytes = 0;
  for (const fs::path& file : files) {
    auto ext = path_extension(file);
    if (!ext || !equals_ascii_ci(*ext, "png")) continue;
    // Pre-increment: exactly max_pictures files are within; the next .png returns too_many.
    if (++pictures > max_pictures) return PictureBounds::too_many;
    auto size = sent_picture_size(file);
    if (!size) continue;
    bytes += *size;
    if (bytes > max_character_picture_bytes) return PictureBounds::too_big;
  }
  return PictureBounds::within;
}

// The built-in character and ids that don't resolve are never refused here. Otherwise it shows the
// message naming the bound, records a "too_big" error tagged "pictures" or "bytes", and returns
// true.
bool tell_if_over_bounds(App& app, const std::string& id) {
  if (id == builtin_id) return false;
  auto resolved = resolve_character(id);
  if (!resolved) return false;
  const Character& c = resolved->character;
  // The same root as shimeji_character uses: the pack folder itself when the character has no dir.
  PictureBounds bounds = picture_bounds(c.dir.empty() ? resolved->folder : resolved->folder / c.dir);
  if (bounds == PictureBounds::within) return false;
  const std::string name = pets::short_text(c.name);
  const std::string why = bounds == PictureBounds::too_many ? "it has more than 4,096 pictures"
                                                            : "its pictures take more than 64 MB";
  app.shell.message("Wobbin Pet",
                    name + " can't come out: " + why + ", more than a shimeji can show. It stays in the tray.",
                    shell::DialogKind::info, {});
  telemetry::track_error(app, "shimeji", "too_big", bounds == PictureBounds::too_many ? "pictures" : "bytes");
  return true;
}

// The first chunk must be IHDR at bytes 12 to 15. Width and height follow at 16 and 20, and a side
// of 0 or above max_picture_side refuses the picture.
bool acceptable_png(std::string_view bytes) {
  static constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 24 || bytes.substr(0, 8) != signature || bytes.substr(12, 4) != "IHDR") return false;
  // Reads four bytes big-endian, as PNG stores them: bytes 00 00 10 01 give 4097.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::uint32_t width = u32(16), height = u32(20);
  return width > 0 && height > 0 && width <= max_picture_side && height <= max_picture_side;
}

json::Ordered builtin_images() {
  json::Ordered images = json::Ordered::object();
  for (const embedded::Entry& e : embedded::shimeji()) {
    std::string_view bytes(reinterpret_cast<const char*>(e.data), e.size);
    images["/" + std::string(e.key)] = "data:image/png;base64," + base64(bytes);
  }
  return images;
}

json::Ordered builtin_character() {
  return character_data(builtin_id, "Shimeji", "Shimeji", nullptr, nullptr, builtin_images(), json::Ordered::object(),
                        json::Ordered::object());
}

// Unknown ids and characters over the bounds get the same "no such shimeji" error.
Result<json::Ordered> shimeji_character(const std::string& id) {
  if (id == builtin_id) return builtin_character();
  auto resolved = resolve_character(id);
  if (!resolved) return Error{"no such shimeji"};
  const fs::path& pack = resolved->folder;
  const Character& character = resolved->character;
  fs::path root = character.dir.empty() ? pack : pack / character.dir;

  json::Ordered siblings = json::Ordered::object();
  // The pack is loaded again for the siblings, each keyed by its folder name. A pack that fails to
  // load just gives an empty siblings object.
  if (auto again = load_pack(pack)) {
    for (const Character& c : again->characters) {
      if (c.id == id) continue;
      siblings[character_folder_name(c.dir.empty() ? pack : pack / c.dir)] = c.id;
    }
  }

  // Pictures, bounded one by one and together: a character over the bounds is refused whole.
  std::vector<fs::path> files;
  list_files_recursive(root, files);
  json::Ordered images = json::Ordered::object();
  std::uint64_t picture_bytes = 0;
  std::size_t pictures = 0;
  for (const fs::path& file : files) {
    auto ext = path_extension(file);
    if (!ext || !equals_ascii_ci(*ext, "png")) continue;
    // Crossing a bound refuses the whole character rather than sending a cut-down set of pictures.
    if (++pictures > max_pictures) return Error{"no such shimeji"};
    auto bytes = read_bounded(file, max_picture_bytes);
    // A skipped picture adds nothing to picture_bytes, so oversized or malformed files never count
    // towards the 64 MB total.
    if (!bytes || !acceptable_png(*bytes)) continue;  // left out, like a picture that cannot be read
    picture_bytes += bytes->size();
    if (picture_bytes > max_character_picture_bytes) return Error{"no such shimeji"};
    images["/" + relative_slash_path(root, file)] = "data:image/png;base64," + base64(*bytes);
  }

  // Sounds: the first folder, then the first path in order, wins a key; 24 MiB in all.
  json::Ordered sounds = json::Ordered::object();
  std::uint64_t budget = sound_budget;
  fs::path p = character_pack_folder(pack, root);
  std::string n = character_folder_name(root);
  // The pack's sound folder comes first and also holds the characters' own folders, so its files
  // appear with prefixed keys like "cat/jump.wav". lies_inside drops any of the three folders that
  // falls outside the pack.
  for (const fs::path& folder : {p / "sound", p / "sound" / n, root / "sound"}) {
    if (!lies_inside(pack, folder) || !is_folder(folder)) continue;
    std::vector<fs::path> found;
    list_files_recursive(folder, found);
    // Sorting makes the winner of a key independent of the order the directory listing returns
    // files in.
    sort_paths(found);
    for (const fs::path& file : found) {
      if (!is_sound_file(file.string())) continue;
      std::string key = unicode_lower(relative_slash_path(folder, file));
      if (sounds.contains(key)) continue;
      // The remaining budget is the read bound. With 24 MiB, a 20 MiB file leaves 4 MiB, a 10 MiB
      // file then fails to read, and a 3 MiB file still fits, leaving 1 MiB.
      auto bytes = read_bounded(file, budget);
      if (!bytes) continue;  // unreadable, or more than what is left: later, smaller files may fit
      budget -= bytes->size();
      sounds[key] = "data:" + sound_mime(file) + ";base64," + base64(*bytes);
    }
  }

  return character_data(id, character.name, character_folder_name(root), xml_of(pack, character.actions),
                        xml_of(pack, character.behaviors), std::move(images), std::move(sounds), std::move(siblings));
}

}  // namespace wobbin::shimeji
