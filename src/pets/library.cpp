// The user pets kept in the pets folder, and the two commands the pet page reads them with.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <tuple>

#include "app/app.h"
#include "common/locked.h"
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

// White space as the page's trim() knows it.
bool js_space(char32_t c) {
  return c == 0x09 || c == 0x0a || c == 0x0b || c == 0x0c || c == 0x0d || c == 0x20 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 ||
         c == 0xfeff;
}

// The code point of valid UTF-8 text at byte `i`, and where the next one begins.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
  for (int k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return {c, i + static_cast<std::size_t>(len)};
}

// Lists a folder's entry names; an entry that cannot be read is skipped and the listing goes on.
std::optional<std::vector<std::string>> folder_names(const std::filesystem::path& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  for (int failures = 0; failures < 64;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno == 0) break;
      ++failures;
      continue;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  return names;
}

// A stored file as it stands, links followed: while none of this changes, neither does its text.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// File times move in coarse steps: a file written within the last second could be written again
// within the same step and keep its stamp, so its name is read again until it has settled.
bool settled(const FileStamp& stamp) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return stamp.modified_ns < std::int64_t{now.tv_sec - 1} * 1'000'000'000 + now.tv_nsec;
}

// The shortened names of the stored files by path, each with the stamp of the file it was read
// from. Menus are built again after every change they show, and a name can be megabytes long:
// a file is read again only when it changed.
struct KnownName {
  FileStamp stamp;
  std::string name;
};
Locked<std::map<std::string, KnownName>>& known_names() {
  static Locked<std::map<std::string, KnownName>> known;
  return known;
}

// The name a stored pet file gives menus: its shortened name, or "My pet" when it has none or
// does not read as a pet file.
std::string stored_name(const std::filesystem::path& path) {
  const auto before = stamp_of(path);
  if (before) {
    auto known = known_names().with([&](auto& names) -> std::optional<std::string> {
      auto it = names.find(path.native());
      if (it == names.end() || it->second.stamp != *before) return std::nullopt;
      return it->second.name;
    });
    if (known) return *known;
  }
  std::string name = "My pet";
  if (auto text = read_stored(path)) {
    if (auto pet = read_pet_file(*text); pet && pet->name) name = shown_name(*pet->name);
  }
  const auto after = stamp_of(path);
  known_names().with([&](auto& names) {
    if (before && after && *before == *after && settled(*after)) {
      names[path.native()] = KnownName{*after, name};
    } else {
      names.erase(path.native());
    }
  });
  return name;
}

// Forgets the names of files in `dir` that the listing did not find.
void forget_others(const std::filesystem::path& dir, const std::set<std::string>& listed) {
  known_names().with([&](auto& names) {
    std::erase_if(names, [&](const auto& entry) {
      std::filesystem::path p(entry.first);
      return p.parent_path() == dir && !listed.contains(entry.first);
    });
  });
}

}  // namespace

std::string short_text(std::string_view text, std::size_t max_units) {
  // Whole UTF-8 characters only; the text ends before a byte that begins none.
  std::size_t units = 0, i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size() || !valid_utf8(text.substr(i, len))) break;
    std::size_t need = len == 4 ? 2 : 1;
    if (units + need > max_units) break;
    units += need;
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string shown_name(std::string_view name) {
  if (!valid_utf8(name)) return "";
  std::size_t from = 0;
  while (from < name.size()) {
    auto [c, next] = code_point_at(name, from);
    if (!js_space(c)) break;
    from = next;
  }
  // At most 40 UTF-16 units; a character that would be cut in half is left out. Only the kept
  // part and what follows it up to the next letter are looked at: a name can be megabytes long.
  std::size_t units = 0, to = from, content_end = from;
  while (to < name.size()) {
    auto [c, next] = code_point_at(name, to);
    std::size_t need = c > 0xffff ? 2 : 1;
    if (units + need > max_name_units) break;
    units += need;
    to = next;
    if (!js_space(c)) content_end = to;
  }
  bool only_space_after = true;
  for (std::size_t i = to; i < name.size() && only_space_after;) {
    auto [c, next] = code_point_at(name, i);
    only_space_after = js_space(c);
    i = next;
  }
  // The trimmed text ends inside the kept part: its white space at the end goes too.
  if (only_space_after) to = content_end;
  return std::string(name.substr(from, to - from));
}

std::vector<LibraryEntry> user_pets(App&) {
  auto dir = pets_dir();
  if (!dir) return {};
  struct Found {
    std::string id;
    std::string name;
    std::int64_t modified_ns = 0;
  };
  std::vector<Found> found;
  auto names = folder_names(*dir);
  if (!names) return {};
  std::set<std::string> listed;
  for (const std::string& file : *names) {
    const std::filesystem::path path = *dir / file;
    auto ext = path_extension(file);
    if (!ext || *ext != pet_extension) continue;
    std::string id = file.substr(0, file.size() - pet_extension.size() - 1);
    if (!is_user_pet_id(id)) continue;

    Found entry;
    entry.id = id;
    entry.name = stored_name(path);
    listed.insert(path.native());
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      entry.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    found.push_back(std::move(entry));
  }
  forget_others(*dir, listed);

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
