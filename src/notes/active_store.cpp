/*
 * Chooses the note store from the settings and builds callbacks around it. activeNoteStore picks a
 * FileStore over an Obsidian vault, an AppleNotesStore when a script runner is configured, or else
 * the built-in Notes folder. activeNotesFolders gives the folder list that notesFolderImage
 * expects. pastedImageSaver sends a pasted data URI to the folder store or to the media library,
 * and missingNoteImages lists folder-note images that no longer resolve. Both callbacks call their
 * store getter on every use, so they follow a change of source.
 */
#include <algorithm>
#include <filesystem>
#include <tuple>

#include "core/files.h"
#include "core/paths.h"
#include "media/web_scheme_handler.h"
#include "media/note_images.h"
#include "notes/markdown.h"
#include "notes/apple_notes_store.h"
#include "notes/file_store.h"
#include "notes/note_store.h"
#include "records/settings.h"

namespace corvane::notes {

namespace fs = std::filesystem;

std::filesystem::path defaultNotesFolder() { return dataDirectory() / "Notes"; }

std::shared_ptr<NoteStore> activeNoteStore(const std::string& noteSource, const std::string& obsidianVaultPath,
                                           const std::weak_ptr<StoreCache>& cache,
                                           const std::shared_ptr<records::SettingsStore>& settings) {
  // "obsidian" with an empty vault path falls through to the built-in folder.
  if (noteSource == "obsidian" && !obsidianVaultPath.empty()) return std::make_shared<FileStore>(obsidianVaultPath);
  // This platform has no Notes application; a stand-in that answers its
  // scripts can be configured. Without one every other source uses the
  // built-in folder, which the store creates 0700 on first use.
  if (noteSource == "applenotes")
    if (auto osascript = configuredOsascript())
      return std::make_shared<AppleNotesStore>(std::make_shared<OsascriptRunner>(*osascript),
                                               AppleNotesEnvironment::defaults(cache, settings));
  return std::make_shared<FileStore>(defaultNotesFolder());
}

std::shared_ptr<NoteStore> activeNoteStore(const std::shared_ptr<records::SettingsStore>& settings,
                                           const std::weak_ptr<StoreCache>& cache) {
  // The settings are loaded again on every call.
  const records::Settings s = settings->load();
  return activeNoteStore(s.noteSource, s.obsidianVaultPath.value_or(""), cache, settings);
}

std::vector<std::filesystem::path> activeNotesFolders(const records::Settings& settings) {
  // A folder store gives its root first and then its attachment folder, the order NotesFolders
  // needs; any other store gives none, so "__vault" serves nothing.
  auto store = activeNoteStore(settings.noteSource, settings.obsidianVaultPath.value_or(""));
  if (auto* folder = dynamic_cast<FileStore*>(store.get())) return {folder->root(), folder->attachmentFolder()};
  return {};
}

media::PastedImageSaver pastedImageSaver(std::function<std::shared_ptr<NoteStore>()> store,
                                         media::MediaStorer storeMedia) {
  return [store = std::move(store), storeMedia = std::move(storeMedia)](std::string_view dataUri) -> Result<std::optional<std::string>> {
    auto active = store();
    // A folder note keeps its images as files beside the notes.
    if (auto* folder = dynamic_cast<FileStore*>(active.get())) {
      // A failure from the folder store is returned as it stands; on success the answer is the
      // store's relative path behind markdown's vault prefix.
      CORVANE_TRY_ASSIGN(rel, folder->storePastedImage(dataUri));
      return std::optional<std::string>(std::string(markdown::kVaultUrlPrefix) + rel);
    }
    // A store that keeps placeholders needs the image in the media library
    // before the save that refers to it.
    auto token = media::storePastedImage(storeMedia, dataUri);
    if (!token) return fail("couldn't store the pasted image");
    return std::optional<std::string>(media::mediaURL(*token));
  };
}

media::NoteImageCheck missingNoteImages(std::function<std::shared_ptr<NoteStore>()> store) {
  return [store = std::move(store)] {
    std::vector<media::MissingNoteImage> missing;
    auto active = store();
    auto* folder = dynamic_cast<FileStore*>(active.get());
    // Only folder stores are checked; any other store reports nothing missing.
    if (!folder) return missing;
    const std::vector<fs::path> folders = {folder->root(), folder->attachmentFolder()};
    std::error_code ec;
    // Only the top level of the notes root is scanned, and an iteration error ends the scan
    // without reporting it. Entries must end in ".md" exactly, and noteFile may still refuse an
    // id.
    for (fs::directory_iterator it(folder->root(), ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      if (entry.extension() != ".md") continue;
      const std::string id = entry.stem().string();
      auto file = folder->noteFile(id);
      if (!file) continue;
      // Notes are read without following links and capped at kBodyReadLimit; an unreadable note is
      // skipped.
      auto text = readRegularFile(*file, FileStore::kBodyReadLimit, false);
      if (!text) continue;
      // Each path goes through the same lookup that the scheme handler serves from, so an image
      // listed here is one the page would fail to load.
      for (const std::string& image : markdown::folderImagePaths(*text))
        if (!media::notesFolderImage(folders, image)) missing.push_back({id, markdown::titleOf(*text), image});
    }
    // Sorted by note name, then id, then image path, so notes sharing a title stay apart.
    std::sort(missing.begin(), missing.end(), [](const auto& a, const auto& b) {
      return std::tie(a.noteName, a.noteId, a.image) < std::tie(b.noteName, b.noteId, b.image);
    });
    return missing;
  };
}

}  // namespace corvane::notes
