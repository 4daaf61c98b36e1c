/*
 * Builds the small picture windows: a transparent popup that never takes focus, made click-through
 * by the input-shape helpers. The file also finds the X window that the desktop actually stacks,
 * and restacks a group of windows under an owner.
 */
#include "shell/gtk/picture_windows.h"

#include "shell/gtk/input_shapes.h"

namespace wobbin::shell {

GtkWidget* new_picture_window(int width, int height) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_POPUP);
  // Without an RGBA visual the default one is kept, and areas left clear are not see-through.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
    gtk_widget_set_visual(widget, visual);
  }
  gtk_widget_set_app_paintable(widget, TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(widget), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(widget), FALSE);
  // Without a size request GTK makes a window without a child 200 by 200, all of which is
  // composited again with every move.
  gtk_widget_set_size_request(widget, width, height);
  gtk_window_set_default_size(GTK_WINDOW(widget), width, height);
  return widget;
}

// An empty shape is marked unmanaged, so no frame copy is made; on Xwayland, combine still adds
// its one pixel.
void pass_clicks_through(GtkWidget* window) { set_input_shape(window, std::vector<Rect>{}, true); }

::Window stacked_window(Display* display, ::Window window) {
  // Walks up the parents until the child of the root. When a window manager reparented the window,
  // that is its frame. If a query fails, the window reached so far is returned.
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    if (parent == 0 || parent == root) return window;
    window = parent;
  }
}

std::vector<::Window> stack_below(GtkWidget* owner, const std::vector<GtkWidget*>& windows) {
  GdkWindow* above = gtk_widget_get_window(owner);
  if (!above || !GDK_IS_X11_WINDOW(above)) return {};
  GdkDisplay* display = gdk_window_get_display(above);
  Display* x_display = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  // XRestackWindows puts each window directly below the one before it in the array, so the owner's
  // stacked window goes first. Windows without an X11 window are skipped. Errors are trapped
  // because any of these windows may already be gone.
  std::vector<::Window> order{stacked_window(x_display, GDK_WINDOW_XID(above))};
  for (GtkWidget* window : windows) {
    GdkWindow* below = gtk_widget_get_window(window);
    if (below && GDK_IS_X11_WINDOW(below)) order.push_back(GDK_WINDOW_XID(below));
  }
  XRestackWindows(x_display, order.data(), static_cast<int>(order.size()));
  gdk_x11_display_error_trap_pop_ignored(display);
  return order;
}

}  // namespace wobbin::shell
