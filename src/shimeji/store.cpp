/*
 * Keeps the store of imported shimeji packs: a private folder under the app data folder, holding
 * one folder per pack, each described by pack.json. Reading runs load_pack, then parse_pack, then
 * parse_character for each record; a record that fails is counted and left out instead of failing
 * the pack. Writing runs write_pack, then save_pack, which refuses bytes that do not parse back to
 * the same Pack. list_characters and resolve_character only read. remove_characters and
 * sweep_store change folders under store_lock, so they run one at a time with other store edits.
 */
#include "shimeji/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/identity.h"
#include "files/files.h"
#include "shimeji/folders.h"

namespace wobbin::shimeji {
namespace {

namespace fs = std::filesystem;

// The most bytes read from one pack.json: 64 << 20, which is 64 MiB.
constexpr std::size_t max_pack_json = 64u << 20;

// pack.json is ours, but it names paths that are opened later: each must stay inside the pack.
Result<std::optional<std::string>> inside_path(const json::Fields& fields, std::string_view key) {
  const json::Value* v = fields.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto text = json::to_string(*v);
  if (!text) return text.error();
  if (!safe_relative_path(*text)) return Error{"`" + std::string(key) + "` leaves the pack"};
  return std::optional<std::string>(std::move(*text));
}

// stat follows links, and only a regular file counts, so a folder named pack.json does not make a
// pack.
bool has_pack_json(const fs::path& folder) {
  struct stat st {};
  return stat((folder / "pack.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// An existing folder is accepted (EEXIST) and keeps its mode; 0700 applies only when mkdir creates
// it. If a file stands in its place, the stat check turns it into ENOTDIR's text.
Result<fs::path> shimeji_dir() {
  auto dir = files::app_data_path(identity::identifier, "shimeji");
  if (!dir) return Error{"no data folder"};
  if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return Error{files::os_error_text(errno)};
  struct stat st {};
  if (stat(dir->c_str(), &st) != 0) return Error{files::os_error_text(errno)};
  if (!S_ISDIR(st.st_mode)) return Error{files::os_error_text(ENOTDIR)};
  return *dir;
}

// Accepts upper, lower or mixed case digits, so the key alone does not pick one spelling of a
// folder.
bool is_pack_key(std::string_view key) {
  if (key.size() != 16) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<Character> parse_character(const json::Value& value) {
  // The field list gives the positions for the array form of a record, in the same order
  // write_pack writes the keys.
  auto fields = json::Fields::of(value, "struct Character", {"id", "name", "dir", "actions", "behaviors"});
  if (!fields) return fields.error();
  Character c;
  auto id = fields->required("id", json::to_string);
  if (!id) return id.error();
  auto name = fields->required("name", json::to_string);
  if (!name) return name.error();
  auto dir = fields->required("dir", json::to_string);
  if (!dir) return dir.error();
  // An empty dir means the pack folder itself and is exempt from the path check. Any other dir
  // must stay inside the pack.
  if (!dir->empty() && !safe_relative_path(*dir)) return Error{"`dir` leaves the pack"};
  auto actions = inside_path(*fields, "actions");
  if (!actions) return actions.error();
  auto behaviors = inside_path(*fields, "behaviors");
  if (!behaviors) return behaviors.error();
  c.id = std::move(*id);
  c.name = std::move(*name);
  c.dir = std::move(*dir);
  c.actions = std::move(*actions);
  c.behaviors = std::move(*behaviors);
  return c;
}

// Any failure at top level fails the whole pack: the JSON text, name or characters. Only record
// failures are counted.
Result<Pack> parse_pack(std::string_view bytes, std::size_t* skipped) {
  auto doc = json::parse_parts(bytes);
  if (!doc) return doc.error();
  auto fields = json::Fields::of(*doc, "struct Pack", {"name", "characters"});
  if (!fields) return fields.error();
  auto name = fields->required("name", json::to_string);
  if (!name) return name.error();
  auto list = fields->required("characters", json::to_array);
  if (!list) return list.error();
  Pack pack;
  pack.name = std::move(*name);
  std::size_t bad = 0;
  for (const json::Value& v : *list) {
    // One character that does not read hides that character only.
    if (auto c = parse_character(v)) {
      pack.characters.push_back(std::move(*c));
    } else {
      ++bad;
    }
  }
  // Written only on success. On an early return the caller's value is left as it was, so callers
  // start it at 0.
  if (skipped) *skipped = bad;
  return pack;
}

// json::Ordered keeps insertion order, so records come out as id, name, dir, actions, behaviors.
// An absent path is written as null, which reads back as absent.
std::string write_pack(const Pack& pack) {
  json::Ordered characters = json::Ordered::array();
  for (const Character& c : pack.characters) {
    json::Ordered o = json::Ordered::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["dir"] = c.dir;
    o["actions"] = c.actions ? json::Ordered(*c.actions) : json::Ordered(nullptr);
    o["behaviors"] = c.behaviors ? json::Ordered(*c.behaviors) : json::Ordered(nullptr);
    characters.push_back(std::move(o));
  }
  json::Ordered doc = json::Ordered::object();
  doc["name"] = pack.name;
  doc["characters"] = std::move(characters);
  return json::dump(doc);
}

// Wraps the one record in a nameless pack and round-trips it. The result is true only if exactly
// one record comes back, equal to the original.
bool reads_back(const Character& character) {
  auto again = parse_pack(write_pack(Pack{"", {character}}));
  return again && again->characters.size() == 1 && again->characters[0] == character;
}

Result<void> save_pack(const fs::path& folder, const Pack& pack) {
  std::string bytes = write_pack(pack);
  // The whole Pack is compared, so a record dropped on reading also counts as a difference. No
  // byte reaches disk on refusal.
  if (auto again = parse_pack(bytes); !again || *again != pack) {
    return Error{"pack.json would not read back: " + (again ? std::string("it reads differently") : again.error().message)};
  }
  return files::replace_data_file(folder / "pack.json", bytes, 0600);
}

Result<Pack> load_pack(const fs::path& folder, std::size_t* skipped) {
  auto bytes = files::read_file(folder / "pack.json", max_pack_json);
  if (!bytes) return bytes.error();
  return parse_pack(*bytes, skipped);
}

std::vector<Character> list_characters() {
  auto dir = shimeji_dir();
  if (!dir) return {};
  return list_characters(*dir);
}

std::vector<Character> list_characters(const fs::path& shimeji_folder) {
  std::vector<fs::path> packs;
  std::error_code ec;
  fs::directory_iterator it(shimeji_folder, ec);
  if (ec) return {};
  // A failed step ends the scan; the folders gathered so far are still listed.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A staging folder never counts, even while it holds a finished pack.json.
    if (it->path().filename().native().starts_with(staging_prefix)) continue;
    if (has_pack_json(it->path())) packs.push_back(it->path());
  }
  // Sorting fixes which packs fill the bounds first when the store is over them.
  sort_paths(packs);
  std::vector<Character> out;
  for (const fs::path& folder : packs) {
    // Once the store bound is reached, the remaining packs are not even loaded.
    if (out.size() >= max_store_characters) break;
    auto pack = load_pack(folder);
    if (!pack) continue;
    // What lies beyond the bounds stays on disk, unlisted: the rest of the store still shows.
    std::size_t room = std::min(max_pack_characters, max_store_characters - out.size());
    if (pack->characters.size() > room) pack->characters.resize(room);
    for (Character& c : pack->characters) out.push_back(std::move(c));
  }
  return out;
}

// For "shimeji:<key>:7", the text before the first colon must be shimeji, and the key is the text
// between the first and second colon. "shimeji:builtin" and "shimeji::0" fail is_pack_key, so the
// store folder itself is never a pack. The pack is loaded afresh on every call.
std::optional<Resolved> resolve_character(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos || id.substr(0, colon) != "shimeji") return std::nullopt;
  std::string_view key = id.substr(colon + 1);
  // find gives npos when there is no second colon, and substr then keeps the rest, so the key
  // check still decides.
  key = key.substr(0, key.find(':'));
  if (!is_pack_key(key)) return std::nullopt;
  auto dir = shimeji_dir();
  if (!dir) return std::nullopt;
  fs::path folder = *dir / std::string(key);
  auto pack = load_pack(folder);
  if (!pack) return std::nullopt;
  // The full id is compared as text, so the trailing number is never parsed.
  auto character = take_character(std::move(pack->characters), id);
  if (!character) return std::nullopt;
  return Resolved{std::move(folder), std::move(*character)};
}

// Taking the list by value lets the match be moved out. With duplicate ids, the first one wins.
std::optional<Character> take_character(std::vector<Character> list, std::string_view id) {
  for (Character& c : list) {
    if (c.id == id) return std::move(c);
  }
  return std::nullopt;
}

void remove_characters(const std::vector<std::string>& ids) {
  std::lock_guard hold(store_lock());
  for (const std::string& id : ids) {
    // Each id is resolved and its pack loaded again, so a removal earlier in the same call is seen
    // by the next.
    auto found = resolve_character(id);
    if (!found) continue;
    std::size_t skipped = 0;
    auto pack = load_pack(found->folder, &skipped);
    if (!pack) continue;
    // Removes every record with that id, duplicates included.
    std::erase_if(pack->characters, [&](const Character& c) { return c.id == id; });
    // Characters that did not read live on in the copy of pack.json, with their folders: while
    // there are any, the pack stays, though it lists none.
    const fs::path file = found->folder / "pack.json";
    bool unread = keeps_unread(found->folder, skipped);
    // remove_tree's and save_pack's results are discarded; the loop goes on with the next id.
    if (pack->characters.empty() && !unread) {
      (void)files::remove_tree(found->folder);
    } else {
      // Characters that did not read are kept beside it before pack.json is written without them.
      files::note_read(file, skipped == 0);
      (void)save_pack(found->folder, *pack);
    }
  }
}

// || stops at the first true, so errno is read only after lstat failed. An lstat error other than
// ENOENT also counts as a kept copy, which keeps the folder.
bool keeps_unread(const fs::path& folder, std::size_t skipped) {
  struct stat st {};
  return skipped > 0 || lstat(files::bad_copy_path(folder / "pack.json").c_str(), &st) == 0 || errno != ENOENT;
}

// A function-local static: one mutex for the process, made on first use.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

void sweep_store() {
  std::lock_guard hold(store_lock());
  auto dir = shimeji_dir();
  if (!dir) return;
  std::vector<fs::path> leftovers;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;
  // Leftovers are gathered first and removed after the scan, so the folder is not changed while it
  // is being iterated.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is not treated as a folder, and
    // an error leaves folder false.
    bool folder = fs::is_directory(it->symlink_status(sec)) && !sec;
    // A staging entry goes whatever it holds. A folder named like a key goes only without
    // pack.json. Files and other names stay.
    if (name.starts_with(staging_prefix) || (folder && is_pack_key(name) && !has_pack_json(it->path()))) {
      leftovers.push_back(it->path());
    }
  }
  for (const fs::path& p : leftovers) (void)files::remove_tree(p);
}

}  // namespace wobbin::shimeji
