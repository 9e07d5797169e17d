#include "records/commands.h"

#include "records/notification_log.h"
#include "records/settings_commands.h"

namespace corvane::records {

void installRecordsCommands(bridge::Router& router, std::shared_ptr<bridge::FolderAccessBroker> folders,
                            std::shared_ptr<platform::UserDefaults> defaults) {
  installSettingsCommands(router, std::move(folders), std::move(defaults));
  installNotificationLogCommands(router);
}

}  // namespace corvane::records
