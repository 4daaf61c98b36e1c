// One running instance per user. The first instance holds a lock file and listens on a Unix
// socket in a private folder; a second start hands over its arguments and working folder there.
// Works with or without a D-Bus session.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace wobbin::shell {

class SingleInstance {
 public:
  using Received = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // `folder` must be private to the user (created 0700 when missing).
  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();

  // The folder for `identifier`: $XDG_RUNTIME_DIR/<identifier>, else "instance" in the data folder.
  static std::optional<std::filesystem::path> folder_for(std::string_view identifier);

  // Takes the lock; false while another instance holds it. Kept once taken.
  bool acquire();
  bool acquired() const { return lock_fd_ >= 0; }

  // Sends the hand-over to the first instance; true once it confirmed receipt.
  bool hand_over(const std::vector<std::string>& args, const std::string& cwd);

  // As the first instance: accepts hand-overs from processes of the same user on a thread of its
  // own and calls `received` there for each.
  Result<void> listen(Received received);

  // The largest hand-over accepted.
  static constexpr std::size_t max_message = 1 << 20;

 private:
  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace wobbin::shell
