// The updater tests' local site: how it shares its fixed port with other test runs on this machine.
#include "local_site.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "harness.h"

namespace wobbin::e2e {
namespace {

// A socket listening on 127.0.0.1 at a port the system picks, as another run's site would.
int listen_anywhere(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The whole answer to a GET of `path` on 127.0.0.1:`port`.
std::string get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(LocalSite, WaitsWhileAnotherRunListensOnItsPortThenServes) {
  // Whoever holds the port, another user's run included: nothing but the port is shared.
  int port = 0;
  int other = listen_anywhere(port);
  ASSERT_GE(other, 0);

  std::unique_ptr<LocalSite> site;
  std::atomic<bool> up{false};
  std::string error;
  std::thread opening([&] {
    try {
      site = std::make_unique<LocalSite>(port);
    } catch (const std::exception& e) {
      error = e.what();
    }
    up = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(up) << "opened beside another listener: " << error;
  ::close(other);
  EXPECT_TRUE(wait_until([&] { return up.load(); }, 10s)) << "still waiting once the port was free";
  opening.join();
  ASSERT_TRUE(site) << error;

  site->serve("/here", LocalSite::Response{.body = "served", .type = "text/plain"});
  std::string answer = get(port, "/here");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nserved")) << answer;
  EXPECT_EQ(site->requests("GET", "/here").size(), 1u);
}

}  // namespace
}  // namespace wobbin::e2e
