// The shell the program runs on: the desktop behind the Shell interface, plus what only the
// entry point needs (single instance, the event loop).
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
  // True when a first instance of this user took our arguments and working folder; the caller
  // then exits with status 0. Otherwise this process becomes the first instance.
  virtual bool hand_over_to_first_instance() = 0;
  // Runs the event loop (setup first) until exit(); returns the exit code.
  virtual int run() = 0;
};

// Opens the desktop (GTK on X11). `args` are the process arguments, the program path first.
Result<std::unique_ptr<Desktop>> open_desktop(const config::Config& config, std::vector<std::string> args);

// Whether a first instance of this user runs now.
bool first_instance_runs(std::string_view identifier);

}  // namespace wobbin::shell
