#include "notes/note_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "bridge/shell_hooks.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/text.h"
#include "insights/stats.h"
#include "notes/file_store.h"
#include "notes/markup.h"
#include "notes/store_cache.h"
#include "records/app_log.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::notes {

namespace fs = std::filesystem;
using bridge::CommandResult;

namespace {

// A missing text argument reads as empty text.
std::string textArg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> optionalTextArg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<int64_t> limitArg(const Json& args) {
  const Json* v = member(args, "limit");
  // Whole numbers only: a limit of 2.5 is refused, not cut.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return saturatedInteger(*v);
}

bool forceArg(const Json& args) {
  const Json* v = member(args, "force");
  return v && v->is_boolean() && v->get<bool>();
}

// The cache a command acts on; the first one also starts its watch (a process
// that never ran the start-up sequence still follows the vault).
StoreCache* watched(StoreCache& cache) {
  cache.ensureWatchOnce();
  return &cache;
}

Result<std::shared_ptr<NoteStore>> storeOf(StoreCache* c) {
  auto store = c->store();
  if (!store) return fail("notes are not available");
  return store;
}

// Usage events are queued on the statistics queue and never fail a command.
void recordThought(insights::Stats* stats, int64_t words) {
  if (stats) stats->record(insights::DailyStats{.thoughts = 1, .words = words});
}

CommandResult notesReply(const std::vector<Note>& notes) { return encodeNotesJson(notes); }

// The shell's file panel: on the main thread, or by a synchronous hop to it.
std::optional<std::string> chooseImportFile() {
  auto hooks = bridge::shellHooks();
  if (!hooks.chooseImportFile) return std::nullopt;
  if (isMainThread()) return hooks.chooseImportFile();
  std::optional<std::string> chosen;
  mainQueue().runSync([&] { chosen = hooks.chooseImportFile(); });
  return chosen;
}

}  // namespace

std::string bodyVersion(const std::string& body) {
  if (isValidUtf8(body)) return sha256Hex(body);
  // The page hashes the text it was sent, where bad bytes became U+FFFD.
  auto sent = parseJson(dumpCompact(Json(body)));
  return sha256Hex(sent && sent->is_string() ? sent->get<std::string>() : std::string());
}

int64_t countWords(std::string_view text) {
  int64_t words = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    const bool space = isUnicodeWhitespace(decodeCodePoint(text, i));
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

std::string importedBody(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  size_t start = 0;
  auto line = [&](std::string_view l) {
    out += "<div>";
    out += escapeHtmlText(l);
    out += "</div>";
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // "\r\n", then a lone "\r", end a line like "\n".
    if (text[i] == '\n' || text[i] == '\r') {
      line(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  line(text.substr(start));
  return out;
}

CommandResult listNotesCommand(StoreCache& cache, const Json& args) {
  CORVANE_TRY_ASSIGN(grid, watched(cache)->list(limitArg(args)));
  return notesReply(grid);
}

CommandResult getNoteBodyCommand(StoreCache& cache, const Json& args) {
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  CORVANE_TRY_ASSIGN(body, store->body(textArg(args, "id")));
  // Bytes that are not UTF-8 become U+FFFD rather than an empty reply that
  // the editor would then save over the note.
  return dumpCompact(Json(std::move(body)));
}

// The version a save would name now, without sending the body: the editor
// asks after every change it hears of and reads the body only when it moved.
CommandResult getNoteVersionCommand(StoreCache& cache, const Json& args) {
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  CORVANE_TRY_ASSIGN(body, store->body(textArg(args, "id")));
  Json answer = Json::object();
  answer["version"] = bodyVersion(body);
  return dumpCompact(answer);
}

CommandResult setNoteBodyCommand(StoreCache& cache, const Json& args, insights::Stats* stats) {
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  const std::string id = textArg(args, "id");
  const std::string html = textArg(args, "html");
  // A caller that names the version it edited ("base") is refused when the
  // note changed since, so an outside edit is never written over; the store's
  // own check before its rename catches a change that lands after this read.
  const Json* base = member(args, "base");
  if (base && base->is_string()) {
    CORVANE_TRY_ASSIGN(current, store->body(id));
    if (bodyVersion(current) != base->get_ref<const std::string&>()) return fail(std::string(kChangedOnDisk));
  }
  CORVANE_TRY_ASSIGN(outcome, store->setBody(id, html, forceArg(args)));
  c->bodyChanged(id, std::nullopt, html);
  Json answer = setBodyOutcomeToJson(outcome);
  if (base) {
    // The version to name next time: the store may write the body in its own
    // form, so it is what a read gives back now.
    auto stored = store->body(id);
    answer["version"] = stored ? bodyVersion(*stored) : std::string();
  }
  std::string reply = dumpCompact(answer);
  recordThought(stats, 0);
  return reply;
}

CommandResult appendNoteCommand(StoreCache& cache, const Json& args, insights::Stats* stats) {
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  const std::string id = textArg(args, "id");
  const std::string html = textArg(args, "html");
  CORVANE_TRY(store->appendHTML(id, html));
  const std::string text = htmlToText(html);
  c->bodyChanged(id, text, std::nullopt);
  recordThought(stats, countWords(text));
  return bridge::replyNull();
}

CommandResult createNoteCommand(StoreCache& cache, records::SettingsStore& settings, const Json& args,
                                insights::Stats* stats) {
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  const std::string name = textArg(args, "name");
  const std::optional<std::string> html = optionalTextArg(args, "html");
  CORVANE_TRY_ASSIGN(id, store->createNote(name, html.value_or(std::string())));
  // A store may reuse ids: the new note must not come back hidden or pinned.
  records::logWriteFailure(settings.update([&id](records::Settings& s) {
                             s.hidden.erase(std::remove(s.hidden.begin(), s.hidden.end(), id), s.hidden.end());
                             s.pinned.erase(std::remove(s.pinned.begin(), s.pinned.end(), id), s.pinned.end());
                           }),
                           "create_note", "settings not cleared for the new note");
  const std::string plain = htmlToText(html.value_or(std::string()));
  c->noteCreated(id, name, plain, html, /*announce=*/true);
  std::string reply = jsonStringLiteral(id);
  recordThought(stats, countWords(name + " " + plain));
  return reply;
}

CommandResult renameNoteCommand(StoreCache& cache, records::SettingsStore& settings, const Json& args) {
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  const std::string id = textArg(args, "id");
  const std::string name = textArg(args, "name");
  std::optional<std::string> oldName;
  for (const auto& n : c->knownNotes())
    if (n.id == id) {
      oldName = n.name;
      break;
    }
  CORVANE_TRY(store->renameNote(id, name));
  c->titleChanged(id, name);
  if (oldName)
    records::logWriteFailure(settings.renameProjectKeys(*oldName, name), "rename_note",
                             "project settings not renamed");
  return bridge::replyNull();
}

CommandResult deleteNoteCommand(StoreCache& cache, records::SettingsStore& settings, const Json& args) {
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  const std::string id = textArg(args, "id");
  CORVANE_TRY(store->deleteNote(id));
  records::logWriteFailure(
      settings.update([&id](records::Settings& s) {
        s.hidden.erase(std::remove(s.hidden.begin(), s.hidden.end(), id), s.hidden.end());
        s.pinned.erase(std::remove(s.pinned.begin(), s.pinned.end(), id), s.pinned.end());
        s.cardOrder.erase(std::remove(s.cardOrder.begin(), s.cardOrder.end(), id), s.cardOrder.end());
      }),
      "delete_note", "settings not cleared for the deleted note");
  c->noteDeleted(id);
  // A folder note's file is in the Trash and can come back (Undo).
  if (dynamic_cast<FileStore*>(store.get())) return bridge::replyJson(Json::object({{"restorable", true}}));
  return bridge::replyNull();
}

CommandResult restoreDeletedNoteCommand(StoreCache& cache, const Json& args) {
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  const std::string id = textArg(args, "id");
  auto* folder = dynamic_cast<FileStore*>(store.get());
  if (!folder) return fail("deleted notes of this source cannot be restored here");
  CORVANE_TRY(folder->restoreNote(id));
  CORVANE_TRY_ASSIGN(found, folder->findNotes({id}, {}));
  CORVANE_TRY_ASSIGN(plain, folder->plainText(id));
  CORVANE_TRY_ASSIGN(html, folder->body(id));
  c->noteCreated(id, found.empty() ? std::string() : found.front().name, plain, html, /*announce=*/true);
  return bridge::replyNull();
}

CommandResult searchNotesCommand(StoreCache& cache, const Json& args) {
  const std::string query = textArg(args, "query");
  if (trimUnicodeWhitespace(query).empty()) return std::string("[]");
  return notesReply(watched(cache)->search(query));
}

CommandResult deepSearchNotesCommand(StoreCache& cache, const Json& args) {
  const std::string query = textArg(args, "query");
  if (trimUnicodeWhitespace(query).empty()) return std::string("[]");
  return notesReply(watched(cache)->deepSearch(query));
}

CommandResult importFileCommand(StoreCache& cache, const Json&) {
  const std::optional<std::string> chosen = chooseImportFile();
  if (!chosen) return bridge::replyNull();
  const fs::path path(*chosen);

  const std::string extension = toLowerAscii(path.has_extension() ? path.extension().string().substr(1) : "");
  static const char* const kAccepted[] = {"txt", "text", "md", "markdown", "log"};
  if (std::none_of(std::begin(kAccepted), std::end(kAccepted), [&](const char* e) { return extension == e; }))
    return fail("Only text or .md files can be imported (got ." + extension + ").");

  const std::string tooLarge = "That file is too large to import (over 2 MB).";
  // Only a regular file is read: a FIFO or device named like a text file
  // would block the command or never end.
  auto read = readRegularFile(path, kMaxImportBytes, true);
  const std::string unreadable = "Could not read the file as UTF-8 text. It may be binary.";
  if (!read) {
    if (read.message() == "file too large") return fail(tooLarge);
    if (read.message() == "not a regular file") return fail("Only regular files can be imported.");
    return fail(unreadable);
  }
  std::string text = std::move(*read);
  if (!isValidUtf8(text)) return fail(unreadable);
  if (startsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);  // a byte-order mark is not content

  const std::string name = path.stem().string();
  auto* c = watched(cache);
  CORVANE_TRY_ASSIGN(store, storeOf(c));
  CORVANE_TRY_ASSIGN(id, store->createNote(name, importedBody(text)));
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      plain += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      plain += text[i];
    }
  }
  c->noteCreated(id, name, plain, std::nullopt, /*announce=*/true);
  return jsonStringLiteral(id);
}

void registerNoteCommands(bridge::Router& router, std::shared_ptr<StoreCache> cache,
                          std::shared_ptr<records::SettingsStore> settings, std::shared_ptr<insights::Stats> stats) {
  using bridge::HandlerGroup;
  auto reading = [cache](CommandResult (*command)(StoreCache&, const Json&)) {
    return [cache, command](const Json& args) { return command(*cache, args); };
  };
  auto counting = [cache, stats](CommandResult (*command)(StoreCache&, const Json&, insights::Stats*)) {
    return [cache, stats, command](const Json& args) { return command(*cache, args, stats.get()); };
  };
  auto keepingSettings = [cache, settings](CommandResult (*command)(StoreCache&, records::SettingsStore&, const Json&)) {
    return [cache, settings, command](const Json& args) { return command(*cache, *settings, args); };
  };
  router.add(HandlerGroup::Notes, "list_notes", reading(listNotesCommand));
  router.add(HandlerGroup::Notes, "get_note_body", reading(getNoteBodyCommand));
  router.add(HandlerGroup::Notes, "get_note_version", reading(getNoteVersionCommand));
  router.add(HandlerGroup::Notes, "set_note_body", counting(setNoteBodyCommand));
  router.add(HandlerGroup::Notes, "append_note", counting(appendNoteCommand));
  router.add(HandlerGroup::Notes, "create_note", [cache, settings, stats](const Json& args) {
    return createNoteCommand(*cache, *settings, args, stats.get());
  });
  router.add(HandlerGroup::Notes, "rename_note", keepingSettings(renameNoteCommand));
  router.add(HandlerGroup::Notes, "delete_note", keepingSettings(deleteNoteCommand));
  router.add(HandlerGroup::Notes, "restore_deleted_note", reading(restoreDeletedNoteCommand));
  router.add(HandlerGroup::Notes, "search_notes", reading(searchNotesCommand));
  router.add(HandlerGroup::Notes, "deep_search_notes", reading(deepSearchNotesCommand));
  router.add(HandlerGroup::Notes, "import_file", reading(importFileCommand));
}

// The hub may outlive the cache (a test's), so its services hold the cache
// weakly: once it is gone they answer as with none connected.
void connectSettingsServices(const std::shared_ptr<StoreCache>& cache, records::SettingsServicesHub& hub) {
  std::weak_ptr<StoreCache> weak = cache;
  hub.update([weak](records::SettingsServices& s) {
    s.noteNames = [weak](size_t limit) {
      auto c = weak.lock();
      return c ? c->knownNames(limit) : std::vector<std::string>{};
    };
    s.hiddenNotes = [weak]() -> Result<Json> {
      auto c = weak.lock();
      if (!c) return fail("notes are not available");
      return notesToJson(c->hiddenNotes());
    };
    s.visibleCount = [weak]() -> Result<int64_t> {
      auto c = weak.lock();
      if (!c) return fail("notes are not available");
      return c->visibleCount();
    };
    s.hasNoteNamed = [weak](const std::string& name) {
      auto c = weak.lock();
      return c && c->hasNoteNamed(name);
    };
    s.createNote = [weak](const std::string& name) -> Result<std::string> {
      auto c = weak.lock();
      auto store = c ? c->store() : nullptr;
      if (!store) return fail("notes are not available");
      return store->createNote(name, "");
    };
    s.noteCreated = [weak](const std::string& id, const std::string& name) {
      if (auto c = weak.lock()) c->noteCreated(id, name, "", std::string(), /*announce=*/true);
    };
    s.noteSourceChanged = [weak] {
      if (auto c = weak.lock()) {
        c->invalidate();
        c->watchSource();
      }
    };
  });
}

}  // namespace corvane::notes
