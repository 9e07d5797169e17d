/*
 * Decides the capture session and the desktop kind from variables read through an EnvLookup, so
 * tests can pass their own lookup instead of processEnvironment. Values are lowercased before they
 * are compared, and an unset variable reads as empty.
 */
#include "platform/capture_session.h"

#include <cstdlib>

#include "core/text.h"

namespace corvane::platform {

namespace {

std::string valueOf(const EnvLookup& env, std::string_view name) { return toLowerAscii(env(name).value_or("")); }

}  // namespace

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

CaptureSession captureSessionFrom(const EnvLookup& env) {
  // An explicit override wins; an unrecognised value falls through to the session type.
  const std::string forced = valueOf(env, "CORVANE_CAPTURE");
  if (forced == "x11") return CaptureSession::X11;
  if (forced == "wayland") return CaptureSession::Wayland;
  const std::string type = valueOf(env, "XDG_SESSION_TYPE");
  if (type == "wayland") return CaptureSession::Wayland;
  if (type == "x11") return CaptureSession::X11;
  // Any other session type (for example "tty"), or none at all: a non-empty WAYLAND_DISPLAY means
  // Wayland.
  return env("WAYLAND_DISPLAY").value_or("").empty() ? CaptureSession::X11 : CaptureSession::Wayland;
}

DesktopKind desktopKindFrom(const EnvLookup& env) {
  // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
  const std::string desktop = ":" + valueOf(env, "XDG_CURRENT_DESKTOP") + ":";
  // Wrapping both ends in colons matches whole entries only: ":ubuntu:gnome:" contains ":gnome:",
  // while an unset variable gives "::", which matches no name.
  auto names = [&desktop](std::string_view name) { return desktop.find(":" + std::string(name) + ":") != std::string::npos; };
  if (names("sway") || !env("SWAYSOCK").value_or("").empty()) return DesktopKind::Sway;
  if (names("gnome")) return DesktopKind::Gnome;
  if (names("kde")) return DesktopKind::Kde;
  return DesktopKind::Other;
}

std::string_view captureSessionName(CaptureSession session) {
  return session == CaptureSession::Wayland ? "wayland" : "x11";
}

std::string_view desktopKindName(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::Sway: return "sway";
    case DesktopKind::Gnome: return "gnome";
    case DesktopKind::Kde: return "kde";
    case DesktopKind::Other: return "other";
  }
  return "other";
}

}  // namespace corvane::platform
