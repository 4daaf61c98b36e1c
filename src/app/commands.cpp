/*
 * Concatenates the command lists of telemetry, pets, updates and shimeji, in that order, into one
 * static table. It is built on the first call and lives for the rest of the program, so the
 * returned span stays valid.
 */
#include "app/commands.h"

#include "pets/pets.h"
#include "shimeji/shimeji.h"
#include "telemetry/telemetry.h"
#include "updates/updates.h"

namespace wobbin {

std::span<const router::Command> command_table() {
  static const std::vector<router::Command> table = [] {
    std::vector<router::Command> all;
    for (auto&& part : {telemetry::commands(), pets::commands(), updates::commands(), shimeji::commands()}) {
      for (auto& command : part) all.push_back(command);
    }
    return all;
  }();
  return table;
}

}  // namespace wobbin
