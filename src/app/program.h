// The whole program: prepares the process, assembles the application on the desktop shell and
// hands the main thread to the event loop.
#pragma once

#include <functional>

namespace wobbin {

struct App;
namespace shell {
class Desktop;
}

// Runs just before the event loop, with the handlers in place (end-to-end tests add to them).
using Prepare = std::function<void(shell::Desktop&, App&)>;

[[noreturn]] void run_program(int argc, char** argv, const Prepare& prepare = {});

}  // namespace wobbin
