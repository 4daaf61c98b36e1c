// The running application as every feature sees it: the shell, the configuration and the five
// shared states, each reached by its type.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app/config.h"
#include "pets/pets.h"
#include "reminders/reminders.h"
#include "shell/shell.h"
#include "shimeji/shimeji.h"
#include "telemetry/telemetry.h"
#include "updates/updates.h"

namespace wobbin {

struct App {
  shell::Shell& shell;
  const config::Config& config;
  pets::Pets& pets;
  telemetry::Telemetry& telemetry;
  reminders::Reminders& reminders;
  updates::Updates& updates;
  shimeji::Shimeji& shimeji;
  std::vector<std::string> args;  // the process arguments, the program path first
  // True after the tray hid the pets; the overlay is open only while it is false.
  std::atomic<bool> pets_hidden{false};
};

}  // namespace wobbin
