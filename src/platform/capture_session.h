#pragma once
// Which input path global capture takes in this session, decided from the
// environment alone (no connection is opened).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

enum class CaptureSession {
  X11,      // grabs and raw events on the X server
  Wayland,  // the desktop portal's global shortcuts, else commands bound by the desktop
};

// The desktop the user is on, for the lines Settings suggests when there is
// no portal to bind keys through.
enum class DesktopKind { Sway, Gnome, Kde, Other };

// Looks a variable up; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup processEnvironment();

// CORVANE_CAPTURE=x11|wayland decides when set; else XDG_SESSION_TYPE=wayland,
// or a WAYLAND_DISPLAY with no XDG_SESSION_TYPE=x11 (a compositor started from
// a console says "tty"), is Wayland; everything else is X11.
CaptureSession captureSessionFrom(const EnvLookup& env);
DesktopKind desktopKindFrom(const EnvLookup& env);

std::string_view captureSessionName(CaptureSession session);  // "x11", "wayland"
std::string_view desktopKindName(DesktopKind kind);           // "sway", "gnome", "kde", "other"

}  // namespace corvane::platform
