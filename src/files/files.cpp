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

// A folder as the system knows it, whatever its name.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Gives the owner full access to the folder `name` in `parent` when it lacks some, so that it can
// be read and emptied: a folder without write permission (or without any) is still removed.
void make_accessible(int parent, const char* name, const struct stat& st) {
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return;
  // Never through a link: the C library refuses to change one.
  fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

// The names in the open folder `dir`, without "." and "..".
std::optional<std::vector<std::string>> names_in(int dir) {
  int fd = dup(dir);
  DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
  if (!listing) {
    int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(listing)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(listing);
  return names;
}

// Removes the folder `name` in the open folder `parent` with everything in it. One folder is open
// at a time however deep the tree goes: the way back up is "..", checked against the folder that
// was left, so a tree moved meanwhile is not followed elsewhere. Entries that cannot be removed
// are left and the first error is returned; the rest goes.
Result<void> remove_folder(int parent, const std::string& name, const struct stat& st) {
  struct Level {
    Identity folder;
    std::string name;                // in the folder above
    std::vector<std::string> left;   // entries not removed yet
  };
  Result<void> result;
  auto failed = [&](const std::string& what, int err) {
    if (result) result = errno_error(what, err);
  };
  // Opens the folder `child` of `dir` as it was seen in `seen`, for reading.
  auto open_folder = [&](int dir, const std::string& child, const struct stat& seen) -> Fd {
    make_accessible(dir, child.c_str(), seen);
    Fd fd(openat(dir, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (!fd) {
      if (errno != ENOENT) failed(child, errno);
    } else if (fstat(fd.get(), &now) != 0 || identity_of(now) != identity_of(seen)) {
      failed(child, EAGAIN);  // replaced while it was being removed
      fd = Fd();
    }
    return fd;
  };

  Fd here = open_folder(parent, name, st);
  if (!here) return result;
  std::vector<Level> levels;
  auto names = names_in(here.get());
  if (!names) return errno_error(name, errno);
  levels.push_back({identity_of(st), name, std::move(*names)});
  while (!levels.empty()) {
    if (!levels.back().left.empty()) {
      std::string entry = std::move(levels.back().left.back());
      levels.back().left.pop_back();
      struct stat est {};
      if (fstatat(here.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failed(entry, errno);
        continue;
      }
      if (!S_ISDIR(est.st_mode)) {
        if (unlinkat(here.get(), entry.c_str(), 0) != 0 && errno != ENOENT) failed(entry, errno);
        continue;
      }
      Fd child = open_folder(here.get(), entry, est);
      if (!child) continue;
      auto inside = names_in(child.get());
      if (!inside) {
        failed(entry, errno);
        continue;
      }
      levels.push_back({identity_of(est), std::move(entry), std::move(*inside)});
      here = std::move(child);
      continue;
    }
    // Emptied (as far as it goes): back up, then the folder itself.
    std::string done = std::move(levels.back().name);
    levels.pop_back();
    Fd up;
    if (!levels.empty()) {
      up = Fd(openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat ust {};
      if (!up || fstat(up.get(), &ust) != 0 || identity_of(ust) != levels.back().folder) {
        failed(done, up ? EAGAIN : errno);
        return result;  // moved meanwhile: nothing above is where it was
      }
    }
    here = std::move(up);
    if (unlinkat(levels.empty() ? parent : here.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      failed(done, errno);
    }
  }
  return result;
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

namespace {

// Reads the open regular file `fd` to its end, refusing more than `limit` bytes.
Result<std::string> read_open_file(int fd, std::size_t limit) {
  std::string out;
  std::size_t cap = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  char buf[65536];
  while (out.size() < cap) {
    std::size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return Error{"file is too big"};
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error{os_error_text(errno)};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error{os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
  }
  return read_open_file(fd.get(), limit);
}

Result<std::string> read_file_to_send(const fs::path& path, Found* found) {
  Found kind = Found::other;
  Result<std::string> out = Error{};
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  struct stat st {};
  if (!fd) {
    int err = errno;
    out = Error{os_error_text(err)};
    if (err == ENOENT) {
      kind = Found::missing;
    } else if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // rename() moves the link itself, never what it points to.
      kind = Found::link;
      (void)rename(path.c_str(), bad_copy_path(path).c_str());
    }
  } else if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out = Error{os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
  } else {
    out = read_open_file(fd.get(), static_cast<std::size_t>(-1));
    if (out) kind = Found::regular;
  }
  if (found) *found = kind;
  return out;
}

Result<void> remove_tree(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return Ok();
    return errno_error(parent.string(), errno);
  }
  std::string name = path.filename().string();
  struct stat st {};
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return errno_error(name, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A file, or a link (to a folder too): the entry itself.
    if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return errno_error(name, errno);
    return Ok();
  }
  return remove_folder(dir.get(), name, st);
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

}  // namespace wobbin::files
