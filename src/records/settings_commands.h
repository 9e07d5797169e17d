#pragma once
// The settings commands: the settings group itself, plus "choose_folder"
// (notes group), "mark_configured" and "mark_tutorial_seen" (bindings group)
// and "set_biometric_unlock" (account sign-in group). They act on
// SettingsStore::shared(), UserDefaults::shared() and the services of
// settings_services.h, all looked up per call, and trade folder handles with
// the broker they are given (the one "choose_folder" grants from).
#include <memory>

#include "bridge/command.h"
#include "bridge/folder_access.h"
#include "core/json.h"

namespace corvane::records {

void installSettingsCommands(bridge::Router& router, std::shared_ptr<bridge::FolderAccessBroker> folders);

// The view "get_settings" answers, assembled from the current record, the user
// defaults and the installed services.
Json settingsView();

}  // namespace corvane::records
