// A native Wayland window for the end-to-end tests of a Wayland session: it covers the screen
// below everything else and prints every button press it receives ("press BUTTON X Y") and every
// move of the pointer over it ("motion X Y"), after "ready" once it is shown. Run with
// GDK_BACKEND=wayland.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean pressed(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS) {
    std::printf("press %u %.0f %.0f\n", event->button, event->x_root, event->y_root);
    std::fflush(stdout);
  }
  return TRUE;
}

gboolean moved(GtkWidget*, GdkEventMotion* event, gpointer) {
  std::printf("motion %.0f %.0f\n", event->x_root, event->y_root);
  std::fflush(stdout);
  return TRUE;
}

gboolean shown(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "catcher");
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(pressed), nullptr);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(moved), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(shown), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
