// The name index jobs: the listing of the store (or the saved index) made
// into name entries and installed, and a search's wait for the first one.
#include "notes/store_cache.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.h"
#include "notes/file_store.h"
#include "notes/store_cache_internal.h"

namespace corvane::notes {

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

// The store's listing as name index entries; entries of notes unchanged
// since `old` are kept with their folded texts. nullopt when listing failed.
// With `bodies` (a folder store's first listing, every text indexed whole),
// the texts the listing read are folded into body entries as it reads them,
// so the first index reads each note once.
std::optional<NameList> listedNames(NoteStore& store, FileStore* files, bool wholeText, const NameList& old,
                                    std::vector<std::pair<std::string, IndexedBodyPtr>>* bodies) {
  constexpr size_t kPreviewBytes = StoreCache::kListedPreviewBytes;
  std::vector<uint64_t> stamps;
  std::vector<std::pair<std::string, IndexedBodyPtr>> made;
  const FileStore::WholeTexts texts{
      [&](size_t count) { made.assign(count, {}); },
      [&](size_t at, const Note& n, std::string plain, uint64_t stamp) {
        made[at] = {n.id, makeIndexedBody(plain, n.age, n.name, SIZE_MAX, stamp)};
      }};
  auto listed = files != nullptr && wholeText
                    ? files->listNotes(0, kPreviewBytes, &stamps, bodies != nullptr ? &texts : nullptr)
                    : store.listNotes(0);
  if (!listed) return std::nullopt;
  if (stamps.size() != listed->size()) stamps.assign(listed->size(), 0);
  if (bodies != nullptr) {
    // Notes not read whole are left to body indexing.
    std::erase_if(made, [](const auto& b) { return b.second == nullptr; });
    *bodies = std::move(made);
  }

  // Unchanged entries are kept with their folded texts.
  std::unordered_map<std::string_view, const IndexedNamePtr*> previous;
  previous.reserve(old.size());
  for (const auto& e : old) previous.emplace(e->stub.id, &e);
  NameList fresh;
  fresh.reserve(listed->size());
  for (size_t k = 0; k < listed->size(); ++k) {
    Note& n = (*listed)[k];
    if (wholeText && n.preview.size() > kPreviewBytes)
      n.preview = std::string(prefixBytesAtBoundary(n.preview, kPreviewBytes));
    auto it = previous.find(n.id);
    if (it != previous.end()) {
      const IndexedName& e = **it->second;
      if (e.stub.name == n.name && e.stamp == stamps[k] && e.listedPreview() == n.preview) {
        if (e.stub.age == n.age) {
          fresh.push_back(*it->second);
        } else {
          // Only its place among the files by date moved: the folded texts stay.
          Note stub = e.stub;
          stub.age = n.age;
          fresh.push_back(std::make_shared<const IndexedName>(e, std::move(stub), e.foldedName));
        }
        continue;
      }
    }
    fresh.push_back(makeIndexedName(n, stamps[k]));
  }
  return fresh;
}

// Local changes made while listing win over what the listing read: entries
// of `changed` ids are taken from `base` (the index as it is now).
NameList withLocalChanges(const NameList& fresh, const NameList& base, const std::unordered_set<std::string>& changed) {
  NameList kept;
  kept.reserve(fresh.size());
  if (changed.empty()) {
    kept = fresh;
    return kept;
  }
  std::unordered_map<std::string_view, IndexedNamePtr> current;
  for (const auto& e : base)
    if (changed.count(e->stub.id) != 0) current.emplace(e->stub.id, e);
  for (const auto& e : fresh) {
    if (changed.count(e->stub.id) == 0) kept.push_back(e);
    else if (auto it = current.find(e->stub.id); it != current.end()) kept.push_back(it->second);
  }
  return kept;
}

}  // namespace

void StoreCache::startNameRefresh(bool fromSearch) {
  if (stopping_.load()) return;
  uint64_t generation;
  {
    TimedLock lock(mutex_);
    if (nameRefreshing_) return;
    if (fromSearch) {
      // Typing starts a search per key; the listing is re-read at most once
      // per throttle period for them.
      const int64_t now = nowMs();
      if (now >= lastSearchNameRefreshMs_ && now - lastSearchNameRefreshMs_ < kRefreshThrottleMs) return;
      lastSearchNameRefreshMs_ = now;
    }
    nameRefreshing_ = true;
    generation = generation_;
  }
  std::weak_ptr<StoreCache> weak = weak_from_this();
  ensureCacheExitHook();
  nameQueue_->post([weak, generation] {
    if (auto self = weak.lock()) self->runNameRefresh(generation);
  });
}

void StoreCache::runNameRefresh(uint64_t generation) {
  bool stale = refreshNameIndex(generation);
  releaseFreedMemory();
  announceIndexStatus();
  releaseWaitingGrid();  // whatever ended the listing early
  {
    TimedLock lock(mutex_);
    nameRefreshing_ = false;
    // A rescan asked for while this listing ran needs one of its own.
    if (generation != generation_ || watchBatch_.rescanWanted()) stale = true;
  }
  if (stale && !stopping_.load()) startNameRefresh();
}

void StoreCache::releaseWaitingGrid() {
  bool waited;
  {
    TimedLock lock(mutex_);
    waited = std::exchange(gridAfterNames_, false);
  }
  if (waited) refresh(std::max(gridFetchCap(), FIXED_GRID_WARM_CAP));
}

bool StoreCache::refreshNameIndex(uint64_t generation) {
  if (stopping_.load()) return false;
  auto store = activeStore();
  if (!store) return false;
  std::shared_ptr<const NameList> old;
  bool haveNotes;
  uint64_t since;
  {
    TimedLock lock(mutex_);
    old = index_.names();
    haveNotes = !old->empty() || (cache_ && cache_->size() > 0);
    since = changeSeq_;
    watchBatch_.rescanStarted();  // this listing sees every change made so far
  }
  if (folderVanished(haveNotes)) return false;
  // When every note's whole text is indexed, the listing's long previews
  // would be a second copy of it: the name index keeps their start only.
  const bool wholeText = indexLimits().text == SIZE_MAX;
  auto* files = dynamic_cast<FileStore*>(store.get());
  nameListings_.fetch_add(1);
  // A first listing of the folder store starts from the saved index, which
  // holds every note's text as it was when last saved.
  std::vector<std::pair<std::string, IndexedBodyPtr>> savedBodies;
  bool savedUnchanged = false;
  std::optional<NameList> saved;
  if (files != nullptr && wholeText && old->empty()) saved = namesFromSavedIndex(*files, savedBodies, savedUnchanged);
  NameList fresh;
  if (saved) {
    fresh = std::move(*saved);
  } else {
    // No saved index to load: this listing reads every note, which the grid
    // does not wait for.
    releaseWaitingGrid();
    const bool first = files != nullptr && wholeText && old->empty();
    auto listed = listedNames(*store, files, wholeText, *old, first ? &savedBodies : nullptr);
    if (!listed) return false;
    fresh = std::move(*listed);
  }
  // The saved (or first listed) texts go in as one body map (its trigrams
  // are built once the index settles), installed with the names so no search
  // sees one without the other.
  std::shared_ptr<const BodyMap> savedMap;
  if (!savedBodies.empty()) savedMap = BodyMap::built(savedBodies);
  const bool installed = installListing(generation, since, fresh, savedMap, savedBodies, savedUnchanged);
  releaseWaitingGrid();
  if (!installed) return true;
  scheduleBodyIndexing(Duration(0));
  if (!savedBodies.empty()) {
    scheduleGramsCheck();
    scheduleIndexSave();
  }
  return false;
}

bool StoreCache::installListing(uint64_t generation, uint64_t since, const NameList& fresh,
                                const std::shared_ptr<const BodyMap>& savedMap,
                                std::vector<std::pair<std::string, IndexedBodyPtr>>& savedBodies,
                                bool savedUnchanged) {
  // The new name index and body map are worked out without the lock, over
  // the pieces as they were; they go in only if nothing changed them
  // meanwhile, else the work is redone (under the lock after a few tries).
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<const NameList> baseNames;
    std::shared_ptr<const BodyMap> baseBodies;
    uint64_t seq;
    std::unordered_set<std::string> changed;
    bool pruneUnreadable;
    const bool last = attempt == 3;
    SearchSnapshot replaced;  // freed after the lock
    std::optional<TimedLock> lock;
    lock.emplace(mutex_);
    if (generation != generation_) return false;
    baseNames = index_.names();
    baseBodies = index_.bodies();
    seq = changeSeq_;
    if (seq != since)
      for (const auto& [id, at] : localChanges_)
        if (at > since) changed.insert(id);
    pruneUnreadable = !unreadable_.empty();
    if (!last) lock.reset();

    auto update =
        SearchIndex::prepareNames(baseNames, baseBodies, withLocalChanges(fresh, *baseNames, changed), ageNow());
    std::unordered_map<std::string_view, int64_t> ages;
    if (pruneUnreadable)
      for (const auto& e : update.names ? *update.names : *baseNames) ages.emplace(e->stub.id, e->stub.age);

    if (!last) lock.emplace(mutex_);
    if (generation != generation_) return false;
    replaced = index_.held();
    if (changeSeq_ != seq || pruneUnreadable != !unreadable_.empty() || !index_.installNames(std::move(update)))
      continue;
    namesLoaded_ = true;
    if (savedMap) installSavedBodiesLocked(savedMap, savedBodies, savedUnchanged);
    for (auto it = unreadable_.begin(); it != unreadable_.end();) {
      auto e = ages.find(it->first);
      it = (e == ages.end() || e->second != it->second) ? unreadable_.erase(it) : std::next(it);
    }
    return true;
  }
}

void StoreCache::installSavedBodiesLocked(const std::shared_ptr<const BodyMap>& savedMap,
                                          std::vector<std::pair<std::string, IndexedBodyPtr>>& savedBodies,
                                          bool savedUnchanged) {
  mutex_.assertHeld();
  auto current = index_.bodies();
  if (current->empty()) {
    index_.replaceBodies(current, savedMap, savedMap->size());
  } else {
    // Something stored texts meanwhile (a change the watch read): those win.
    std::vector<std::pair<std::string, IndexedBodyPtr>> missing;
    for (auto& entry : savedBodies)
      if (!current->contains(entry.first)) missing.push_back(std::move(entry));
    index_.putBodies(missing);
    savedUnchanged = false;
  }
  if (savedUnchanged) {
    // What is on disk already: nothing to save until something changes. Noted
    // on the save queue, since a save holds its lock while it takes this one.
    std::weak_ptr<StoreCache> weak = weak_from_this();
    saveQueue_->post([weak, names = index_.names(), bodies = index_.bodies()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard saveLock(self->indexSaver_->saveMutex());
      self->indexSaver_->noteSaved(names, bodies);
    });
  }
}

void StoreCache::warmNamesIfCold() {
  // Counts, name checks and searches answer for the whole vault: until one
  // full name listing is in the index (a note created meanwhile, or the grid's
  // cards, are not the vault), they read the names here or wait for the
  // listing that is running; later calls use the index.
  for (int round = 0; round < 3; ++round) {
    std::optional<uint64_t> coldGeneration;
    bool running;
    {
      TimedLock lock(mutex_);
      if (namesLoaded_ || stopping_.load()) return;
      running = nameRefreshing_;
      if (!running) {
        nameRefreshing_ = true;
        coldGeneration = generation_;
      }
    }
    if (coldGeneration) {
      runNameRefresh(*coldGeneration);
      return;
    }
    if (nameQueue_->runsTasksInCurrentSequence()) return;
    nameQueue_->runSync([] {});
  }
}

}  // namespace corvane::notes
