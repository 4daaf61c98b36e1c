// The install as the user sees it: the tray's update item asks one pet page to download the
// offered build, the page reports progress and hands the archive back, and every failure ends
// in one place that says so and opens the download page.
#include <algorithm>

#include "app/app.h"
#include "app/failure.h"
#include "app/identity.h"
#include "pets/pets.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/relaunch.h"
#include "updates/updates.h"

namespace wobbin::updates {
namespace {

// The keys in the order of the record: url, bytes, signature.
json::Ordered install_request(const UpdateFile& file) {
  return {{"url", file.url}, {"bytes", file.bytes}, {"signature", file.signature}};
}

// The running program's own file name, which the new bundle holds at the same place.
Result<std::string> program_name() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{ec.message()};
  // Where the bundle's entries were replaced one by one and put back, the name this process was
  // started from is gone, though the same file is in place again.
  std::string name = exe.filename().string();
  constexpr std::string_view gone = " (deleted)";
  if (name.size() > gone.size() && name.ends_with(gone)) name.resize(name.size() - gone.size());
  return name;
}

}  // namespace

void track_update(App& app, std::string_view step, std::optional<std::string_view> reason) {
  telemetry::track_event(app.telemetry, "app_update",
                         {{"step", std::string(step)},
                          {"from_version", identity::version},
                          {"reason", reason ? json::Value(std::string(*reason)) : json::Value(nullptr)}});
}

void start_update(App& app) {
  auto offered = app.updates.offered.copy();
  auto windows = pets::pet_windows(app);
  if (!offered || windows.empty()) {
    (void)app.shell.open_url(download_page(app));
    return;
  }
  bool busy = app.updates.installing.with([](bool& installing) {
    if (installing) return true;
    installing = true;
    return false;
  });
  if (busy) return;
  track_update(app, "start", std::nullopt);
  tray::rebuild_tray_menu(app);
  pets::pet_note(app, "Updating…", true);
  app.shell.emit_to(windows.front(), "update-install", install_request(*offered));
}

Result<json::Ordered> update_progress(App& app, std::uint8_t percent) {
  std::string text = "Updating… " + std::to_string(std::min<int>(percent, 100)) + "%";
  pets::pet_note(app, text, true);
  if (auto item = app.updates.progress_item.copy()) (void)app.shell.set_menu_item_text(*item, text);
  return json::Ordered(nullptr);
}

Result<json::Ordered> update_failed(App& app, const std::string& reason) {
  fail_update(app, reason == "network" ? "network" : "other", reason);
  return json::Ordered(nullptr);
}

void fail_update(App& app, std::string_view reason, std::string_view detail) {
  app.updates.installing.set(false);
  app.updates.progress_item.set(std::nullopt);
  track_update(app, "failed", reason);
  telemetry::track_error(app, "update", reason, detail);
  tray::rebuild_tray_menu(app);
  pets::pet_note(app, std::string(failed_note), false);
  (void)app.shell.open_url(download_page(app));
}

Result<json::Ordered> update_apply(App& app, const std::optional<std::string>& raw) {
  auto failed = [&](std::string_view reason, std::string_view detail) {
    fail_update(app, reason, detail);
    return json::Ordered(nullptr);
  };
  if (!raw) return failed("other", "no file came");
  auto offered = app.updates.offered.copy();
  if (!offered) return failed("other", "no update was asked for");
  // Nothing on disk is touched before the archive is known to be the maker's.
  if (auto r = verify_minisign(*raw, offered->signature, app.config.update_key); !r) {
    return failed("signature", r.error().message);
  }
  auto bundle = bundle_path();
  if (!bundle) return failed("write", bundle.error().message);
  auto name = program_name();
  if (!name) return failed("write", name.error().message);
  Result<void> installed = [&] {
    std::lock_guard one_at_a_time(app.updates.install);
    return install_bundle(*bundle, *raw, *name, relaunch_args(), start_detached, unpack_limits(raw->size()));
  }();
  if (!installed) return failed("write", installed.error().message);
  telemetry::save_telemetry(app.telemetry);
  telemetry::save_pending(app.telemetry);
  if (!app.shell.run_on_main([&app] { app.shell.exit(0); })) end_process(0);
  return json::Ordered(nullptr);
}

void after_update_notice(App& app) {
  auto after = parse_after_update(app.args);
  if (!after) return;
  telemetry::track_event(app.telemetry, "app_update",
                         {{"step", "done"}, {"from_version", telemetry::scrub_paths(after->old_version)}});
  pets::pet_note_later(app, std::string("Updated to ") + identity::version + "!");
}

}  // namespace wobbin::updates
