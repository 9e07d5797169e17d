/*
 * Builds the popup windows that panels draw into, traces the rounded-rectangle path their
 * backgrounds fill, and picks the screen rectangle a panel is placed in. panelScreen looks for the
 * monitor under the pointer, then the primary monitor, then monitor 0. When the display reports
 * none of these it keeps kFallbackVisibleFrame. The pointer is read only outside a Wayland
 * session. Callers pass the returned screen and pointer to their own frame helpers.
 */
#include "shell/panel_place.h"

#include <cmath>

#include "platform/capture_session.h"

namespace corvane::shell {

GtkWidget* newPanelWindow(const char* name, GdkWindowTypeHint hint, bool keepAbove) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), hint);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  if (keepAbove) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_widget_set_name(window, name);
  // gtk_window_set_wmclass is deprecated in GTK 3, so its warning is silenced for this one call
  // only.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(window), name, "Corvane");
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_set_app_paintable(window, TRUE);
  // gdk_screen_get_rgba_visual gives null when the screen offers no RGBA visual; the window then
  // keeps its default visual.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, rgba);
  return window;
}

// Goes clockwise from the top-right corner, and each cairo_arc draws a line from the current
// point, which gives the straight edges. For x=0, y=0, w=280, h=132, r=10 the arc centres are
// (270,10), (270,122), (10,122) and (10,10). `r` should not exceed half of `w` or `h`, or the arcs
// cross.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

PanelScreen panelScreen(GdkDisplay* display, bool workArea) {
  PanelScreen out;
  out.screen = kFallbackVisibleFrame;
  GdkMonitor* monitor = nullptr;
  const bool wayland =
      platform::captureSessionFrom(platform::processEnvironment()) == platform::CaptureSession::Wayland;
  // On Wayland this step is skipped, so pointerKnown stays false and px and py stay 0.
  if (!wayland) {
    int px = 0, py = 0;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
      gdk_device_get_position(pointer, nullptr, &px, &py);
      monitor = gdk_display_get_monitor_at_point(display, px, py);
      out.px = px;
      out.py = py;
      out.pointerKnown = true;
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    // The work area leaves out what the desktop reserves, such as its panels; the geometry is the
    // whole monitor.
    if (workArea) gdk_monitor_get_workarea(monitor, &area);
    else gdk_monitor_get_geometry(monitor, &area);
    out.screen = {double(area.x), double(area.y), double(area.width), double(area.height)};
  }
  return out;
}

}  // namespace corvane::shell
