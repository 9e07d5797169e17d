#pragma once
// Note commands.
#include <memory>

#include "bridge/command.h"
#include "insights/stats.h"
#include "notes/drafts.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::notes {

class StoreCache;

// The note commands on `cache` and `settings` (counting the user's writing
// into `stats`), the settings services' note questions on the cache (in
// `settingsServices`), and the drafts' commands (on `drafts`), in the notes
// group.
void installNotesCommands(bridge::Router& router, std::shared_ptr<StoreCache> cache,
                          std::shared_ptr<records::SettingsStore> settings,
                          records::SettingsServicesHub& settingsServices,
                          std::shared_ptr<DraftStore> drafts, std::shared_ptr<insights::Stats> stats);
}  // namespace corvane::notes
