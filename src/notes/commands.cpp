/*
 * Installs the notes group's command handlers and connects the settings services to the note
 * cache.
 */
#include "notes/commands.h"

#include "notes/note_commands.h"

namespace corvane::notes {

void installNotesCommands(bridge::Router& router, std::shared_ptr<StoreCache> cache,
                          std::shared_ptr<records::SettingsStore> settings,
                          records::SettingsServicesHub& settingsServices,
                          std::shared_ptr<DraftStore> drafts, std::shared_ptr<insights::Stats> stats) {
  // Runs first because the next line moves cache away.
  connectSettingsServices(cache, settingsServices);
  registerNoteCommands(router, std::move(cache), std::move(settings), std::move(stats));
  registerDraftCommands(router, std::move(drafts));
}

}  // namespace corvane::notes
