// The running bundle and the arguments that carry an update over to the relaunched program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace wobbin::updates {

struct AfterUpdate {
  std::uint32_t pid = 0;
  std::string old_version;
};

// "--after-update <pid> <version>": the first "--after-update" only.
std::optional<AfterUpdate> parse_after_update(const std::vector<std::string>& args);

// "--after-update", this process's id, this version.
std::vector<std::string> relaunch_args();

// The bundle folder that holds the running program, laid out as X.app/Contents/MacOS/<program>.
// Fails with "no bundle" unless the program really sits in such a folder.
Result<std::filesystem::path> bundle_path();
Result<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable);

// The bundle a program at `executable` belongs to, also when it runs from what an interrupted
// update left beside it: the previous bundle (X.old) or the staged new one (X.update/X.app).
std::optional<std::filesystem::path> home_bundle_of(const std::filesystem::path& executable);

// The bundle's path with its extension ("app") replaced by `extension`.
std::filesystem::path beside_bundle(const std::filesystem::path& bundle, std::string_view extension);

}  // namespace wobbin::updates
