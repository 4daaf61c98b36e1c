/*
 * A small HTTP/1.1 server on the loopback interface for tests. The constructor takes the port,
 * waiting while another listener holds it, and starts an acceptor thread. That thread gives each
 * connection its own thread, which reads one request, records it, answers it from the routes set
 * by serve, and closes the connection. mutex_ guards routes_, requests_ and threads_ across these
 * threads. Responses can be split into chunks with gaps between them, stall part way, or trickle
 * one byte at a time, until the destructor sets stopping_ and joins every thread.
 */
#include "local_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wobbin::e2e {
namespace {

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer an error rather than a SIGPIPE; false
// on any error or zero-byte send.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reason phrases only for the codes this site sends; any other code gets a generic word.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

LocalSite::LocalSite(int port) : port_(port) {
  // The port itself keeps other test runs out, whoever runs them: while another site listens on
  // it, bind or listen fails with EADDRINUSE, and this one waits until that site goes away.
  bool told = false;
  for (;;) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 16) == 0) break;
    int error = errno;
    ::close(listen_fd_);
    // Any other failure is permanent and throws instead of waiting.
    if (error != EADDRINUSE) {
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error));
    }
    if (!told) {
      std::fprintf(stderr, "waiting for 127.0.0.1:%d, which another test run (or program) listens on\n", port);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Started only once the socket listens, so accept_loop never sees an unbound descriptor.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalSite::~LocalSite() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // Swapped out under the lock and joined without it, because handlers take mutex_ themselves;
  // once the acceptor is joined, no thread can be added.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string LocalSite::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void LocalSite::serve(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

std::vector<LocalSite::Request> LocalSite::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<LocalSite::Request> LocalSite::requests(const std::string& method, const std::string& path) {
  std::vector<Request> out;
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void LocalSite::accept_loop() {
  while (!stopping_) {
    // Accept errors are retried unless the site is stopping.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // The new thread's handle locks mutex_ only after emplace_back returns, so taking the lock
    // here cannot deadlock.
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void LocalSite::handle(int fd) {
  // A 10-second receive timeout makes recv fail on a silent client, so its handler returns instead
  // of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[65536];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A header that grows past 1 MiB without ending is dropped.
    if (n <= 0 || in.size() > (1 << 20)) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = in.substr(0, head_end);
  // Bytes already read past the blank line are the start of the body.
  std::string body = in.substr(head_end + 4);
  Request request;
  auto sp1 = head.find(' ');
  // Request line "GET /a HTTP/1.1": sp1 = 3, sp2 = 6, so path = substr(4, 2) = "/a".
  auto sp2 = head.find(' ', sp1 + 1);
  request.method = head.substr(0, sp1);
  request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    std::string lower;
    for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The header name is matched case-insensitively; 15 is the length of "content-length:", and
    // stoul skips the space after it.
    if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
  }
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  request.body = body;

  Response response;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = routes_.find(request.path);
    // OPTIONS always gets 204, even for a path with a route; a POST to an unrouted path also gets
    // 204, and anything else gets 404.
    if (request.method == "OPTIONS") {
      response.status = 204;
    } else if (it != routes_.end()) {
      response = it->second;
    } else if (request.method == "POST") {
      response.status = 204;  // the statistics collector takes everything
    } else {
      response.status = 404;
      response.body = "not here";
      response.type = "text/plain";
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n" +
                    "Content-Type: " + response.type + "\r\n" +
                    "Content-Length: " + std::to_string(response.body.size()) + "\r\n" +
                    "Access-Control-Allow-Origin: *\r\n"
                    "Access-Control-Allow-Methods: GET, POST\r\n"
                    "Access-Control-Allow-Headers: *\r\n"
                    "Cache-Control: no-store\r\n"
                    "Connection: close\r\n\r\n";
  if (!send_all(fd, out.data(), out.size())) return;

  std::size_t sendable = std::min(response.stall_after, response.body.size());
  // Body 10 bytes with 3 chunks: piece = 12 / 3 = 4, sent as 4, 4, 2 with the gap between them.
  // With stall_after 6, only 4 and 2 go out.
  std::size_t piece = (response.body.size() + response.chunks - 1) / std::max(response.chunks, 1);
  for (std::size_t at = 0; at < sendable; at += piece) {
    if (at > 0) std::this_thread::sleep_for(response.gap);
    if (stopping_ || !send_all(fd, response.body.data() + at, std::min(piece, sendable - at))) return;
  }
  if (sendable < response.body.size()) {
    // Stalled: keep the connection open, silent or trickling, until the peer gives up or the test
    // ends.
    auto next_byte = std::chrono::steady_clock::now() + response.trickle;
    while (!stopping_) {
      if (response.trickle.count() > 0 && std::chrono::steady_clock::now() >= next_byte) {
        // Once the whole body has trickled out, the handler ends and the connection closes.
        if (sendable == response.body.size() || !send_all(fd, response.body.data() + sendable, 1)) return;
        ++sendable;
        next_byte += response.trickle;
      }
      pollfd p{fd, POLLIN, 0};
      // The 200ms poll rechecks stopping_; readable with recv returning 0 or less means the peer
      // closed or failed.
      if (::poll(&p, 1, 200) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

}  // namespace wobbin::e2e
