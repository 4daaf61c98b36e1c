#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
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
  std::string id;  // chosen by the second start; empty when it named none
};

constexpr int max_readers = 16;              // peers read at the same time; more are turned away
constexpr int tries = 3;                     // hand-overs a second start attempts before it gives up
constexpr std::size_t remembered_ids = 256;  // ids of recent hand-overs, to drop a repeat

bool private_folder(const fs::path& dir) {
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  // Never a link, always ours, nobody else may enter.
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// A name for one second start's hand-over, the same on every try.
std::string new_handover_id() {
  unsigned char bytes[16] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No randomness to be had: this process at this moment names it as well.
    auto now = std::chrono::system_clock::now().time_since_epoch().count();
    return std::to_string(getpid()) + "-" + std::to_string(now);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// The process at the other end of a connection; for a second start, the first instance.
std::optional<pid_t> peer_process(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  return cred.pid;
}

// Waits until `fd` is ready for `events`, with no deadline: a first instance that is stopped or
// starved answers late, and a busy machine is no fault. The wait ends when the peer has ended:
// its end of the connection closes, or (looked at each second) its process `peer` is gone.
bool wait_for_peer(int fd, short events, std::optional<pid_t> peer) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    int ready = poll(&pfd, 1, 1000);
    if (ready > 0) return true;  // ready, or closed: the call that follows tells which
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && peer && kill(*peer, 0) != 0 && errno == ESRCH) return false;
  }
}

bool send_to_peer(int fd, std::string_view data, std::optional<pid_t> peer) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for_peer(fd, POLLOUT, peer)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool receive_from_peer(int fd, char* data, std::size_t size, std::optional<pid_t> peer) {
  while (size > 0) {
    if (!wait_for_peer(fd, POLLIN, peer)) return false;
    ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data += n;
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
  auto fields = json::Fields::of(*v, "hand-over", {"args", "cwd", "id"});
  if (!fields) return std::nullopt;
  auto args = fields->required("args", json::to_array);
  auto cwd = fields->required("cwd", json::to_string);
  auto id = fields->optional("id", json::to_string, std::string());
  if (!args || !cwd || !id) return std::nullopt;
  Handover out;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = std::move(*cwd);
  out.id = std::move(*id);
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
  std::deque<std::string> seen;  // ids of the latest hand-overs, oldest first
  std::thread acceptor;
  std::thread deliverer;

  // A hand-over whose id came before is a repeat of one already taken: it is dropped.
  void arrived(Handover handover) {
    std::lock_guard lock(mutex);
    if (!handover.id.empty()) {
      if (std::find(seen.begin(), seen.end(), handover.id) != seen.end()) return;
      seen.push_back(handover.id);
      if (seen.size() > remembered_ids) seen.pop_front();
    }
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

Result<void> SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd,
                                       const std::string& id) {
  auto addr = address(folder_ / "socket");
  if (!addr) return Error{"the instance folder's path is too long"};
  json::Ordered message;
  message["args"] = args;
  message["cwd"] = cwd;
  if (!id.empty()) message["id"] = id;
  std::string body = json::dump(message);
  if (body.size() > max_message) return Error{"the arguments are longer than 1 MiB"};
  auto size = static_cast<std::uint32_t>(body.size());
  std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
  frame += body;
  // The first instance may be opening its socket right now: try for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{files::os_error_text(errno)};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      auto peer = peer_process(fd);
      char ack[2] = {};
      bool ok = send_to_peer(fd, frame, peer) && receive_from_peer(fd, ack, 2, peer) && std::memcmp(ack, "ok", 2) == 0;
      close(fd);
      if (ok) return Ok();
      return Error{"the running instance did not confirm the hand-over"};
    }
    close(fd);
    // Nobody listens: a first instance that has ended left its lock free.
    if (acquire()) return Error{"the running instance has ended"};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error{"the running instance does not answer"};
}

std::optional<pid_t> SingleInstance::listener() const {
  auto addr = address(folder_ / "socket");
  if (!addr) return std::nullopt;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> pid;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) pid = peer_process(fd);
  close(fd);
  return pid;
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
                               const std::string& cwd, std::optional<pid_t> predecessor) {
  auto folder = SingleInstance::folder_for(identifier);
  if (!folder) return Claimed{};
  auto instance = std::make_unique<SingleInstance>(*folder);
  const std::string id = new_handover_id();
  Error last{""};
  for (int attempt = 0; attempt < tries;) {
    if (instance->acquire()) {
      // Without a socket second starts cannot reach us; this process is still the instance.
      (void)instance->open();
      Claimed claimed;
      claimed.instance = std::move(instance);
      return claimed;
    }
    if (predecessor && instance->listener() == predecessor) {
      // The program this one replaces after an update holds the lock on its way out: handed this
      // start, it would end with it. This process waits to take its place instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto handed = instance->hand_over(args, cwd, id);
    if (handed) {
      Claimed claimed;
      claimed.handed_over = true;
      return claimed;
    }
    last = handed.error();
    if (last.message.starts_with("the arguments are longer")) break;  // no try will fit them
    if (instance->acquired()) continue;  // the first instance ended meanwhile: this one follows it
    ++attempt;
  }
  return Error{"Wobbin Pet is already running and did not take over this start: " + last.message};
}

}  // namespace wobbin::shell
