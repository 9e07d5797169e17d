/*
 * Creates every service once, in an order where each is built before the services that take it.
 * Examples: the child collector goes into the desktop actions and the account, the media storer
 * into the note cache's options, and the stats into the cloud ledger and the shortlist. The
 * keychain depends on whether a session bus is present.
 */
#include "app/services.h"

#include <cstdlib>

#include "core/clock.h"
#include "core/paths.h"
#include "core/queue.h"
#ifdef CORVANE_HAVE_SECRET_SERVICE
#include "platform/linux/secret/secret_keychain.h"
#endif

namespace corvane::app {

std::shared_ptr<platform::Keychain> makeKeychain() {
#ifdef CORVANE_HAVE_SECRET_SERVICE
  // The keyring needs a session bus; without one the private file serves.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus)
    return platform::makeSecretServiceKeychain(platform::makeFileKeychain());
#endif
  return platform::makeFileKeychain();
}

// The order matters: settings come before input, the child collector before desktop actions and
// the account, the media library before the cache options, and the stats and note cache before the
// shortlist. ownerAuth is left empty here.
std::shared_ptr<Services> makeServices() {
  auto services = std::make_shared<Services>();
  services->settings = std::make_shared<records::SettingsStore>();
  services->settingsServices = std::make_shared<records::SettingsServicesHub>();
  services->input = capture::makeGlobalInput(services->settings);
  services->appLog = records::makeAppLog();
  services->defaults = platform::makeFileUserDefaults();
  services->keychain = makeKeychain();
  services->childCollector = platform::makeChildCollector();
  services->desktopActions =
      std::make_shared<integration::DesktopActions>(integration::systemDesktopActions(services->childCollector));
  services->account = account::makeAccountService(services->keychain, services->defaults, services->childCollector);
  services->loginShell = std::make_shared<platform::LoginShell>(platform::defaultLoginShellPath());
  services->notificationLog = std::make_shared<records::NotificationLog>();
  services->drafts = std::make_shared<notes::DraftStore>(dataDirectory() / "drafts.json", systemClock());
  services->folderAccess = std::make_shared<bridge::FolderAccessBroker>(systemClock());
  services->updates = integration::makeBundleUpdateService(*services->defaults);
  services->mediaLibrary = media::makeMediaLibrarian();
  services->attachmentIndex = std::make_shared<notes::AttachmentBackupIndex>(
      notes::AttachmentBackupIndex::defaultFile(), std::make_shared<SerialQueue>("com.corvane.attachments"), systemClock());
  notes::StoreCache::Options cacheOptions;
  cacheOptions.storeMedia = media::mediaStorer(services->mediaLibrary);
  // The lambda copies storeMedia before cacheOptions is moved into create below, so it keeps its
  // own storer.
  cacheOptions.normalizeImages = [store = cacheOptions.storeMedia](std::string_view html) {
    return media::normalizeImages(store, html);
  };
  cacheOptions.attachmentIndex = services->attachmentIndex;
  cacheOptions.settings = services->settings;
  services->noteCache = notes::StoreCache::create(std::move(cacheOptions));
  services->stats = std::make_shared<insights::Stats>();
  // The cloud ledger shares the same stats object that the commands count into.
  services->cloudLedger = std::make_shared<insights::CloudLedger>(services->stats);
  services->shortlist = std::make_shared<capture::ShortlistController>(
      mainQueue(), capture::desktopShortlistServices(services->input.hook, services->settings, services->stats,
                                                    services->noteCache));
  return services;
}

}  // namespace corvane::app
