#pragma once
// The update, launch-at-login, lock and permission commands.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "integration/updates.h"
#include "platform/child_collector.h"
#include "platform/owner_auth.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::integration {

// What the permission commands and the settings' folder reveal start on the desktop.
struct DesktopActions {
  // Starts a program (argv[0] looked up on PATH) without waiting for it.
  std::function<void(const std::vector<std::string>& argv)> launch;
  // Whether a program is on PATH.
  std::function<bool(const std::string& name)> onPath;
};

// The real ones: programs started with this process's environment and
// collected by `children` once they exit; PATH searched as posix_spawnp does.
DesktopActions systemDesktopActions(std::shared_ptr<platform::ChildCollector> children);

// The desktop's accessibility panel, if this desktop has one we know.
std::optional<std::vector<std::string>> accessibilityPanelCommand(const DesktopActions& desktop);

// The update commands act on `updates`; the lock switch ("set_biometric_unlock",
// kept in `settings`) turns on only where `ownerAuth` can check a password
// (none: unavailable);
// the permission commands and the folder reveal start programs through
// `desktop` (read when each runs, so its owner may replace its members).
void installIntegrationCommands(bridge::Router& router, std::shared_ptr<UpdateService> updates,
                                std::shared_ptr<platform::OwnerAuthenticator> ownerAuth,
                                std::shared_ptr<const DesktopActions> desktop,
                                std::shared_ptr<records::SettingsStore> settings,
                                records::SettingsServicesHub& settingsServices);

}  // namespace corvane::integration
