// File helpers: whole-file replacement that is never left torn, removal that never follows links,
// and the application data folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wobbin::files {

// An open file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all `size` bytes of `data` to `fd`, going on after an interrupted write: 0, or the errno.
int write_all(int fd, const char* data, std::size_t size);

// Writes `bytes` to a temporary file beside `path`, flushes it, then renames it over `path`.
// On any failure the old file stays as it was and the temporary file is removed. Data files are
// readable and writable by their owner only unless `mode` says otherwise.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Data files (pets.json, shimeji.json, ...) are read once and then replaced whole. One that was not
// read whole (it could not be read or parsed, or entries of it were left out) is kept as
// "<path>.bad" before anything replaces or removes it, so that nothing the program could not read
// is lost. There is one copy per file: the copy of a later file that again was not read whole
// replaces it, and a file read whole leaves it alone.
std::filesystem::path bad_copy_path(const std::filesystem::path& path);

// Records how the data file at `path` was read. A missing file owes no copy.
void note_read(const std::filesystem::path& path, bool whole);

// Keeps the copy the file at `path` owes, if any. When it cannot be kept, the error says why and
// nothing may replace the file.
Result<void> keep_owed_copy(const std::filesystem::path& path);

// keep_owed_copy, then write_atomically.
Result<void> replace_data_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// keep_owed_copy, then removes the file; a missing file is no error.
Result<void> remove_data_file(const std::filesystem::path& path);

// Whether `name` is one of the temporary files write_atomically makes: ".<name>.tmp-XXXXXX".
bool is_temporary_file_name(std::string_view name);

// Removes the temporary files that writes cut short by the end of the process left in `folder`
// and the folders below it (a few levels deep). Links are never followed; errors are ignored.
void remove_temporary_files(const std::filesystem::path& folder);

// Reads a whole regular file. Refuses other kinds of files, and files longer than `limit`
// (it never reads more than `limit` + 1 bytes).
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = static_cast<std::size_t>(-1));

// What read_file_to_send found at its path.
enum class Found {
  missing,
  regular,
  link,   // a symbolic link, put aside
  other,  // a folder, a pipe, a device, or a file that could not be read
};

// Reads a whole file of the data folder whose content leaves the machine: only a regular file, and
// never through a symbolic link (the link is refused at the open, and the opened file checked). A
// link found there is put aside: renamed itself to "<path>.bad", so that nothing is read through it
// and nothing of it is lost.
Result<std::string> read_file_to_send(const std::filesystem::path& path, Found* found = nullptr);

// Removes `path` and, when it is a folder, everything under it. A symbolic link is removed
// itself; what it points to is left alone.
Result<void> remove_tree(const std::filesystem::path& path);

// The text of the last system error, as the platform formats it ("No such file or directory").
std::string os_error_text(int err);

// The application data folder ($XDG_DATA_HOME or ~/.local/share, joined with `identifier`),
// created with its missing parents (each 0700) when missing, joined with `file_name`. None when there is no home
// folder or the folder cannot be created.
std::optional<std::filesystem::path> app_data_path(std::string_view identifier, std::string_view file_name);

}  // namespace wobbin::files
