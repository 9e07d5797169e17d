/*
 * Builds the Settings view of how global shortcuts reach the program, and says what changing a
 * shortcut means on this desktop. The shell registers a state getter and a configure action with
 * installCapturePath. capturePathView and shortcutChangeOnThisDesktop copy them under installMutex
 * and call them after the lock is released. describeCapturePath shapes the state into JSON with
 * the same keys every time. On Wayland without a portal it lists the bindings that
 * desktopBindingLines writes from kRows and the stored accelerators.
 */
#include "capture/capture_path.h"

#include <mutex>

#include "capture/accelerator.h"
#include "capture/hotkey_manager.h"
#include "core/json.h"

namespace corvane::capture {

namespace {

// Guards only the two installed functions. Callers copy them under the lock and call the copies
// after releasing it, so a slow state getter never holds the mutex.
std::mutex installMutex;
std::function<CapturePathState()> installedState;
std::function<Result<void>()> installedConfigure;

struct Row {
  int id;
  const char* action;
  const char* label;
};
// The row order sets the order of the binding lines and of the portal shortcut entries; the
// shortlist row comes first.
constexpr Row kRows[] = {
    {kShortlistHotkeyId, "shortlist", "Shortlist"},
    {kClipHotkeyId, "clip", "Clip to Raw Clips"},
    {kActionHotkeyId, "action", "Actions"},
};

std::string acceleratorFor(int id, const records::Settings& settings) {
  if (id == kShortlistHotkeyId) return shortlistAccelerator(settings);
  if (id == kClipHotkeyId) return clipAccelerator(settings);
  // Any id other than the shortlist and clip ids gets the action accelerator.
  return actionAccelerator(settings);
}

const char* commandFor(int id) {
  // Every id except the clip id maps to the action command. Shortlist rows never reach this
  // function; their lines are written separately with --down/--up or the bare shortlist command.
  if (id == kClipHotkeyId) return "corvane --clip";
  return "corvane --hotkey action";
}

}  // namespace

std::vector<std::string> desktopBindingLines(const std::string& desktop, const records::Settings& settings) {
  std::vector<std::string> lines;
  std::optional<Accelerator> shortlistKey = parseAccelerator(shortlistAccelerator(settings));
  for (const auto& row : kRows) {
    auto key = parseAccelerator(acceleratorFor(row.id, settings));
    // A shortcut whose stored text does not parse is left out of the list; it does not cause a
    // failure.
    if (!key) continue;
    // The clip key is its own only when it differs from the shortlist key.
    if (row.id != kShortlistHotkeyId && shortlistKey && *key == *shortlistKey) continue;
    const bool shortlist = row.id == kShortlistHotkeyId;
    if (desktop == "sway") {
      auto combo = swayBindingText(key->keyCode, key->modifiers);
      // A key without a keysym name drops only its own row.
      if (!combo) continue;
      if (shortlist) {
        // A press and a release binding give the key its tap and hold.
        lines.push_back("bindsym " + *combo + " exec corvane --hotkey shortlist --down");
        lines.push_back("bindsym --release " + *combo + " exec corvane --hotkey shortlist --up");
      } else {
        lines.push_back("bindsym " + *combo + " exec " + commandFor(row.id));
      }
    } else if (desktop == "gnome") {
      auto combo = gnomeBindingText(key->keyCode, key->modifiers);
      if (!combo) continue;
      // GNOME's custom shortcuts run on the press only: the shortlist key taps.
      lines.push_back(std::string(row.label) + ": " + (shortlist ? "corvane --hotkey shortlist" : commandFor(row.id)) +
                      "   (shortcut " + *combo + ")");
    } else {
      // Any desktop other than "sway" and "gnome", including "kde" and "other", gets portal-style
      // trigger text.
      auto combo = portalTriggerText(key->keyCode, key->modifiers);
      if (!combo) continue;
      if (shortlist) {
        lines.push_back(*combo + " pressed: corvane --hotkey shortlist --down");
        lines.push_back(*combo + " released: corvane --hotkey shortlist --up");
      } else {
        lines.push_back(*combo + ": " + commandFor(row.id));
      }
    }
  }
  return lines;
}

Json describeCapturePath(const CapturePathState& state, const records::Settings& settings) {
  if (!state.wayland) {
    // The X11 view fills every key with an empty value, so the page always receives the same
    // shape.
    return Json{{"session", "x11"}, {"path", "x11"}, {"summary", ""}, {"problem", ""}, {"shortcuts", Json::array()},
                {"lines", Json::array()}, {"linesHint", ""}, {"canConfigure", false}};
  }
  Json view{{"session", "wayland"}, {"problem", state.problem}};
  auto shortcuts = Json::array();
  if (state.portalFound) {
    view["path"] = "portal";
    view["summary"] =
        "Wayland session: Corvane's shortcuts come through the desktop's global-shortcuts portal. A tap of the "
        "Shortlist key clips; holding it opens the picker, where you click a note while still holding (on Wayland "
        "no app can take the keyboard; letting go without a click clips to Raw Clips). The mouse button and the "
        "tray's modifier tap work on X11 only.";
    for (const auto& row : kRows) {
      // Shortcuts follow kRows order, not the order of state.triggers. A trigger whose id matches
      // no row is left out, and an id listed twice appears twice.
      for (const auto& [id, trigger] : state.triggers)
        if (id == row.id) shortcuts.push_back(Json{{"action", row.action}, {"label", row.label}, {"trigger", trigger}});
    }
    // Configuring needs an open session and version 2 or later of the interface. An open session
    // at version 1 leaves this false.
    view["canConfigure"] = state.sessionOpen && state.version >= 2;
    view["lines"] = Json::array();
    view["linesHint"] = "";
  } else {
    view["path"] = "commands";
    view["summary"] =
        "Wayland session without a global-shortcuts portal: Corvane cannot see its shortcuts. Bind them in the "
        "desktop's own keyboard settings to the commands below; the mouse button and the tray's modifier tap work "
        "on X11 only.";
    auto lines = Json::array();
    // The lines are built from the settings passed in on each call, so they follow the current
    // bindings rather than the installed state.
    for (auto& line : desktopBindingLines(state.desktop, settings)) lines.push_back(std::move(line));
    view["lines"] = std::move(lines);
    view["linesHint"] =
        state.desktop == "sway"
            ? "Add these lines to ~/.config/sway/config, then reload sway."
            : state.desktop == "gnome"
                  ? "Settings → Keyboard → Keyboard Shortcuts → Custom Shortcuts: add one for each line (GNOME runs "
                    "a command on the press only, so the Shortlist key taps; hold needs a release binding)."
                  : "Bind each key in the desktop's keyboard settings to its command.";
    view["canConfigure"] = false;
  }
  // In the commands path, shortcuts stays an empty array.
  view["shortcuts"] = std::move(shortcuts);
  return view;
}

void installCapturePath(std::function<CapturePathState()> state, std::function<Result<void>()> configure) {
  std::lock_guard lock(installMutex);
  installedState = std::move(state);
  installedConfigure = std::move(configure);
}

Json capturePathView(const records::Settings& settings) {
  std::function<CapturePathState()> state;
  {
    std::lock_guard lock(installMutex);
    state = installedState;
  }
  // Null when no state is installed, which the view treats as X11.
  if (!state) return nullptr;
  return describeCapturePath(state(), settings);
}

std::optional<std::string> shortcutChangeOnThisDesktop() {
  std::function<CapturePathState()> state;
  std::function<Result<void>()> configure;
  {
    std::lock_guard lock(installMutex);
    state = installedState;
    configure = installedConfigure;
  }
  if (!state) return std::nullopt;
  auto now = state();
  if (!now.wayland) return std::nullopt;
  if (!now.portalFound)
    return std::string(
        "On Wayland without a global-shortcuts portal the keys are bound by the desktop: use the lines shown "
        "above in its keyboard settings.");
  // The configure action is tried only where the view would report canConfigure and an action is
  // installed. Its error text is passed to the user unchanged.
  if (now.sessionOpen && now.version >= 2 && configure) {
    auto opened = configure();
    if (opened) return std::string("The desktop's shortcut settings are open: change Corvane's keys there.");
    return opened.error();
  }
  // Reached on Wayland with a portal whose session is closed, whose version is below 2, or when no
  // configure action was installed.
  return std::string(
      "On Wayland the desktop owns global shortcuts: change Corvane's keys in the desktop's own keyboard settings.");
}

}  // namespace corvane::capture
