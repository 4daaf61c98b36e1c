/*
 * Moves queued events out to the pages and keeps the files up to date. telemetry_take hands out
 * one batch at a time under a 30 s lease. telemetry_result ends that lease and drops the delivered
 * events by id. A background loop runs telemetry_pass every minute to queue the daily event and
 * save what changed. quit_after_flush gives the pages a short wait to empty the queue before the
 * app exits.
 */
#include <algorithm>

#include "app/app.h"
#include "app/identity.h"
#include "telemetry/telemetry.h"

namespace wobbin::telemetry {

std::uint64_t day_number(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Days since the system clock's epoch; a time before the epoch gives day 0. Example: 20000*86400
  // + 9*3600 s gives day 20000.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / 86400;
}

bool stats_checked(App& app) { return telemetry_enabled(app.telemetry); }

Result<json::Ordered> telemetry_take(App& app) {
  Telemetry& t = app.telemetry;
  if (!telemetry_enabled(t)) return json::Ordered(nullptr);
  Instant now = app.shell.now();
  // last_take stays held while queue and saved are taken, which is the order the header's lock
  // rule allows.
  return t.last_take.with([&](std::optional<Instant>& last_take) -> Result<json::Ordered> {
    // Another page holds a batch that has not been answered yet.
    if (last_take && now - *last_take < std::chrono::seconds(30)) return json::Ordered(nullptr);
    // The queue is copied, not emptied: events leave it only when telemetry_result reports them
    // delivered.
    auto events = t.queue.copy();
    if (events.empty()) return json::Ordered(nullptr);
    // The lease starts only when a batch is actually handed out, so an empty queue never blocks
    // the next take.
    last_take = now;
    std::string install = t.saved.with([](const Saved& s) { return s.id; });
    json::Ordered batch;
    batch["url"] = app.config.site + "/api/app/event";
    batch["install"] = install;
    batch["version"] = identity::version;
    batch["os"] = "mac";
    batch["arch"] = "x86_64";
    batch["events"] = json::to_ordered(json::Value(events));
    return batch;
  });
}

Result<json::Ordered> telemetry_result(App& app, bool ok, const std::vector<json::Value>& events) {
  Telemetry& t = app.telemetry;
  // Any result ends the lease, so after a failed delivery the next take hands the batch out at
  // once.
  t.last_take.set(std::nullopt);
  if (!ok) return json::Ordered(nullptr);

  auto id_of = [](const json::Value& e) {
    return e.is_object() && e.contains("id") ? e["id"] : json::Value(nullptr);
  };
  std::vector<json::Value> delivered;
  // Delivered events are matched by id, so an event queued while the batch was away stays in the
  // queue.
  for (const auto& e : events) delivered.push_back(id_of(e));
  bool remain = t.queue.with([&](std::vector<json::Value>& queue) {
    std::erase_if(queue, [&](const json::Value& e) {
      return std::find(delivered.begin(), delivered.end(), id_of(e)) != delivered.end();
    });
    return !queue.empty();
  });
  // pending.json follows the queue: it is rewritten, or removed once the queue is empty.
  save_pending(t);
  if (remain) request_flush(app);

  auto has = [&](auto pred) { return std::any_of(events.begin(), events.end(), pred); };
  // Only the delivery of an app_launch event sets first_sent, and it is saved at once.
  if (has([](const json::Value& e) { return e.is_object() && e.value("name", json::Value()) == "app_launch"; })) {
    t.saved.with([](Saved& s) { s.first_sent = true; });
    save_telemetry(t);
  }
  // crash.txt is removed only once its panic report has been delivered. Until then, report_crash
  // at each start finds the report waiting in the queue and does not queue it again.
  if (has([](const json::Value& e) {
        return e.is_object() && e.contains("props") && e["props"].is_object() &&
               e["props"].value("where", json::Value()) == "panic";
      })) {
    if (auto crash = data_file("crash.txt")) {
      std::error_code ec;
      std::filesystem::remove(*crash, ec);
    }
  }
  return json::Ordered(nullptr);
}

void telemetry_pass(App& app) {
  Telemetry& t = app.telemetry;
  if (!telemetry_enabled(t)) return;
  // The daily event waits for 300 s of uptime, then goes out once for each new day number.
  if (app.shell.now() - t.start >= std::chrono::seconds(300)) {
    std::uint64_t day = t.saved.with([](const Saved& s) { return s.day; });
    if (day != day_number(app.shell.wall_now())) track_app_active(app);
  }
  if (t.dirty) save_telemetry(t);
  bool waiting = t.queue.with([](const auto& queue) { return !queue.empty(); });
  if (waiting) {
    save_pending(t);
    request_flush(app);
  }
}

void telemetry_loop(App& app) {
  for (;;) {
    // The loop sleeps first, so the first pass comes 60 s after the loop starts.
    app.shell.sleep_for(std::chrono::seconds(60));
    telemetry_pass(app);
  }
}

void quit_after_flush(App& app) {
  Instant begun = app.shell.now();
  // Whole seconds: the wait gives up from the third second on.
  while (std::chrono::duration_cast<std::chrono::seconds>(app.shell.now() - begun).count() <= 2) {
    bool empty = app.telemetry.queue.with([](const auto& queue) { return queue.empty(); });
    if (empty) break;
    app.shell.sleep_for(std::chrono::milliseconds(50));
  }
  app.shell.exit(0);
}

}  // namespace wobbin::telemetry
