#include "app/services.h"

#include "core/clock.h"
#include "core/paths.h"
#include "core/queue.h"

namespace corvane::app {

std::shared_ptr<Services> makeServices() {
  auto services = std::make_shared<Services>();
  services->defaults = platform::makeFileUserDefaults();
  services->drafts = std::make_shared<notes::DraftStore>(dataDirectory() / "drafts.json", systemClock());
  services->folderAccess = std::make_shared<bridge::FolderAccessBroker>(systemClock());
  services->updates = integration::makeBundleUpdateService(*services->defaults);
  services->stats = std::make_shared<insights::Stats>();
  services->cloudLedger = std::make_shared<insights::CloudLedger>(services->stats);
  services->shortlist = std::make_shared<capture::ShortlistController>(
      mainQueue(), capture::desktopShortlistServices(services->input.hook, services->stats));
  return services;
}

}  // namespace corvane::app
