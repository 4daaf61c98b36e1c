// The pet page's speech bubble as the screen shows it.
#pragma once

#include "harness.h"

namespace wobbin::e2e {

// Whether the bubble shows above the pet of window `w`.
bool bubble_shown(Desktop& desk, const WindowInfo& w);
// Whether a long bubble (a note or a reminder, which stay 20 s) shows within `timeout`: one seen
// without a break for 6 s, longer than the pet's own short remarks stay. The window is looked up
// by its role each time, wherever a window manager has put it since.
bool long_bubble_shown(Desktop& desk, const WindowInfo& w, Duration timeout);

}  // namespace wobbin::e2e
