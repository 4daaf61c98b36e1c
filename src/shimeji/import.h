// Importing a shimeji source (a folder, or a ZIP, RAR or .mascot archive) into the pack store.
// Every byte of a source is hostile: names are checked before anything is written, sizes are
// checked against what is actually read, nothing is ever written through a link, and the whole
// import draws on one byte budget and one entry count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pets/pets.h"
#include "shimeji/store.h"

namespace wobbin::shimeji {

using pets::ImportError;

inline constexpr std::uint64_t import_budget = 314'572'800;  // 300 MiB, uncompressed
inline constexpr std::uint32_t max_entries = 20'000;
// What each written file (at least) and each made folder costs against the budget: a pack of
// empty files still costs disk blocks and time.
inline constexpr std::uint64_t entry_cost = 4096;

// What one import may still write; nested .mascot archives draw on the same.
struct Budget {
  std::uint64_t bytes = import_budget;
  std::uint32_t entries = 0;              // files written and folders made (every entry of a folder)
  std::uint32_t max_entries = shimeji::max_entries;  // also the limit of one archive's entries
};

// Either the new pack's characters (in the order of their ids) or why not.
struct Imported {
  std::vector<Character> characters;
  std::optional<ImportError> error;
};

// 16 hex digits: the FNV-1a 64 hash of the source path as text, mixed with the source's size.
std::string pack_key(const std::string& source);

// Unpacks the source into a staging folder, finds and names its characters, writes pack.json and
// only then puts the pack in place of an earlier one with the same key. One import at a time.
Imported import_shimeji_pack(const std::filesystem::path& shimeji_folder, const std::string& source);

// The three unpackers. `top` is true for the source itself, unpacked into the existing staging
// folder, whose own pack.json at the top is never written (that name is the store's); a nested
// archive's folder is made once the archive opens.
std::optional<ImportError> copy_pack_folder(const std::filesystem::path& source, const std::filesystem::path& dest,
                                            Budget& budget);
std::optional<ImportError> extract_pack_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                            Budget& budget, bool top);
std::optional<ImportError> extract_pack_rar(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                            Budget& budget);

ImportError bad_zip_error();

}  // namespace wobbin::shimeji
