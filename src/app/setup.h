// The setup step: runs once on the main thread when the event loop is ready.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace wobbin {

struct App;

Result<void> setup(App& app);

// The reminders links given at launch, in the order they are handled: the launch links first,
// then the arguments. A launch link that is also an argument (on this desktop every launch link
// is one) is handled once.
std::vector<std::string> launch_reminders_links(const Result<std::vector<std::string>>& launch_links,
                                                const std::vector<std::string>& args);

}  // namespace wobbin
