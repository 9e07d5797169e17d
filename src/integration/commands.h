#pragma once
// The update, launch-at-login, lock and permission commands.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "integration/updates.h"
#include "platform/owner_auth.h"

namespace corvane::integration {

// What the permission commands start on the desktop; replaceable in tests.
struct DesktopActions {
  // Starts a program (argv[0] looked up on PATH) without waiting for it.
  std::function<void(const std::vector<std::string>& argv)> launch;
  // Whether a program is on PATH.
  std::function<bool(const std::string& name)> onPath;
};
DesktopActions& desktopActions();

// The desktop's accessibility panel, if this desktop has one we know.
std::optional<std::vector<std::string>> accessibilityPanelCommand();

// The update commands act on `updates`; the lock switch ("set_biometric_unlock")
// turns on only where `ownerAuth` can check a password (none: unavailable).
void installIntegrationCommands(bridge::Router& router, std::shared_ptr<UpdateService> updates,
                                std::shared_ptr<platform::OwnerAuthenticator> ownerAuth);

}  // namespace corvane::integration
