// The commands of the pet page's window: which pet it shows, another window, putting it away,
// wandering, its click mask, its sleeping mark, and the user pets' library.
#include <cmath>
#include <limits>

#include "app/app.h"
#include "app/router.h"
#include "pets/pets.h"
#include "tray/tray.h"

namespace wobbin::pets {
namespace {


std::int32_t add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t sub32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

Result<json::Ordered> my_pet(App& app, const std::string& label) { return json::Ordered(pet_of_window(app, label)); }

Result<json::Ordered> set_pet(App& app, const std::string& label, const std::string& pet) {
  // Whether a user pet's file exists is the page's concern: it falls back when loading fails.
  if (!is_builtin_pet(pet) && !is_user_pet_id(pet)) return Error{"no such pet"};
  app.pets.places.with([&](Places& places) {
    if (auto it = places.find(label); it != places.end()) it->second.pet = pet;
  });
  save_pets(app);
  return json::Ordered(nullptr);
}

Result<json::Ordered> add_pet(App& app, const std::string& label) {
  std::string pet = pet_of_window(app, label);
  std::optional<shell::Position> place;
  if (auto at = app.shell.outer_position(label)) place = shell::Position{add32(at->x, beside), at->y};
  add_pet_window(app, place, pet, "copy");
  return json::Ordered(nullptr);
}

Result<json::Ordered> remove_pet(App& app, const std::string& label) {
  if (pet_windows(app).size() < 2) {
    // The last pet is only put away: it comes back from the tray and at the next start.
    if (auto hidden = app.shell.hide(label); !hidden) return hidden.error();
    tray::rebuild_tray_menu(app);
    return json::Ordered(nullptr);
  }
  app.pets.places.with([&](Places& places) { places.erase(label); });
  app.pets.masks.with([&](auto& masks) { masks.erase(label); });
  save_pets(app);
  if (auto gone = app.shell.destroy(label); !gone) return gone.error();
  tray::rebuild_tray_menu(app);
  return json::Ordered(nullptr);
}

Result<json::Ordered> wander(App& app, const std::string& label, double dx) {
  auto at = app.shell.outer_position(label);
  auto scale = app.shell.scale_factor(label);
  auto monitor = app.shell.current_monitor(label);
  if (!at || !scale || !monitor || !*monitor) return json::Ordered(false);
  const double s = *scale;
  const shell::Rect& wa = (*monitor)->work_area;

  std::int32_t step = saturate_i32(std::round(dx * s));  // halves away from zero
  std::int32_t margin = saturate_i32(30 * s);
  std::int32_t width = saturate_i32(window_width * s);
  // The pet may stand out 30 logical pixels beyond either side of the work area.
  std::int32_t low = sub32(wa.x, margin);
  std::int32_t high = sub32(add32(add32(wa.x, wa.width), margin), width);
  std::int32_t wanted = add32(at->x, step);
  std::int32_t moved = high < low ? low : std::max(low, std::min(wanted, high));
  if (moved != at->x) (void)app.shell.set_position(label, shell::Position{moved, at->y});
  return json::Ordered(moved == wanted);
}

Result<json::Ordered> set_hit_mask(App& app, const std::string& label, std::uint32_t w, std::uint32_t h,
                                   std::uint32_t cell, std::vector<std::uint8_t> bits) {
  HitMask mask;
  mask.bits = std::move(bits);
  mask.w = w;
  mask.h = h;
  mask.cell = cell;
  std::vector<shell::Rect> shape = mask_shape(mask);
  app.pets.masks.with([&](auto& masks) { masks[label] = std::move(mask); });
  // What is drawn takes the clicks, wherever the pointer is; a failed change stays as it was.
  if (is_pet_label(label)) (void)app.shell.set_input_shape(label, std::move(shape));
  return json::Ordered(nullptr);
}

void add_pet_from_menu(App& app, std::optional<shell::Position> place, const std::string& pet) {
  add_pet_window(app, place, pet, "menu");
}

std::vector<router::Command> commands() {
  using router::Args;
  using router::Caller;
  using router::Kind;
  return {
      {"my_pet", {}, true, false, [](App& app, const Caller& c, const Args&) { return my_pet(app, c.label); }},
      {"set_pet", {{"pet", Kind::string}}, true, false,
       [](App& app, const Caller& c, const Args& a) { return set_pet(app, c.label, a.text(0)); }},
      {"add_pet", {}, true, true, [](App& app, const Caller& c, const Args&) { return add_pet(app, c.label); }},
      {"remove_pet", {}, true, true, [](App& app, const Caller& c, const Args&) { return remove_pet(app, c.label); }},
      {"wander", {{"dx", Kind::f64}}, true, true,
       [](App& app, const Caller& c, const Args& a) { return wander(app, c.label, a.f64(0)); }},
      {"pet_file", {{"id", Kind::string}}, false, false,
       [](App& app, const Caller&, const Args& a) { return pet_file(app, a.text(0)); }},
      {"list_pets", {}, false, false, [](App& app, const Caller&, const Args&) { return list_pets(app); }},
      {"set_hit_mask", {{"w", Kind::u32}, {"h", Kind::u32}, {"cell", Kind::u32}, {"bits", Kind::u8_array}}, true,
       false,
       [](App& app, const Caller& c, const Args& a) {
         return set_hit_mask(app, c.label, a.u32(0), a.u32(1), a.u32(2), a.bytes(3));
       }},
      {"sleep_mark", {{"mark", Kind::record, [](const json::Value& v) -> Result<json::Value> { return v; }}}, true,
       false, [](App& app, const Caller& c, const Args& a) { return sleep_mark(app, c.label, a.record(0)); }},
  };
}

}  // namespace wobbin::pets
