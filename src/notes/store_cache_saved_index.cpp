// "search-index.bin": the folder store's name and body-text index as the last
// run left it. A start loads it instead of reading every note (only the notes
// whose file stamp changed since are read), and it is saved again in the
// background a while after the index changes, and at shutdown: the loading and
// the cache's side of a save are here, the writer is IndexSaver
// (index_saver.h).
#include "notes/store_cache.h"

#include <optional>
#include <unordered_map>

#include "core/parallel.h"
#include "core/text.h"
#include "notes/file_store.h"
#include "notes/saved_index.h"
#include "notes/store_cache_internal.h"
#include "records/app_log.h"

namespace corvane::notes {

namespace {

// The name and body entries of a saved note at place `age` of the listing;
// their texts stay in the mapped file.
std::pair<IndexedNamePtr, IndexedBodyPtr> savedEntryAt(const SavedEntry& e, int64_t age,
                                                       const std::shared_ptr<const MappedFile>& map) {
  Note stub;
  stub.id = std::string(e.id);
  stub.name = std::string(e.name);
  stub.age = age;
  auto name = std::make_shared<IndexedName>(std::move(stub), std::string(e.foldedName), e.foldedPreview,
                                            e.previewDifferences, map);
  name->stamp = e.stamp;
  auto body = std::make_shared<IndexedBody>(e.folded, e.differences, age, std::string(e.bodyName), map);
  body->stamp = e.stamp;
  return {std::move(name), std::move(body)};
}

using SavedBodies = std::vector<std::pair<std::string, IndexedBodyPtr>>;

// The saved entry of each listed note at its stamp, or null: read again.
// An unchanged folder lists in the order it was saved in, so the look-up
// by id is built only once that order breaks.
std::vector<const SavedEntry*> savedAtStamp(const std::vector<SavedEntry>& savedEntries,
                                            const std::vector<FileStore::ListedStamp>& onDisk) {
  const size_t count = onDisk.size();
  std::vector<const SavedEntry*> saved(count, nullptr);
  std::unordered_map<std::string_view, const SavedEntry*> byId;
  for (size_t k = 0; k < count; ++k) {
    const auto& item = onDisk[k];
    const SavedEntry* e = nullptr;
    if (k < savedEntries.size() && savedEntries[k].id == item.id) {
      e = &savedEntries[k];
    } else {
      if (byId.empty()) {
        byId.reserve(savedEntries.size());
        for (const auto& one : savedEntries) byId.emplace(one.id, &one);
      }
      if (auto it = byId.find(item.id); it != byId.end()) e = it->second;
    }
    if (e != nullptr && e->stamp == item.stamp) saved[k] = e;
  }
  return saved;
}

// The kept notes' entries: those made while listing, and on two threads
// the entries of notes found at another place (an edit moves every note
// it passes in the listing).
void keepSavedEntries(const std::vector<const SavedEntry*>& saved, const std::vector<SavedEntry>& savedEntries,
                      std::vector<std::pair<IndexedNamePtr, IndexedBodyPtr>>& made,
                      std::vector<FileStore::ListedStamp>& onDisk, const std::shared_ptr<const MappedFile>& map,
                      const std::atomic<bool>& stopping, NameList& fresh, SavedBodies& bodies) {
  auto build = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && !stopping.load(); ++k) {
      const SavedEntry* e = saved[k];
      if (e == nullptr) continue;
      // The place in the listing is the note's age, as listNotes gives it.
      auto [name, body] = k < made.size() && e == &savedEntries[k] && made[k].first
                              ? std::move(made[k])
                              : savedEntryAt(*e, static_cast<int64_t>(k), map);
      fresh[k] = std::move(name);
      bodies[k] = {std::move(onDisk[k].id), std::move(body)};
    }
  };
  forHalves(onDisk.size(), 2000, build);
}

// Changed or new since the save: read now, as the watch reads a change.
// Returns how many listed notes kept their saved entries.
size_t readChangedNotes(FileStore& files, const std::vector<const SavedEntry*>& saved,
                        std::vector<FileStore::ListedStamp>& onDisk, const std::atomic<bool>& stopping,
                        NameList& fresh, SavedBodies& bodies) {
  const size_t count = onDisk.size();
  size_t reused = 0;
  for (size_t k = 0; k < count && !stopping.load(); ++k) {
    if (saved[k] != nullptr) {
      ++reused;
      continue;
    }
    auto& item = onDisk[k];
    const auto age = static_cast<int64_t>(k);
    auto read = files.readForIndex(item.id);
    if (read && !*read) continue;  // gone meanwhile
    if (!read) {
      // Unreadable: listed under its id; body indexing records it.
      Note n;
      n.id = item.id;
      n.name = item.id;
      n.age = age;
      fresh[k] = makeIndexedName(n);
      continue;
    }
    Note n = std::move((*read)->listed);
    n.age = age;
    if (n.preview.size() > StoreCache::kListedPreviewBytes)
      n.preview = std::string(prefixBytesAtBoundary(n.preview, StoreCache::kListedPreviewBytes));
    fresh[k] = makeIndexedName(n, (*read)->stamp);
    bodies[k] = {n.id, makeIndexedBody((*read)->plain, age, n.name, SIZE_MAX, (*read)->stamp)};
  }
  return reused;
}

}  // namespace

std::optional<NameList> StoreCache::namesFromSavedIndex(FileStore& files,
                                                        std::vector<std::pair<std::string, IndexedBodyPtr>>& bodies,
                                                        bool& unchanged) {
  unchanged = false;
  if (!indexSaver_->enabled()) return std::nullopt;
  auto mapped = MappedFile::open(indexSaver_->file());
  if (!mapped) return std::nullopt;  // none yet: the folder is read
  auto identity = folderIdentity(files.root());
  if (!identity) return std::nullopt;
  // Body texts are used in the mapped file itself (the map lives while a body
  // from it does): only what is read again, or changed later, is copied.
  auto map = std::make_shared<const MappedFile>(std::move(*mapped));
  // Checking the file reads all of it, and listing the folder is a stat per
  // note: the two run side by side.
  std::optional<Result<std::vector<SavedEntry>>> entries;
  std::optional<Result<std::vector<FileStore::ListedStamp>>> listed;
  // While the folder is listed (the slower half), each saved note's entries
  // are made for the place it was saved at: where the folder is unchanged,
  // the listing finds every note at its place and takes them as they are.
  std::vector<std::pair<IndexedNamePtr, IndexedBodyPtr>> made;
  bothAtOnce(
      [&] {
        entries = decodeSavedIndex(map->bytes(), *identity);
        if (!*entries) return;
        made.resize((*entries)->size());
        for (size_t k = 0; k < made.size() && !stopping_.load(); ++k)
          made[k] = savedEntryAt((**entries)[k], static_cast<int64_t>(k), map);
      },
      [&] { listed = files.listStamps(); });
  if (!*entries) {
    records::appLog(records::LogLevel::Warn, "note_cache",
                    "search-index.bin ignored, the index is rebuilt: " + entries->error());
    return std::nullopt;
  }
  if (!*listed) return std::nullopt;
  const std::vector<SavedEntry>& savedEntries = **entries;
  std::vector<FileStore::ListedStamp>& onDisk = **listed;
  const size_t count = onDisk.size();
  const std::vector<const SavedEntry*> saved = savedAtStamp(savedEntries, onDisk);

  NameList fresh(count);
  bodies.clear();
  bodies.resize(count);
  keepSavedEntries(saved, savedEntries, made, onDisk, map, stopping_, fresh, bodies);
  const size_t reused = readChangedNotes(files, saved, onDisk, stopping_, fresh, bodies);
  if (stopping_.load()) return std::nullopt;
  std::erase(fresh, nullptr);
  std::erase_if(bodies, [](const auto& b) { return b.second == nullptr; });
  unchanged = reused == savedEntries.size() && reused == fresh.size();
  {
    TimedLock lock(mutex_);
    indexSaver_->setLoadedLocked(map);
  }
  savedIndexLoads_.fetch_add(1);
  return fresh;
}

void StoreCache::scheduleIndexSave() {
  if (!indexSaver_->enabled() || stopping_.load()) return;
  std::weak_ptr<StoreCache> weak = weak_from_this();
  TimedLock lock(mutex_);
  indexSaver_->scheduleLocked(clock_.monotonicNow(), [weak] {
    if (auto self = weak.lock()) {
      {
        TimedLock lock(self->mutex_);
        self->indexSaver_->startingLocked();
      }
      self->saveIndex();
    }
  });
}

void StoreCache::saveIndex() {
  if (!indexSaver_->enabled()) return;
  // The folder comes from the watch, which knows whether the folder store is
  // the active one: this also runs at exit, after the stores' shared state
  // may be gone, so no store is made here.
  // One save at a time, each taking the index as it is once its turn comes:
  // a save that took it before waiting behind a long one would hold the
  // pieces that one replaced, and write them again. (The cache's lock is
  // taken inside this one, never the other way round.)
  std::lock_guard saveLock(indexSaver_->saveMutex());
  SearchSnapshot pieces;
  std::filesystem::path root;
  {
    TimedLock lock(mutex_);
    // Only a whole listing of the folder store's folder is worth keeping.
    if (!namesLoaded_ || !watchedFolder_ || !incrementalWatch_) return;
    root = *watchedFolder_;
    pieces = index_.snapshot();
  }
  if (indexSaver_->holds(pieces)) return;
  auto identity = folderIdentity(root);
  if (!identity) return;
  if (!indexSaver_->write(*identity, pieces)) return;
  if (!stopping_.load()) adoptSavedIndex(std::move(pieces), *identity);
}

void StoreCache::adoptSavedIndex(SearchSnapshot saved, const FolderIdentity& folder) {
  auto back = indexSaver_->readBack(saved, folder);  // checks the saver's lock
  if (!back) return;
  // Edits since the save keep their own texts; a change installed while the
  // swap was worked out makes it start over from the new pieces.
  for (int attempt = 0; attempt < 3 && !stopping_.load(); ++attempt) {
    SearchSnapshot base;
    uint64_t generation;
    {
      TimedLock lock(mutex_);
      base = index_.held();
      generation = generation_;
    }
    SearchSnapshot next = back->over(base);
    next.join = std::make_shared<const NameJoin>(next);
    bool installed = false;
    {
      TimedLock lock(mutex_);
      if (generation == generation_ && index_.replaceHolders(base, next)) {
        installed = true;
        indexSaver_->setLoadedLocked(back->map);
      }
    }
    if (!installed) continue;
    indexSaver_->noteSaved(next.names, next.bodies);
    // What the heap held is freed once the last search holding it is done;
    // reading the file back touched all of it, searches need only some.
    saved = {};
    base = {};
    next = {};
    const std::shared_ptr<const MappedFile> map = std::move(back->map);
    back.reset();
    map->releasePages();
    releaseFreedMemory();
    return;
  }
}

}  // namespace corvane::notes
