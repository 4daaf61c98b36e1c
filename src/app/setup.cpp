#include "app/setup.h"

#include "app/app.h"
#include "app/failure.h"
#include "telemetry/telemetry.h"

namespace wobbin {

Result<void> setup(App& app) {
  // Launch statistics.
  bool first = !app.telemetry.saved.with([](const telemetry::Saved& s) { return s.first_sent; });
  telemetry::track_event(app.telemetry, "app_launch", {{"first", first}, {"imported", telemetry::count_pet_files()}});

  start_thread([&app] { telemetry::telemetry_loop(app); });
  return Ok();
}

}  // namespace wobbin
