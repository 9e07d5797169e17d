// "search-index.bin": the folder store's name and body-text index as the last
// run left it. A start loads it instead of reading every note (only the notes
// whose file stamp changed since are read), and it is saved again in the
// background a while after the index changes, and at shutdown.
#include "notes/store_cache.h"

#include <optional>
#include <unordered_map>

#include "core/parallel.h"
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
  // Checking the file reads all of it, and listing the folder is a stat per
  // note: the two run side by side.
  std::optional<Result<std::vector<SavedEntry>>> entries;
  std::optional<Result<std::vector<FileStore::ListedStamp>>> listed;
  bothAtOnce([&] { entries = decodeSavedIndex(map->bytes(), *identity); }, [&] { listed = files.listStamps(); });
  if (!*entries) {
    records::appLog(records::LogLevel::Warn, "note_cache",
                    "search-index.bin ignored, the index is rebuilt: " + entries->error());
    return std::nullopt;
  }
  if (!*listed) return std::nullopt;
  const std::vector<SavedEntry>& savedEntries = **entries;
  std::vector<FileStore::ListedStamp>& onDisk = **listed;
  const size_t count = onDisk.size();

  // The saved entry of each listed note at its stamp, or null: read again.
  // An unchanged folder lists in the order it was saved in, so the look-up
  // by id is built only once that order breaks.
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

  // The kept notes' entries, made on two threads (two allocations and a few
  // copies per note add up at 40,000).
  NameList fresh(count);
  bodies.clear();
  bodies.resize(count);
  auto build = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && !stopping_.load(); ++k) {
      const SavedEntry* e = saved[k];
      if (e == nullptr) continue;
      const auto age = static_cast<int64_t>(k);  // the place in the listing, as listNotes gives it
      Note stub;
      stub.id = onDisk[k].id;
      stub.name = std::string(e->name);
      stub.age = age;
      auto name = std::make_shared<IndexedName>(std::move(stub), std::string(e->foldedName), e->foldedPreview,
                                                e->previewDifferences, map);
      name->stamp = e->stamp;
      auto body = std::make_shared<IndexedBody>(e->folded, e->differences, age, std::string(e->bodyName), map);
      body->stamp = e->stamp;
      fresh[k] = std::move(name);
      bodies[k] = {std::move(onDisk[k].id), std::move(body)};
    }
  };
  forHalves(count, 2000, build);

  // Changed or new since the save: read now, as the watch reads a change.
  size_t reused = 0;
  for (size_t k = 0; k < count && !stopping_.load(); ++k) {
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
    if (n.preview.size() > kListedPreviewBytes)
      n.preview = std::string(prefixBytesAtBoundary(n.preview, kListedPreviewBytes));
    fresh[k] = makeIndexedName(n, (*read)->stamp);
    bodies[k] = {n.id, makeIndexedBody((*read)->plain, age, n.name, SIZE_MAX, (*read)->stamp)};
  }
  if (stopping_.load()) return std::nullopt;
  std::erase(fresh, nullptr);
  std::erase_if(bodies, [](const auto& b) { return b.second == nullptr; });
  unchanged = reused == savedEntries.size() && reused == fresh.size();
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
