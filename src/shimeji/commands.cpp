// The overlay page's commands: what is out, the sound switch, the page's own rectangles that
// catch the mouse, the choice after an import, adding and putting away characters, and problems.
#include <algorithm>

#include "app/app.h"
#include "app/router.h"
#include "shimeji/shimeji.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"

namespace wobbin::shimeji {
namespace {

// Reads one rectangle [x, y, w, h]: anything but an array of exactly four fails with a message
// naming what came instead. Each element goes through json::to_f64, whose error passes on
// unchanged, so [1, 2, 3, "4"] fails on its fourth element.
Result<std::array<double, 4>> to_rect(const json::Value& v) {
  if (!v.is_array()) return Error{"invalid type: " + json::describe(v) + ", expected an array of length 4"};
  if (v.size() != 4) return Error{"invalid length " + std::to_string(v.size()) + ", expected an array of length 4"};
  std::array<double, 4> rect{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = json::to_f64(v[i]);
    if (!n) return n.error();
    rect[i] = *n;
  }
  return rect;
}

// Every element is checked before the bound applies, so one bad rectangle fails the whole list
// even past max_rects. Good ones beyond the bound are dropped, keeping the first max_rects in the
// page's order.
Result<std::vector<std::array<double, 4>>> to_rects(const json::Value& v) {
  if (!v.is_array()) return Error{"invalid type: " + json::describe(v) + ", expected a sequence"};
  std::vector<std::array<double, 4>> rects;
  for (const json::Value& e : v) {
    auto rect = to_rect(e);
    if (!rect) return rect.error();
    // Kept bounded; a page needs one for its menu or chooser.
    if (rects.size() < max_rects) rects.push_back(*rect);
  }
  return rects;
}

// The cursor in the overlay page's pixels, when the overlay exists and the shell can tell.
std::optional<std::array<double, 2>> cursor_in_overlay(App& app) {
  if (!overlay_exists(app)) return std::nullopt;
  auto cursor = app.shell.cursor_position();
  auto origin = app.shell.outer_position(overlay_label);
  auto scale = app.shell.scale_factor(overlay_label);
  // If any of the three queries fails, there is no point at all rather than one built from part of
  // them.
  if (!cursor || !origin || !scale) return std::nullopt;
  // The screen offset from the window's corner is divided by its scale: cursor (300, 250), origin
  // (100, 50) and scale 2 give (100, 100).
  return std::array<double, 2>{(cursor->x - origin->x) / *scale, (cursor->y - origin->y) / *scale};
}

// The first `count` characters (Unicode scalar values) of UTF-8 text; a stray byte counts as one.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    // Each step takes one lead byte and then the continuation bytes (10xxxxxx) after it. So a
    // two-byte "é" counts once, and 101 of them are cut to 200 bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

// Runs in the router on the hit argument before shimeji_hit, so a missing field or bad rectangle
// refuses the call and leaves the stored Hit as it was. The rebuilt object carries the already
// bounded list, so shimeji_hit reads it with get<> and no further checks.
Result<json::Value> read_hit(const json::Value& v) {
  auto fields = json::Fields::of(v, "struct Hit", {"rects", "holding"});
  if (!fields) return fields.error();
  auto rects = fields->required<std::vector<std::array<double, 4>>>("rects", to_rects);
  if (!rects) return rects.error();
  auto holding = fields->required<bool>("holding", json::to_bool);
  if (!holding) return holding.error();
  return json::Value{{"rects", *rects}, {"holding", *holding}};
}

Result<json::Ordered> shimeji_out(App& app) { return json::Ordered(out_list(app)); }

Result<json::Ordered> shimeji_muted(App& app) {
  bool muted = false;
  // update_kept is used here only to read: the lambda copies the flag out and changes nothing.
  update_kept(app, [&](Kept& kept) { muted = kept.muted; });
  return json::Ordered(muted);
}

Result<json::Ordered> shimeji_set_muted(App& app, bool muted) {
  update_kept(app, [&](Kept& kept) { kept.muted = muted; });
  return json::Ordered(nullptr);
}

Result<json::Ordered> shimeji_hit(App& app, const std::string& caller, const json::Value& hit) {
  // Another page could make the overlay catch the mouse over the whole screen.
  if (caller != overlay_label) return Error{"shimeji_hit is for the overlay window only"};
  auto rects = hit["rects"].get<std::vector<std::array<double, 4>>>();
  bool holding = hit["holding"].get<bool>();
  // Stamped so that hit_shape drops this report once hit_timeout passes without another.
  auto at = app.shell.now();
  // The characters' boxes come with the sprite list and stay.
  app.shimeji.hit.with([&](Hit& h) {
    h.rects = std::move(rects);
    h.holding = holding;
    h.at = at;
  });
  // Applies the new shape at once instead of waiting for the cursor thread's pass. apply asks the
  // window only when the shape differs from the one last given.
  follow_hits(app);
  return json::Ordered(nullptr);
}

Result<json::Ordered> shimeji_choosing(App& app) {
  // The choices are copied out and the pending choice stays, so the page can read it again until
  // shimeji_choose answers.
  auto choices = app.shimeji.choosing.with([](const std::optional<Choosing>& c) {
    return c ? std::optional(c->choices) : std::nullopt;
  });
  if (!choices) return json::Ordered(nullptr);
  json::Ordered characters = json::Ordered::array();
  for (const Choice& c : *choices) characters.push_back({{"id", c.id}, {"name", c.name}});
  json::Ordered at(nullptr);
  // The point stays null when the cursor or the overlay's position or scale cannot be read.
  if (auto p = cursor_in_overlay(app)) at = {(*p)[0], (*p)[1]};
  json::Ordered result;
  result["characters"] = std::move(characters);
  result["at"] = std::move(at);
  return result;
}

Result<json::Ordered> shimeji_choose(App& app, const std::optional<std::string>& id) {
  // Takes the pending choice and leaves none in one locked step. So any answer ends the choosing,
  // even an id never offered, and a second answer finds nothing.
  auto taken = app.shimeji.choosing.with([](std::optional<Choosing>& c) { return std::exchange(c, std::nullopt); });
  if (!taken) return json::Ordered(nullptr);
  // The tray is rebuilt after sync_overlay so its toggle matches whether the overlay stayed open.
  if (!id) {
    sync_overlay(app);  // closes when nothing is out
    tray::rebuild_tray_menu(app);
    return json::Ordered(nullptr);
  }
  // Only an offered id is imported, passing on taken->how for counting; any other id is dropped
  // silently.
  bool offered = std::any_of(taken->choices.begin(), taken->choices.end(), [&](const Choice& c) { return c.id == *id; });
  if (offered) {
    shimeji_imported(app, *id, taken->how);
    tray::rebuild_tray_menu(app);
  }
  return json::Ordered(nullptr);
}

Result<json::Ordered> shimeji_put_away(App& app, const std::string& id) {
  update_kept(app, [&](Kept& kept) {
    // Erases only the first matching copy, so with two copies out one stays; an id not out changes
    // nothing, and an empty list lets sync_overlay close the overlay.
    if (auto it = std::find(kept.out.begin(), kept.out.end(), id); it != kept.out.end()) kept.out.erase(it);
  });
  sync_overlay(app);
  tray::rebuild_tray_menu(app);
  return json::Ordered(nullptr);
}

Result<json::Ordered> shimeji_add_another(App& app, const std::string& id) {
  // Counted only when bring_out_character reports success, so an unknown id sends no event; the
  // tray is rebuilt either way.
  if (bring_out_character(app, id)) telemetry::track_pet_added(app, "copy", id, false);
  tray::rebuild_tray_menu(app);
  return json::Ordered(nullptr);
}

Result<json::Ordered> shimeji_problem(App& app, const std::string& reason, const std::string& detail) {
  // A reason outside this list is sent as "other", so only these four values reach telemetry. The
  // detail is cut to its first 100 characters.
  static constexpr std::string_view known[] = {"unknown_action", "bad_expression", "bad_xml", "script_timeout"};
  bool passed = std::find(std::begin(known), std::end(known), reason) != std::end(known);
  telemetry::track_error(app, "shimeji", passed ? reason : "other", first_chars(detail, 100));
  return json::Ordered(nullptr);
}

// Each entry gives a name, its arguments as name, kind and, for records, a reader run before the
// handler, two flags, and the handler. Only shimeji_hit and shimeji_sprites add overlay_label, and
// the tests show both refusing other windows.
std::vector<router::Command> commands() {
  using router::Args;
  using router::Caller;
  using router::Kind;
  return {
      {"shimeji_out", {}, false, false, [](App& app, const Caller&, const Args&) { return shimeji_out(app); }},
      {"shimeji_hit", {{"hit", Kind::record, read_hit}}, true, false,
       [](App& app, const Caller& c, const Args& a) { return shimeji_hit(app, c.label, a.record(0)); }, overlay_label},
      {"shimeji_muted", {}, false, false, [](App& app, const Caller&, const Args&) { return shimeji_muted(app); }},
      {"shimeji_set_muted", {{"muted", Kind::boolean}}, false, false,
       [](App& app, const Caller&, const Args& a) { return shimeji_set_muted(app, a.boolean(0)); }},
      {"shimeji_choosing", {}, false, false,
       [](App& app, const Caller&, const Args&) { return shimeji_choosing(app); }},
      {"shimeji_choose", {{"id", Kind::optional_string}}, false, false,
       [](App& app, const Caller&, const Args& a) { return shimeji_choose(app, a.optional_text(0)); }},
      {"shimeji_put_away", {{"id", Kind::string}}, false, false,
       [](App& app, const Caller&, const Args& a) { return shimeji_put_away(app, a.text(0)); }},
      {"shimeji_add_another", {{"id", Kind::string}}, false, false,
       [](App& app, const Caller&, const Args& a) { return shimeji_add_another(app, a.text(0)); }},
      {"shimeji_problem", {{"reason", Kind::string}, {"detail", Kind::string}}, false, false,
       [](App& app, const Caller&, const Args& a) { return shimeji_problem(app, a.text(0), a.text(1)); }},
      {"shimeji_character", {{"id", Kind::string}}, false, false,
       [](App& app, const Caller&, const Args& a) {
         // The page loads the character afresh: the shell must not draw it with older pictures.
         app.shell.forget_pictures(sprite_picture_key(a.text(0), ""));
         return shimeji_character(a.text(0));
       }},
      {"shimeji_sprites", {{"sprites", Kind::record, read_sprites}}, true, false,
       [](App& app, const Caller& c, const Args& a) { return shimeji_sprites(app, c.label, a.record(0)); },
       overlay_label},
      {"shimeji_sound_play", {{"id", Kind::string}, {"name", Kind::string}, {"volume", Kind::f32}}, false, false,
       [](App& app, const Caller&, const Args& a) { return shimeji_sound_play(app, a.text(0), a.text(1), a.f32(2)); }},
      {"shimeji_sound_stop", {{"id", Kind::optional_string}, {"name", Kind::optional_string}}, false, false,
       [](App& app, const Caller&, const Args& a) {
         return shimeji_sound_stop(app, a.optional_text(0), a.optional_text(1));
       }},
  };
}

}  // namespace wobbin::shimeji
