/*
 * Picks the input service for the session this copy runs in. X11 gets key and button grabs, and
 * every other session value gets a portal-backed service. For the portal path it also registers
 * two callbacks with installCapturePath: one reads the portal's current state and one asks it to
 * configure the shortcuts again. Both callbacks hold the service weakly, so the caller's returned
 * pointer alone keeps it alive.
 */
#include "shell/session_capture.h"

#include "capture/accelerator.h"
#include "capture/capture_path.h"
#include "capture/hotkey_manager.h"
#include "platform/capture_session.h"
#include "platform/linux/portal/portal_input_service.h"
#include "platform/linux/x11/x11_input_service.h"
#include "records/app_log.h"

namespace corvane::shell {

namespace {

// This gives the description the portal options are given for each shortcut id. An id not listed
// here gets the plain name.
std::string hotkeyDescription(int id) {
  switch (id) {
    case capture::kShortlistHotkeyId: return "Corvane Shortlist: tap to clip, hold to pick a note";
    case capture::kClipHotkeyId: return "Corvane: clip to Raw Clips";
    case capture::kFollowupHotkeyId: return "Corvane: clip (follow-up)";
    case capture::kActionHotkeyId: return "Corvane Actions";
  }
  return "Corvane";
}

}  // namespace

std::shared_ptr<platform::InputService> makeSessionInputService() {
  const auto env = platform::processEnvironment();
  // Only an X11 result takes the grab path. Wayland, and any other value captureSessionFrom gives,
  // falls through to the portal.
  if (platform::captureSessionFrom(env) == platform::CaptureSession::X11) {
    records::appLog(records::LogLevel::Info, "capture", "capture path: X11 (key and button grabs on the X server)");
    return platform::makeX11InputService();
  }
  // The desktop name goes both into the log line and into every state snapshot below.
  const std::string desktop(platform::desktopKindName(platform::desktopKindFrom(env)));
  records::appLog(records::LogLevel::Info, "capture",
                  "capture path: Wayland (" + desktop +
                      "): global shortcuts through the desktop portal where it offers them, else the desktop's own "
                      "bindings to corvane --hotkey / --clip");
  platform::PortalOptions options;
  options.triggerFor = capture::portalTriggerText;
  options.describe = hotkeyDescription;
  options.log = [](const std::string& line) { records::appLog(records::LogLevel::Info, "hotkeys", "portal: " + line); };
  auto portal = platform::makePortalInputService(std::move(options));
  // The callbacks outlive this call inside installCapturePath. Holding the portal weakly keeps
  // them from keeping it alive.
  std::weak_ptr<platform::PortalInputService> weak = portal;
  capture::installCapturePath(
      [weak, desktop] {
        capture::CapturePathState state;
        state.wayland = true;
        state.desktop = desktop;
        // Once the service is gone, the snapshot still says Wayland and the desktop, but every
        // portal field keeps its default.
        if (auto service = weak.lock()) {
          auto status = service->status();
          state.portalFound = status.portalFound;
          state.version = status.version;
          state.sessionOpen = status.sessionOpen;
          state.problem = status.problem;
          // Every shortcut the status lists appears once. An unbound one has an empty trigger.
          for (const auto& s : status.shortcuts) state.triggers.emplace_back(s.id, s.bound ? s.boundTrigger : "");
        }
        return state;
      },
      [weak]() -> Result<void> {
        auto service = weak.lock();
        // This gives the caller a failure rather than nothing when the portal service has already
        // been released.
        if (!service) return fail("global shortcuts are not running");
        return service->configureShortcuts();
      });
  return portal;
}

}  // namespace corvane::shell
