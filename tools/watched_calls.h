// Test support: a process on what looks like a file system without the one-step exchange of two
// paths (renameat2 with RENAME_EXCHANGE fails with EINVAL there, as on NFS), whose calls that
// change folders can be handed to a supervisor first. The supervisor lets each one go on, or
// kills the process before it happens: a kill at an exact moment, without any help from the
// program. A seccomp filter does it; what the process starts inherits it.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace wobbin::tools::watched_calls {

enum class Watch {
  none,     // only the exchange is refused
  renames,  // and renames go to the supervisor
  entries,  // and every call that adds, removes or renames an entry of a folder
};

struct Call {
  std::uint64_t id = 0;
  pid_t pid = 0;                   // the thread that made it
  std::string name;                // "rename", "unlink", ...
  std::vector<std::string> paths;  // the paths it names, absolute where they could be made so
};

namespace detail {

struct Kind {
  int nr;
  const char* name;
  bool rename;
  std::vector<int> dirfd_path;  // pairs: the argument of the folder (-1: the working folder), of the path
};

inline const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
#ifdef __NR_rename
      {__NR_rename, "rename", true, {-1, 0, -1, 1}},
#endif
#ifdef __NR_renameat
      {__NR_renameat, "renameat", true, {0, 1, 2, 3}},
#endif
      {__NR_renameat2, "renameat2", true, {0, 1, 2, 3}},
#ifdef __NR_link
      {__NR_link, "link", false, {-1, 0, -1, 1}},
#endif
      {__NR_linkat, "linkat", false, {0, 1, 2, 3}},
#ifdef __NR_symlink
      {__NR_symlink, "symlink", false, {-1, 1}},
#endif
      {__NR_symlinkat, "symlinkat", false, {1, 2}},
#ifdef __NR_unlink
      {__NR_unlink, "unlink", false, {-1, 0}},
#endif
      {__NR_unlinkat, "unlinkat", false, {0, 1}},
#ifdef __NR_mkdir
      {__NR_mkdir, "mkdir", false, {-1, 0}},
#endif
      {__NR_mkdirat, "mkdirat", false, {0, 1}},
#ifdef __NR_rmdir
      {__NR_rmdir, "rmdir", false, {-1, 0}},
#endif
  };
  return all;
}

#if defined(__x86_64__)
inline constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif

// A text at `address` in the memory of `pid`, read page by page up to its end.
inline std::optional<std::string> text_at(pid_t pid, std::uint64_t address) {
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::string out;
  while (out.size() < 4096) {
    char piece[4096];
    std::size_t want = 4096 - (address % 4096);
    ssize_t n = pread(mem, piece, want, static_cast<off_t>(address));
    if (n <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(piece, '\0', static_cast<std::size_t>(n)));
    out.append(piece, end ? static_cast<std::size_t>(end - piece) : static_cast<std::size_t>(n));
    if (end) {
      close(mem);
      return out;
    }
    address += static_cast<std::uint64_t>(n);
  }
  close(mem);
  return std::nullopt;
}

inline std::string folder_of(pid_t pid, int dirfd) {
  std::string link = "/proc/" + std::to_string(pid) + (dirfd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(dirfd));
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace detail

// Installs the filter on the calling thread and what it starts. Returns the supervisor's end when
// `watch` is not none (pass it to another process, or fork after this and supervise from the
// parent), 0 when it is, -1 on failure with errno set.
inline int install(Watch watch) {
  using detail::kinds;
  std::vector<sock_filter> prog;
  auto stmt = [&](std::uint16_t code, std::uint32_t k) { prog.push_back(BPF_STMT(code, k)); };
  auto jump = [&](std::uint16_t code, std::uint32_t k, std::uint8_t t, std::uint8_t f) {
    prog.push_back(BPF_JUMP(code, k, t, f));
  };
  const std::uint32_t allow = SECCOMP_RET_ALLOW;
  const std::uint32_t notify = SECCOMP_RET_USER_NOTIF;
  const std::uint32_t refuse = SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, detail::arch, 1, 0);
  stmt(BPF_RET | BPF_K, allow);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  // renameat2 with the exchange flag is refused, whatever is watched.
  jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 4);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t));
  jump(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1);
  stmt(BPF_RET | BPF_K, refuse);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (const auto& kind : kinds()) {
    if (watch == Watch::none || (watch == Watch::renames && !kind.rename)) continue;
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kind.nr), 0, 1);
    stmt(BPF_RET | BPF_K, notify);
  }
  stmt(BPF_RET | BPF_K, allow);
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  unsigned flags = watch == Watch::none ? 0 : SECCOMP_FILTER_FLAG_NEW_LISTENER;
  long r = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
  return r < 0 ? -1 : static_cast<int>(r);
}

// The next watched call; none once no process under the filter is left, or after `timeout_ms`.
inline std::optional<Call> next_call(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  for (;;) {
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLIN) == 0) return std::nullopt;
    seccomp_notif req{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;  // the caller went away meanwhile
      return std::nullopt;
    }
    Call call;
    call.id = req.id;
    call.pid = static_cast<pid_t>(req.pid);
    for (const auto& kind : detail::kinds()) {
      if (kind.nr != req.data.nr) continue;
      call.name = kind.name;
      for (std::size_t i = 0; i + 1 < kind.dirfd_path.size(); i += 2) {
        auto text = detail::text_at(call.pid, req.data.args[kind.dirfd_path[i + 1]]);
        if (!text) continue;
        if (!text->starts_with('/')) {
          int dirfd = kind.dirfd_path[i] < 0 ? AT_FDCWD : static_cast<int>(req.data.args[kind.dirfd_path[i]]);
          *text = detail::folder_of(call.pid, dirfd) + "/" + *text;
        }
        call.paths.push_back(std::move(*text));
      }
    }
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0) continue;
    return call;
  }
}

// Lets the call go on as if nothing had watched it.
inline void let_go(int listener, const Call& call) {
  seccomp_notif_resp resp{};
  resp.id = call.id;
  resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

// One byte with room for one descriptor beside it, as SCM_RIGHTS carries it.
struct DescriptorMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  DescriptorMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
};

// Hands the descriptor `fd` over the socket `to`; takes one from the socket `from` (-1 on failure).
inline bool send_descriptor(int to, int fd) {
  DescriptorMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return sendmsg(to, &m.msg, MSG_NOSIGNAL) == 1;
}
inline int receive_descriptor(int from) {
  DescriptorMessage m;
  if (recvmsg(from, &m.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

}  // namespace wobbin::tools::watched_calls
