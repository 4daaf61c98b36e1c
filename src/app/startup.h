// The steps of start-up that run before the shell exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace wobbin {

// Waits while process `pid` runs: probes every 100 ms, for at most about 10 s.
void wait_for_old_process(std::uint32_t pid);

// Removes the temporary files that saves interrupted by the end of the process left in the data
// folder. Only the first instance may: another one's saves may be under way.
void remove_temporary_files();

// When `bundle` is missing, which an update of an earlier version cut off between its two renames
// leaves, puts a whole leftover back in its place: the previous bundle when it is whole, else the
// staged one. Whole means a real folder holding the program `program` as a file at
// Contents/MacOS, no link on the way. The previous bundle comes first: that version only made it
// by renaming the whole running bundle, whereas a staged one may be an unpack that was cut short
// and still hold the program. A bundle that an update left half replaced is finished the way its
// program says (updates::settle_bundle).
void restore_missing_bundle(const std::filesystem::path& bundle, const std::string& program);
// The same for the bundle of the running program, which may itself run from such a leftover.
void restore_missing_bundle();

// Removes the previous and the staging bundle beside `bundle`, and what earlier removals could not
// remove; never follows a link.
void remove_update_leftovers(const std::filesystem::path& bundle);

}  // namespace wobbin
