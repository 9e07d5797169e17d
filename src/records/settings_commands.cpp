/*
 * Registers the settings commands on a bridge router and implements their handlers. Each handler
 * reads its arguments from the JSON args, refuses missing or mistyped values, then changes
 * settings through SettingsStore::update and replies null, or the failure's message.
 * installSettingsCommands binds each handler to the store, services hub, folder broker and user
 * defaults through shared_ptr captures, so the closures keep those objects alive. Services hub
 * callbacks may be empty and are checked before use; folder reveals are posted to the main queue,
 * while the folder chooser runs on it synchronously. settingsView builds the read-only view from a
 * loaded copy plus the services.
 */
#include "records/settings_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "bridge/folder_access.h"
#include "bridge/shell_hooks.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/queue.h"
#include "core/regex.h"
#include "platform/user_defaults.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::records {

namespace {

using bridge::CommandResult;
using bridge::HandlerGroup;
using bridge::replyJson;
using bridge::replyNull;

// User-defaults keys whose values mirror Settings fields; see setFlagAndField and settingsView.
constexpr const char* kTutorialSeenKey = "corvane_tutorial_seen";
constexpr const char* kConfiguredKey = "corvane_configured";
// Both the limit passed to noteNames and the cap applied to what it returns.
constexpr size_t kViewNoteNames = 40;

// ---- Arguments. The router validates before a handler runs; these readers
// still refuse a missing or mistyped value instead of trusting it.

const Json* arg(const Json& args, std::string_view name) {
  // Arguments that are not an object read as absent, so every reader reports "missing argument".
  if (!args.is_object()) return nullptr;
  const Json* v = member(args, name);
  return (v && !v->is_null()) ? v : nullptr;
}

// Absent and null both fail with "missing argument"; a non-string fails with "invalid" and the
// argument's name.
Result<std::string> textArg(const Json& args, std::string_view name) {
  const Json* v = arg(args, name);
  if (!v) return fail("missing argument");
  if (!v->is_string()) return fail("invalid " + std::string(name));
  return v->get<std::string>();
}

Result<bool> boolArg(const Json& args, std::string_view name) {
  const Json* v = arg(args, name);
  if (!v) return fail("missing argument");
  if (!v->is_boolean()) return fail("invalid " + std::string(name));
  return v->get<bool>();
}

CommandResult replyUpdate(const Result<void>& result) {
  if (!result) return fail(result.message());
  return replyNull();
}

bool isProvider(std::string_view name) { return name == "claude" || name == "codex" || name == "gemini"; }

// ---- Handlers

CommandResult saveModel(SettingsStore& store, const Json& args) {
  // The first character must be a letter or digit, the rest letters, digits or . _ : / -. Example:
  // "my-model:1" passes, ".x" and "a b" fail.
  static const Regex kModel("^[A-Za-z0-9][A-Za-z0-9._:/-]*$");
  CORVANE_TRY_ASSIGN(provider, textArg(args, "provider"));
  CORVANE_TRY_ASSIGN(model, textArg(args, "model"));
  // Length is checked before the regex runs; over 500 characters fails without matching.
  bool valid = isProvider(provider) && !model.empty() && model.size() <= 500;
  if (valid) {
    // "$" also matches before a final newline; the match must cover the whole text.
    auto m = kModel.firstMatch(model);
    valid = m && m->start() == 0 && m->end() == model.size();
  }
  if (!valid) return fail("invalid provider or model");
  return replyUpdate(store.update([&](Settings& s) { s.models[provider] = model; }));
}

CommandResult addProject(SettingsStore& store, const SettingsServicesHub& hub, bridge::FolderAccessBroker& folders,
                         const Json& args) {
  CORVANE_TRY_ASSIGN(title, textArg(args, "title"));
  // Any failure of the handle, missing or mistyped, gets the one message asking for the folder
  // again.
  auto handle = textArg(args, "folderHandle");
  if (!handle) return fail("choose the project folder again");
  auto resolved = folders.resolve(*handle);
  if (!resolved) return fail("choose the project folder again");
  std::string path = std::move(*resolved);
  // Only a leading tilde is replaced, by HOME, or by nothing when HOME is unset.
  if (!path.empty() && path.front() == '~') {
    const char* home = std::getenv("HOME");
    path.replace(0, 1, home ? home : "");
  }
  // Trailing separators go, but the root stays the root.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted and stored as given.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("folder not found: " + path);

  // The project is saved before any note is created; a failed save returns before a note exists.
  CORVANE_TRY(store.update([&](Settings& s) { s.projects[title] = path; }));

  // A project needs its note; create it when the cache knows none by that name.
  // A failure to create it is not the command's failure.
  auto services = hub.current();
  // Each callback may be empty; the note step is then skipped and the command still succeeds.
  if (services.hasNoteNamed && services.createNote && !services.hasNoteNamed(title)) {
    auto id = services.createNote(title);
    if (id) {
      // Unhides the new id in case it was hidden earlier; noteCreated is told before an unhide
      // failure is returned.
      auto unhidden = store.unhide(*id);
      if (services.noteCreated) services.noteCreated(*id, title);
      if (!unhidden) return fail(unhidden.message());
    }
  }
  return replyNull();
}

// Erasing a title that is absent changes nothing but still writes the file.
CommandResult removeProject(SettingsStore& store, const Json& args) {
  CORVANE_TRY_ASSIGN(title, textArg(args, "title"));
  return replyUpdate(store.update([&](Settings& s) {
    s.projects.erase(title);
    s.lastBuiltSpecs.erase(title);
  }));
}

// When present, every occurrence is removed; otherwise the id goes to the end, the latest pin.
CommandResult togglePin(SettingsStore& store, const Json& args) {
  CORVANE_TRY_ASSIGN(id, textArg(args, "id"));
  return replyUpdate(store.update([&](Settings& s) {
    if (std::find(s.pinned.begin(), s.pinned.end(), id) != s.pinned.end()) {
      std::erase(s.pinned, id);
    } else {
      s.pinned.push_back(id);
    }
  }));
}

// A hidden note is unpinned and added to hidden at most once.
CommandResult hideNote(SettingsStore& store, const Json& args) {
  CORVANE_TRY_ASSIGN(id, textArg(args, "id"));
  return replyUpdate(store.update([&](Settings& s) {
    std::erase(s.pinned, id);
    if (std::find(s.hidden.begin(), s.hidden.end(), id) == s.hidden.end()) s.hidden.push_back(id);
  }));
}

CommandResult unhideNote(SettingsStore& store, const Json& args) {
  CORVANE_TRY_ASSIGN(id, textArg(args, "id"));
  return replyUpdate(store.unhide(id));
}

CommandResult listHidden(const SettingsServicesHub& hub, const Json&) {
  auto services = hub.current();
  if (!services.hiddenNotes) return fail("notes are not available");
  CORVANE_TRY_ASSIGN(notes, services.hiddenNotes());
  return replyJson(notes);
}

CommandResult countNotes(const SettingsServicesHub& hub, const Json&) {
  auto services = hub.current();
  if (!services.visibleCount) return fail("notes are not available");
  CORVANE_TRY_ASSIGN(count, services.visibleCount());
  return replyJson(Json(count));
}

// Uses the same exactInteger test as decoding, so 9.0 is accepted and 9.5 is not.
CommandResult setGridCount(SettingsStore& store, const Json& args) {
  const Json* v = arg(args, "count");
  if (!v) return fail("missing argument");
  auto count = exactInteger(*v);
  if (!count) return fail("invalid count");
  if (*count != 6 && *count != 9 && *count != 12) return fail("grid size must be Auto, 6, 9, or 12");
  return replyUpdate(store.update([&](Settings& s) {
    s.gridCount = *count;
    s.gridCountExplicit = true;
    s.gridModeVersion = Settings::kGridModeVersion;
  }));
}

// gridCount goes back to 6, the value decoding gives an Auto record.
CommandResult setGridAuto(SettingsStore& store, const Json&) {
  return replyUpdate(store.update([](Settings& s) {
    s.gridCount = 6;
    s.gridCountExplicit = false;
    s.gridModeVersion = Settings::kGridModeVersion;
  }));
}

// All arguments are checked before update, so a bad one changes nothing. Example: cardOrder [a, b,
// c, d] and ids [c, a, c] give front [c, a] and order [c, a, b, d]. Empty ids leave the order as
// it is. autoCount is ignored while the grid size is explicit.
CommandResult rememberGridState(SettingsStore& store, const Json& args) {
  const Json* idsValue = arg(args, "ids");
  if (!idsValue) return fail("missing argument");
  if (!idsValue->is_array()) return fail("invalid ids");
  std::vector<std::string> ids;
  ids.reserve(idsValue->size());
  for (const auto& item : *idsValue) {
    if (!item.is_string()) return fail("invalid ids");
    ids.push_back(item.get<std::string>());
  }
  std::optional<int64_t> autoCount;
  if (const Json* a = arg(args, "autoCount")) {
    autoCount = exactInteger(*a);
    if (!autoCount) return fail("invalid autoCount");
  }
  std::vector<std::string> front = cleanIds(ids);
  return replyUpdate(store.update([&](Settings& s) {
    if (!front.empty()) {
      // Views into front, which outlives the mutation because update runs it synchronously.
      std::unordered_set<std::string_view> inFront(front.begin(), front.end());
      std::vector<std::string> order = front;
      for (const auto& id : s.cardOrder) {
        if (order.size() >= Settings::kMaxCardOrder) break;
        if (!inFront.count(id)) order.push_back(id);
      }
      // The loop stops adding at the limit, but front alone can exceed it; this trims that case.
      if (order.size() > Settings::kMaxCardOrder) order.resize(Settings::kMaxCardOrder);
      s.cardOrder = std::move(order);
    }
    if (autoCount && !s.gridCountExplicit) s.gridAutoCount = clampGridAutoCount(*autoCount);
  }));
}

// Sets a user-defaults flag and the matching settings field; the settings
// write failure wins when both fail.
CommandResult setFlagAndField(SettingsStore& store, platform::UserDefaults& defaultsStore, const char* key, bool value,
                              bool Settings::*field) {
  // Defaults are set first and the settings update runs whatever that returned.
  auto defaults = defaultsStore.set(key, Json(value));
  auto updated = store.update([&](Settings& s) { s.*field = value; });
  if (!updated) return fail(updated.message());
  if (!defaults) return fail(defaults.message());
  return replyNull();
}

// Only the three named providers are accepted, so this command cannot set the provider back to
// empty.
CommandResult setAiProvider(SettingsStore& store, const Json& args) {
  CORVANE_TRY_ASSIGN(provider, textArg(args, "provider"));
  if (!isProvider(provider)) return fail("unknown provider: " + provider);
  return replyUpdate(store.update([&](Settings& s) { s.aiProvider = provider; }));
}

// A handler that stores one boolean argument in one settings field.
bridge::Handler setBool(std::shared_ptr<SettingsStore> store, const char* argName, bool Settings::*field) {
  return [store = std::move(store), argName, field](const Json& args) -> CommandResult {
    CORVANE_TRY_ASSIGN(on, boolArg(args, argName));
    return replyUpdate(store->update([&](Settings& s) { s.*field = on; }));
  };
}

CommandResult setNoteSource(SettingsStore& store, const SettingsServicesHub& hub, bridge::FolderAccessBroker& folders,
                            const Json& args) {
  CORVANE_TRY_ASSIGN(source, textArg(args, "source"));
  std::optional<std::string> vault;
  // A folder handle is read only for obsidian; for applenotes vault stays nullopt, which clears
  // any saved vault path.
  if (source == "obsidian") {
    const Json* handle = arg(args, "folderHandle");
    // A missing, non-string or empty handle all ask for the folder again.
    if (!handle || !handle->is_string() || handle->get_ref<const std::string&>().empty()) {
      return fail("choose the vault folder again");
    }
    auto resolved = folders.resolve(handle->get<std::string>());
    if (!resolved) return fail("choose the vault folder again");
    vault = std::move(*resolved);
  } else if (source != "applenotes") {
    return fail("unknown source: " + source);
  }
  auto updated = store.update([&](Settings& s) {
    s.noteSource = source;
    s.obsidianVaultPath = vault;
  });
  // The in-memory record changed even when the write failed, so the cache
  // follows the new source either way.
  if (auto changed = hub.current().noteSourceChanged) changed();
  return replyUpdate(updated);
}

// Returns null at once, before the folder is shown; with no reveal callback nothing happens and it
// still succeeds.
CommandResult openExportBackupFolder(const SettingsServicesHub& hub, const Json&) {
  if (auto reveal = hub.current().revealInFileViewer) {
    std::filesystem::path folder = applicationSupportDirectory() / "MediaBackup";
    mainQueue().post([reveal, folder] { reveal(folder); });
  }
  return replyNull();
}

// The folder the notes come from: the chosen Markdown folder, or the app's own.
std::filesystem::path notesFolderOf(const Settings& s) {
  // Falls back to Notes in the data directory when the vault path is absent or empty, even with
  // obsidian chosen.
  if (s.noteSource == "obsidian" && s.obsidianVaultPath && !s.obsidianVaultPath->empty()) return *s.obsidianVaultPath;
  return dataDirectory() / "Notes";
}

// Unlike openExportBackupFolder, a missing reveal callback is reported as a failure.
CommandResult openNotesFolder(SettingsStore& store, const SettingsServicesHub& hub, const Json&) {
  auto reveal = hub.current().revealInFileViewer;
  if (!reveal) return fail("opening folders is not available here");
  std::filesystem::path folder = notesFolderOf(store.load());
  mainQueue().post([reveal, folder] { reveal(folder); });
  return replyNull();
}

CommandResult chooseFolder(bridge::FolderAccessBroker& folders, const Json& args) {
  // The chooser says what the folder is for.
  const Json* purpose = arg(args, "purpose");
  // Any other or missing purpose means a project folder.
  const bool notes = purpose && purpose->is_string() && purpose->get<std::string>() == "notes";
  auto hooks = bridge::shellHooks();
  // The notes chooser is used only for notes purpose and when it exists; otherwise the project
  // chooser is used.
  auto choose = notes && hooks.chooseNotesFolder ? hooks.chooseNotesFolder : hooks.chooseProjectFolder;
  if (!choose) return replyNull();
  std::optional<std::string> chosen;
  // Blocks until the chooser returns; a cancelled choice or no chooser replies null, not an error.
  mainQueue().runSync([&] { chosen = choose(); });
  if (!chosen) return replyNull();
  // The chosen path is exchanged for a broker grant, whose handle later commands resolve.
  CORVANE_TRY_ASSIGN(grant, folders.grant(*chosen));
  return replyJson(grant.toJson());
}

}  // namespace

// Built from a loaded copy; fields that come from services default when their callback is empty.
Json settingsView(SettingsStore& store, const SettingsServicesHub& hub, const platform::UserDefaults& defaults) {
  Settings s = store.load();
  auto services = hub.current();
  Json view = Json::object();
  view["models"] = Json::object();
  for (const auto& [k, v] : s.models) view["models"][k] = v;
  view["projects"] = Json::object();
  for (const auto& [k, v] : s.projects) view["projects"][k] = v;
  std::vector<std::string> names;
  if (services.noteNames) names = services.noteNames(kViewNoteNames);
  if (names.size() > kViewNoteNames) names.resize(kViewNoteNames);
  view["noteNames"] = names;
  auto seen = defaults.get(kTutorialSeenKey);
  // A boolean in user defaults wins over the settings field; any other stored value falls back to
  // the field.
  view["tutorialSeen"] = (seen && seen->is_boolean()) ? seen->get<bool>() : s.tutorialSeen;
  view["gridCount"] = s.gridCount;
  view["gridCountExplicit"] = s.gridCountExplicit;
  view["gridAutoCount"] = s.gridAutoCount;
  view["aiProvider"] = s.aiProvider;
  std::optional<std::string> executable;
  // Looked up only when a provider is set; aiProviderAvailable is false when it is not found.
  if (!s.aiProvider.empty() && services.locateAIExecutable) executable = services.locateAIExecutable(s.aiProvider);
  if (executable) view["aiExecutablePath"] = *executable;
  view["aiProviderAvailable"] = executable.has_value();
  view["noteSource"] = s.noteSource;
  view["showTips"] = s.showTips;
  view["launchAtLogin"] = services.launchAtLogin ? services.launchAtLogin() : false;
  view["hiddenCount"] = s.hidden.size();
  view["termsAccepted"] = s.termsAccepted;
  std::optional<bool> available = services.aiAvailable ? services.aiAvailable() : std::nullopt;
  // When unknown, AI is reported as available.
  view["aiAvailable"] = available.value_or(true);
  view["backupExportsToMediaStore"] = s.backupExportsToMediaStore;
  view["betaTelemetry"] = s.betaTelemetry;
  // Beyond the view's fixed keys: the folder in use, for Settings → Notes.
  view["notesFolder"] = notesFolderOf(s).string();
  return view;
}

// Each wrapper captures the shared_ptrs it needs, so a registered handler keeps its store, hub,
// broker or defaults alive.
void installSettingsCommands(bridge::Router& router, std::shared_ptr<SettingsStore> settings,
                             std::shared_ptr<SettingsServicesHub> services,
                             std::shared_ptr<bridge::FolderAccessBroker> folders,
                             std::shared_ptr<platform::UserDefaults> defaults) {
  using G = HandlerGroup;
  auto withStore = [settings](CommandResult (*handler)(SettingsStore&, const Json&)) -> bridge::Handler {
    return [settings, handler](const Json& args) { return handler(*settings, args); };
  };
  auto withServices = [services](CommandResult (*handler)(const SettingsServicesHub&, const Json&)) -> bridge::Handler {
    return [services, handler](const Json& args) { return handler(*services, args); };
  };
  // The handlers that trade folder handles share the broker that issued them.
  auto withFolders = [settings, services, folders](
                         CommandResult (*handler)(SettingsStore&, const SettingsServicesHub&, bridge::FolderAccessBroker&,
                                                  const Json&)) -> bridge::Handler {
    return [settings, services, folders, handler](const Json& args) {
      return handler(*settings, *services, *folders, args);
    };
  };
  auto withFolderGrant = [folders](CommandResult (*handler)(bridge::FolderAccessBroker&, const Json&)) -> bridge::Handler {
    return [folders, handler](const Json& args) { return handler(*folders, args); };
  };
  // Key and value are fixed per command; the command's arguments are ignored.
  auto flagAndField = [settings, defaults](const char* key, bool value, bool Settings::*field) -> bridge::Handler {
    return [settings, defaults, key, value, field](const Json&) {
      return setFlagAndField(*settings, *defaults, key, value, field);
    };
  };
  router.add(G::Notes, "choose_folder", withFolderGrant(chooseFolder));

  router.add(G::Settings, "get_settings", [settings, services, defaults](const Json&) -> CommandResult {
    return replyJson(settingsView(*settings, *services, *defaults));
  });
  router.add(G::Settings, "save_model", withStore(saveModel));
  router.add(G::Settings, "add_project", withFolders(addProject));
  router.add(G::Settings, "remove_project", withStore(removeProject));
  router.add(G::Settings, "toggle_pin", withStore(togglePin));
  router.add(G::Settings, "hide_note", withStore(hideNote));
  router.add(G::Settings, "unhide_note", withStore(unhideNote));
  router.add(G::Settings, "list_hidden", withServices(listHidden));
  router.add(G::Settings, "count_notes", withServices(countNotes));
  router.add(G::Settings, "unhide_all",
             [settings](const Json&) { return replyUpdate(settings->update([](Settings& s) { s.hidden.clear(); })); });
  router.add(G::Settings, "set_grid_count", withStore(setGridCount));
  router.add(G::Settings, "set_grid_auto", withStore(setGridAuto));
  router.add(G::Settings, "remember_grid_state", withStore(rememberGridState));
  // Clears tutorialSeen in both user defaults and settings.
  router.add(G::Settings, "reset_defaults", flagAndField(kTutorialSeenKey, false, &Settings::tutorialSeen));
  router.add(G::Settings, "set_ai_provider", withStore(setAiProvider));
  router.add(G::Settings, "set_show_tips", setBool(settings, "on", &Settings::showTips));
  router.add(G::Settings, "set_export_backup", setBool(settings, "on", &Settings::backupExportsToMediaStore));
  router.add(G::Settings, "set_beta_telemetry", setBool(settings, "on", &Settings::betaTelemetry));
  router.add(G::Settings, "open_export_backup_folder", withServices(openExportBackupFolder));
  router.add(G::Settings, "open_notes_folder", [settings, services](const Json& args) {
    return openNotesFolder(*settings, *services, args);
  });
  router.add(G::Settings, "set_terms_accepted", setBool(settings, "accepted", &Settings::termsAccepted));
  router.add(G::Settings, "set_note_source", withFolders(setNoteSource));

  // These two commands set their flags to true in both stores.
  router.add(G::Bindings, "mark_configured", flagAndField(kConfiguredKey, true, &Settings::configured));
  router.add(G::Bindings, "mark_tutorial_seen", flagAndField(kTutorialSeenKey, true, &Settings::tutorialSeen));

  router.add(G::AccountSignIn, "set_biometric_unlock", setBool(settings, "on", &Settings::requireBiometricUnlock));
}

}  // namespace corvane::records
