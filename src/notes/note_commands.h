#pragma once
// The ten note commands the page reads and edits notes with. Each handler
// takes validated arguments, works on the active store and the note cache,
// keeps the settings lists consistent and counts the user's writing in the
// statistics it is given; it answers JSON text, or the store's failure message
// unchanged.
//
// Nothing changes (cache, settings, counters) when the store call fails.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command.h"
#include "core/json_fwd.h"

namespace corvane::insights {
class Stats;
}
namespace corvane::records {
class SettingsStore;
class SettingsServicesHub;
}  // namespace corvane::records

namespace corvane::notes {

class StoreCache;

// The writing commands count into `stats`; null counts nothing.
bridge::CommandResult listNotesCommand(StoreCache& cache, const Json& args);
bridge::CommandResult getNoteBodyCommand(StoreCache& cache, const Json& args);
bridge::CommandResult setNoteBodyCommand(StoreCache& cache, const Json& args, insights::Stats* stats);
bridge::CommandResult appendNoteCommand(StoreCache& cache, const Json& args, insights::Stats* stats);
// The creating, renaming and deleting ones keep the ids and titles in
// `settings` (pins, hidden notes, card order, projects) consistent.
bridge::CommandResult createNoteCommand(StoreCache& cache, records::SettingsStore& settings, const Json& args,
                                        insights::Stats* stats);
bridge::CommandResult renameNoteCommand(StoreCache& cache, records::SettingsStore& settings, const Json& args);
bridge::CommandResult deleteNoteCommand(StoreCache& cache, records::SettingsStore& settings, const Json& args);
bridge::CommandResult searchNotesCommand(StoreCache& cache, const Json& args);
bridge::CommandResult deepSearchNotesCommand(StoreCache& cache, const Json& args);
bridge::CommandResult importFileCommand(StoreCache& cache, const Json& args);

// Registers the ten commands in the notes group, acting on `cache` (the first
// command run starts its watch) and `settings` (the one the cache reads); the
// writing ones count thoughts and words into `stats` (none: nothing is
// counted, for the benches that time the commands alone).
void registerNoteCommands(bridge::Router& router, std::shared_ptr<StoreCache> cache,
                          std::shared_ptr<records::SettingsStore> settings,
                          std::shared_ptr<insights::Stats> stats = nullptr);
// Fills in what the settings commands need from the note cache `cache` in
// `hub` ("list_hidden", "count_notes", the settings view's note names, the
// project note of "add_project", and the source switch).
void connectSettingsServices(const std::shared_ptr<StoreCache>& cache, records::SettingsServicesHub& hub);

// "set_note_body" with a "base" that no longer names the note's body: the
// note changed since the editor loaded it, and nothing was written.
inline constexpr std::string_view kChangedOnDisk = "__note_changed_on_disk__";
// The version the page names a body by: SHA-256 (hex) of the text as the
// page receives it.
std::string bodyVersion(const std::string& body);

// Words in a text: pieces between white space, empty pieces not counted.
int64_t countWords(std::string_view text);
// An imported text file as note markup: one <div> per line, text escaped.
std::string importedBody(std::string_view text);

// Largest file "import_file" accepts, in bytes.
inline constexpr uint64_t kMaxImportBytes = 2'000'000;

}  // namespace corvane::notes
