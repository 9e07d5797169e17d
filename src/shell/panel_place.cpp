#include "shell/panel_place.h"

#include "platform/capture_session.h"

namespace corvane::shell {

PanelScreen panelScreen(GdkDisplay* display, bool workArea) {
  PanelScreen out;
  out.screen = kFallbackVisibleFrame;
  GdkMonitor* monitor = nullptr;
  const bool wayland =
      platform::captureSessionFrom(platform::processEnvironment()) == platform::CaptureSession::Wayland;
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
    if (workArea) gdk_monitor_get_workarea(monitor, &area);
    else gdk_monitor_get_geometry(monitor, &area);
    out.screen = {double(area.x), double(area.y), double(area.width), double(area.height)};
  }
  return out;
}

}  // namespace corvane::shell
