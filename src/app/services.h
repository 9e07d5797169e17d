#pragma once
// The services of one running front end, built once at start-up and handed to
// every command group, the shell and the command-line runner. A command group
// gets what it acts on through its installation function, so the parameters
// there say what each group depends on; a test builds only what it needs.
#include <memory>

#include "account/account_service.h"
#include "bridge/folder_access.h"
#include "capture/capture.h"
#include "capture/shortlist_controller.h"
#include "insights/cloud_ledger.h"
#include "insights/stats.h"
#include "media/media_librarian.h"
#include "integration/commands.h"
#include "integration/updates.h"
#include "notes/attachment_backup_index.h"
#include "notes/drafts.h"
#include "notes/store_cache.h"
#include "platform/child_collector.h"
#include "platform/keychain.h"
#include "platform/owner_auth.h"
#include "platform/process_runner.h"
#include "platform/user_defaults.h"
#include "records/app_log.h"
#include "records/notification_log.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::app {

struct Services {
  // The settings ("settings.json" in the data directory, read once and
  // changed on their own queue): every command group, the note cache, the
  // capture's hook and hotkeys, the AI runs, the account object, the log
  // upload, the shell's lock and first run read and change them here; the
  // page's images of a folder note are served from the folder they choose.
  std::shared_ptr<records::SettingsStore> settings;
  // What the settings commands ask the note cache, the AI tools and the
  // desktop (any thread): each group fills in its part as it is installed.
  std::shared_ptr<records::SettingsServicesHub> settingsServices;
  // The application log (day files in applicationSupportDirectory()/"logs",
  // written on its own queue): a front end installs it for its lifetime
  // (records::installAppLog) so the subsystems' log lines reach it, starts
  // its maintenance, and hands it to the page's "log_client_event" and the
  // log upload (account::startAccountServices).
  std::shared_ptr<records::AppLog> appLog;
  // Collects the programs started for the desktop once they exit (a poll a
  // second on its own queue while any runs): the browser the account opens,
  // the panels and file manager the integration commands start.
  std::shared_ptr<platform::ChildCollector> childCollector;
  // How the integration commands start desktop programs (through
  // `childCollector`) and look them up on PATH.
  std::shared_ptr<integration::DesktopActions> desktopActions;
  // The user defaults (configDirectory()/"defaults.json", any thread): the
  // settings and capture commands' flags, the update checks' state, the log
  // upload's device id, the shell's window frame and the account's pending
  // e-mail sign-in. The note store's choice of a Notes stand-in, not made
  // here, reads the same file through a reader of its own.
  std::shared_ptr<platform::UserDefaults> defaults;
  // Where the account keeps its session (any thread): the desktop keyring
  // when a session bus is there, else a private file (makeKeychain()).
  std::shared_ptr<platform::Keychain> keychain;
  // The account (configured from auth.json; its session in `keychain`, read
  // when first needed; any thread, callback work on its own queue): the
  // account commands, the cloud ledger's link and the log upload's token act
  // on it; the shell's and the CLI's sign-in addresses go to it; the browser
  // it opens is collected by `childCollector`;
  // finishPendingWork waits for its callback work.
  std::shared_ptr<account::AccountService> account;
  // The user's login shell (platform::defaultLoginShellPath()): its PATH and
  // the places of commands along it, each probed once and cached (any
  // thread; a probe runs on the asking one). The AI commands find their tools
  // and give them its PATH; the availability check runs on its own queue.
  std::shared_ptr<platform::LoginShell> loginShell;
  // "notifications.json" in the data directory (any thread, under the file's
  // process-wide lock): the page's "get_notification_log" and
  // "log_notification". Notices, posted from below the services, add to the
  // same file through logs of their own.
  std::shared_ptr<records::NotificationLog> notificationLog;
  // The media library ("Media" in the data directory, its backups and
  // manifest beside it; stores on the caller's thread, backs up and
  // reconciles on its own queue; the crypto library is initialised first):
  // startDeferredServices reconciles it; the media commands, the note
  // cache's image normaliser and Notes stand-in and the shell's export
  // store into it.
  std::shared_ptr<media::MediaLibrarian> mediaLibrary;
  // The record of items rescued into the media library
  // ("attachment-backup-index.json" in the media base folder, on its own
  // queue): the Notes stand-in of `noteCache` records the attachments and
  // tables it backs up, the shell's export the documents it copies.
  // finishPendingWork flushes it after the note cache's shutdown, so table
  // backups queued by the last jobs are written before the process exits.
  std::shared_ptr<notes::AttachmentBackupIndex> attachmentIndex;
  // The note cache over the active note store (notes::StoreCache with the
  // default options but the images of new bodies normalised into
  // `mediaLibrary`, where its Notes stand-in also stores, recording into
  // `attachmentIndex`: "cache.json" and
  // "search-index.bin" in the data directory; any thread, its jobs on queues
  // of its own). startNoteCache starts it; the note, note-row, media and AI
  // commands, the settings services' note questions, the clip pipeline, the
  // shortlist and the first run's seeding act on it; finishPendingWork shuts
  // it down. It reads and keeps its choices in `settings`.
  std::shared_ptr<notes::StoreCache> noteCache;
  // "drafts.json" in the data directory.
  std::shared_ptr<notes::DraftStore> drafts;
  // The folder grants the folder panel hands out and the settings commands take back.
  std::shared_ptr<bridge::FolderAccessBroker> folderAccess;
  // Checks the user's password for the tray lock; none (the lock is
  // unavailable) unless the front end has one: the shell sets PAM's.
  std::shared_ptr<platform::OwnerAuthenticator> ownerAuth;
  // The update checks (the bundle's update.json, their state in `defaults`);
  // the shell runs their scheduler.
  std::shared_ptr<integration::UpdateService> updates;
  // The usage statistics ("stats.json" in the data directory, counted on
  // their own queue): the note and AI commands, the clip pipeline, the
  // shell's window and its export count into them; the insights commands, the
  // shortlist and the cloud sync read them. finishPendingWork flushes them.
  std::shared_ptr<insights::Stats> stats;
  // The cloud insights sync of `stats`, linked to the account by its
  // commands. A pass may still run when a front end exits, so front ends keep
  // their services until the process ends rather than destroy them (which
  // waits for the pass).
  std::shared_ptr<insights::CloudLedger> cloudLedger;
  // The input hook (its state on the input service's event thread, its
  // commands from any thread) and the hotkeys (registered on the main
  // thread, dispatched on the main queue): the capture commands act on them,
  // the shell's capture attaches them to its input service and its export
  // takes the action key and button. The CLI never attaches an input service.
  // Their bindings are kept in `settings`.
  capture::GlobalInput input;
  // The shortlist gesture and picker on the main queue with the desktop's
  // services over the input hook and `stats`; the shell's capture drives it
  // and draws its view.
  std::shared_ptr<capture::ShortlistController> shortlist;
};

// The services over the data directory and the system clock. Built after the
// environment is settled (HOME, XDG_*, DBUS_SESSION_BUS_ADDRESS,
// CORVANE_RESOURCE_DIR), since the files' places are read here.
std::shared_ptr<Services> makeServices();

// The keychain makeServices gives the account: the keyring (the private file
// as its fallback) when a session bus is there, else the private file.
std::shared_ptr<platform::Keychain> makeKeychain();

}  // namespace corvane::app
