// Test support: steps run as a user without privileges, so that permissions and limits apply as
// they do to the program's users (the tests themselves run as root, whom no permission stops).
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace wobbin::files::test {

inline constexpr uid_t unprivileged_user = 65534;  // nobody

// Runs `step` in a child process as that user (as the caller, when that is not root), with at
// most `open_files` descriptors when given; true when the step returned true.
inline bool as_unprivileged_user(const std::function<bool()>& step, std::optional<rlim_t> open_files = std::nullopt) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (open_files) {
      rlimit limit{*open_files, *open_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    }
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(unprivileged_user) != 0 || setuid(unprivileged_user) != 0)) {
      _exit(2);
    }
    _exit(step() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives `path` and everything under it (links themselves, not what they point to) to that user.
inline void give_to_unprivileged_user(const std::filesystem::path& path) {
  if (geteuid() != 0) return;
  lchown(path.c_str(), unprivileged_user, unprivileged_user);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    lchown(it->path().c_str(), unprivileged_user, unprivileged_user);
  }
}

}  // namespace wobbin::files::test
