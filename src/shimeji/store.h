// The pack store: the shimeji folder with one folder per imported pack, each described by its
// pack.json, and the shimeji ids that name the characters everywhere else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/json.h"

namespace wobbin::shimeji {

// One character of a pack. Paths are relative to the pack folder with "/" separators.
struct Character {
  std::string id;                        // "shimeji:<key>:<n>"
  std::string name;                      // display name
  std::string dir;                       // the character folder; empty for the pack folder itself
  std::optional<std::string> actions;    // the actions XML, when one was found
  std::optional<std::string> behaviors;  // the behaviours XML, when one was found

  bool operator==(const Character&) const = default;
};

// pack.json.
struct Pack {
  std::string name;  // the imported source's file name
  std::vector<Character> characters;

  bool operator==(const Pack&) const = default;
};

inline constexpr std::string_view builtin_id = "shimeji:builtin";

// What one pack and the whole store may hold: far more than any real pack (one to a few dozen
// characters), and few enough for the tray's lists and the overlay's choice. An import over either
// is refused; a store already over them (from before, or edited by hand) lists only this much.
inline constexpr std::size_t max_pack_characters = 200;
inline constexpr std::size_t max_store_characters = 1000;
inline constexpr std::string_view staging_prefix = ".incoming-";

// The shimeji folder in the data folder, created (mode 0700) when missing; the error's text when
// there is no data folder or it cannot be made.
Result<std::filesystem::path> shimeji_dir();

// Exactly 16 hexadecimal digits.
bool is_pack_key(std::string_view key);

// Strict reading of pack.json: one value, no trailing text, no key given twice. A record may be an
// object or an array of its field values. Every path must stay inside the pack. A character that
// does not read is left out and counted in `skipped`; the others stay.
Result<Pack> parse_pack(std::string_view bytes, std::size_t* skipped = nullptr);
Result<Character> parse_character(const json::Value& value);

// Compact pack.json: keys in record order, absent paths as null, text as UTF-8.
std::string write_pack(const Pack& pack);

// Whether the record reads back from pack.json as it was written: its paths stay inside the pack.
bool reads_back(const Character& character);

// Writes pack.json into a pack folder, replacing it whole (mode 0600). A pack that would not read
// back as it is is refused and nothing is written: an unreadable pack.json hides the whole pack.
Result<void> save_pack(const std::filesystem::path& folder, const Pack& pack);

// Reads and parses a pack folder's pack.json.
Result<Pack> load_pack(const std::filesystem::path& folder, std::size_t* skipped = nullptr);

// Every installed character: packs in path order of their folders, characters in file order, at
// most max_pack_characters of a pack and max_store_characters in all. Never fails; unreadable
// packs are left out.
std::vector<Character> list_characters();
std::vector<Character> list_characters(const std::filesystem::path& shimeji_folder);

struct Resolved {
  std::filesystem::path folder;  // the pack folder
  Character character;
};

// A shimeji id to its pack folder and character; none for "shimeji:builtin", malformed ids and
// every failure.
std::optional<Resolved> resolve_character(std::string_view id);

// The first character whose id is `id`.
std::optional<Character> take_character(std::vector<Character> list, std::string_view id);

// Whether characters that do not read may remain in the pack folder: its pack.json left `skipped`
// of them out, or the copy of an earlier pack.json that did is kept beside it. They are not listed,
// but they are not gone.
bool keeps_unread(const std::filesystem::path& folder, std::size_t skipped);

// Takes each character out of its pack: pack.json is written again without it, or, with its last
// character, the pack folder goes, unless characters that did not read remain in it (in pack.json
// or its copy). Ids that do not resolve are left alone; failures are ignored.
void remove_characters(const std::vector<std::string>& ids);

// Held by whatever replaces or edits packs (imports, deletions), so that they run one at a time.
std::mutex& store_lock();

// Removes what an interrupted import or deletion left: staging folders, and pack folders without
// pack.json. Run once at start-up.
void sweep_store();

}  // namespace wobbin::shimeji
