#pragma once
// The settings commands: the settings group itself, plus "choose_folder"
// (notes group), "mark_configured" and "mark_tutorial_seen" (bindings group)
// and "set_biometric_unlock" (account sign-in group). They act on the
// settings store and user defaults they are given, ask the subsystems above
// through the services hub they are given (read per call, as the subsystems
// fill it in), and trade folder handles with the broker they are given (the
// one "choose_folder" grants from).
#include <memory>

#include "bridge/command.h"
#include "bridge/folder_access.h"
#include "core/json_fwd.h"
#include "platform/user_defaults.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::records {

void installSettingsCommands(bridge::Router& router, std::shared_ptr<SettingsStore> settings,
                             std::shared_ptr<SettingsServicesHub> services,
                             std::shared_ptr<bridge::FolderAccessBroker> folders,
                             std::shared_ptr<platform::UserDefaults> defaults);

// The view "get_settings" answers, assembled from the record in `settings`,
// `defaults` and the subsystems' answers in `services`.
Json settingsView(SettingsStore& settings, const SettingsServicesHub& services, const platform::UserDefaults& defaults);

}  // namespace corvane::records
