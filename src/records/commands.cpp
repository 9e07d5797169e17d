#include "records/commands.h"

#include "records/notification_log.h"
#include "records/settings_commands.h"

namespace corvane::records {

void installRecordsCommands(bridge::Router& router, std::shared_ptr<bridge::FolderAccessBroker> folders) {
  installSettingsCommands(router, std::move(folders));
  installNotificationLogCommands(router);
}

}  // namespace corvane::records
