// Routing of the pages' calls, shared by both shells: "plugin:" calls pass the capability check
// and are answered by the shell's plugins; every other call goes to the program's handler.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "app/config.h"
#include "shell/shell.h"

namespace wobbin::shell {

class PageCalls {
 public:
  PageCalls(Shell& shell, const config::Config& config, const Handlers& handlers)
      : shell_(shell), config_(config), handlers_(handlers) {}

  // Answers the call exactly once (or hands it to the program, which does). `own_page` is true
  // when the calling page is served by the program itself.
  void handle(Call call, bool own_page);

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
