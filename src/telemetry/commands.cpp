/*
 * Builds the router table for the four telemetry commands the pages call. Each entry gives a
 * command name, its typed arguments, two flags and a lambda that unpacks the arguments by position
 * and forwards them to the telemetry function of the same name.
 */
#include "app/app.h"
#include "app/router.h"
#include "telemetry/telemetry.h"

namespace wobbin::telemetry {

std::vector<router::Command> commands() {
  using router::Args;
  using router::Caller;
  using router::Kind;
  // The indices read in each lambda must follow the order of its declared arguments: for
  // telemetry_result, a.boolean(0) is "ok" and a.values(1) is the json array "events".
  return {
      {"telemetry_count", {{"what", Kind::string}}, false, false,
       [](App& app, const Caller&, const Args& a) { return telemetry_count(app, a.text(0)); }},
      {"telemetry_error", {{"place", Kind::string}, {"reason", Kind::string}, {"detail", Kind::string}}, false, false,
       [](App& app, const Caller&, const Args& a) { return telemetry_error(app, a.text(0), a.text(1), a.text(2)); }},
      {"telemetry_take", {}, false, false, [](App& app, const Caller&, const Args&) { return telemetry_take(app); }},
      {"telemetry_result", {{"ok", Kind::boolean}, {"events", Kind::json_array}}, false, false,
       [](App& app, const Caller&, const Args& a) { return telemetry_result(app, a.boolean(0), a.values(1)); }},
  };
}

}  // namespace wobbin::telemetry
