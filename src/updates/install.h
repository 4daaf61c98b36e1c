// Putting a downloaded bundle in place of the running one: unpacking into staging, the checks on
// what the archive held, the swap and the relaunch, each undone when a later step fails.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wobbin::updates {

// Starts `program` with `args`; the error is the system's text.
using Launcher = std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// Starts `program` in a session of its own with only the standard descriptors, and does not wait.
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs /usr/bin/tar to unpack `archive` into `into` and waits for it.
Result<void> untar(const std::filesystem::path& archive, const std::filesystem::path& into);

// After tar: `staging` holds the archive and exactly one folder named `name`, a real folder in
// which every entry is a folder, a file, or a link that stays inside it.
bool unpacked_safely(const std::filesystem::path& staging, const std::filesystem::path& archive,
                     const std::string& name);

// Unpacks `archive` beside `bundle`, swaps the bundles and starts `program_name` of the new one
// with `args`. Fails with the detail of the failure after undoing what it had done; on success the
// old bundle waits as the "old" leftover.
Result<void> install_bundle(const std::filesystem::path& bundle, std::string_view archive,
                            const std::string& program_name, const std::vector<std::string>& args,
                            const Launcher& start);

}  // namespace wobbin::updates
