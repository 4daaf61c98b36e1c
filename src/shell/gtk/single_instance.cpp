/*
 * Keeps one instance per user with an flock on "lock" in a private folder and a Unix stream socket
 * named "socket" beside it. Callers take folder_for, then acquire: the holder calls listen, while
 * any later start calls hand_over. On the wire there is a 4-byte size in host byte order, then a
 * JSON object with "args" and "cwd", answered by "ok". The listening thread serves one connection
 * at a time.
 */
#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "files/files.h"
#include "json/json.h"

namespace wobbin::shell {
namespace {

namespace fs = std::filesystem;

bool private_folder(const fs::path& dir) {
  // mkdir fails harmlessly when the folder exists; the lstat test decides. An existing 0755 folder
  // fails it, and folder_for falls back.
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  // Never a link, always ours, nobody else may enter.
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a peer that has closed into EPIPE instead of SIGPIPE. Partial sends loop,
    // EINTR retries, and a timeout or any other error returns false.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed early; the message is then incomplete and the call
    // returns false.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeouts(int fd, int seconds) {
  // Bounds every blocking send and receive, so a stalled peer cannot hold the listening thread or
  // the sender forever.
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<sockaddr_un> address(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its NUL. On Linux it holds 108 bytes, so a 107-byte path fits
  // and a 108-byte path is refused.
  if (socket_path.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::strcpy(addr.sun_path, socket_path.c_str());
  return addr;
}

// Reads one hand-over from a connected peer; none when it is not ours or not well formed.
std::optional<std::pair<std::vector<std::string>, std::string>> receive(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Peers of another user are rejected before a byte of theirs is read.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return std::nullopt;
  std::uint32_t size = 0;
  // The size is checked against max_message (1 MiB) before anything is allocated.
  if (!read_all(fd, &size, sizeof size) || size > SingleInstance::max_message) return std::nullopt;
  std::string body(size, '\0');
  if (!read_all(fd, body.data(), size)) return std::nullopt;
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto fields = json::Fields::of(*v, "hand-over", {"args", "cwd"});
  if (!fields) return std::nullopt;
  auto args = fields->required("args", json::to_array);
  auto cwd = fields->required("cwd", json::to_string);
  if (!args || !cwd) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& a : *args) {
    // A single argument that is not a string rejects the whole hand-over.
    if (!a.is_string()) return std::nullopt;
    out.push_back(a.get<std::string>());
  }
  return std::pair{std::move(out), std::move(*cwd)};
}

}  // namespace

SingleInstance::SingleInstance(fs::path folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::optional<fs::path> SingleInstance::folder_for(std::string_view identifier) {
  // XDG_RUNTIME_DIR is used only when it is absolute and the folder under it passes the private
  // check.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    fs::path dir = fs::path(runtime) / identifier;
    if (private_folder(dir)) return dir;
  }
  if (auto data = files::app_data_path(identifier, "instance"); data && private_folder(*data)) return *data;
  return std::nullopt;
}

bool SingleInstance::acquire() {
  if (lock_fd_ >= 0) return true;
  // O_NOFOLLOW refuses a link named "lock". The lock lives with the open descriptor and is
  // released when the destructor closes it or the process ends.
  int fd = open((folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  lock_fd_ = fd;
  return true;
}

bool SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = address(folder_ / "socket");
  if (!addr) return false;
  json::Ordered message;
  message["args"] = args;
  message["cwd"] = cwd;
  std::string body = json::dump(message);
  // An oversized body is refused here, because the receiver would drop it without an answer.
  if (body.size() > max_message) return false;
  // The first instance may still be opening its socket: try for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeouts(fd, 5);
    // Only a failed connect is retried (50 times, 100 ms apart). Once connected, the answer is
    // final.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      auto size = static_cast<std::uint32_t>(body.size());
      char ack[2] = {};
      bool ok = write_all(fd, &size, sizeof size) && write_all(fd, body.data(), body.size()) && read_all(fd, ack, 2) &&
                std::memcmp(ack, "ok", 2) == 0;
      close(fd);
      return ok;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

Result<void> SingleInstance::listen(Received received) {
  fs::path path = folder_ / "socket";
  auto addr = address(path);
  if (!addr) return Error{"socket path too long: " + path.string()};
  // The lock is held, so any socket file left is from an instance that ended; without the unlink,
  // bind would fail with EADDRINUSE.
  unlink(path.c_str());  // a stale socket of an instance that ended; we hold the lock
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{files::os_error_text(errno)};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    close(fd);
    return Error{files::os_error_text(err)};
  }
  chmod(path.c_str(), 0600);
  listen_fd_ = fd;
  // The thread owns a copy of the descriptor, and `received` runs on it, not on the GTK main
  // thread.
  std::thread([fd, received = std::move(received)] {
    for (;;) {
      int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      set_timeouts(peer, 2);
      auto handed = receive(peer);
      // The sender is answered and let go before `received` runs, so a slow callback does not keep
      // it waiting. A rejected hand-over gets no answer, and the sender's hand_over returns false.
      if (handed) write_all(peer, "ok", 2);
      close(peer);
      if (handed) received(std::move(handed->first), std::move(handed->second));
    }
  }).detach();
  return Ok();
}

}  // namespace wobbin::shell
