/*
 * Start-up repairs that need only the file system and the process table: waiting for an earlier
 * process to end, sweeping temporary files from the data folder, and putting back a missing
 * application bundle from a whole leftover beside it. The bundle checks use lstat at every level,
 * so a link anywhere on the way counts as not whole.
 */
#include "app/startup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/identity.h"
#include "files/files.h"
#include "updates/install.h"
#include "updates/relaunch.h"

namespace wobbin {

void wait_for_old_process(std::uint32_t pid) {
  auto begun = std::chrono::steady_clock::now();
  for (;;) {
    // Signal 0 sends nothing; any nonzero return, whether no such process or no permission, ends
    // the wait.
    if (kill(static_cast<pid_t>(pid), 0) != 0) return;  // gone, or not ours to probe
    if (std::chrono::steady_clock::now() - begun >= std::chrono::seconds(10)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void remove_temporary_files() {
  // Appending an empty file name leaves a trailing separator, so parent_path() here is the data
  // folder itself, not the folder above it.
  if (auto data = files::app_data_path(identity::identifier, "")) files::remove_temporary_files(data->parent_path());
}

namespace {

bool real_folder(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool whole_bundle(const std::filesystem::path& folder, const std::string& program) {
  if (!real_folder(folder) || !real_folder(folder / "Contents") || !real_folder(folder / "Contents" / "MacOS")) {
    return false;
  }
  struct stat st {};
  return lstat((folder / "Contents" / "MacOS" / program).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void restore_missing_bundle(const std::filesystem::path& bundle, const std::string& program) {
  struct stat st {};
  if (lstat(bundle.c_str(), &st) == 0) {
    updates::settle_bundle(bundle, program);  // half replaced where the file system could not exchange
    return;
  }
  // Any failure other than absence, such as a permission error, leaves everything as it is.
  if (errno != ENOENT) return;
  auto previous = updates::beside_bundle(bundle, "old");
  auto staging = updates::beside_bundle(bundle, "update");
  if (whole_bundle(previous, program)) {
    rename(previous.c_str(), bundle.c_str());
  } else if (real_folder(staging) && whole_bundle(staging / bundle.filename(), program)) {
    rename((staging / bundle.filename()).c_str(), bundle.c_str());
  }
}

void restore_missing_bundle() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  if (auto bundle = updates::home_bundle_of(exe)) restore_missing_bundle(*bundle, exe.filename().string());
}

void remove_update_leftovers(const std::filesystem::path& bundle) { updates::discard_leftovers(bundle); }

}  // namespace wobbin
