// Unhandled internal failures: a failed assumption, an uncaught exception, a thread that cannot
// start. Each writes crash.txt ("file:line message"), prints the message and aborts the process.
#pragma once

#include <functional>
#include <source_location>
#include <string>

namespace wobbin {

[[noreturn]] void fail(const std::string& message, std::source_location where = std::source_location::current());

// Checks an assumption the program relies on.
inline void check(bool ok, const char* message, std::source_location where = std::source_location::current()) {
  if (!ok) fail(message, where);
}

// Routes uncaught exceptions to fail(). The first step of the program.
void install_crash_hook();

// Starts a detached thread (2 MiB stack, no name); failing to start one is an internal failure.
void start_thread(std::function<void()> body);

// Ends the process with `code` at once: no static destructors run while other threads still work.
[[noreturn]] void end_process(int code);

}  // namespace wobbin
