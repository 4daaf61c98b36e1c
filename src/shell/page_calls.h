// Routing of the pages' calls, shared by both shells: "plugin:" calls pass the capability check
// and are answered by the shell's plugins; every other call goes to the program's handler.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/config.h"
#include "shell/shell.h"

namespace wobbin::shell {

// A call a page sends without waiting for its answer.
struct OneWayCall {
  std::string command;
  Payload payload;
};

// Reads a one-way message as the page-side client posts it, {"key", "command", "args"}: none
// when it is not one, or when it does not carry `key`, the key the shell gave its own pages.
std::optional<OneWayCall> read_one_way(std::string_view text, std::string_view key);

class PageCalls {
 public:
  PageCalls(Shell& shell, const config::Config& config, const Handlers& handlers)
      : shell_(shell), config_(config), handlers_(handlers) {}

  // Answers the call exactly once (or hands it to the program, which does). `own_page` is true
  // when the calling page is served by the program itself.
  void handle(Call call, bool own_page);
  // A call whose answer nobody waits for: handled as above, from an own page and when the
  // program allows it one way, its answer dropped; otherwise dropped whole. True when handled.
  bool handle_one_way(std::string command, Payload payload, std::string label, bool own_page);

  // Whether the pages of window `label` listen for `event`.
  bool listens(std::string_view label, std::string_view event) const;
  // The window is gone: its listeners go too.
  void forget(std::string_view label);

 private:
  Result<json::Value> plugin(const std::string& command, const json::Value& args, const Call& call);

  Shell& shell_;
  const config::Config& config_;
  const Handlers& handlers_;
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> listening_;  // label -> events
  std::map<std::uint32_t, Menu> menus_;
  std::uint32_t next_menu_ = 1;
};

}  // namespace wobbin::shell
