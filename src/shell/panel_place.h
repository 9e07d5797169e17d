#pragma once
// The panels a shortcut opens (the status panel, the shortlist and export
// pickers): their windows, and where they are placed: on the screen under the
// pointer, else the primary, else the first. On a Wayland session the tray runs
// through XWayland, which knows the pointer only while it is over one of our
// own windows, so there the pointer's place is not known and panels are centred.
#include <gtk/gtk.h>

#include "shell/geometry.h"

namespace corvane::shell {

struct PanelScreen {
  Rect screen;        // the chosen screen's work area (or its whole area)
  double px = 0, py = 0;  // the pointer, when known
  bool pointerKnown = false;
};

PanelScreen panelScreen(GdkDisplay* display, bool workArea = true);

// A panel's window: a popup that never takes the focus from the application
// the user works in, kept off the taskbar and pager, named `name` with a window
// class of its own (so it is never taken for the tray), painted by its owner
// on an RGBA visual where the screen has one (for the rounded corners).
GtkWidget* newPanelWindow(const char* name, GdkWindowTypeHint hint, bool keepAbove);
// Adds a closed rectangle with corners of radius `r` to the path.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r);

}  // namespace corvane::shell
