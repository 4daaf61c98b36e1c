#include "shell/gtk/input_shapes.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "shell/gtk/picture_windows.h"

namespace wobbin::shell {
namespace {

struct Kept {
  InputShape shape;
  bool framed = false;
  bool watched = false;  // reparenting is watched
  // Xwayland only:
  unsigned form = 0;          // which form was set last
  guint settled = 0;          // sets the shape again once moves have stopped
  guint still = 0;            // sets the shape again once frames have stopped
  gint64 last_frame = 0;      // monotonic time of the last frame drawn
  bool follow_up = false;     // the next frame is one of ours that brings the shape back
  ~Kept() {
    if (settled) g_source_remove(settled);
    if (still) g_source_remove(still);
  }
};

// Xwayland: the forms cycle through this many pixels. mutter reads a window's shape when it gets
// to the change, which may be several changes later on a busy machine: a form it already holds
// counts as no change, and its next frame would then drop the shape.
constexpr unsigned kForms = 32;
// Xwayland: how long frames stop before a last frame brings the shape back, in case the last one
// reached mutter ahead of the shape it came with.
constexpr guint kStillMs = 1000;

constexpr char kKey[] = "wobbin-input-shape";

Kept& kept_of(GtkWidget* window) {
  auto* kept = static_cast<Kept*>(g_object_get_data(G_OBJECT(window), kKey));
  if (!kept) {
    kept = new Kept;
    g_object_set_data_full(G_OBJECT(window), kKey, kept, [](gpointer p) { delete static_cast<Kept*>(p); });
  }
  return *kept;
}

// Sets the shape on the X window. Through Xwayland it comes in forms that each differ in one
// pixel of the window's bottom row, near its right end, which neither a pet nor a character needs.
// Neither form is empty: mutter forgets a window that takes no click at all when it next looks
// for what is under a pointer that merely moves, and so misses the window when it begins to.
void combine(GtkWidget* window, const Kept& kept) {
  if (!kept.shape) {
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const Rect& r : *kept.shape) {
    cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  if (on_xwayland()) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    int width = gdk_window ? gdk_window_get_width(gdk_window) : 2;
    int height = gdk_window ? gdk_window_get_height(gdk_window) : 1;
    const int span = std::clamp(width, 1, static_cast<int>(kForms));
    cairo_rectangle_int_t pixel{std::max(width - 1 - static_cast<int>(kept.form % kForms) % span, 0),
                                std::max(height - 1, 0), 1, 1};
    cairo_region_xor_rectangle(region, &pixel);
  }
  gtk_widget_input_shape_combine_region(window, region);
  cairo_region_destroy(region);
}

// A window manager that frames the window decides what the frame takes: it is given the
// window's shape, placed where the window sits in it.
void copy_to_frame(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window) || !gtk_widget_get_mapped(window)) return;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  ::Window own = GDK_WINDOW_XID(gdk_window);
  gdk_x11_display_error_trap_push(display);  // the frame may be gone by now
  ::Window frame = stacked_window(x, own);
  if (frame != own) {
    int dx = 0, dy = 0;
    ::Window child = 0;
    if (XTranslateCoordinates(x, own, frame, 0, 0, &dx, &dy, &child)) {
      XShapeCombineShape(x, frame, ShapeInput, dx, dy, own, ShapeInput, ShapeSet);
    }
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

// Xwayland: the shape in its next form, and a frame (of one pixel) that carries it. The change
// goes out a frame ahead of the frame, so mutter has it when the frame comes, whichever it hears
// first of the frame's own change and the frame.
void show_with_shape(GtkWidget* window) {
  Kept& kept = kept_of(window);
  ++kept.form;
  combine(window, kept);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (kept.shape && gdk_window && gtk_widget_get_mapped(window)) {
    kept.follow_up = true;
    GdkRectangle pixel{0, 0, 1, 1};
    gdk_window_invalidate_rect(gdk_window, &pixel, FALSE);
  }
}

gboolean frames_stopped(gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  Kept& kept = kept_of(window);
  const gint64 waited_ms = (g_get_monotonic_time() - kept.last_frame) / 1000;
  if (waited_ms < kStillMs) {
    kept.still = g_timeout_add(kStillMs - static_cast<guint>(waited_ms), frames_stopped, window);
    return G_SOURCE_REMOVE;
  }
  kept.still = 0;
  show_with_shape(window);
  return G_SOURCE_REMOVE;
}

GdkFilterReturn reparented(GdkXEvent* native, GdkEvent*, gpointer window) {
  if (static_cast<const XEvent*>(native)->type == ReparentNotify) copy_to_frame(GTK_WIDGET(window));
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool on_xwayland() {
  // Xwayland names its outputs XWAYLAND0, XWAYLAND1, ...
  static const bool xwayland = [] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
      if (model && std::strncmp(model, "XWAYLAND", 8) == 0) return true;
    }
    return false;
  }();
  return xwayland;
}

void set_input_shape(GtkWidget* window, InputShape shape, bool unmanaged) {
  Kept& kept = kept_of(window);
  kept.shape = std::move(shape);
  kept.framed = !unmanaged;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (kept.framed && !kept.watched && gdk_window) {
    gdk_window_add_filter(gdk_window, reparented, window);
    kept.watched = true;
  }
  if (on_xwayland()) {
    show_with_shape(window);
    return;
  }
  combine(window, kept);
  if (kept.framed) copy_to_frame(window);
}

void renew_input_shape(GtkWidget* window) {
  Kept& kept = kept_of(window);
  // A window manager that frames a window may copy its shape to the frame only when it changes
  // after the window was taken in, which was before it was mapped: set once more.
  combine(window, kept);
  if (kept.framed) copy_to_frame(window);
}

void input_shape_moved(GtkWidget* window) {
  if (!on_xwayland()) return;
  auto* kept = static_cast<Kept*>(g_object_get_data(G_OBJECT(window), kKey));
  if (!kept || !kept->shape) return;
  // Once now, and once more when the window has stood still for a moment: mutter shows the end of
  // a move with a frame of its own, which drops the shape.
  show_with_shape(window);
  if (kept->settled) g_source_remove(kept->settled);
  kept->settled = g_timeout_add(
      250,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<GtkWidget*>(data);
        kept_of(w).settled = 0;
        show_with_shape(w);
        return G_SOURCE_REMOVE;
      },
      window);
}

void keep_input_shape(GtkWidget* window) {
  if (!on_xwayland()) return;
  auto* kept = static_cast<Kept*>(g_object_get_data(G_OBJECT(window), kKey));
  if (!kept || !kept->shape) return;  // the whole window is what mutter falls back to
  ++kept->form;
  combine(window, *kept);
  // One of our own frames needs none after it; the others' last one gets one.
  if (std::exchange(kept->follow_up, false)) return;
  kept->last_frame = g_get_monotonic_time();
  if (!kept->still) kept->still = g_timeout_add(kStillMs, frames_stopped, window);
}

}  // namespace wobbin::shell
