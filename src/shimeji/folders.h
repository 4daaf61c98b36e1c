// How an unpacked shimeji pack is searched: walking it, accepting names from archives and pages,
// finding the character folders, naming characters and finding their actions and behaviours XML.
// Everything here only reads the file system, and nothing follows a symbolic link: a pack folder
// that the import wrote never holds one, and a link planted later leads nowhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"

namespace wobbin::shimeji {

namespace fs = std::filesystem;

// ---- Text ----

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// ---- Paths ----

// The components of a path: a leading "/" is one, empty and "." components vanish (a leading "."
// stays).
std::vector<std::string> path_components(const fs::path& path);

// The path without its last component; none for the root and the empty path.
std::optional<fs::path> parent_path(const fs::path& path);

// Path order: component by component, each compared byte by byte; a prefix sorts first.
bool path_less(const fs::path& a, const fs::path& b);
// Sorts into path order and drops duplicates.
void sort_paths(std::vector<fs::path>& paths);

// Whether F's components are a prefix of A's (A equal to F counts).
bool lies_inside(const fs::path& f, const fs::path& a);

// The last component as text when it is a normal name ("a/b/" and "a/b/." give "b"); empty for
// "..", the root and the empty path.
std::string file_name_string(const fs::path& path);

// The text after the last "." of the last component, when that is a normal name, the dot is not
// its first byte and the text is UTF-8.
std::optional<std::string> path_extension(const fs::path& path);

// ASCII letter case only.
bool equals_ascii_ci(std::string_view a, std::string_view b);

// The path relative to F (the whole path when it is not inside F) as text with "/" separators;
// F itself gives "".
std::string relative_slash_path(const fs::path& f, const fs::path& path);

// Limits on names taken from archives and pages.
inline constexpr std::size_t max_name_bytes = 255;  // per component
inline constexpr std::size_t max_depth = 64;        // components

// A folder entry's name as the store keeps it: text (invalid UTF-8 as U+FFFD), every control
// character and "\" as "_", at most max_name_bytes in whole characters. Such a name passes
// safe_relative_path, so pack.json can name it and read it back.
std::string clean_name(std::string_view name);

// A name from an archive or a page as a relative path: "\" counts as "/", "." components vanish.
// None when it is empty, absolute, holds "..", a NUL or another control character, a component
// longer than 255 bytes, or more than 64 components.
std::optional<fs::path> safe_relative_path(std::string_view name);

// ---- Walking ----

// Appends every path below `dir` that is not a folder, depth first in the listing's order. Links
// are listed as what they are (not folders) and never entered.
void list_files_recursive(const fs::path& dir, std::vector<fs::path>& out);

// Lists the regular files (links excluded) directly inside a folder, one at a time.
class RegularFiles {
 public:
  explicit RegularFiles(const fs::path& dir);
  // The next regular file, or none at the end (or when the folder could not be listed).
  std::optional<fs::path> next_regular_file();

 private:
  fs::path dir_;
  fs::directory_iterator it_;
};

// The entry of `dir` named `name`, or else the first (in byte order) whose name differs from it
// only in letter case, of the kind asked for. Packs are made on systems that ignore case.
enum class EntryKind { file, folder };
std::optional<fs::path> find_entry(const fs::path& dir, std::string_view name, EntryKind kind);

// A regular file opened for reading, never through a link and without blocking (a FIFO given a
// pack file's name must not stop the app), with its size at opening. None for anything else.
struct RegularFile {
  files::Fd fd;
  std::uint64_t size = 0;
};
std::optional<RegularFile> open_regular(const fs::path& path);

// A whole regular file as `open_regular` opens it, never read past `limit`. None when it cannot be
// read or is longer.
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit);

// ---- Character folders ----

// The folders below F that hold a character's frames, in path order.
std::vector<fs::path> find_pack_roots(const fs::path& f);

// The folder whose conf and sound folders serve the character folder R.
fs::path character_pack_folder(const fs::path& f, const fs::path& r);

// R's name, or its parent's when R is named "img".
std::string character_folder_name(const fs::path& r);

// The display name: from an info.xml, else the folder, else the source's file stem, else "Shimeji".
std::string character_name(const fs::path& f, const fs::path& r, const fs::path& source);

// ---- Actions and behaviours XML ----

enum class XmlKind { actions, behaviors };

// The fixed names tried first, in order.
std::span<const std::string_view> actions_names();
std::span<const std::string_view> behaviors_names();

// What an XML file holds, judged by its root tag in UTF-8 or Shift_JIS; none when neither.
std::optional<XmlKind> classify_xml(const fs::path& file);

// The actions or behaviours XML of the character folder R inside F, or none.
std::optional<fs::path> find_character_xml(const fs::path& f, const fs::path& r, XmlKind kind);

}  // namespace wobbin::shimeji
