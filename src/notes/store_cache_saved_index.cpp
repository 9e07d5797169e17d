// "search-index.bin": the folder store's name and body-text index as the last
// run left it. A start loads it instead of reading every note (only the notes
// whose file stamp changed since are read), and it is saved again in the
// background a while after the index changes, and at shutdown.
#include "notes/store_cache.h"

#include <unordered_map>

#include "core/text.h"
#include "notes/file_store.h"
#include "notes/saved_index.h"
#include "records/app_log.h"
#include "records/private_files.h"

namespace corvane::notes {

std::optional<NameList> StoreCache::namesFromSavedIndex(FileStore& files,
                                                        std::vector<std::pair<std::string, IndexedBodyPtr>>& bodies,
                                                        bool& unchanged) {
  unchanged = false;
  if (options_.indexFile.empty()) return std::nullopt;
  auto mapped = MappedFile::open(options_.indexFile);
  if (!mapped) return std::nullopt;  // none yet: the folder is read
  auto identity = folderIdentity(files.root());
  if (!identity) return std::nullopt;
  // Body texts are used in the mapped file itself (the map lives while a body
  // from it does): only what is read again, or changed later, is copied.
  auto map = std::make_shared<const MappedFile>(std::move(*mapped));
  auto entries = decodeSavedIndex(map->bytes(), *identity);
  if (!entries) {
    records::appLog(records::LogLevel::Warn, "note_cache",
                    "search-index.bin ignored, the index is rebuilt: " + entries.error());
    return std::nullopt;
  }
  // What is in the folder now, by stat alone.
  auto listed = files.listStamps();
  if (!listed) return std::nullopt;
  std::unordered_map<std::string_view, const SavedEntry*> byId;
  byId.reserve(entries->size());
  for (const auto& e : *entries) byId.emplace(e.id, &e);

  NameList fresh;
  fresh.reserve(listed->size());
  bodies.reserve(listed->size());
  size_t reused = 0;
  for (size_t k = 0; k < listed->size() && !stopping_.load(); ++k) {
    auto& item = (*listed)[k];
    const auto age = static_cast<int64_t>(k);  // the place in the listing, as listNotes gives it
    if (auto it = byId.find(item.id); it != byId.end() && it->second->stamp == item.stamp) {
      const SavedEntry& e = *it->second;
      Note stub;
      stub.id = item.id;
      stub.name = std::string(e.name);
      stub.age = age;
      auto name = std::make_shared<IndexedName>(std::move(stub), std::string(e.foldedName),
                                                std::string(e.foldedPreview), std::string(e.previewDifferences));
      name->stamp = e.stamp;
      auto body = std::make_shared<IndexedBody>(e.folded, e.differences, age, std::string(e.bodyName), map);
      body->stamp = e.stamp;
      fresh.push_back(std::move(name));
      bodies.emplace_back(std::move(item.id), std::move(body));
      ++reused;
      continue;
    }
    // Changed or new since the save: read now, as the watch reads a change.
    auto read = files.readForIndex(item.id);
    if (read && !*read) continue;  // gone meanwhile
    if (!read) {
      // Unreadable: listed under its id; body indexing records it.
      Note n;
      n.id = item.id;
      n.name = item.id;
      n.age = age;
      fresh.push_back(makeIndexedName(n));
      continue;
    }
    Note n = std::move((*read)->listed);
    n.age = age;
    if (n.preview.size() > kListedPreviewBytes)
      n.preview = std::string(prefixBytesAtBoundary(n.preview, kListedPreviewBytes));
    fresh.push_back(makeIndexedName(n, (*read)->stamp));
    bodies.emplace_back(n.id, makeIndexedBody((*read)->plain, age, n.name, SIZE_MAX, (*read)->stamp));
  }
  if (stopping_.load()) return std::nullopt;
  unchanged = reused == entries->size() && reused == fresh.size();
  {
    TimedLock lock(mutex_);
    loadedIndex_ = map;
  }
  savedIndexLoads_.fetch_add(1);
  return fresh;
}

void StoreCache::scheduleIndexSave() {
  if (options_.indexFile.empty() || stopping_.load()) return;
  std::weak_ptr<StoreCache> weak = weak_from_this();
  TimedLock lock(mutex_);
  const MonoTime now = clock_.monotonicNow();
  if (!indexSave_.active()) firstUnsavedChange_ = now;
  // Each change moves the save to a quiet moment after it, up to the latest.
  const MonoTime due = std::min(now + kIndexSaveQuiet, firstUnsavedChange_ + kIndexSaveLatest);
  indexSave_ = saveQueue_->postDelayed(std::max(Duration(0), std::chrono::duration_cast<Duration>(due - now)), [weak] {
    if (auto self = weak.lock()) {
      {
        TimedLock lock(self->mutex_);
        self->indexSave_.detach();
      }
      self->saveIndex();
    }
  });
}

void StoreCache::saveIndex() {
  if (options_.indexFile.empty()) return;
  // The folder comes from the watch, which knows whether the folder store is
  // the active one: this also runs at exit, after the stores' shared state
  // may be gone, so no store is made here.
  SearchSnapshot pieces;
  std::filesystem::path root;
  {
    TimedLock lock(mutex_);
    // Only a whole listing of the folder store's folder is worth keeping.
    if (!namesLoaded_ || !watchedFolder_ || !incrementalWatch_) return;
    root = *watchedFolder_;
    pieces = index_.snapshot();
  }
  std::lock_guard lock(saveMutex_);
  if (savedNames_.lock() == pieces.names && savedBodies_.lock() == pieces.bodies) return;
  auto identity = folderIdentity(root);
  if (!identity) return;
  const std::string bytes = encodeSavedIndex(*identity, *pieces.names, *pieces.bodies);
  auto written = records::writePrivateFile(bytes, options_.indexFile);
  // A failed write is logged; the next change tries again.
  records::logWriteFailure(written, "note_cache", "search-index.bin not saved");
  if (!written) return;
  savedNames_ = pieces.names;
  savedBodies_ = pieces.bodies;
}

}  // namespace corvane::notes
