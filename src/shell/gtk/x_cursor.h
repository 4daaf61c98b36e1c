// The cursor position asked of the X server on the calling thread's own connection, so a thread
// that polls it many times a second neither wakes the main thread nor shares GDK's connection.
#pragma once

#include <string>

#include "common/result.h"
#include "shell/shell.h"

namespace wobbin::shell {

// Physical pixels of the default screen. `display_name` names the X display to open on the
// first call from each thread; the connection lives as long as the thread.
Result<CursorPos> cursor_from_x(const std::string& display_name);

}  // namespace wobbin::shell
