#pragma once
// The shell's side of system integration: the update checks' notices, the
// "Check for Updates…" action, and the tray lock's password dialog.
#include <functional>
#include <memory>
#include <string>

#include "core/queue.h"
#include "integration/updates.h"
#include "platform/owner_auth.h"
#include "records/settings.h"
#include "shell/window_controller.h"

namespace corvane::shell {

// Fills the updater seams: scheduled and user checks of `updates`.
void installSystemIntegrationSeams(std::shared_ptr<integration::UpdateService> updates);

// Checks `password` with `auth` on `checks` (PAM may sleep after a wrong one),
// wipes the copy it was given, and hands the answer to `answer` on `main`.
void verifyPassword(TaskQueue& checks, TaskQueue& main, std::shared_ptr<platform::OwnerAuthenticator> auth,
                    std::string password, std::function<void(bool)> answer);

// The lock in front of show: asked whenever "requireBiometricUnlock" is on in
// `settings`, the password checked by `auth` (none: the tray stays locked and
// says why).
void installUnlockGate(WindowServices& services, std::shared_ptr<records::SettingsStore> settings,
                       std::shared_ptr<platform::OwnerAuthenticator> auth);

}  // namespace corvane::shell
