// What the sprite and drift windows share: small click-through windows beside an owner window,
// showing nothing but a picture, stacked just below the owner.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <vector>

namespace wobbin::shell {

// A popup of `width` by `height` logical pixels that shows only what its program draws, clear
// where nothing is, never focused. Not realized yet.
GtkWidget* new_picture_window(int width, int height);

// Every click goes to what is below the window; before it is mapped, and in each frame it draws
// (keep_input_shape).
void pass_clicks_through(GtkWidget* window);

// The window the desktop stacks: the owner itself, or the frame a window manager put it in.
::Window stacked_window(Display* display, ::Window window);

// Stacks `windows` just below `owner`, the first highest, so that what the owner draws stays above
// them. Returns the order the X server was given, the owner's stacked window first; none when the
// owner has no X window.
std::vector<::Window> stack_below(GtkWidget* owner, const std::vector<GtkWidget*>& windows);

}  // namespace wobbin::shell
