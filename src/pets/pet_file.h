// The pet file (.zudiduzoz) as the back end reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wobbin::pets {

inline constexpr std::string_view pet_extension = "zudiduzoz";

struct PetFile {
  std::string format;
  std::uint32_t version = 0;
  std::map<std::string, std::string> layers;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> icon;
  std::optional<std::string> sound;
  std::vector<std::string> lines;
};

// Reads a pet file's text: one JSON object, as the pet page reads it. Refuses a byte order mark,
// any other top-level value, a repeated key, a value of the wrong type and trailing text.
Result<PetFile> read_pet_file(std::string_view text);

// The longest side of a picture a pet may have, in pixels.
inline constexpr std::uint32_t max_picture_side = 4096;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size a PNG data URL's picture gives in its header. An error when its base64 does not decode
// the way the web view decodes it, or the bytes do not begin as a PNG.
Result<PictureSize> png_data_url_size(std::string_view url);

// The maker's id inside a file: 1 to 80 bytes of ASCII letters, digits, ".", "_", ":" and "-".
std::optional<std::string> valid_pet_id(const std::optional<std::string>& id);

// Whether `bytes` are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace wobbin::pets
