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

// Reads a pet file's text. Refuses a repeated key, a value of the wrong type and trailing text.
Result<PetFile> read_pet_file(std::string_view text);

// The maker's id inside a file: 1 to 80 bytes of ASCII letters, digits, ".", "_", ":" and "-".
std::optional<std::string> valid_pet_id(const std::optional<std::string>& id);

// Whether `bytes` are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace wobbin::pets
