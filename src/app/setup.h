// The setup step: runs once on the main thread when the event loop is ready.
#pragma once

#include "common/result.h"

namespace wobbin {

struct App;

Result<void> setup(App& app);

}  // namespace wobbin
