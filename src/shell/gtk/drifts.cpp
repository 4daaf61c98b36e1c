#include "shell/gtk/drifts.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "shell/gtk/input_shapes.h"
#include "shell/gtk/picture_windows.h"

namespace wobbin::shell {

struct Drifts::Item {
  Drifts* drifts = nullptr;
  GtkWidget* owner = nullptr;
  Drift drift;  // each step differs from the one before it
  cairo_surface_t* picture = nullptr;
  int width = 0, height = 0;  // logical pixels
  GtkWidget* window = nullptr;
  guint timer = 0;
  gint64 start = 0;  // monotonic microseconds at the start of the first turn
  std::size_t step = 0;
  int origin_x = 0, origin_y = 0;  // the owner's, read when it changes (a read asks the X server)
  int x = INT_MIN, y = INT_MIN;    // where the window is, logical pixels
  double opacity = -1;             // what it shows
  bool composited = false;         // faded by the compositor, else drawn faded
  bool mapped = false;
};

struct DriftGlue {
  static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    keep_input_shape(widget);
    auto* item = static_cast<Drifts::Item*>(data);
    item->drifts->draw(*item, cr);
    return TRUE;
  }
  static gboolean tick(gpointer data) {
    auto* item = static_cast<Drifts::Item*>(data);
    item->timer = 0;
    item->drifts->tick(*item);
    return G_SOURCE_REMOVE;
  }
};

namespace {

struct PngReader {
  const std::string* bytes;
  std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (reader->bytes->size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, reader->bytes->data() + reader->at, length);
  reader->at += length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_surface_t* decode_png(const std::string& png) {
  PngReader reader{&png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read_png, &reader);
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) return surface;
  cairo_surface_destroy(surface);
  return nullptr;
}

bool finite(double v) { return std::isfinite(v); }

Result<void> check(const Drift& d) {
  if (!finite(d.scale) || d.scale < 0.25 || d.scale > 8) return Error{"the picture's scale is out of range"};
  if (!finite(d.x) || !finite(d.y) || std::abs(d.x) > 10000 || std::abs(d.y) > 10000) {
    return Error{"the picture's place is out of range"};
  }
  if (d.period.count() < 1 || d.period.count() > 3'600'000) return Error{"the period is out of range"};
  if (d.steps.empty() || d.steps.front().at != 0) return Error{"the first step is not at 0"};
  double last = -1;
  for (const DriftStep& s : d.steps) {
    if (!finite(s.at) || s.at <= last || s.at >= 1) return Error{"the steps are not in order within a turn"};
    if (!finite(s.dx) || !finite(s.dy) || std::abs(s.dx) > 10000 || std::abs(s.dy) > 10000) {
      return Error{"a step moves too far"};
    }
    if (!finite(s.opacity) || s.opacity < 0 || s.opacity > 1) return Error{"an opacity is out of range"};
    last = s.at;
  }
  return Ok();
}

bool same_look(const DriftStep& a, const DriftStep& b) {
  return a.dx == b.dx && a.dy == b.dy && a.opacity == b.opacity;
}

}  // namespace

Drifts::~Drifts() {
  while (!items_.empty()) owner_gone(items_.begin()->first);
}

Result<void> Drifts::show(const std::string& label, GtkWidget* owner, std::optional<Drift> drift) {
  if (!drift) {
    owner_gone(label);
    return Ok();
  }
  if (auto ok = check(*drift); !ok) return ok;
  cairo_surface_t* picture = decode_png(drift->png);
  if (!picture) return Error{"the picture is no PNG"};
  int pixel_width = cairo_image_surface_get_width(picture), pixel_height = cairo_image_surface_get_height(picture);
  if (pixel_width > max_side || pixel_height > max_side) {
    cairo_surface_destroy(picture);
    return Error{"the picture is too large"};
  }
  cairo_surface_set_device_scale(picture, drift->scale, drift->scale);
  owner_gone(label);

  auto* item = new Item;
  item->drifts = this;
  item->owner = owner;
  item->picture = picture;
  item->width = std::max(1, static_cast<int>(std::ceil(pixel_width / drift->scale)));
  item->height = std::max(1, static_cast<int>(std::ceil(pixel_height / drift->scale)));
  item->drift = std::move(*drift);
  item->drift.png.clear();
  auto& steps = item->drift.steps;
  for (std::size_t i = 1; i < steps.size();) {
    if (same_look(steps[i], steps[i - 1])) steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(i));
    else ++i;
  }
  // Turns begin on the clock's whole periods: the pictures that start together (every pet naps
  // at once) step together, one wake-up for them all. Until then the first step holds.
  const gint64 period = item->drift.period.count() * 1000;
  item->start = (g_get_monotonic_time() / period + 1) * period;

  GtkWidget* window = new_picture_window(item->width, item->height);
  gtk_window_resize(GTK_WINDOW(window), item->width, item->height);
  g_signal_connect(window, "draw", G_CALLBACK(DriftGlue::draw), item);
  gtk_widget_realize(window);
  item->composited = gdk_screen_is_composited(gtk_widget_get_screen(window));
  pass_clicks_through(window);
  item->window = window;
  items_[label] = item;
  place(*item);
  return Ok();
}

void Drifts::owner_changed(const std::string& label) {
  if (auto it = items_.find(label); it != items_.end()) place(*it->second);
}

void Drifts::owner_gone(const std::string& label) {
  auto it = items_.find(label);
  if (it == items_.end()) return;
  Item* item = it->second;
  items_.erase(it);
  stop(*item);
  gtk_widget_destroy(item->window);
  cairo_surface_destroy(item->picture);
  delete item;
}

void Drifts::stop(Item& item) {
  if (item.timer) g_source_remove(item.timer);
  item.timer = 0;
}

void Drifts::place(Item& item) {
  bool visible = gtk_widget_get_visible(item.owner) && gtk_widget_get_realized(item.owner);
  if (!visible) {
    // Nothing runs while it cannot be seen; it takes up the turn where the clock is when shown.
    stop(item);
    if (item.mapped) gtk_widget_hide(item.window);
    item.mapped = false;
    item.x = item.y = INT_MIN;  // GTK places it again when it is shown
    return;
  }
  gtk_window_get_position(GTK_WINDOW(item.owner), &item.origin_x, &item.origin_y);
  apply(item);
  if (!item.mapped) {
    gtk_widget_show(item.window);  // drawn as it is mapped
    item.mapped = true;
    stack_below(item.owner, {item.window});
  }
  stop(item);
  schedule(item);
}

void Drifts::apply(Item& item) {
  const auto& steps = item.drift.steps;
  const double period = static_cast<double>(item.drift.period.count()) * 1000;
  double turns = static_cast<double>(g_get_monotonic_time() - item.start) / period;
  double fraction = turns - std::floor(turns);
  std::size_t i = steps.size() - 1;
  while (i > 0 && (turns < 0 || steps[i].at > fraction)) --i;
  item.step = i;
  const DriftStep& s = steps[i];

  int x = item.origin_x + static_cast<int>(std::lround(item.drift.x + s.dx));
  int y = item.origin_y + static_cast<int>(std::lround(item.drift.y + s.dy));
  if (x != item.x || y != item.y) {
    // A mapped window is moved on the desktop directly: GTK's own move goes through its frame
    // clock's layout, several times the work for a window that holds nothing but a picture.
    GdkWindow* window = gtk_widget_get_window(item.window);
    if (item.mapped && window) gdk_window_move(window, x, y);
    else gtk_window_move(GTK_WINDOW(item.window), x, y);
    item.x = x;
    item.y = y;
  }
  if (s.opacity != item.opacity) {
    item.opacity = s.opacity;
    // A compositor fades the window as it draws it, at the cost of one property change; without
    // one the picture is drawn again, fainter.
    GdkWindow* window = gtk_widget_get_window(item.window);
    if (item.composited && window) gdk_window_set_opacity(window, item.opacity);
    else if (item.mapped) gtk_widget_queue_draw(item.window);
  }
}

void Drifts::schedule(Item& item) {
  const auto& steps = item.drift.steps;
  if (steps.size() < 2) return;  // one look: nothing changes
  const gint64 period = item.drift.period.count() * 1000;
  const gint64 now = g_get_monotonic_time();
  // Before the first turn the first step holds until the second's time in it.
  const gint64 turn_start = now < item.start ? item.start : item.start + (now - item.start) / period * period;
  // The next step that looks different, perhaps in the next turn (the last step and the first may
  // look the same).
  std::size_t next = item.step + 1;
  gint64 due = 0;
  if (next < steps.size()) {
    due = turn_start + static_cast<gint64>(steps[next].at * static_cast<double>(period));
  } else {
    next = same_look(steps.front(), steps.back()) ? 1 : 0;
    due = turn_start + period + static_cast<gint64>(steps[next].at * static_cast<double>(period));
  }
  // Whole milliseconds, rounded up: the tick lands within the step, never just before it.
  gint64 wait_ms = std::max<gint64>(0, (due - now + 999) / 1000);
  item.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait_ms), DriftGlue::tick, &item, nullptr);
}

void Drifts::tick(Item& item) {
  apply(item);
  schedule(item);
}

void Drifts::draw(Item& item, cairo_t* cr) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  double opacity = item.composited ? 1 : item.opacity;
  if (opacity <= 0) return;
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, item.picture, 0, 0);
  cairo_paint_with_alpha(cr, opacity);
}

}  // namespace wobbin::shell
