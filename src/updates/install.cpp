#include "updates/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "files/files.h"
#include "updates/relaunch.h"

extern char** environ;

namespace wobbin::updates {
namespace {

namespace fs = std::filesystem;

Error system_error(int err) { return Error{files::os_error_text(err)}; }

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

// Whether the lexical target of the link at `link` stays inside `root`.
bool link_stays_inside(const fs::path& root, const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec || target.empty() || target.is_absolute()) return false;
  fs::path resolved = (link.parent_path() / target).lexically_normal();
  auto rel = resolved.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args) {
  auto pid = spawn(program.string(), args, true);
  if (!pid) return pid.error();
  return Ok();
}

Result<void> untar(const fs::path& archive, const fs::path& into) {
  // Owners are not taken from the archive: the files belong to whoever runs the program.
  auto pid = spawn("/usr/bin/tar", {"-xzf", archive.string(), "-C", into.string(), "--no-same-owner"}, false);
  if (!pid) return pid.error();
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return system_error(errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{"couldn't unpack"};
  return Ok();
}

bool unpacked_safely(const fs::path& staging, const fs::path& archive, const std::string& name) {
  std::error_code ec;
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    ++entries;
    if (entry.path() != archive && entry.path() != staging / name) return false;
  }
  if (ec || entries != 2) return false;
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

Result<void> install_bundle(const fs::path& bundle, std::string_view archive, const std::string& program_name,
                            const std::vector<std::string>& args, const Launcher& start) {
  fs::path staging = beside_bundle(bundle, "update");
  fs::path previous = beside_bundle(bundle, "old");
  (void)files::remove_tree(staging);  // a leftover of an earlier attempt

  if (mkdir(staging.c_str(), 0700) != 0) return system_error(errno);
  auto give_up = [&](Error error) -> Result<void> {
    (void)files::remove_tree(staging);
    return error;
  };

  fs::path archive_path = staging / "app.tar.gz";
  int fd = open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return give_up(system_error(errno));
  const char* p = archive.data();
  std::size_t left = archive.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return give_up(system_error(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return give_up(system_error(errno));

  if (auto r = untar(archive_path, staging); !r) return give_up(r.error());
  std::string name = bundle.filename().string();
  if (name.empty()) return give_up(Error{"no name"});
  // A mis-built archive must not reach the swap: nothing beside the bundle folder, no link out.
  if (!unpacked_safely(staging, archive_path, name)) return give_up(Error{"couldn't unpack"});

  (void)files::remove_tree(previous);
  if (rename(bundle.c_str(), previous.c_str()) != 0) return give_up(system_error(errno));
  if (rename((staging / name).c_str(), bundle.c_str()) != 0) {
    int err = errno;
    rename(previous.c_str(), bundle.c_str());
    return give_up(system_error(err));
  }
  if (auto r = start(bundle / "Contents" / "MacOS" / program_name, args); !r) {
    (void)files::remove_tree(bundle);
    rename(previous.c_str(), bundle.c_str());
    return give_up(r.error());
  }
  (void)files::remove_tree(staging);
  return Ok();
}

}  // namespace wobbin::updates
