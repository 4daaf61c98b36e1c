// One running instance per user. The first instance holds a lock file and listens on a Unix
// socket in a private folder; a second start hands over its arguments and working folder there
// and ends. Needs neither a display nor a D-Bus session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace wobbin::shell {

class SingleInstance {
 public:
  using Received = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // `folder` must be private to the user (created 0700 when missing). A peer that stays silent for
  // `silence` while its hand-over is due is dropped.
  explicit SingleInstance(std::filesystem::path folder, std::chrono::milliseconds silence = default_silence);
  ~SingleInstance();

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The folder for `identifier`: $XDG_RUNTIME_DIR/<identifier>, else "instance" in the data folder.
  static std::optional<std::filesystem::path> folder_for(std::string_view identifier);

  // Takes the lock; false while another instance holds it. Kept once taken.
  bool acquire();
  bool acquired() const { return lock_fd_ >= 0; }

  // Sends the hand-over to the first instance; succeeds once it confirmed receipt. The reply is
  // awaited for as long as the first instance lives: one that is stopped or starved answers late,
  // and the message it holds is not sent again. `id` names the hand-over: the first instance
  // applies each id once, so a hand-over sent again after a broken connection is not applied
  // twice. When the first instance has ended meanwhile, this one takes the lock and sends nothing.
  Result<void> hand_over(const std::vector<std::string>& args, const std::string& cwd, const std::string& id = {});

  // The process listening on the socket now; none when nobody does.
  std::optional<pid_t> listener() const;

  // As the first instance (the lock held): opens the socket. Second starts may connect from then
  // on; what they send waits until `serve`.
  Result<void> open();

  // Accepts hand-overs from processes of the same user. Peers are read side by side, and one that
  // falls silent is dropped; `received` runs for one hand-over at a time, in the order they
  // arrived whole, on a thread of its own. A peer still sending holds up nobody.
  Result<void> serve(Received received);

  // The largest hand-over accepted.
  static constexpr std::size_t max_message = 1 << 20;
  // How long a peer may send nothing before its hand-over is complete.
  static constexpr std::chrono::milliseconds default_silence{1000};

 private:
  struct Queue;
  std::filesystem::path folder_;
  std::chrono::milliseconds silence_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::shared_ptr<Queue> queue_;
};

// Who this process is.
struct Claimed {
  // Set when this process is the first instance: it holds the lock and its socket is open.
  std::unique_ptr<SingleInstance> instance;
  // True when a first instance took this process's arguments; the process then ends with 0.
  bool handed_over = false;
};

// Decides, before any display is opened, whether this process is the first instance or hands
// its arguments to the one that runs. A process that finds the lock held never becomes an
// instance while that holder lives: when no hand-over succeeds after a few tries, the result is
// the error. Without a private folder there is no lock to take and the process runs as the first
// instance. A first instance that is process `predecessor` (the program this one replaces after
// an update, on its way out) is handed nothing: this process waits to take its place.
Result<Claimed> claim_instance(std::string_view identifier, const std::vector<std::string>& args,
                               const std::string& cwd, std::optional<pid_t> predecessor = std::nullopt);

}  // namespace wobbin::shell
