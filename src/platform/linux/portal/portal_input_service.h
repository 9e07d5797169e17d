#pragma once
// Global hotkeys on a Wayland session through the desktop portal's
// GlobalShortcuts interface (org.freedesktop.portal.GlobalShortcuts).
//
// One D-Bus connection of its own, used by one thread running its own GLib
// main context (the service's event thread):
// - identity first: where the host registry exists the app id is registered
//   before any other portal call;
// - one session with a fixed token; each portal request subscribes to its
//   Request's Response signal before the call (the path is predicted from the
//   unique name and the handle token);
// - version 1 takes the shortcuts in CreateSession and BindShortcuts is skipped
//   when the reply binds them all; later versions list, then bind every
//   shortcut in one call;
// - Activated/Deactivated become hotkey presses and releases, only for our own
//   session (some portals broadcast to every client); a repeated Activated is
//   ignored and a press with no Deactivated is released after a time-out;
// - the session is re-created when the portal closes it or restarts.
// Keys are never grabbed on Wayland: the keyboard grab, decided buttons and
// synthetic keys fail with "not available on Wayland".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_service.h"

namespace corvane::platform {

struct PortalOptions {
  std::string appId = "com.corvane.app";
  // The preferred trigger ("CTRL+ALT+c") and the description of a hotkey.
  std::function<std::optional<std::string>(uint16_t keyCode, uint32_t modifiers)> triggerFor;
  std::function<std::string(int id)> describe;
  // Arrival times of presses and the release time-out are read from it.
  const Clock* clock = nullptr;  // systemClock() when null
  Duration releaseTimeout = std::chrono::seconds(10);
  // A D-Bus address; empty for the session bus.
  std::string busAddress;
  // State changes worth a line in the application log (event thread).
  std::function<void(const std::string& line)> log;
};

struct PortalShortcut {
  int id = 0;
  std::string shortcutId;       // "hotkey-<id>"
  std::string preferredTrigger;  // what we asked for
  std::string boundTrigger;      // the portal's trigger_description, empty until bound
  bool bound = false;
};

struct PortalStatus {
  bool connected = false;     // the bus answered
  bool portalFound = false;   // a portal with GlobalShortcuts is on the bus
  uint32_t version = 0;       // of the GlobalShortcuts interface
  bool sessionOpen = false;
  std::string problem;        // the last failure, for Settings; empty when none
  std::vector<PortalShortcut> shortcuts;
};

class PortalInputService : public InputService {
 public:
  // What the portal and our session look like now (any thread).
  virtual PortalStatus status() const = 0;
  // Opens the desktop's own dialog for our shortcuts (version ≥ 2). Blocks
  // until the portal answered the call (not the dialog); not on the event thread.
  virtual Result<void> configureShortcuts() = 0;
  // Releases every press older than the time-out (the service's timer calls it).
  virtual void expireHeldShortcuts() = 0;
  // Waits until the event thread has handled everything queued so far and
  // every portal request it started has been answered (tests).
  virtual bool settle(Duration limit) = 0;
};

std::shared_ptr<PortalInputService> makePortalInputService(PortalOptions options);

}  // namespace corvane::platform
