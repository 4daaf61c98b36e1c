/*
 * Small helpers for the pets: finding the pets folder, telling pet window labels and user or
 * built-in pet ids apart, clamping doubles to 32 bits, taking a path's extension and ASCII
 * lower-casing. pets_dir creates the folder on each call when it is missing.
 */
#include "pets/pets.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <system_error>

#include "app/app.h"
#include "app/identity.h"
#include "files/files.h"
#include "pets/pet_file.h"

namespace wobbin::pets {

Result<std::filesystem::path> pets_dir() {
  // No data folder gives "no data folder"; a folder that already exists is not an error.
  auto dir = files::app_data_path(identity::identifier, "pets");
  if (!dir) return Error{"no data folder"};
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return Error{ec.message()};
  return *dir;
}

// "pet-" alone is not a label; "pet-1" is.
bool is_pet_label(std::string_view label) { return label.size() > 3 && label.starts_with("pet-"); }

std::vector<std::string> pet_windows(App& app) {
  std::vector<std::string> out;
  for (auto& label : app.shell.window_labels()) {
    if (is_pet_label(label)) out.push_back(std::move(label));
  }
  return out;
}

bool is_user_pet_id(std::string_view id) {
  // "my-" alone passes, while "my-ab_cd" fails on '_' and 41 bytes fail on length.
  if (id.size() < 3 || id.size() > 40 || !id.starts_with("my-")) return false;
  for (unsigned char c : id) {
    if (c >= 0x80 || !(std::isalnum(c) || c == '-')) return false;
  }
  return true;
}

std::int32_t saturate_i32(double v) {
  // NaN becomes 0, values beyond either end are clamped, and the rest are cut toward zero, so -2.7
  // gives -2.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::trunc(v));
}

bool is_builtin_pet(std::string_view id) { return id == "wobbin" || id == "deza" || id == "veder"; }

std::optional<std::string> path_extension(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A name whose only dot is its first byte, such as ".zudiduzoz", has no extension; "a." gives an
  // empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; bytes of 0x80 and above are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace wobbin::pets
