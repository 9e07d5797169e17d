/*
 * Registers the records commands on one router by passing each shared object to its own installer:
 * settings, services, folder broker and defaults to the settings commands, then the notification
 * log to its commands.
 */
#include "records/commands.h"

#include "records/notification_log.h"
#include "records/settings_commands.h"

namespace corvane::records {

void installRecordsCommands(bridge::Router& router, std::shared_ptr<SettingsStore> settings,
                            std::shared_ptr<SettingsServicesHub> services,
                            std::shared_ptr<bridge::FolderAccessBroker> folders,
                            std::shared_ptr<platform::UserDefaults> defaults,
                            std::shared_ptr<NotificationLog> notifications) {
  installSettingsCommands(router, std::move(settings), std::move(services), std::move(folders), std::move(defaults));
  installNotificationLogCommands(router, std::move(notifications));
}

}  // namespace corvane::records
