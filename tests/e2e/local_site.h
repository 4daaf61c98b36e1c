// A maker's web site on this machine for the updater's tests: a small HTTP/1.1 server on
// 127.0.0.1 that serves what the test sets per path, slowly, stalling or trickling when asked, and records
// every request. The port is fixed (the program under test has it compiled in): a site waits
// while another test run's site on this machine, any user's, listens on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wobbin::e2e {

class LocalSite {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::string type = "application/octet-stream";
    int chunks = 1;                                  // the body in this many pieces...
    std::chrono::milliseconds gap{0};                // ...with this pause before each after the first
    std::size_t stall_after = std::string::npos;     // send this many bytes of the body, then nothing...
    std::chrono::milliseconds trickle{0};            // ...or a byte this often, when set
  };
  struct Request {
    std::string method, path, body;
  };

  explicit LocalSite(int port);
  ~LocalSite();
  LocalSite(const LocalSite&) = delete;
  LocalSite& operator=(const LocalSite&) = delete;

  std::string url(const std::string& path) const;
  void serve(const std::string& path, Response response);
  std::vector<Request> requests();
  // The requests for `path` so far.
  std::vector<Request> requests(const std::string& method, const std::string& path);

 private:
  void accept_loop();
  void handle(int fd);

  int port_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace wobbin::e2e
