// The vault watch: follows the active store's folder. For the folder store
// it re-reads only the files that changed (a batch of events gathered for a
// moment, each file once) and lists the whole folder again, in the
// background, only when events were lost or the folder was replaced. For any
// other store it debounces bursts and invalidates the cache for changes this
// process did not make.
#include "notes/store_cache.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "notes/file_store.h"
#include "notes/store_cache_internal.h"
#include "records/private_files.h"

namespace corvane::notes {

namespace fs = std::filesystem;

// ---- the folder watch

namespace {

// The note a vault entry is: "<id>.md". Other entries (the temporaries
// atomic writes go through, hidden files) are not notes.
std::optional<std::string> noteIdOfEntry(std::string_view name) {
  if (endsWith(name, ".md") && !startsWith(name, ".")) return std::string(name.substr(0, name.size() - 3));
  return std::nullopt;
}

// A changed note's file as read for the index.
struct FolderRead {
  std::string id;
  std::optional<FileStore::IndexRead> file;  // nullopt: the note is gone
  bool unreadable = false;
};

// Reads each file once, without the lock, newest first as a listing by date
// has them; nullopt when the cache stops meanwhile.
std::optional<std::vector<FolderRead>> readChangedFiles(FileStore& files, const std::vector<std::string>& ids,
                                                        const std::atomic<bool>& stopping) {
  std::vector<FolderRead> reads;
  reads.reserve(ids.size());
  for (const auto& id : ids) {
    if (stopping.load()) return std::nullopt;
    FolderRead r;
    r.id = id;
    if (isWellFormedNoteId(id)) {
      auto file = files.readForIndex(id);
      if (file) r.file = std::move(*file);
      else r.unreadable = true;
    }
    reads.push_back(std::move(r));
  }
  std::stable_sort(reads.begin(), reads.end(), [](const FolderRead& a, const FolderRead& b) {
    const int64_t ta = a.file ? a.file->modifiedNs : 0, tb = b.file ? b.file->modifiedNs : 0;
    return ta > tb;
  });
  return reads;
}

// What the changed files make of the index and the cards.
struct FolderEntries {
  NameList fresh;
  std::vector<std::pair<std::string, IndexedBodyPtr>> bodies;
  std::vector<std::string> removed;
  std::vector<CachedNotePtr> cards;
};

FolderEntries entriesOf(std::vector<FolderRead>& reads, int64_t age, size_t cap) {
  FolderEntries out;
  for (auto& r : reads) {
    Note note;
    if (r.file) {
      note = std::move(r.file->listed);
    } else if (r.unreadable) {
      note.id = r.id;  // listed under its id, as a listing shows it
      note.name = r.id;
    } else {
      out.removed.push_back(r.id);
      continue;
    }
    note.age = age;
    const uint64_t stamp = r.file ? r.file->stamp : 0;
    // The name index keeps the start of the preview only, as a listing does
    // (the whole text is in the body index); the card keeps all of it.
    Note listed = note;
    if (cap == SIZE_MAX && listed.preview.size() > StoreCache::kListedPreviewBytes)
      listed.preview = std::string(prefixBytesAtBoundary(listed.preview, StoreCache::kListedPreviewBytes));
    out.fresh.push_back(makeIndexedName(listed, stamp));
    out.bodies.emplace_back(r.id, r.file ? makeIndexedBody(r.file->plain, age, note.name, cap, stamp) : nullptr);
    out.cards.push_back(std::make_shared<const CachedNote>(std::move(note)));
  }
  return out;
}

}  // namespace

void StoreCache::watchSource() {
  if (stopping_.load()) return;
  auto folder = options_.notesFolder();
  auto store = activeStore();
  auto* files = dynamic_cast<FileStore*>(store.get());
  const bool incremental = folder && files != nullptr && files->root() == *folder;
  std::unique_ptr<platform::FolderWatch> old;
  uint64_t serial;
  {
    TimedLock lock(mutex_);
    old = std::move(watch_);
    serial = watchBatch_.restart();
    watchedFolder_ = folder;
    incrementalWatch_ = incremental;
    ++gridWatchEpoch_;  // events before this watch were not seen
  }
  old.reset();  // outside the lock: stopping waits for a callback that may be taking it
  if (!folder) return;
  // The built-in folder of a fresh home is ours to create, so it is watched
  // from the start (one that vanished under known notes is left alone).
  std::error_code ec;
  if (!fs::exists(*folder, ec) && records::isInsideDataDirectory(*folder)) {
    bool haveNotes;
    {
      TimedLock lock(mutex_);
      haveNotes = (cache_ && cache_->size() > 0) || !index_.namesEmpty();
    }
    // A folder that cannot be made shows as a folder without a watch below.
    if (!haveNotes) (void)records::ensurePrivateDirectory(*folder);
  }
  std::weak_ptr<StoreCache> weak = weak_from_this();
  auto watch = options_.watcher->watch(*folder, [weak](const platform::FolderChange& change) {
    if (auto self = weak.lock()) self->onFolderChange(change);
  });
  if (!watch) return;  // a folder that cannot be opened has no watch
  std::unique_ptr<platform::FolderWatch> discard;
  {
    TimedLock lock(mutex_);
    if (watchBatch_.isCurrent(serial)) watch_ = std::move(*watch);
    else discard = std::move(*watch);  // a newer watchSource() won
  }
}

void StoreCache::ensureWatch() {
  auto folder = options_.notesFolder();
  if (!folder) return;
  bool needed, haveNotes;
  {
    TimedLock lock(mutex_);
    needed = !watch_ || !watch_->alive() || watchedFolder_ != folder;
    haveNotes = (cache_ && cache_->size() > 0) || !index_.namesEmpty();
  }
  if (!needed) return;
  // The built-in folder of a fresh home does not exist yet; watchSource makes
  // it. One that vanished under known notes is not recreated here.
  std::error_code ec;
  if (fs::is_directory(*folder, ec) || (!haveNotes && records::isInsideDataDirectory(*folder))) watchSource();
}

void StoreCache::ensureWatchOnce() {
  if (!watchChecked_.exchange(true)) ensureWatch();
}

void StoreCache::onFolderChange(const platform::FolderChange& change) {
  ensureCacheExitHook();
  std::weak_ptr<StoreCache> weak = weak_from_this();
  TimedLock lock(mutex_);
  watchBatch_.add(change);
  auto settle = [weak] {
    if (auto self = weak.lock()) self->onWatchSettled();
  };
  // The folder store: the first event of a batch sets when it is read, later
  // ones join it. Any other store: every event restarts the wait, so a burst
  // ends in one refetch.
  if (incrementalWatch_) watchBatch_.settleAfter(*watchQueue_, kFileChangeDelay, /*joinBatch=*/true, settle);
  else watchBatch_.settleAfter(*watchQueue_, kWatchDebounce, /*joinBatch=*/false, settle);
}

void StoreCache::onWatchSettled() {
  if (stopping_.load()) return;
  std::vector<std::string> names;
  bool overflow, gone, incremental;
  std::optional<fs::path> folder;
  bool external = false;
  std::vector<std::string> ids;
  {
    TimedLock lock(mutex_);
    auto batch = watchBatch_.take();
    names = std::move(batch.names);
    overflow = batch.overflow;
    gone = batch.gone;
    folder = watchedFolder_;
    incremental = incrementalWatch_;
    external = overflow;
    for (const auto& entry : names)
      if (auto id = noteIdOfEntry(entry)) ids.push_back(std::move(*id));
  }
  if (incremental) {
    if (gone) {
      std::error_code ec;
      // Gone: the last good index stays. Replaced by another folder: the
      // watch moves to it and the new folder is listed behind the old index.
      if (!folder || !fs::is_directory(*folder, ec)) return;
      watchSource();
      rescanFolder();
      return;
    }
    if (overflow) {
      rescanFolder();
      return;
    }
    // The system's own writes are in the index already.
    std::vector<std::string> outside;
    for (auto& id : ids)
      if (!options_.isOwnWrite(id)) outside.push_back(std::move(id));
    if (outside.empty()) return;
    auto store = activeStore();
    auto* files = dynamic_cast<FileStore*>(store.get());
    if (files == nullptr || !folder || files->root() != *folder) {
      invalidate();  // the source changed under the watch
      return;
    }
    applyFolderChanges(*files, outside);
    return;
  }
  // Ours when the entry is exactly what this process wrote there (an
  // outside edit a moment later is a different file); the atomic writes'
  // temporaries are followed by an event for the note itself.
  for (const auto& id : ids) {
    if (external) break;
    if (!options_.isOwnWrite(id)) external = true;
  }
  if (gone) {
    std::error_code ec;
    // The vault is gone: keep the last good list; the watch comes back with
    // the folder (ensureWatch after a refresh).
    if (!folder || !fs::is_directory(*folder, ec)) return;
    invalidate();
    watchSource();
    return;
  }
  if (external) invalidate();
}

void StoreCache::applyFolderChanges(FileStore& files, const std::vector<std::string>& ids) {
  auto changedFiles = readChangedFiles(files, ids, stopping_);
  if (!changedFiles) return;
  std::vector<FolderRead>& reads = *changedFiles;
  const int64_t age = ageNow();
  const size_t cap = bodyCap();
  FolderEntries entries = entriesOf(reads, age, cap);
  const NameList& fresh = entries.fresh;
  const auto& bodies = entries.bodies;
  const std::vector<std::string>& removed = entries.removed;
  const std::vector<CachedNotePtr>& cards = entries.cards;

  PersistTicket ticket;
  // The new names, bodies and the join a search needs are worked out without
  // the lock and installed together, so no search meets the changed pieces
  // without their join (and joins the whole vault itself).
  SearchSnapshot base;
  NameJoinPtr baseJoin;
  {
    TimedLock lock(mutex_);
    base = index_.snapshot();
    baseJoin = index_.join();
  }
  auto update = SearchIndex::prepareChanges(base, baseJoin.get(), fresh, bodies, removed);
  SearchSnapshot pieces{update.names ? update.names : base.names, update.bodies ? update.bodies : base.bodies,
                        nullptr, base.grams, nullptr};
  NameJoinPtr join;
  if (pieces.names && !pieces.names->empty()) {
    if (baseJoin) join = NameJoin::afterChanges(*baseJoin, pieces, fresh.size());
    if (!join) join = std::make_shared<const NameJoin>(pieces);
  }
  {
    SearchSnapshot replaced;  // freed after the lock
    TimedLock lock(mutex_);
    if (stopping_.load()) return;
    replaced = index_.held();
    // The index moved meanwhile (a listing, a trigram build): the change is
    // made over what it holds now, and the next search joins it.
    if (!index_.installChanges(std::move(update), std::move(join))) index_.applyChanges(fresh, bodies, removed);
    for (const auto& r : reads) {
      if (r.unreadable) unreadable_[r.id] = age;
      else unreadable_.erase(r.id);
      imageMemo_.erase(r.id);
      richMemo_.erase(r.id);
      nativeAttachmentMemo_.erase(r.id);
      markLocalChangeLocked(r.id);
    }
    if (cache_) {
      // Changed and new notes lead the cards (they are the newest); deleted
      // ones go.
      std::unordered_set<std::string_view> changed;
      for (const auto& r : reads) changed.insert(r.id);
      std::vector<CachedNotePtr> leading = cards;
      leading.reserve(cache_->size() + cards.size());
      for (const auto& p : cache_->notes())
        if (changed.count(p->note().id) == 0) leading.push_back(p);
      cache_ = std::make_shared<const CachedList>(std::move(leading));
    }
    ticket = ticketLocked(cache_);
  }
  base = SearchSnapshot{};
  baseJoin.reset();
  publishTicket(ticket, /*writeSoon=*/true);
  scheduleGramsCheck();
  scheduleIndexSave();
}

void StoreCache::rescanFolder() {
  {
    TimedLock lock(mutex_);
    watchBatch_.wantRescan();
    lastRefreshMs_ = 0;
    ++gridWatchEpoch_;  // the grid is listed again too
  }
  announceIndexStatus();  // partial until the listing is in
  startNameRefresh();
  refresh(gridFetchCap());
}

bool StoreCache::namesFollowWatch() {
  TimedLock lock(mutex_);
  return incrementalWatch_ && namesLoaded_ && watch_ && watch_->alive();
}

bool StoreCache::gridFollowsWatchLocked(int64_t fetch) const {
  mutex_.assertHeld();
  if (!incrementalWatch_ || !namesLoaded_ || watchBatch_.rescanWanted() || !watch_ || !watch_->alive()) return false;
  if (!cache_ || gridListedEpoch_ != gridWatchEpoch_) return false;
  // Deleted notes leave the cards without a replacement: short of the fetch,
  // the cards hold every note only when the folder has no more.
  const size_t cards = cache_->size();
  return cards >= static_cast<size_t>(std::max<int64_t>(fetch, 0)) || cards >= index_.names()->size();
}

}  // namespace corvane::notes
