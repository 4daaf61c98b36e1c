/*
 * Lists the update commands for the router, each pairing a name and argument kinds with a handler
 * that forwards to the matching updates function. update_found's "latest" record goes through
 * read_latest, so a manifest that doesn't parse is refused before the handler runs.
 */
#include "app/app.h"
#include "app/router.h"
#include "updates/updates.h"

namespace wobbin::updates {

std::vector<router::Command> commands() {
  using router::Args;
  using router::Caller;
  using router::Kind;
  return {
      {"update_ask", {}, false, false, [](App& app, const Caller&, const Args&) { return update_ask(app); }},
      {"update_found", {{"latest", Kind::record, read_latest}}, false, false,
       [](App& app, const Caller&, const Args& a) { return update_found(app, a.record(0)); }},
      {"update_apply", {{"body", Kind::raw}}, false, true,
       [](App& app, const Caller&, const Args& a) { return update_apply(app, a.raw()); }},
      {"update_progress", {{"percent", Kind::u8}}, false, false,
       [](App& app, const Caller&, const Args& a) { return update_progress(app, a.u8(0)); }},
      {"update_failed", {{"reason", Kind::string}}, false, false,
       [](App& app, const Caller&, const Args& a) { return update_failed(app, a.text(0)); }},
  };
}

}  // namespace wobbin::updates
