#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "files/files.h"
#include "json/json.h"

namespace wobbin::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

constexpr int max_readers = 16;  // peers read at the same time; more are turned away
constexpr int tries = 3;         // hand-overs a second start attempts before it gives up

bool private_folder(const fs::path& dir) {
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  // Never a link, always ours, nobody else may enter.
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes before `deadline`, from a peer that never falls silent for longer
// than `silence`.
bool read_exact(int fd, void* data, std::size_t size, Clock::time_point deadline,
                std::chrono::milliseconds silence = std::chrono::milliseconds::max()) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(std::min({left, silence, std::chrono::milliseconds(INT_MAX)}).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_send_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<sockaddr_un> address(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::strcpy(addr.sun_path, socket_path.c_str());
  return addr;
}

// Reads one hand-over from a connected peer; none when it is not ours, not well formed or falls
// silent.
std::optional<Handover> receive(int fd, std::chrono::milliseconds silence) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return std::nullopt;
  std::uint32_t size = 0;
  if (!read_exact(fd, &size, sizeof size, Clock::time_point::max(), silence) || size > SingleInstance::max_message) {
    return std::nullopt;
  }
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size, Clock::time_point::max(), silence)) return std::nullopt;
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto fields = json::Fields::of(*v, "hand-over", {"args", "cwd"});
  if (!fields) return std::nullopt;
  auto args = fields->required("args", json::to_array);
  auto cwd = fields->required("cwd", json::to_string);
  if (!args || !cwd) return std::nullopt;
  Handover out;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = std::move(*cwd);
  return out;
}

}  // namespace

// Hand-overs on their way to `received`, in the order they arrived whole: a peer still sending,
// or silent, holds up nobody.
struct SingleInstance::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;
  int reading = 0;
  std::deque<Handover> ready;
  std::thread acceptor;
  std::thread deliverer;

  void arrived(Handover handover) {
    std::lock_guard lock(mutex);
    ready.push_back(std::move(handover));
    changed.notify_all();
  }
};

SingleInstance::SingleInstance(fs::path folder, std::chrono::milliseconds silence)
    : folder_(std::move(folder)), silence_(silence), queue_(std::make_shared<Queue>()) {}

SingleInstance::~SingleInstance() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closing = true;
  }
  queue_->changed.notify_all();
  if (queue_->acceptor.joinable()) {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes the accepting thread, which closes the socket
    queue_->acceptor.join();
  } else if (listen_fd_ >= 0) {
    close(listen_fd_);
  }
  if (queue_->deliverer.joinable()) queue_->deliverer.join();
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::optional<fs::path> SingleInstance::folder_for(std::string_view identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    fs::path dir = fs::path(runtime) / identifier;
    if (private_folder(dir)) return dir;
  }
  if (auto data = files::app_data_path(identifier, "instance"); data && private_folder(*data)) return *data;
  return std::nullopt;
}

bool SingleInstance::acquire() {
  if (lock_fd_ >= 0) return true;
  int fd = ::open((folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  lock_fd_ = fd;
  return true;
}

Result<void> SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = address(folder_ / "socket");
  if (!addr) return Error{"the instance folder's path is too long"};
  json::Ordered message;
  message["args"] = args;
  message["cwd"] = cwd;
  std::string body = json::dump(message);
  if (body.size() > max_message) return Error{"the arguments are longer than 1 MiB"};
  // The first instance may be opening its socket right now: try for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{files::os_error_text(errno)};
    set_send_timeout(fd, 5);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      auto size = static_cast<std::uint32_t>(body.size());
      char ack[2] = {};
      bool ok = write_all(fd, &size, sizeof size) && write_all(fd, body.data(), body.size()) &&
                read_exact(fd, ack, 2, Clock::now() + std::chrono::seconds(5)) && std::memcmp(ack, "ok", 2) == 0;
      close(fd);
      if (ok) return Ok();
      return Error{"the running instance did not confirm the hand-over"};
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error{"the running instance does not answer"};
}

Result<void> SingleInstance::open() {
  if (listen_fd_ >= 0) return Ok();
  fs::path path = folder_ / "socket";
  auto addr = address(path);
  if (!addr) return Error{"socket path too long: " + path.string()};
  unlink(path.c_str());  // a stale socket of an instance that ended; we hold the lock
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{files::os_error_text(errno)};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return Error{files::os_error_text(err)};
  }
  chmod(path.c_str(), 0600);
  listen_fd_ = fd;
  return Ok();
}

Result<void> SingleInstance::serve(Received received) {
  if (auto r = open(); !r) return r;
  if (queue_->acceptor.joinable()) return Error{"already serving"};
  std::shared_ptr<Queue> q = queue_;

  q->deliverer = std::thread([q, received = std::move(received)] {
    std::unique_lock lock(q->mutex);
    for (;;) {
      q->changed.wait(lock, [&] { return q->closing || !q->ready.empty(); });
      if (q->closing) return;
      Handover next = std::move(q->ready.front());
      q->ready.pop_front();
      lock.unlock();
      received(std::move(next.args), std::move(next.cwd));
      lock.lock();
    }
  });

  q->acceptor = std::thread([q, fd = listen_fd_, silence = silence_] {
    for (;;) {
      int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        bool closing = false;
        {
          std::lock_guard lock(q->mutex);
          closing = q->closing;
        }
        if (closing) {
          close(fd);
          return;
        }
        // Out of descriptors or memory for a moment: try again shortly.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      bool room = false;
      {
        std::lock_guard lock(q->mutex);
        if (q->reading < max_readers) {
          ++q->reading;
          room = true;
        }
      }
      if (!room) {
        close(peer);
        continue;
      }
      std::thread([q, peer, silence] {
        if (auto handed = receive(peer, silence)) {
          // Queued before it is confirmed: a second start that has ended has been taken.
          q->arrived(std::move(*handed));
          send(peer, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close(peer);
        std::lock_guard lock(q->mutex);
        --q->reading;
      }).detach();
    }
  });
  return Ok();
}

Result<Claimed> claim_instance(std::string_view identifier, const std::vector<std::string>& args,
                               const std::string& cwd) {
  auto folder = SingleInstance::folder_for(identifier);
  if (!folder) return Claimed{};
  auto instance = std::make_unique<SingleInstance>(*folder);
  Error last{""};
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (instance->acquire()) {
      // Without a socket second starts cannot reach us; this process is still the instance.
      (void)instance->open();
      Claimed claimed;
      claimed.instance = std::move(instance);
      return claimed;
    }
    auto handed = instance->hand_over(args, cwd);
    if (handed) {
      Claimed claimed;
      claimed.handed_over = true;
      return claimed;
    }
    last = handed.error();
    if (last.message.starts_with("the arguments are longer")) break;  // no try will fit them
  }
  return Error{"Wobbin Pet is already running and did not take over this start: " + last.message};
}

}  // namespace wobbin::shell
