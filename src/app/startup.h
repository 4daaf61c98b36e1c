// The steps of start-up that run before the shell exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace wobbin {

// Waits while process `pid` runs: probes every 100 ms, for at most about 10 s.
void wait_for_old_process(std::uint32_t pid);

// Removes the previous and the staging bundle beside `bundle`; never follows a link.
void remove_update_leftovers(const std::filesystem::path& bundle);

}  // namespace wobbin
