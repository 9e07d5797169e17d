#pragma once
// Capture's entry for the desktop shell: start it once the main loop exists,
// stop it before exit.
#include <memory>
#include <optional>
#include <string>

#include "capture/clip_pipeline.h"
#include "capture/hotkey_manager.h"
#include "capture/mouse_hook.h"
#include "capture/shortlist_controller.h"
#include "core/result.h"
#include "platform/input_service.h"

namespace corvane::capture {

// A front end's global input: the input hook and the hotkeys. They work as a
// pair (a hotkey the service refused is served by the hook; the hook's key
// capture time-out registers the hotkeys again), so they are made, handed on
// and kept together. The front end's services own them for the whole run; the
// hook is reached from the input service's event thread, the main queue, the
// command queue and the clip queue.
struct GlobalInput {
  // Where the bindings are kept: the hook, the hotkeys and the binding
  // commands read and change them there.
  std::shared_ptr<records::SettingsStore> settings;
  std::shared_ptr<MouseHook> hook;
  std::shared_ptr<HotkeyManager> hotkeys;
};
// A hook and hotkeys over `settings`, on the system clock.
GlobalInput makeGlobalInput(std::shared_ptr<records::SettingsStore> settings);

// Main thread. Attaches the hook and the hotkeys to the service, starts it,
// registers the hotkeys and reads the mouse binding. A session without global
// input (Wayland, no XInput2/XTEST) is not an error: the failure is logged and
// returned, and reinstallHook() retries when the permission poll sees it change.
// The shortlist hotkey and the keys taken while picking go to `shortlist`;
// clips that pass the trigger run `pipeline`, whose outbox is retried now.
Result<void> startCapture(const GlobalInput& input, std::shared_ptr<platform::InputService> service,
                          std::shared_ptr<ShortlistController> shortlist, std::shared_ptr<ClipPipeline> pipeline);
// Releases every registration and grab (the shortlist's keyboard grab too) and
// stops the service.
void stopCapture(const GlobalInput& input, ShortlistController& shortlist);

// "reinstall_hook": starts the service when it is not running, re-registers the
// hotkeys and reloads the mouse binding; whether the hook runs now. Main thread
// (waits for it when called elsewhere).
bool reinstallHook(const GlobalInput& input);

// The settings screen closed: an abandoned shortcut capture ends, the hotkeys
// come back and actions are enabled again.
void settingsScreenClosed(const GlobalInput& input);

}  // namespace corvane::capture
