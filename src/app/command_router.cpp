/*
 * Builds one router by calling each subsystem's install function in turn, passing each only the
 * members of Services it acts on. The window and notes-access commands take none, and several
 * groups share the same settings, stats and note cache.
 */
#include "app/command_router.h"

#include "account/commands.h"
#include "ai/commands.h"
#include "bridge/window_commands.h"
#include "capture/commands.h"
#include "insights/commands.h"
#include "integration/commands.h"
#include "media/commands.h"
#include "media/media_librarian.h"
#include "notes/commands.h"
#include "notes/note_rows.h"
#include "notes/note_store.h"
#include "notes/notes_access.h"
#include "records/app_log.h"
#include "records/commands.h"

namespace corvane::app {

bridge::Router makeCommandRouter(const Services& services) {
  bridge::Router r;
  bridge::installWindowCommands(r);
  records::installRecordsCommands(r, services.settings, services.settingsServices, services.folderAccess, services.defaults,
                                  services.notificationLog);
  records::installAppLogCommands(r, services.appLog);
  insights::installInsightsCommands(r, services.stats);
  notes::installNotesCommands(r, services.noteCache, services.settings, *services.settingsServices, services.drafts,
                              services.stats);
  notes::installNoteRowsCommand(r, services.noteCache, services.settings);
  // Calls the cache for its store each time the media helpers run, instead of taking the store
  // once here; it copies the cache pointer, which keeps the cache alive.
  auto noteStore = [cache = services.noteCache] { return cache->store(); };
  media::installMediaCommands(r, services.mediaLibrary,
                              notes::pastedImageSaver(noteStore, media::mediaStorer(services.mediaLibrary)),
                              notes::missingNoteImages(noteStore));
  // The AI group takes the hub itself rather than its pointer, as the notes and integration groups
  // do.
  ai::installAiCommands(r, services.stats, services.loginShell, services.noteCache, services.settings,
                        *services.settingsServices);
  account::installAccountCommands(r, services.account, services.cloudLedger, services.settings);
  notes::installNotesAccessCommands(r);
  integration::installIntegrationCommands(r, services.updates, services.ownerAuth, services.desktopActions,
                                          services.settings, *services.settingsServices);
  capture::installCaptureCommands(r, services.input, services.defaults);
  return r;
}

}  // namespace corvane::app
