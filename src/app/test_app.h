// Test support: a whole App on the fake shell, with private data folders that go with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/config.h"
#include "app/identity.h"
#include "shell/fake/fake_shell.h"

namespace wobbin::testing {

inline const config::Config& test_config() {
  static const config::Config c = *config::build_context();
  return c;
}

// Points XDG_DATA_HOME (and HOME) at a fresh temporary folder for the life of the object.
class TempData {
 public:
  TempData() {
    char tmpl[] = "/tmp/wobbin-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    std::filesystem::create_directories(root_ / "home");
  }
  ~TempData() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // The program's data folder.
  std::filesystem::path data() const { return root_ / "data" / identity::identifier; }

 private:
  std::filesystem::path root_;
};

struct TestApp {
  TempData temp;  // first: the states below may read their files
  shell::FakeShell shell{test_config()};
  pets::Pets pets;
  std::unique_ptr<telemetry::Telemetry> telemetry = telemetry::load_telemetry(shell.now());
  reminders::Reminders reminders;
  updates::Updates updates;
  shimeji::Shimeji shimeji;
  App app{shell, test_config(), pets, *telemetry, reminders, updates, shimeji, {"wobbin-pet"}};

  // Imports on threads of their own use the app: they end before it goes. The loop ends first, so
  // that none of them waits for a main thread nobody pumps any more.
  ~TestApp() {
    shell.end_loop();
    pets::wait_for_imports(app);
  }

  // Pumps the main thread until the imports on threads of their own have ended; the limit only
  // ends a failing test.
  bool wait_imports(std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    return shell.pump_until([this] { return pets::imports_running(app) == 0; }, limit);
  }

  std::filesystem::path data() const { return temp.data(); }
};

}  // namespace wobbin::testing
