#pragma once
// How global shortcuts reach Corvane in this session, as Settings shows it:
// X11 grabs, the desktop portal's global shortcuts on Wayland, or (no portal)
// commands the desktop's own key bindings run. The shell installs the state
// of its input service; with nothing installed the session is X11 and there
// is nothing to say.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "records/settings.h"

namespace corvane::capture {

struct CapturePathState {
  bool wayland = false;
  bool portalFound = false;  // a portal with global shortcuts answered
  uint32_t version = 0;      // of its GlobalShortcuts interface
  bool sessionOpen = false;
  std::string problem;       // the portal's last failure, as said to the user
  // Hotkey id → the trigger the desktop shows for it (empty: not bound).
  std::vector<std::pair<int, std::string>> triggers;
  std::string desktop = "other";  // "sway", "gnome", "kde", "other"
};

// {"session":"x11"|"wayland","path":"x11"|"portal"|"commands","summary":…,
//  "problem":…,"shortcuts":[{"action","label","trigger"}],"lines":[…],
//  "linesHint":…,"canConfigure":bool}
Json describeCapturePath(const CapturePathState& state, const records::Settings& settings);

// The lines a desktop without the portal binds the shortcuts with.
std::vector<std::string> desktopBindingLines(const std::string& desktop, const records::Settings& settings);

void installCapturePath(std::function<CapturePathState()> state, std::function<Result<void>()> configure);
// The installed state described with `settings`' shortcuts; null on X11.
Json capturePathView(const records::Settings& settings);
// On Wayland, what "change the shortcut" does instead of listening for keys:
// the desktop's own dialog where the portal has one, else where to change
// them. Nothing on X11.
std::optional<std::string> shortcutChangeOnThisDesktop();

}  // namespace corvane::capture
