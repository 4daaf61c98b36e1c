// The user pets kept in the pets folder, and the two commands the pet page reads them with.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "app/app.h"
#include "files/files.h"
#include "pets/pet_file.h"
#include "pets/pets.h"

namespace wobbin::pets {
namespace {

std::filesystem::path stored_file(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + "." + std::string(pet_extension));
}

// Reads a stored pet file as UTF-8 text.
Result<std::string> read_stored(const std::filesystem::path& path) {
  auto text = files::read_file(path, max_pet_file_bytes);
  if (!text) return text.error();
  if (!valid_utf8(*text)) return Error{"stream did not contain valid UTF-8"};
  return text;
}

}  // namespace

std::vector<LibraryEntry> user_pets(App&) {
  auto dir = pets_dir();
  if (!dir) return {};
  struct Found {
    std::string id;
    std::string name;
    std::int64_t modified_ns = 0;
  };
  std::vector<Found> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return {};
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string file = it->path().filename().string();
    auto ext = path_extension(file);
    if (!ext || *ext != pet_extension) continue;
    std::string id = file.substr(0, file.size() - pet_extension.size() - 1);
    if (!is_user_pet_id(id)) continue;

    Found entry;
    entry.id = id;
    entry.name = "My pet";
    if (auto text = read_stored(it->path())) {
      if (auto pet = read_pet_file(*text); pet && pet->name) entry.name = *pet->name;
    }
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0) {
      entry.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    found.push_back(std::move(entry));
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.name, a.modified_ns, a.id) < std::tie(b.name, b.modified_ns, b.id);
  });
  std::vector<LibraryEntry> out;
  std::map<std::string, int> seen;
  for (Found& f : found) {
    int n = ++seen[f.name];
    LibraryEntry entry;
    entry.id = std::move(f.id);
    entry.label = n == 1 ? f.name : f.name + " " + std::to_string(n);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<json::Ordered> list_pets(App& app) {
  json::Ordered out = json::Ordered::array();
  for (const LibraryEntry& entry : user_pets(app)) {
    json::Ordered item;
    item["id"] = entry.id;
    item["name"] = entry.label;
    out.push_back(std::move(item));
  }
  return out;
}

Result<json::Ordered> pet_file(App&, const std::string& id) {
  // Only ids of the user-pet form ever become a path.
  if (!is_user_pet_id(id)) return Error{"no such pet"};
  auto dir = pets_dir();
  if (!dir) return dir.error();
  auto text = read_stored(stored_file(*dir, id));
  if (!text) return text.error();
  return json::Ordered(std::move(*text));
}

}  // namespace wobbin::pets
