#pragma once
// The shell's side of system integration: the update checks' notices, the
// "Check for Updates…" action, and the tray lock's password dialog.
#include <memory>

#include "integration/updates.h"
#include "platform/owner_auth.h"
#include "shell/window_controller.h"

namespace corvane::shell {

// Fills the updater seams: scheduled and user checks of `updates`.
void installSystemIntegrationSeams(std::shared_ptr<integration::UpdateService> updates);

// The lock in front of show: asked whenever "requireBiometricUnlock" is on,
// the password checked by `auth` (none: the tray stays locked and says why).
void installUnlockGate(WindowServices& services, std::shared_ptr<platform::OwnerAuthenticator> auth);

}  // namespace corvane::shell
