// The steps of start-up that run before the shell exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace wobbin {

// Waits while process `pid` runs: probes every 100 ms, for at most about 10 s.
void wait_for_old_process(std::uint32_t pid);

// Removes the temporary files that saves interrupted by the end of the process left in the data
// folder. Only the first instance may: another one's saves may be under way.
void remove_temporary_files();

// Removes the previous and the staging bundle beside `bundle`; never follows a link.
void remove_update_leftovers(const std::filesystem::path& bundle);

}  // namespace wobbin
