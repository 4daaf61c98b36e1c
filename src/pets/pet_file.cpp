/*
 * Reads a pet file's JSON into PetFile field by field, returning the first error it meets. Reads a
 * PNG data URL's picture size from its 24 header bytes while still checking that every base64
 * character is valid. Also checks maker ids and UTF-8. These helpers share no state and can be
 * called in any order.
 */
#include "pets/pet_file.h"

#include <cctype>
#include <cstring>

#include "json/json.h"

namespace wobbin::pets {
namespace {

// A missing optional string and an explicit null mean the same.
Result<std::optional<std::string>> optional_text(const json::Fields& f, std::string_view key) {
  // An absent key and null both give an empty optional; any other value that is not a string gives
  // the converter's error.
  const json::Value* v = f.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = json::to_string(*v);
  if (!s) return s.error();
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

Result<PetFile> read_pet_file(std::string_view text) {
  // The page's JSON reader takes neither a byte order mark nor a record written as an array.
  if (text.starts_with("\xEF\xBB\xBF")) return Error{"a byte order mark before the document"};
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error{"invalid type: " + json::describe(*doc) + ", expected struct PetFile"};
  auto f = json::Fields::of(*doc, "struct PetFile",
                            {"format", "version", "layers", "id", "name", "icon", "sound", "lines"});
  if (!f) return f.error();
  PetFile pet;
  auto format = f->required("format", json::to_string);
  if (!format) return format.error();
  pet.format = std::move(*format);
  auto version = f->required("version", json::to_u32);
  if (!version) return version.error();
  pet.version = *version;

  // layers is required and must be an object whose values are all strings, stored under their
  // keys.
  const json::Value* layers = f->find("layers");
  if (!layers) return Error{"missing field `layers`"};
  if (!layers->is_object()) return Error{"invalid type: " + json::describe(*layers) + ", expected a map"};
  for (const auto& [key, value] : layers->items()) {
    auto s = json::to_string(value);
    if (!s) return s.error();
    pet.layers[key] = std::move(*s);
  }

  // id, name, icon and sound are each optional text; the first one that fails stops the read.
  for (auto [key, field] : {std::pair{"id", &pet.id}, std::pair{"name", &pet.name}, std::pair{"icon", &pet.icon},
                            std::pair{"sound", &pet.sound}}) {
    auto v = optional_text(*f, key);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  // An absent lines field leaves the list empty; a present one must be an array of strings.
  if (const json::Value* lines = f->find("lines")) {
    if (!lines->is_array()) return Error{"invalid type: " + json::describe(*lines) + ", expected a sequence"};
    for (const auto& line : *lines) {
      auto s = json::to_string(line);
      if (!s) return s.error();
      pet.lines.push_back(std::move(*s));
    }
  }
  return pet;
}

Result<PictureSize> png_data_url_size(std::string_view url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) return Error{"not a PNG data URL"};
  url.remove_prefix(prefix.size());

  // Base64 as the web view reads a data URL: white space skipped, padding optional.
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  std::size_t count = 0;
  for (char c : url) count += space(c) ? 0 : 1;
  std::size_t padding = 0;
  // Counts trailing '=' from the end, skipping white space, and stops at 3 so that "===" can be
  // refused below.
  for (auto it = url.rbegin(); it != url.rend() && padding < 3; ++it) {
    if (space(*it)) continue;
    if (*it != '=') break;
    ++padding;
  }
  // Padding is allowed only when the non-space count is a multiple of 4, with at most two '='.
  // "AAA=" passes, while "AA=" (count 3) fails.
  if (padding > 0 && (count % 4 != 0 || padding > 2)) return Error{"bad base64 padding"};
  count -= padding;
  // A group of one leftover character cannot make a byte: 5 characters fail, while 6 give 4 bytes.
  if (count % 4 == 1) return Error{"bad base64 length"};

  // Every character must decode; only the header's 24 bytes are kept.
  std::uint8_t head[24] = {};
  std::size_t kept = 0, seen = 0;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : url) {
    if (space(c)) continue;
    // seen counts non-space characters, so once it reaches count everything left is padding.
    if (seen++ == count) break;  // the padding
    int v = sextet(c);
    if (v < 0) return Error{"not base64"};
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    // Whenever 8 bits are waiting, the top byte is taken out, so four characters (24 bits) give
    // three bytes.
    if (nbits >= 8) {
      nbits -= 8;
      if (kept < sizeof head) head[kept++] = static_cast<std::uint8_t>(bits >> nbits);
    }
  }

  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static constexpr std::uint8_t header[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // 24 bytes are the 8-byte signature, the 13-byte length and the IHDR type, then width and
  // height. Fewer than 24 bytes fail.
  if (kept < sizeof head || std::memcmp(head, signature, 8) != 0 || std::memcmp(head + 8, header, 8) != 0) {
    return Error{"not a PNG"};
  }
  auto be32 = [&](int at) {
    return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 | std::uint32_t{head[at + 2]} << 8 |
           head[at + 3];
  };
  // Width is at offset 16 and height at 20, both big-endian.
  return PictureSize{be32(16), be32(20)};
}

std::optional<std::string> valid_pet_id(const std::optional<std::string>& id) {
  if (!id || id->empty() || id->size() > 80) return std::nullopt;
  for (unsigned char c : *id) {
    // The c >= 0x80 test rejects every non-ASCII byte whatever std::isalnum says for it in the
    // current locale.
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-') || c >= 0x80) return std::nullopt;
  }
  return id;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // A lead byte 110xxxxx starts 2 bytes, 1110xxxx starts 3 and 11110xxx starts 4; a stray
    // continuation byte or 11111xxx fails. For example, C0 80 decodes to 0, below min 0x80, so it
    // is refused as overlong.
    if ((b & 0xe0) == 0xc0) {
      len = 2, c = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, c = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails.
    if (i + len > bytes.size()) return false;
    for (int k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(bytes[i + k]);
      if ((cont & 0xc0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (c < min || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) return false;
    i += len;
  }
  return true;
}

}  // namespace wobbin::pets
