/*
 * Checks that captureSessionFrom and desktopKindFrom decide from environment variables alone, read
 * through a lookup built from a map, so no case depends on the real environment. Each table row
 * pairs a set of variables with the expected answer. For the capture session the cases cover:
 * XDG_SESSION_TYPE deciding over the display variables, WAYLAND_DISPLAY deciding when the session
 * type is tty or absent, and CORVANE_CAPTURE overriding both unless its value is unknown. For the
 * desktop kind they cover names matched within colon-separated lists.
 */
#include "platform/capture_session.h"

#include <gtest/gtest.h>

#include <map>

namespace corvane::platform {
namespace {

// Moves the map into the lambda so the lookup owns it; a missing name gives nullopt, while a name
// set to an empty string, as in the WAYLAND_DISPLAY row, still arrives as a present value.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CaptureSession, PathFollowsTheSessionTheUserIsIn) {
  struct Case {
    std::map<std::string, std::string> env;
    CaptureSession expected;
  };
  const Case cases[] = {
      {{}, CaptureSession::X11},
      {{{"DISPLAY", ":0"}}, CaptureSession::X11},
      {{{"XDG_SESSION_TYPE", "wayland"}}, CaptureSession::Wayland},
      {{{"XDG_SESSION_TYPE", "Wayland"}, {"DISPLAY", ":0"}}, CaptureSession::Wayland},
      // An X11 session that also runs a nested compositor stays on X11.
      {{{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-1"}}, CaptureSession::X11},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, CaptureSession::Wayland},
      // sway started from a console.
      {{{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "wayland-1"}}, CaptureSession::Wayland},
      {{{"XDG_SESSION_TYPE", "tty"}}, CaptureSession::X11},
      {{{"WAYLAND_DISPLAY", ""}}, CaptureSession::X11},
      // Our own window runs on XWayland; that does not decide capture.
      {{{"XDG_SESSION_TYPE", "wayland"}, {"GDK_BACKEND", "x11"}}, CaptureSession::Wayland},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"CORVANE_CAPTURE", "x11"}}, CaptureSession::X11},
      {{{"XDG_SESSION_TYPE", "x11"}, {"CORVANE_CAPTURE", "wayland"}}, CaptureSession::Wayland},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"CORVANE_CAPTURE", "bogus"}}, CaptureSession::Wayland},
  };
  for (const auto& c : cases) {
    std::string described;
    // Spells out each row's variables so a failed expectation names the environment that caused
    // it; std::map iterates in key order, so the text is the same on every run.
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    EXPECT_EQ(captureSessionFrom(envOf(c.env)), c.expected) << described;
  }
}

TEST(CaptureSession, DesktopKindFromItsNames) {
  struct Case {
    std::map<std::string, std::string> env;
    DesktopKind expected;
  };
  // SWAYSOCK alone is enough for Sway, while a name that only starts with sway, such as
  // swayfx-like, is not.
  const Case cases[] = {
      {{}, DesktopKind::Other},
      {{{"XDG_CURRENT_DESKTOP", "sway"}}, DesktopKind::Sway},
      {{{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, DesktopKind::Sway},
      {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, DesktopKind::Gnome},
      {{{"XDG_CURRENT_DESKTOP", "KDE"}}, DesktopKind::Kde},
      {{{"XDG_CURRENT_DESKTOP", "GNOME-Flashback:GNOME"}}, DesktopKind::Gnome},
      {{{"XDG_CURRENT_DESKTOP", "swayfx-like"}}, DesktopKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopKindFrom(envOf(c.env)), c.expected);
}

}  // namespace
}  // namespace corvane::platform
