// Input shapes: where a window takes the mouse, whatever the pointer does. Two kinds of desktop
// need help to keep one:
// - a window manager that puts a window in a frame of its own may leave the frame taking every
//   click over the window (icewm, fluxbox): the frame is given the window's shape too;
// - through Xwayland the compositor (mutter) reads a window's input shape only with the first
//   frame the window shows after the shape changed, and forgets it with the next one: there every
//   frame of the window sets its shape again, in one of several forms a pixel apart, so that each
//   frame comes with a change; once frames stop, one more frame follows its change; and a shape
//   there is never empty.
#pragma once

#include <gtk/gtk.h>

#include "shell/shell.h"

namespace wobbin::shell {

// Whether the windows are shown through Xwayland.
bool on_xwayland();

// Gives `window` (a toplevel) its input shape from now on; kept with the window, and given to the
// frame a window manager puts it in unless it is `unmanaged`.
void set_input_shape(GtkWidget* window, InputShape shape, bool unmanaged);

// After the window was mapped: its frame, if it has one now, gets its shape.
void renew_input_shape(GtkWidget* window);

// After the window moved: through Xwayland the frame that shows it in its new place drops the
// shape, so another frame follows that brings it back.
void input_shape_moved(GtkWidget* window);

// From the window's draw handler, at the start of each frame it shows: on Xwayland the shape is
// set once more, so that this frame keeps it.
void keep_input_shape(GtkWidget* window);

}  // namespace wobbin::shell
