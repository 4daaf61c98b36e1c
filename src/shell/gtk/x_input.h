// The pointer and the user's input as the X server tells a polling thread on the thread's own
// connection: such a thread neither wakes the main thread nor shares GDK's connection, and can
// sleep while the user does nothing.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"
#include "shell/shell.h"

namespace wobbin::shell {

// `display_name` names the X display each thread opens on its first call; the connection lives
// as long as the thread.

// Physical pixels of the default screen. Through Xwayland, over no X window is over a Wayland one.
Result<CursorPos> cursor_from_x(const std::string& display_name, bool xwayland);

// Waits for raw input events (XInput 2) of `kind` or the timeout; true when input came.
Result<bool> wait_for_x_input(const std::string& display_name, InputKind kind, std::chrono::milliseconds timeout);

}  // namespace wobbin::shell
