// The overlay window over the primary monitor: opened while characters are out or a choice is
// pending, closed otherwise and while the pets are hidden.
#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "shimeji/shimeji.h"
#include "shimeji/store.h"
#include "telemetry/telemetry.h"

namespace wobbin::shimeji {

bool overlay_exists(App& app) {
  auto labels = app.shell.window_labels();
  return std::find(labels.begin(), labels.end(), overlay_label) != labels.end();
}

bool bring_out_character(App& app, const std::string& id) {
  if (id != builtin_id && !resolve_character(id)) return false;
  if (tell_if_over_bounds(app, id)) return false;  // it would never appear
  if (!mark_shimeji_out(app, id)) return false;
  // A failed send is of no consequence: a new page asks for the whole list.
  if (overlay_exists(app)) app.shell.emit_to(overlay_label, "shimeji-add", id);
  sync_overlay(app);
  return true;
}

void leave_overlay(App& app, const std::vector<std::string>& ids) {
  bool open = overlay_exists(app);
  for (const std::string& id : ids) {
    (void)shimeji_sound_stop(app, id, std::nullopt);
    // Drawn no more; brought out again, it is read afresh.
    app.shell.forget_pictures(sprite_picture_key(id, ""));
    if (open) app.shell.emit_to(overlay_label, "shimeji-delete", id);
  }
}

void shimeji_imported(App& app, const std::string& id, const std::string& how) {
  if (tell_if_over_bounds(app, id)) return;  // it would never appear
  auto out = out_list(app);
  if (std::find(out.begin(), out.end(), id) != out.end()) {
    app.shell.emit_to(overlay_label, "shimeji-note", "Updated!");
    telemetry::track_pet_added(app, how, id, true);
    return;
  }
  bring_out_character(app, id);
  telemetry::track_pet_added(app, how, id, false);
}

namespace {

// Characters kept out from an earlier start (or by hand) that are over the bounds would stay
// invisible: each is told once and is no longer out.
void leave_in_over_bounds(App& app) {
  std::vector<std::string> over;
  auto is_over = [&](const std::string& id) { return std::find(over.begin(), over.end(), id) != over.end(); };
  for (const std::string& id : out_list(app)) {
    if (!is_over(id) && tell_if_over_bounds(app, id)) over.push_back(id);
  }
  if (over.empty()) return;
  update_kept(app, [&](Kept& kept) { std::erase_if(kept.out, is_over); });
}

}  // namespace

void sync_overlay(App& app) {
  // Once a start, before the overlay first opens with what is out.
  if (!app.pets_hidden && !app.shimeji.out_checked.exchange(true)) leave_in_over_bounds(app);
  bool pending = app.shimeji.choosing.with([](const std::optional<Choosing>& c) { return c.has_value(); });
  bool wanted = !app.pets_hidden && (!out_list(app).empty() || pending);
  if (!wanted) {
    // Ended with its page and worker; the next page starts from the out list again.
    app.shell.run_on_main([&app] {
      if (overlay_exists(app)) (void)app.shell.close(overlay_label);
    });
    return;
  }
  open_overlay_window(app);
}

void open_overlay_window(App& app) {
  // One main-thread task, so that two close calls cannot both find it missing and both create it.
  app.shell.run_on_main([&app] {
    if (overlay_exists(app)) return;
    auto primary = app.shell.primary_monitor();
    if (!primary) {
      telemetry::track_error(app, "window", "open_failed", primary.error().message);
      return;
    }
    if (!*primary) return;  // no monitor at all: nothing to cover
    const shell::Monitor& m = **primary;
    const double scale = m.scale > 0 ? m.scale : 1;

    // A new page has reported nothing yet: it starts click-through everywhere.
    app.shimeji.hit.with([&](Hit& hit) {
      hit = Hit{};
      hit.at = app.shell.now();
    });

    shell::WindowOptions o;
    o.label = std::string(overlay_label);
    o.page = "shimeji.html";
    o.title = "Wobbin Pet shimeji";
    o.width = static_cast<int>(std::lround(m.bounds.width / scale));
    o.height = static_cast<int>(std::lround(m.bounds.height / scale));
    o.position = shell::Position{m.bounds.x, m.bounds.y};
    o.visible = true;
    o.click_through = true;
    o.unmanaged = true;  // a frame would take the clicks the overlay lets through
    if (auto created = app.shell.create_window(o); !created) {
      telemetry::track_error(app, "window", "open_failed", created.error().message);
    }
  });
}

}  // namespace wobbin::shimeji
