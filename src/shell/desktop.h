// The shell the program runs on: the desktop behind the Shell interface, plus what only the
// entry point needs (the event loop).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace wobbin::shell {

class Desktop : public Shell {
 public:
  virtual Handlers& handlers() = 0;
  // Runs the event loop (setup first) until exit(); returns the exit code.
  virtual int run() = 0;
};

// Opens the desktop (GTK on X11). `args` are the process arguments, the program path first.
Result<std::unique_ptr<Desktop>> open_desktop(const config::Config& config, std::vector<std::string> args);

}  // namespace wobbin::shell
