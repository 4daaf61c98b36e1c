#include "app/startup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/identity.h"
#include "files/files.h"
#include "updates/relaunch.h"

namespace wobbin {

void wait_for_old_process(std::uint32_t pid) {
  auto begun = std::chrono::steady_clock::now();
  for (;;) {
    if (kill(static_cast<pid_t>(pid), 0) != 0) return;  // gone, or not ours to probe
    if (std::chrono::steady_clock::now() - begun >= std::chrono::seconds(10)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void remove_temporary_files() {
  if (auto data = files::app_data_path(identity::identifier, "")) files::remove_temporary_files(data->parent_path());
}

void remove_update_leftovers(const std::filesystem::path& bundle) {
  for (std::string_view extension : {"old", "update"}) {
    auto path = updates::beside_bundle(bundle, extension);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)files::remove_tree(path);
    } else {
      unlink(path.c_str());
    }
  }
}

}  // namespace wobbin
