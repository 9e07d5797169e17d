#pragma once
// Settings, notification log and application log commands.
#include <memory>

#include "bridge/command.h"
#include "bridge/folder_access.h"
#include "platform/user_defaults.h"
#include "records/notification_log.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::records {
// The settings commands (on `settings`, asking the subsystems through
// `services`, folder handles traded with `folders`, flags kept in `defaults`)
// and the notification log's commands (on `notifications`).
void installRecordsCommands(bridge::Router& router, std::shared_ptr<SettingsStore> settings,
                            std::shared_ptr<SettingsServicesHub> services,
                            std::shared_ptr<bridge::FolderAccessBroker> folders,
                            std::shared_ptr<platform::UserDefaults> defaults,
                            std::shared_ptr<NotificationLog> notifications);
}  // namespace corvane::records
