#include "files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace wobbin::files {
namespace {

namespace fs = std::filesystem;

Error errno_error(const std::string& what, int err) { return Error{what + ": " + os_error_text(err)}; }

// Removes the entries of the open folder `dir` and the folder `name` inside `parent`.
Result<void> remove_at(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a folder (or a link to one): remove the entry itself.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (unlinkat(parent, name, 0) == 0) return Ok();
    }
    if (errno == ENOENT) return Ok();
    return errno_error(name, errno);
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    return errno_error(name, err);
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  Result<void> result;
  for (const std::string& n : names) {
    auto r = remove_at(dirfd(dir), n.c_str());
    if (!r && result) result = r;
  }
  closedir(dir);
  if (!result) return result;
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_error(name, errno);
  return Ok();
}

constexpr std::string_view temporary_mark = ".tmp-";
constexpr int temporary_depth = 3;  // the data folder, its folders and theirs

void remove_temporary_files_at(int dir_fd, int depth) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return;
  }
  std::vector<std::string> files, folders;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && is_temporary_file_name(name)) files.emplace_back(name);
    if (S_ISDIR(st.st_mode)) folders.emplace_back(name);
  }
  for (const std::string& f : files) unlinkat(dirfd(dir), f.c_str(), 0);
  if (depth + 1 < temporary_depth) {
    for (const std::string& f : folders) {
      int fd = openat(dirfd(dir), f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) remove_temporary_files_at(fd, depth + 1);
    }
  }
  closedir(dir);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}


bool is_temporary_file_name(std::string_view name) {
  // mkostemp fills the six X with letters and digits.
  if (name.size() < 1 + 1 + temporary_mark.size() + 6 || name[0] != '.') return false;
  std::string_view tail = name.substr(name.size() - 6);
  if (name.substr(name.size() - 6 - temporary_mark.size(), temporary_mark.size()) != temporary_mark) return false;
  for (char c : tail) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void remove_temporary_files(const fs::path& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) remove_temporary_files_at(fd, 0);
}

std::string os_error_text(int err) { return std::strerror(err); }

namespace {

// Fills a temporary file beside `path` with `fill` (which returns 0 or an errno), flushes it, then
// renames it over `path`. On any failure the old file stays and the temporary file goes.
Result<void> replace_with(const fs::path& path, unsigned mode, const std::function<int(int fd)>& fill) {
  fs::path dir = path.parent_path();
  std::string tmp = (dir / ("." + path.filename().string() + std::string(temporary_mark) + "XXXXXX")).string();
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno_error(path.string(), errno);
  auto fail = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    return errno_error(path.string(), err);
  };
  if (int err = fill(fd); err != 0) return fail(err);
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0 || fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return errno_error(path.string(), err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return errno_error(path.string(), err);
  }
  return Ok();
}

int write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The data files that owe a copy before they are replaced. The lock is held while a copy is
// made, so that no other write replaces the file meanwhile.
struct Owed {
  std::mutex lock;
  std::set<std::string> paths;
};

Owed& owed() {
  static Owed o;
  return o;
}

// Copies the regular file at `path` to its ".bad" name, replacing an older copy. Anything else
// there holds no data a write could lose.
Result<void> copy_to_bad(const fs::path& path) {
  int in = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return Ok();
    return errno_error("cannot keep a copy of " + path.string(), errno);
  }
  Fd held(in);
  struct stat st {};
  if (fstat(in, &st) != 0) return errno_error("cannot keep a copy of " + path.string(), errno);
  if (!S_ISREG(st.st_mode)) return Ok();
  auto copied = replace_with(bad_copy_path(path), 0600, [&](int out) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      if (int err = write_all(out, buf, static_cast<std::size_t>(n)); err != 0) return err;
    }
  });
  if (!copied) return Error{"cannot keep a copy of " + path.string() + ": " + copied.error().message};
  return Ok();
}

}  // namespace

Result<void> write_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  return replace_with(path, mode, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

fs::path bad_copy_path(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  return bad;
}

void note_read(const fs::path& path, bool whole) {
  struct stat st {};
  bool something = lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  Owed& o = owed();
  std::lock_guard hold(o.lock);
  if (whole || !something) {
    o.paths.erase(path.string());
  } else {
    o.paths.insert(path.string());
  }
}

Result<void> keep_owed_copy(const fs::path& path) {
  Owed& o = owed();
  std::lock_guard hold(o.lock);
  auto it = o.paths.find(path.string());
  if (it == o.paths.end()) return Ok();
  if (auto kept = copy_to_bad(path); !kept) return kept;
  o.paths.erase(it);
  return Ok();
}

Result<void> replace_data_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (auto kept = keep_owed_copy(path); !kept) return kept;
  return write_atomically(path, bytes, mode);
}

Result<void> remove_data_file(const fs::path& path) {
  if (auto kept = keep_owed_copy(path); !kept) return kept;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error(path.string(), errno);
  return Ok();
}

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{os_error_text(errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return Error{os_error_text(err)};
  }
  std::string out;
  std::size_t cap = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  char buf[65536];
  while (out.size() < cap) {
    std::size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Error{os_error_text(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (out.size() > limit) return Error{"file is too big"};
  return out;
}

Result<void> remove_tree(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return errno_error(parent.string(), errno);
  }
  auto r = remove_at(fd, path.filename().c_str());
  close(fd);
  return r;
}

std::optional<fs::path> app_data_path(std::string_view identifier, std::string_view file_name) {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      if (!pw || !pw->pw_dir) return std::nullopt;
      home = pw->pw_dir;
    }
    base = fs::path(home) / ".local" / "share";
  }
  fs::path dir = base / identifier;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Every folder made here is the user's alone.
    fs::path built;
    for (const auto& part : dir) {
      built /= part;
      if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    }
    if (!fs::is_directory(dir, ec)) return std::nullopt;
  }
  return dir / file_name;
}

}  // namespace wobbin::files
