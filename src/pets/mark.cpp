// The sleeping mark of a napping pet. The page draws the mark's picture and one turn of its drift
// and fade as held steps once, when the pet falls asleep; the shell plays them beside the pet's
// window, so the mark costs the web view no frame.
#include <glib.h>

#include <cmath>

#include "app/app.h"
#include "pets/pet_file.h"
#include "pets/pets.h"

namespace wobbin::pets {
namespace {

// The exact text that png_data_url_size requires at the start, so picture_bytes can skip this many
// bytes and land on the base64.
constexpr std::string_view png_prefix = "data:image/png;base64,";

// Reads a JSON number and keeps it only when it is finite and inside [low, high], both ends
// included. For example, a scale of 0 against 0.25 to 8 gives "scale is out of range", and text
// gives the converter's error prefixed with `what`.
Result<double> number_within(const json::Value& v, std::string_view what, double low, double high) {
  auto n = json::to_f64(v);
  if (!n) return Error{std::string(what) + ": " + n.error().message};
  if (!std::isfinite(*n) || *n < low || *n > high) return Error{std::string(what) + " is out of range"};
  return *n;
}

// The checks run from cheapest to dearest: the length cap of 262144 bytes comes before any
// decoding. png_data_url_size then refuses any non-base64 character and reads the sides, which
// must be 1 to 512, so 513 by 1 fails. Only after that is the whole picture decoded with glib.
Result<std::string> picture_bytes(const json::Value& v) {
  auto url = json::to_string(v);
  if (!url) return Error{"png: " + url.error().message};
  if (url->size() > max_mark_url_bytes) return Error{"png: the picture is too large"};
  auto size = png_data_url_size(*url);
  if (!size) return Error{"png: " + size.error().message};
  if (size->width == 0 || size->height == 0 || size->width > max_mark_side || size->height > max_mark_side) {
    return Error{"png: the picture is too large"};
  }
  gsize length = 0;
  guchar* bytes = g_base64_decode(url->c_str() + png_prefix.size(), &length);
  // The decoded bytes are copied into the string so the glib buffer can be freed on the next line.
  std::string png(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return png;
}

}  // namespace

// A null mark reads as an empty optional, meaning no mark; sleep_mark passes that to the shell,
// and the test shows that this takes the shown mark away.
Result<std::optional<shell::Drift>> read_sleep_mark(const json::Value& v) {
  if (v.is_null()) return std::optional<shell::Drift>();
  if (!v.is_object()) return Error{"invalid type: " + json::describe(v) + ", expected a mark or null"};
  auto fields = json::Fields::of(v, "sleep mark", {"png", "scale", "x", "y", "period", "steps"});
  if (!fields) return fields.error();
  // Turns an absent key into "missing field `key`", so each required field below fails the same
  // way.
  auto field = [&](std::string_view key) -> Result<const json::Value*> {
    if (const json::Value* found = fields->find(key)) return found;
    return Error{"missing field `" + std::string(key) + "`"};
  };

  shell::Drift drift;
  auto png = field("png");
  if (!png) return png.error();
  auto bytes = picture_bytes(**png);
  if (!bytes) return bytes.error();
  drift.png = std::move(*bytes);

  struct Number {
    std::string_view key;
    double low, high;
    double* into;
  };
  // The period is read as a double so it shares the range check; lround then makes whole
  // milliseconds, so 2600.4 becomes 2600 ms.
  double period = 0;
  // Fields are checked in the order scale, x, y, period, and the first failure is returned.
  for (const Number& n : {Number{"scale", 0.25, 8, &drift.scale}, Number{"x", -max_mark_offset, max_mark_offset, &drift.x},
                          Number{"y", -max_mark_offset, max_mark_offset, &drift.y},
                          Number{"period", 100, 60'000, &period}}) {
    auto found = field(n.key);
    if (!found) return found.error();
    auto value = number_within(**found, n.key, n.low, n.high);
    if (!value) return value.error();
    *n.into = *value;
  }
  drift.period = std::chrono::milliseconds(std::lround(period));

  auto steps_field = field("steps");
  if (!steps_field) return steps_field.error();
  const json::Value& steps = **steps_field;
  if (!steps.is_array() || steps.empty() || steps.size() > max_mark_steps) {
    return Error{"steps: expected 1 to " + std::to_string(max_mark_steps) + " steps"};
  }
  for (const json::Value& step : steps) {
    if (!step.is_array() || step.size() != 4) return Error{"steps: each step is [at, dx, dy, opacity]"};
    shell::DriftStep s;
    auto at = number_within(step[0], "steps: at", 0, 1);
    auto dx = number_within(step[1], "steps: dx", -max_mark_offset, max_mark_offset);
    auto dy = number_within(step[2], "steps: dy", -max_mark_offset, max_mark_offset);
    auto opacity = number_within(step[3], "steps: opacity", 0, 1);
    // All four values are parsed first, and the first error in the order at, dx, dy, opacity is
    // returned.
    for (const auto* r : {&at, &dx, &dy, &opacity}) {
      if (!*r) return r->error();
    }
    s.at = *at;
    s.dx = *dx;
    s.dy = *dy;
    s.opacity = *opacity;
    // The first step must be at exactly 0, and each later one must be above the previous one and
    // below 1. So [0, 0.5, 0.4] fails at 0.4, and [0, 1] fails at 1.
    if (drift.steps.empty() ? s.at != 0 : s.at <= drift.steps.back().at || s.at >= 1) {
      return Error{"steps: the first is at 0 and each later one after it, below 1"};
    }
    drift.steps.push_back(s);
  }
  return std::optional<shell::Drift>(std::move(drift));
}

Result<json::Ordered> sleep_mark(App& app, const std::string& label, const json::Value& mark) {
  auto drift = read_sleep_mark(mark);
  if (!drift) return drift.error();
  if (auto shown = app.shell.show_drift(label, std::move(*drift)); !shown) return shown.error();
  // A shown mark answers the page with JSON null.
  return json::Ordered(nullptr);
}

}  // namespace wobbin::pets
