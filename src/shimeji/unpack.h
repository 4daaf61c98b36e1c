// What the unpackers share: a destination folder held open, below which folders are made and files
// written without ever following a link, each charged to the import's budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "files/files.h"
#include "shimeji/import.h"

namespace wobbin::shimeji::unpack {

using files::Fd;

// What an archive that unpacks to more than the budget is told.
inline constexpr const char* too_big = "This is too big to be a shimeji.";

// An archive's name bytes as text: UTF-8 when they are valid UTF-8, else one character per byte
// (Latin-1).
std::string name_text(std::string_view raw);

ImportError write_failed(int err);
ImportError read_failed(int err);

// The messages of one kind of source for the two limits.
struct Messages {
  std::string too_many;  // the entry count
  std::string too_big;   // the byte budget
};

// An entry that cannot take its place: a file already holds the name of a folder on its way (a
// link entry written as a file, then `dir/file` through it), or a folder holds its own name. It is
// left out, like an entry with an unsafe name.
struct Taken {};

class Destination {
 public:
  // `root` must be an existing folder and not a link.
  static std::variant<Destination, ImportError> open(const std::filesystem::path& root, Budget& budget,
                                                     Messages messages);

  int root_fd() const { return root_.get(); }

  // Charges one file of `size` bytes (at least entry_cost) and counts it.
  std::optional<ImportError> charge_file(std::uint64_t size);

  // The folder that holds `rel` (a safe relative path), made where missing, each new folder
  // counted and charged. Taken when a file (or a link) stands on the way.
  std::variant<Fd, ImportError, Taken> parent_folder(const std::filesystem::path& rel);

  // Creates or truncates the file `name` in the folder `dir` (mode 0600, never through a link).
  // Taken when a folder (or a link) has the name.
  static std::variant<Fd, ImportError, Taken> create_file(int dir, const std::string& name);

 private:
  Destination(Fd root, Budget& budget, Messages messages)
      : root_(std::move(root)), budget_(&budget), messages_(std::move(messages)) {}

  Fd root_;
  Budget* budget_;
  Messages messages_;
};

}  // namespace wobbin::shimeji::unpack
