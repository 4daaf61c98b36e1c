#include "updates/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <random>

#include "files/files.h"
#include "updates/relaunch.h"

extern char** environ;

namespace wobbin::updates {
namespace {

namespace fs = std::filesystem;

Error system_error(int err) { return Error{files::os_error_text(err)}; }
Error unpack_failed() { return Error{"couldn't unpack"}; }

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, bool own_session) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return system_error(err);
  return pid;
}

// Whether the link at `link`, inside the real folder `root`, resolves inside `root` as the system
// would resolve it: the links met on the way are followed, so that a ".." after a link to "."
// climbs a real folder. A name that does not exist is taken as it stands (the system could not
// go past it); a chain of more links than the system follows in one path is refused.
bool link_stays_inside(const fs::path& root, const fs::path& link) {
  constexpr int most_links = 40;  // the system's own limit on links in one path
  std::vector<std::string> at;    // the folder reached so far, below `root`
  for (const auto& part : link.parent_path().lexically_relative(root)) {
    if (!part.empty() && part != ".") at.push_back(part.string());
  }
  std::deque<std::string> left;  // what is still to walk
  int links = 0;
  auto follow = [&](const fs::path& at_link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(at_link, ec);
    if (ec || target.empty() || target.is_absolute() || ++links > most_links) return false;
    std::vector<std::string> parts;
    for (const auto& part : target) parts.push_back(part.string());
    left.insert(left.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!follow(link)) return false;
  while (!left.empty()) {
    std::string part = std::move(left.front());
    left.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& a : at) here /= a;
    here /= part;
    struct stat st {};
    if (lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // Its target is walked from the folder that holds it, where the walk stands now.
      if (!follow(here)) return false;
      continue;
    }
    at.push_back(std::move(part));
  }
  return true;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A socket rather than a pipe: a tar that has ended gives EPIPE here, never SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool enough_space(const fs::path& folder, std::uint64_t keep_free) {
  struct statvfs st {};
  if (statvfs(folder.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize >= keep_free;
}

// Waits for `pid` to end without reaping it; its process group id stays reserved meanwhile.
void wait_ended(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

Result<void> clear_special_bits_at(int dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(dup(dir)), closedir);
  if (!listing) return system_error(errno);
  while (dirent* e = readdir(listing.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
    if (S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 07000) != 0 && fchmodat(dir, e->d_name, st.st_mode & 0777, AT_SYMLINK_NOFOLLOW) != 0) {
      return system_error(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      files::Fd sub(openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return system_error(errno);
      if (auto r = clear_special_bits_at(sub.get()); !r) return r;
    }
  }
  return Ok();
}

}  // namespace

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args) {
  auto pid = spawn(program.string(), args, true);
  if (!pid) return pid.error();
  return Ok();
}

UnpackLimits unpack_limits(std::uint64_t archive_bytes) {
  constexpr std::uint64_t times = 20;
  constexpr std::uint64_t floor = 64ull << 20;
  constexpr std::uint64_t margin = 256ull << 20;
  std::uint64_t max = archive_bytes > std::numeric_limits<std::uint64_t>::max() / times
                          ? std::numeric_limits<std::uint64_t>::max()
                          : archive_bytes * times;
  return {std::max(max, floor), margin};
}

Result<TarChild> TarChild::start(const fs::path& into, int input) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::string dir = into.string();
  std::vector<std::string> args = {"-x", "-f", "-", "-C", dir, "--no-same-owner", "--no-same-permissions"};
  std::string program = "/usr/bin/tar";
  auto argv = argv_of(program, args);
  pid_t parent = getpid();
  // The child's error when tar cannot be started comes back through this pipe, which the exec
  // closes when it succeeds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return system_error(errno);
  files::Fd report_in(report[0]);
  files::Fd report_out(report[1]);
  sigset_t all, old;
  sigfillset(&all);
  // No handler of the program may run in the child before it has reset them.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    auto give_up = [&](int err) {
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    };
    // Killed when the thread that started it ends: with the program, however that ends. The
    // check after it catches a parent that ended before the request was made.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    if (dup2(input, 0) < 0) give_up(errno);
    int keep = report[1];  // above the standard three, which the program always holds
    if ((keep > 3 && close_range(3, keep - 1, 0) != 0) || close_range(keep + 1, ~0u, 0) != 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep) close(fd);
      }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), environ);
    give_up(errno);
  }
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return system_error(err);
  setpgid(pid, pid);  // here too, so that the group exists before anything could end it
  TarChild child(pid);
  report_out = files::Fd();
  ssize_t n;
  while ((n = read(report_in.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == sizeof err) return system_error(err);  // dropping the child reaps it
  return child;
}

TarChild::~TarChild() {
  if (pid_ <= 0) return;
  // Not reaped yet, so the group id cannot have been taken by another process.
  kill(-pid_, SIGKILL);
  reap(pid_);
}

bool TarChild::finish() {
  wait_ended(pid_);
  kill(-pid_, SIGKILL);
  int status = reap(pid_);
  pid_ = -1;
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<void> unpack(std::string_view archive, const fs::path& into, const UnpackLimits& limits) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return system_error(errno);
  files::Fd feed(ends[0]);
  files::Fd tar_end(ends[1]);
  if (!enough_space(into, limits.keep_free)) return unpack_failed();
  auto tar = TarChild::start(into, tar_end.get());
  if (!tar) return tar.error();
  tar_end = files::Fd();

  // The archive is inflated here rather than by tar, so that the stream is counted before tar
  // writes any of it.
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return unpack_failed();
  std::unique_ptr<z_stream, int (*)(z_stream*)> inflater(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
  std::size_t left = archive.size();
  constexpr std::size_t piece = 256 << 10;
  constexpr std::uint64_t check_every = 4 << 20;
  auto out = std::make_unique<char[]>(piece);
  std::uint64_t total = 0;
  std::uint64_t unchecked = 0;
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      zs.avail_in = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
      left -= zs.avail_in;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.get());
    zs.avail_out = static_cast<uInt>(piece);
    int r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) return unpack_failed();  // not gzip, or cut short
    std::size_t produced = piece - zs.avail_out;
    total += produced;
    unchecked += produced;
    if (total > limits.max_bytes) return unpack_failed();
    if (unchecked >= check_every) {
      if (!enough_space(into, limits.keep_free)) return unpack_failed();
      unchecked = 0;
    }
    if (!send_all(feed.get(), out.get(), produced)) return unpack_failed();
    if (r == Z_STREAM_END) {
      if (zs.avail_in == 0 && left == 0) break;
      if (inflateReset(&zs) != Z_OK) return unpack_failed();  // another gzip member follows
    }
  }
  feed = files::Fd();  // the end of the stream
  if (!tar->finish()) return unpack_failed();
  return Ok();
}

Result<void> clear_special_bits(const fs::path& root) {
  files::Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return system_error(errno);
  struct stat st {};
  if (fstat(dir.get(), &st) != 0) return system_error(errno);
  if ((st.st_mode & 07000) != 0 && fchmod(dir.get(), st.st_mode & 0777) != 0) return system_error(errno);
  return clear_special_bits_at(dir.get());
}

bool unpacked_safely(const fs::path& staging, const std::string& name) {
  std::error_code ec;
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    ++entries;
    if (entry.path() != staging / name) return false;
  }
  if (ec || entries != 1) return false;
  fs::path root = staging / name;
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return false;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return false;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    switch (it->symlink_status(ec).type()) {
      case fs::file_type::directory:
      case fs::file_type::regular:
        break;
      case fs::file_type::symlink:
        if (!link_stays_inside(root, it->path())) return false;
        break;
      default:
        return false;  // devices, pipes, sockets
    }
  }
  return !ec;
}

int exchange_paths(const fs::path& a, const fs::path& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

namespace {

// Where the file system cannot exchange two folders in one step, no sequence of renames puts a
// new folder at a path without a moment where the path names nothing. There the bundle folder
// stays, and each of its entries is replaced in one rename instead: folders are kept or made,
// files get a second name (a hard link) and links a copy, made in a scratch folder first.

// The scratch folder for entries before they are renamed into place, on the same file system.
struct Scratch {
  fs::path folder;
  int made = 0;
  fs::path next() { return folder / (".entry-" + std::to_string(++made)); }
};

// The names in `folder`, read before anything in it changes.
Result<std::vector<std::string>> names_in(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error{ec.message()};
  return names;
}

bool real_folder(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `to` a real folder its owner can fill, keeping the one that is there.
Result<void> keep_folder(const fs::path& to) {
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & S_IRWXU) != S_IRWXU && chmod(to.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
        return system_error(errno);
      }
      return Ok();
    }
    if (unlink(to.c_str()) != 0) return system_error(errno);  // a file or a link that becomes a folder
  } else if (errno != ENOENT) {
    return system_error(errno);
  }
  if (mkdir(to.c_str(), 0700) != 0) return system_error(errno);
  return Ok();
}

// Puts the file or link `from` (as `st` describes it) at `to` in one rename; an entry that is
// already the same file, or a link to the same place, stays as it is.
Result<void> put_entry(const fs::path& from, const struct stat& st, const fs::path& to, Scratch& scratch) {
  struct stat now {};
  if (lstat(to.c_str(), &now) == 0 && (now.st_mode & S_IFMT) == (st.st_mode & S_IFMT)) {
    std::error_code a, b;
    if (S_ISREG(st.st_mode) ? now.st_dev == st.st_dev && now.st_ino == st.st_ino
                            : fs::read_symlink(from, a) == fs::read_symlink(to, b) && !a && !b) {
      return Ok();
    }
  }
  fs::path made = scratch.next();
  unlink(made.c_str());  // of an attempt that was cut off
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(from, ec);
    if (ec) return Error{ec.message()};
    if (symlink(target.c_str(), made.c_str()) != 0) return system_error(errno);
  } else if (S_ISREG(st.st_mode)) {
    if (link(from.c_str(), made.c_str()) != 0) {
      if (errno != EPERM && errno != EMLINK && errno != EXDEV && errno != EOPNOTSUPP) return system_error(errno);
      // A file system without second names: a copy.
      std::error_code ec;
      fs::copy_file(from, made, ec);
      if (ec || chmod(made.c_str(), st.st_mode & 07777) != 0) {
        unlink(made.c_str());
        return ec ? Error{ec.message()} : system_error(errno);
      }
    }
  } else {
    return system_error(EINVAL);  // a bundle holds no devices, pipes or sockets
  }
  struct stat was {};
  if (lstat(to.c_str(), &was) == 0 && S_ISDIR(was.st_mode)) {
    (void)files::remove_tree(to);  // a folder that becomes a file: only this entry goes missing
  }
  if (rename(made.c_str(), to.c_str()) != 0) {
    int err = errno;
    unlink(made.c_str());
    return system_error(err);
  }
  return Ok();
}

// Adds what the folder `from` holds to the folder `to`, replacing what is there, except `skip`.
Result<void> fill(const fs::path& from, const fs::path& to, const fs::path& skip, Scratch& scratch) {
  auto names = names_in(from);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    fs::path entry = from / name;
    if (entry == skip) continue;
    struct stat st {};
    if (lstat(entry.c_str(), &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = keep_folder(to / name); !r) return r;
      if (auto r = fill(entry, to / name, skip, scratch); !r) return r;
    } else if (auto r = put_entry(entry, st, to / name, scratch); !r) {
      return r;
    }
  }
  return Ok();
}

// Removes from the folder `to` what the folder `from` (inside the tree `root`) does not hold. A
// tree that is read here never changes, but it may vanish whole (a leftover renamed away to be
// removed): then nothing is taken for missing from it.
Result<void> prune(const fs::path& root, const fs::path& from, const fs::path& to) {
  auto names = names_in(to);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    struct stat st {};
    if (lstat((from / name).c_str(), &st) != 0) {
      if (errno != ENOENT) return system_error(errno);
      if (!real_folder(root)) return system_error(ENOENT);
      if (auto r = files::remove_tree(to / name); !r) return r;
    } else if (S_ISDIR(st.st_mode) && real_folder(to / name)) {
      if (auto r = prune(root, from / name, to / name); !r) return r;
    }
  }
  return Ok();
}

// Gives the folders of `to` the modes of those of `from`, the deepest first.
Result<void> copy_modes(const fs::path& from, const fs::path& to) {
  auto names = names_in(from);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (real_folder(from / name) && real_folder(to / name)) {
      if (auto r = copy_modes(from / name, to / name); !r) return r;
    }
  }
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0 || chmod(to.c_str(), st.st_mode & 07777) != 0) return system_error(errno);
  return Ok();
}

enum class ProgramGoes { first, last };

// Makes the folder `to` hold exactly what the folder `from` holds, every entry put in place by one
// rename, so that a path of it names its old entry or its new one at every moment (only an entry
// that turns from a folder into a file, or back, is missing for a moment). The program (at the
// path `program` inside both) goes first or last: which of the two trees the program in `to` is
// says which of them `to` is becoming, should this be cut off.
Result<void> mirror(const fs::path& from, const fs::path& to, const fs::path& program, ProgramGoes when,
                    Scratch& scratch) {
  // The program, in real folders all the way, or nothing changes.
  for (fs::path folder = from; const auto& part : program.parent_path()) {
    folder /= part;
    if (!real_folder(folder)) return system_error(ENOENT);
  }
  struct stat st {};
  if (lstat((from / program).c_str(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return system_error(ENOENT);
  if (auto r = keep_folder(to); !r) return r;
  auto put_program = [&]() -> Result<void> {
    for (fs::path folder = to; const auto& part : program.parent_path()) {
      folder /= part;
      if (auto r = keep_folder(folder); !r) return r;
    }
    return put_entry(from / program, st, to / program, scratch);
  };
  if (when == ProgramGoes::first) {
    if (auto r = put_program(); !r) return r;
  }
  if (auto r = fill(from, to, from / program, scratch); !r) return r;
  if (when == ProgramGoes::last) {
    if (auto r = put_program(); !r) return r;
  }
  if (auto r = prune(from, from, to); !r) return r;
  return copy_modes(from, to);
}

fs::path program_in_bundle(const std::string& program_name) { return fs::path("Contents") / "MacOS" / program_name; }

std::string aside_suffix() {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string out(6, 'x');
  for (char& c : out) c = letters[random() % (sizeof letters - 1)];
  return out;
}

bool is_aside_of(std::string_view name, const std::string& leftover) {
  return name.size() == leftover.size() + 7 && name.starts_with(leftover) && name[leftover.size()] == '-';
}

}  // namespace

void discard(const fs::path& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path aside = path.parent_path() / (path.filename().string() + "-" + aside_suffix());
    if (rename(path.c_str(), aside.c_str()) == 0) {
      (void)files::remove_tree(aside);
      return;
    }
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) return;
  }
}

void discard_leftovers(const fs::path& bundle) {
  std::vector<std::string> leftovers;
  for (std::string_view extension : {"old", "update"}) {
    fs::path path = beside_bundle(bundle, extension);
    discard(path);
    leftovers.push_back(path.filename().string());
  }
  // What an earlier discard could not remove.
  auto names = names_in(bundle.parent_path());
  if (!names) return;
  for (const std::string& name : *names) {
    for (const std::string& leftover : leftovers) {
      if (is_aside_of(name, leftover)) (void)files::remove_tree(bundle.parent_path() / name);
    }
  }
}

void settle_bundle(const fs::path& bundle, const std::string& program_name) {
  fs::path program = program_in_bundle(program_name);
  fs::path previous = beside_bundle(bundle, "old");
  fs::path staging = beside_bundle(bundle, "update");
  fs::path fresh = staging / bundle.filename();
  struct stat mine {};
  if (lstat((bundle / program).c_str(), &mine) != 0 || !S_ISREG(mine.st_mode)) return;
  auto is_mine = [&](const fs::path& other) {
    struct stat st {};
    return real_folder(other) && lstat((other / program).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == mine.st_dev && st.st_ino == mine.st_ino;
  };
  fs::path from;
  if (is_mine(previous)) {
    from = previous;
  } else if (real_folder(staging) && is_mine(fresh)) {
    from = fresh;
  } else {
    return;  // not cut off while its entries were replaced
  }
  if (!real_folder(staging)) {
    discard(staging);
    if (mkdir(staging.c_str(), 0700) != 0) return;
  }
  Scratch scratch{staging};
  (void)mirror(from, bundle, program, ProgramGoes::first, scratch);
}

Result<Swapped> swap_bundles(const fs::path& fresh, const fs::path& bundle, const fs::path& previous,
                             const std::string& program_name, Exchange exchange) {
  int err = exchange(fresh, bundle);
  if (err == 0) return Swapped{true, fresh, program_name};
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return system_error(err);

  // The old bundle's files get second names in a copy beside it, which appears whole under its
  // name or not at all; then the new bundle's entries go in, the program last.
  fs::path program = program_in_bundle(program_name);
  Scratch scratch{fresh.parent_path()};
  fs::path copy = scratch.folder / "previous";
  struct stat st {};
  if (lstat((fresh / program).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return system_error(ENOENT);
  discard(previous);
  (void)files::remove_tree(copy);
  if (auto r = mirror(bundle, copy, program, ProgramGoes::last, scratch); !r) {
    (void)files::remove_tree(copy);
    return r.error();
  }
  if (rename(copy.c_str(), previous.c_str()) != 0) {
    err = errno;
    (void)files::remove_tree(copy);
    return system_error(err);
  }
  if (auto r = mirror(fresh, bundle, program, ProgramGoes::last, scratch); !r) {
    if (mirror(previous, bundle, program, ProgramGoes::first, scratch)) discard(previous);
    return r.error();
  }
  return Swapped{false, previous, program_name};
}

void undo_swap(const Swapped& swapped, const fs::path& fresh, const fs::path& bundle, Exchange exchange) {
  if (swapped.exchanged) {
    exchange(fresh, bundle);
    return;
  }
  // The old program first: from then on the bundle is the old one again, should this be cut off.
  Scratch scratch{fresh.parent_path()};
  if (mirror(swapped.old_bundle, bundle, program_in_bundle(swapped.program_name), ProgramGoes::first, scratch)) {
    discard(swapped.old_bundle);
  }
}

Result<void> install_bundle(const fs::path& bundle, std::string_view archive, const std::string& program_name,
                            const std::vector<std::string>& args, const Launcher& start,
                            const UnpackLimits& limits) {
  fs::path staging = beside_bundle(bundle, "update");
  fs::path previous = beside_bundle(bundle, "old");
  discard(staging);  // a leftover of an earlier attempt, out of the way even when it cannot be removed

  // The owner's alone: nothing unpacked can be reached by others before the checks are done.
  if (mkdir(staging.c_str(), 0700) != 0) return system_error(errno);
  auto give_up = [&](Error error) -> Result<void> {
    discard(staging);
    return error;
  };

  if (auto r = unpack(archive, staging, limits); !r) return give_up(r.error());
  std::string name = bundle.filename().string();
  if (name.empty()) return give_up(Error{"no name"});
  // A mis-built archive must not reach the swap: nothing beside the bundle folder, no link out.
  if (!unpacked_safely(staging, name)) return give_up(unpack_failed());
  if (!clear_special_bits(staging / name)) return give_up(unpack_failed());

  fs::path fresh = staging / name;
  auto swapped = swap_bundles(fresh, bundle, previous, program_name);
  if (!swapped) return give_up(swapped.error());
  if (auto r = start(bundle / "Contents" / "MacOS" / program_name, args); !r) {
    undo_swap(*swapped, fresh, bundle);
    return give_up(r.error());
  }
  if (!swapped->exchanged) discard(swapped->old_bundle);
  discard(staging);  // with the old bundle, where they were exchanged
  return Ok();
}

}  // namespace wobbin::updates
