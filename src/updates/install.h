// Putting a downloaded bundle in place of the running one: unpacking into staging, the checks on
// what the archive held, the swap and the relaunch, each undone when a later step fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// How far an unpack may go before it is given up.
struct UnpackLimits {
  std::uint64_t max_bytes = 0;  // of the unpacked tar stream
  std::uint64_t keep_free = 0;  // bytes left free on the file system unpacked into
};

// For an archive of `archive_bytes`: many times its size (a bundle packs to a third or so), with a
// floor for small archives, whose tar padding alone is many times their packed size; and a margin
// of free space that the unpack never eats into.
UnpackLimits unpack_limits(std::uint64_t archive_bytes);

// /usr/bin/tar reading a tar stream on its standard input, in a process group of its own; killed
// when the thread that started it ends, so it never outlives the program. Dropping it kills the
// whole group and reaps it.
class TarChild {
 public:
  static Result<TarChild> start(const std::filesystem::path& into, int input);
  TarChild(TarChild&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  TarChild& operator=(TarChild&&) = delete;
  TarChild(const TarChild&) = delete;
  ~TarChild();

  pid_t pid() const { return pid_; }
  // Waits for tar to end, then ends what is left of its group; true when tar succeeded.
  bool finish();

 private:
  explicit TarChild(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Unpacks the gzip-compressed tar `archive` into the folder `into` on the calling thread. Gives up
// with "couldn't unpack" when the archive is not one, when tar fails, when the unpacked stream
// grows past `limits.max_bytes` or when free space falls below `limits.keep_free`; tar is then
// stopped at once and what it wrote stays for the caller to remove.
Result<void> unpack(std::string_view archive, const std::filesystem::path& into, const UnpackLimits& limits);

// Clears the set-user-id, set-group-id and sticky bits of `root` and everything under it; links
// are neither followed nor changed.
Result<void> clear_special_bits(const std::filesystem::path& root);

// After tar: `staging` holds exactly one folder named `name`, a real folder in which every entry
// is a folder, a file, or a link that stays inside it, the links on its way followed.
bool unpacked_safely(const std::filesystem::path& staging, const std::string& name);

// Swaps what the paths `a` and `b` name in one step: 0, or the error number of the refusal.
using Exchange = int (*)(const std::filesystem::path& a, const std::filesystem::path& b);
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Where the bundles went, so that the swap can be undone and the old bundle removed.
struct Swapped {
  bool exchanged = false;
  std::filesystem::path old_bundle;
  std::string program_name;
};

// Puts the bundle folder `fresh` at `bundle`'s path; `program_name` is the program in both, at
// Contents/MacOS. Exchanged, the path names a whole bundle at every moment and the old bundle ends
// at `fresh`'s path. Where the file system cannot exchange (EINVAL, ENOSYS, EOPNOTSUPP) the
// bundle folder stays and its entries are replaced one rename each, the program last, after a
// copy of the old bundle made of second names of its files has been put at `previous`: the
// bundle and its program can be started at every moment, and a start that finds the bundle half
// replaced finishes the way its program says (settle_bundle).
Result<Swapped> swap_bundles(const std::filesystem::path& fresh, const std::filesystem::path& bundle,
                             const std::filesystem::path& previous, const std::string& program_name,
                             Exchange exchange = exchange_paths);
// Puts the old bundle back at `bundle` and the new one back at `fresh`; errors are ignored.
void undo_swap(const Swapped& swapped, const std::filesystem::path& fresh, const std::filesystem::path& bundle,
               Exchange exchange = exchange_paths);

// After an update that was cut off while it replaced the bundle's entries one by one: makes the
// bundle wholly the previous bundle or the staged one, whichever its program is (the same file);
// nothing when it is neither's.
void settle_bundle(const std::filesystem::path& bundle, const std::string& program_name);

// Removes a leftover of an update (staging, the previous bundle) after renaming it to its name
// followed by "-" and six letters, which nothing reads: what cannot be removed (a folder that is
// not the user's) is out of the way of the next update, and never read half removed.
void discard(const std::filesystem::path& path);
// Discards the previous and the staging bundle beside `bundle`, and removes what earlier discards
// left; never follows a link.
void discard_leftovers(const std::filesystem::path& bundle);

// Unpacks `archive` beside `bundle` within `limits`, swaps the bundles and starts `program_name`
// of the new one with `args`. Fails with the detail of the failure after undoing what it had
// done; on success the old bundle has been removed and only the new one is left.
Result<void> install_bundle(const std::filesystem::path& bundle, std::string_view archive,
                            const std::string& program_name, const std::vector<std::string>& args,
                            const Launcher& start, const UnpackLimits& limits);

}  // namespace wobbin::updates
