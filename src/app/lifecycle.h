#pragma once
// Start-up and exit work shared by every front end (the headless runner now,
// the desktop shell later).
#include "app/services.h"

namespace corvane::app {

// Connects subsystems that meet only here (damage to the user defaults goes
// to the application log). Cheap; every front end calls it first.
void installProcessHooks();

// The services' note cache as every front end must start it: "cache.json"
// loaded, a refresh and the full name listing begun, the vault watched.
// Without it the first commands would answer from whatever few notes they
// happened to touch.
void startNoteCache(const Services& services);

// The start-up work of a long-running front end: the data directory is made
// private again, the note cache is started (startNoteCache) and the media
// library checks its files against the backup. Both halves below, in order.
void startBackgroundServices(const Services& services);

// The half that must come before the first command runs: hardening, then the
// note cache.
void startEssentialServices(const Services& services);

// The half that may wait until a window's page is up: the media reconcile,
// AI availability and the account services (keyring and network work).
void startDeferredServices(const Services& services);

// Waits for the subsystems' queued writes (the note cache's jobs and files,
// counters and their milestone events) so nothing the user did is lost; the
// note cache is shut down here, before main returns and the process-wide
// objects its jobs use go.
// Events emitted meanwhile are posted to the main queue; the caller drains it.
void finishPendingWork(const Services& services);

}  // namespace corvane::app
