#include "app/lifecycle.h"

#include "account/commands.h"
#include "ai/providers.h"
#include "insights/stats.h"
#include "notes/store_cache.h"
#include "platform/user_defaults.h"
#include "records/app_log.h"
#include "records/notices.h"
#include "records/private_files.h"

namespace corvane::app {

void installProcessHooks() {
  platform::setUserDefaultsDamageHook(
      [](const std::string& message) { records::appLog(records::LogLevel::Error, "defaults", message); });
}

void startNoteCache(const Services& services) { services.noteCache->start(); }

void startEssentialServices(const Services& services) {
  records::hardenDataDirectory();
  startNoteCache(services);
}

void startDeferredServices(const Services& services) {
  services.mediaLibrary->reconcile();
  ai::refreshAIAvailability(services.loginShell);
  account::startAccountServices(services.account, *services.cloudLedger, *services.defaults, *services.appLog,
                                services.settings);
}

void startBackgroundServices(const Services& services) {
  startEssentialServices(services);
  startDeferredServices(services);
}

void finishPendingWork(const Services& services) {
  // Background probes end before main returns (see finishAIAvailabilityCheck).
  ai::finishAIAvailabilityCheck();
  account::finishAccountWork(*services.account, *services.cloudLedger);
  services.noteCache->shutdown();
  // Table backups the note jobs queued without waiting.
  services.attachmentIndex->flush();
  services.stats->flush();
  // Notices still being posted (or shown in the status panel's log).
  records::flushUserNotices();
}

}  // namespace corvane::app
