/*
 * Builds and reads the arguments that pass the old process id and version to a relaunched program,
 * and works out bundle folders from a program's path. bundle_path_of and home_bundle_of only take
 * apart path components and never touch the disk, while bundle_path resolves the running program
 * first. home_bundle_of uses beside_bundle to map a previous or staged copy back to the bundle's
 * name.
 */
#include "updates/relaunch.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "app/identity.h"

namespace wobbin::updates {

// Only the first "--after-update" counts, and both arguments after it are needed;
// {"--after-update", "+42", "0.6.0"} gives pid 42 and old version "0.6.0". A pid that is empty,
// holds other characters or exceeds 32 bits gives nullopt.
std::optional<AfterUpdate> parse_after_update(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--after-update");
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  std::string_view pid_text = *(it + 1);
  // from_chars does not accept a leading "+", so it is dropped here.
  if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid_text.empty() || ec != std::errc() || end != pid_text.data() + pid_text.size()) return std::nullopt;
  if (it + 2 == args.end()) return std::nullopt;
  return AfterUpdate{pid, *(it + 2)};
}

std::vector<std::string> relaunch_args() {
  return {"--after-update", std::to_string(getpid()), identity::version};
}

Result<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable) {
  auto macos = executable.parent_path();
  auto contents = macos.parent_path();
  auto bundle = contents.parent_path();
  // /Applications/W.app/Contents/MacOS/p gives /Applications/W.app; a folder named only ".app" is
  // refused.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app" ||
      bundle.filename() == ".app") {
    return Error{"no bundle"};
  }
  return bundle;
}

std::optional<std::filesystem::path> home_bundle_of(const std::filesystem::path& executable) {
  auto macos = executable.parent_path();
  auto contents = macos.parent_path();
  auto folder = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  std::string name = folder.filename().string();
  // /A/W.old/Contents/MacOS/p maps to /A/W.app.
  if (folder.extension() == ".old" && name != ".old") return beside_bundle(folder, "app");
  if (folder.extension() != ".app" || name == ".app") return std::nullopt;
  auto staging = folder.parent_path();
  // /A/W.update/W.app/Contents/MacOS/p maps to /A/W.app only when the staging folder's name, with
  // "app" as its extension, equals the staged bundle's; otherwise the staged bundle itself is
  // returned.
  if (staging.extension() == ".update" && beside_bundle(staging.filename(), "app") == folder.filename()) {
    return staging.parent_path() / folder.filename();
  }
  return folder;
}

Result<std::filesystem::path> bundle_path() {
  std::error_code ec;
  // The running program's path is read through the /proc/self/exe link, and a failed read returns
  // the system's message.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{ec.message()};
  return bundle_path_of(exe);
}

std::filesystem::path beside_bundle(const std::filesystem::path& bundle, std::string_view extension) {
  std::filesystem::path p = bundle;
  // replace_extension adds the dot when `extension` lacks one, so "app" turns X.old into X.app.
  p.replace_extension(extension);
  return p;
}

}  // namespace wobbin::updates
