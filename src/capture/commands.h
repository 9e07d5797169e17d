#pragma once
// Capture's commands: bindings ("get_config", "set_binding", "set_mouse",
// "mark_configured", "mark_tutorial_seen") and the hook ("begin_key_capture",
// "end_key_capture", "set_onboarding", "set_onboarding_step",
// "set_actions_enabled", "begin_mouse_capture", "cancel_mouse_capture",
// "reinstall_hook").
#include <memory>

#include "bridge/command.h"
#include "capture/capture.h"
#include "platform/user_defaults.h"

namespace corvane::capture {
// The commands act on `input`: the bindings re-register its hotkeys (on the
// main thread), the hook's commands reach its hook. "get_config" reads and
// the mark commands set their flags in `defaults`.
void installCaptureCommands(bridge::Router& router, GlobalInput input,
                            std::shared_ptr<platform::UserDefaults> defaults);
}  // namespace corvane::capture
