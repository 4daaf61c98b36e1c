#include "shell/gtk/input_shapes.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <cstring>

#include "shell/gtk/picture_windows.h"

namespace wobbin::shell {
namespace {

struct Kept {
  InputShape shape;
  bool framed = false;
  bool odd = false;      // Xwayland: which of the two forms was set last
  bool watched = false;  // reparenting is watched
  guint settled = 0;     // Xwayland: the timer that sets the shape again once moves have stopped
  ~Kept() {
    if (settled) g_source_remove(settled);
  }
};

constexpr char kKey[] = "wobbin-input-shape";

Kept& kept_of(GtkWidget* window) {
  auto* kept = static_cast<Kept*>(g_object_get_data(G_OBJECT(window), kKey));
  if (!kept) {
    kept = new Kept;
    g_object_set_data_full(G_OBJECT(window), kKey, kept, [](gpointer p) { delete static_cast<Kept*>(p); });
  }
  return *kept;
}

// Sets the shape on the X window. Through Xwayland it comes in two forms that differ in one
// pixel of the window's bottom row, at its right end, which neither a pet nor a character needs.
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
    cairo_rectangle_int_t pixel{std::max(width - (kept.odd ? 1 : 2), 0), std::max(height - 1, 0), 1, 1};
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

// Xwayland: the shape in its other form, and a frame (of one pixel) that carries it.
void show_with_shape(GtkWidget* window) {
  Kept& kept = kept_of(window);
  kept.odd = !kept.odd;
  combine(window, kept);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (kept.shape && gdk_window && gtk_widget_get_mapped(window)) {
    GdkRectangle pixel{0, 0, 1, 1};
    gdk_window_invalidate_rect(gdk_window, &pixel, FALSE);
  }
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
  kept->odd = !kept->odd;
  combine(window, *kept);
}

}  // namespace wobbin::shell
