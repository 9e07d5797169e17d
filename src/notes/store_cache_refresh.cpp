// Fetching the store: the cold list a first "list_notes" waits for, the
// throttled background refresh, and merging what a listing read with what the
// cache holds (recent notes, local changes made meanwhile, pinned and project
// notes from beyond the fetch).
#include "notes/store_cache.h"

#include <algorithm>
#include <unordered_set>

#include "notes/store_cache_internal.h"

namespace corvane::notes {

namespace {

bool agesClose(int64_t a, int64_t b, int64_t tolerance) {
  const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  return d < tolerance && d > -tolerance;
}

bool ageIsRecent(int64_t age, int64_t nowAge, int64_t window) {
  return static_cast<__int128>(age) >= nowAge && static_cast<__int128>(age) <= static_cast<__int128>(nowAge) + window;
}

}  // namespace

// ---- the grid's list, cold or from memory

Result<std::vector<Note>> StoreCache::list(std::optional<int64_t> limit) {
  const int64_t cap = limit ? clampGridCap(*limit) : GRID_CAP;
  const auto s = settings();
  rememberRequestedCap(cap, s);
  CachedListPtr cached;
  {
    TimedLock lock(mutex_);
    cached = cache_;
  }
  if (cached) {
    refresh(cap);
    return selectGrid(*cached, s, cap);
  }

  // Cold start: the caller waits for one bounded listing.
  auto store = activeStore();
  if (!store) return fail("notes are not available");
  const int64_t fetch = std::max(cap, FIXED_GRID_WARM_CAP) + kColdExtra;
  uint64_t since;
  {
    TimedLock lock(mutex_);
    since = changeSeq_;
  }
  gridListings_.fetch_add(1);
  auto fresh = store->listNotes(fetch);
  if (!fresh) return fail(fresh.message());

  const std::vector<Note> found = *findMissingExtras(*store, *fresh, s);
  CachedListPtr list;
  PersistTicket ticket;
  {
    TimedLock lock(mutex_);
    // Anything the system added meanwhile (a note created while we listed)
    // is kept by the same rules as a refresh.
    std::vector<Note> merged = mergeFreshLocked(*fresh, cache_.get(), ageNow(), since)->toNotes();
    std::vector<Note> extras = pinnedAndProjectExtrasLocked(merged, cache_.get(), s, nullptr, nullptr);
    std::unordered_set<std::string> ids;
    for (const auto& n : merged) ids.insert(n.id);
    for (auto& n : extras)
      if (ids.insert(n.id).second) merged.push_back(std::move(n));
    NameList stubs;
    for (const auto& n : found) {
      stubs.push_back(makeIndexedName(n));
      if (ids.insert(n.id).second) merged.push_back(n);
    }
    index_.upsertNames(stubs);
    list = makeCachedList(merged);
    cache_ = list;
    cacheFetchLimit_ = fetch;
    ticket = ticketLocked(list);
  }
  persist(ticket);
  refresh(cap);
  return selectGrid(*list, s, cap);
}

std::optional<std::vector<Note>> StoreCache::findMissingExtras(NoteStore& store, const std::vector<Note>& listed,
                                                               const records::Settings& s,
                                                               std::optional<uint64_t> generation) {
  std::vector<std::string> missingIds, missingNames;
  {
    TimedLock lock(mutex_);
    if (generation && *generation != generation_) return std::nullopt;
    (void)pinnedAndProjectExtrasLocked(listed, cache_.get(), s, &missingIds, &missingNames);
  }
  std::vector<Note> found;
  if (!missingIds.empty() || !missingNames.empty()) {
    if (auto r = store.findNotes(missingIds, missingNames)) found = std::move(*r);
  }
  return found;
}

// ---- merging

CachedListPtr StoreCache::mergeFreshLocked(const std::vector<Note>& fresh, const CachedList* old,
                                           int64_t recentAge, uint64_t since) const {
  mutex_.assertHeld();
  std::vector<CachedNotePtr> out;
  out.reserve(fresh.size() + 8);
  std::unordered_set<std::string_view> freshIds;
  freshIds.reserve(fresh.size());
  auto entryOf = [&](const CachedNote* o) -> CachedNotePtr {
    for (const auto& p : old->notes())
      if (p.get() == o) return p;
    return nullptr;
  };
  for (const auto& f : fresh) {
    if (!freshIds.insert(f.id).second) continue;
    const CachedNote* o = old ? old->find(f.id) : nullptr;
    if (changedSinceLocked(f.id, since)) {
      // Saved, renamed or deleted while the store was listing: what the
      // listing read is older than what the cache holds.
      if (o != nullptr) out.push_back(entryOf(o));
      continue;
    }
    if (o != nullptr && agesClose(f.age, o->note().age, kAgeTolerance)) {
      Note n = f;
      const Note& prev = o->note();
      if (n.preview.empty()) n.preview = prev.preview;
      if (n.previewHTML.empty()) n.previewHTML = prev.previewHTML;
      if (n.images.empty()) n.images = prev.images;
      n.bodyHydrated = prev.bodyHydrated;
      n.nativeAttachmentsHydrated = prev.nativeAttachmentsHydrated;
      n.pinned = prev.pinned;
      if (n == prev) {
        // Unchanged: keep the entry (and its folded preview).
        for (const auto& p : old->notes())
          if (p.get() == o) {
            out.push_back(p);
            break;
          }
        continue;
      }
      out.push_back(std::make_shared<const CachedNote>(std::move(n)));
    } else {
      out.push_back(std::make_shared<const CachedNote>(f));
    }
  }
  if (old != nullptr) {
    // Notes the system created or changed in the last two minutes that the
    // store does not list yet.
    for (const auto& p : old->notes()) {
      const Note& n = p->note();
      if (freshIds.count(n.id) == 0 && ageIsRecent(n.age, recentAge, kRecentWindow)) out.push_back(p);
    }
  }
  return std::make_shared<const CachedList>(std::move(out));
}

std::vector<Note> StoreCache::pinnedAndProjectExtrasLocked(const std::vector<Note>& list, const CachedList* old,
                                                           const records::Settings& s,
                                                           std::vector<std::string>* missingIds,
                                                           std::vector<std::string>* missingNames) const {
  mutex_.assertHeld();
  std::unordered_set<std::string_view> pinned;
  for (const auto& id : s.pinned)
    if (!id.empty()) pinned.insert(id);
  std::unordered_set<std::string_view> titles;
  for (const auto& [title, path] : s.projects)
    if (!title.empty()) titles.insert(title);
  std::vector<Note> extras;
  if (pinned.empty() && titles.empty()) return extras;

  std::unordered_set<std::string> ids, names;
  for (const auto& n : list) {
    ids.insert(n.id);
    names.insert(n.name);
  }
  auto consider = [&](const Note& n) {
    if (!(pinned.count(n.id) != 0 || titles.count(n.name) != 0)) return;
    if (!ids.insert(n.id).second) return;
    names.insert(n.name);
    // The cached card carries previews; prefer it over a bare stub.
    const CachedNote* card = old ? old->find(n.id) : nullptr;
    extras.push_back(card ? card->note() : n);
  };
  for (const auto& e : *index_.names()) consider(e->stub);
  if (old != nullptr)
    for (const auto& p : old->notes()) consider(p->note());

  if (missingIds != nullptr)
    for (auto id : pinned)
      if (ids.count(std::string(id)) == 0) missingIds->emplace_back(id);
  if (missingNames != nullptr)
    for (auto title : titles)
      if (names.count(std::string(title)) == 0) missingNames->emplace_back(title);
  if (missingIds) std::sort(missingIds->begin(), missingIds->end());
  if (missingNames) std::sort(missingNames->begin(), missingNames->end());
  return extras;
}

// ---- refresh

void StoreCache::refresh(int64_t limit) {
  if (stopping_.load()) return;
  uint64_t generation;
  {
    TimedLock lock(mutex_);
    const int64_t now = nowMs();
    if (refreshing_) return;
    if (now >= lastRefreshMs_ && now - lastRefreshMs_ <= kRefreshThrottleMs - 1) return;
    refreshing_ = true;
    generation = generation_;
  }
  std::weak_ptr<StoreCache> weak = weak_from_this();
  ensureCacheExitHook();
  refreshQueue_->post([weak, limit, generation] {
    if (auto self = weak.lock()) self->runRefresh(limit, generation);
  });
}

void StoreCache::runRefresh(int64_t limit, uint64_t generation) {
  bool stale = refreshGrid(limit, generation);
  {
    TimedLock lock(mutex_);
    refreshing_ = false;
    if (generation != generation_) stale = true;
  }
  if (stopping_.load()) return;
  if (stale) refresh(limit);
  ensureWatch();
}

bool StoreCache::refreshGrid(int64_t limit, uint64_t generation) {
  if (stopping_.load()) return false;
  auto store = activeStore();
  if (!store) return false;
  bool haveNotes;
  uint64_t since, epoch;
  const int64_t fetch = std::max(limit, FIXED_GRID_WARM_CAP) + kRefreshExtra;
  CachedListPtr kept;
  const auto s = settings();
  {
    TimedLock lock(mutex_);
    haveNotes = cache_ && cache_->size() > 0;
    since = changeSeq_;
    epoch = gridWatchEpoch_;
    // A note pinned (or made a project's) since is not among the cards yet.
    if (gridFollowsWatchLocked(fetch) &&
        pinnedAndProjectExtrasLocked(cache_->toNotes(), cache_.get(), s, nullptr, nullptr).empty()) {
      kept = cache_;
      lastRefreshMs_ = nowMs();
    }
  }
  if (kept) {
    // The watch put every change in the cards already: no listing, only
    // what the grid's cards still lack is read.
    CachedListPtr hydrated = fillPreviewsAndHydrate(kept, s, limit, store, generation);
    if (!hydrated) return true;
    if (hydrated != kept) emitGrid(hydrated, s, limit);
    startAttachmentCheck(limit);
    return false;
  }
  if (folderVanished(haveNotes)) return false;
  gridListings_.fetch_add(1);
  auto fresh = store->listNotes(fetch);
  if (!fresh) return false;

  auto extras = findMissingExtras(*store, *fresh, s, generation);
  if (!extras) return true;
  const std::vector<Note> found = std::move(*extras);

  CachedListPtr list;
  PersistTicket ticket;
  {
    TimedLock lock(mutex_);
    if (generation != generation_) return true;
    lastRefreshMs_ = nowMs();
    // Made under the current watch with nothing lost meanwhile: the watch
    // keeps these cards from now on.
    if (epoch == gridWatchEpoch_) gridListedEpoch_ = epoch;
    list = cardsWithListingLocked(*fresh, found, s, since);
    cache_ = list;
    cacheFetchLimit_ = fetch;
    ticket = ticketLocked(list);
  }
  persist(ticket);
  return !showListedGrid(list, s, limit, store, generation);
}

CachedListPtr StoreCache::cardsWithListingLocked(const std::vector<Note>& fresh, const std::vector<Note>& found,
                                                 const records::Settings& s, uint64_t since) {
  mutex_.assertHeld();
  // Merged against the list as it is now, so edits made while the store
  // was listing are not lost.
  CachedListPtr merged = mergeFreshLocked(fresh, cache_.get(), ageNow(), since);
  std::vector<CachedNotePtr> entries = merged->notes();
  std::vector<Note> current;
  current.reserve(entries.size());
  for (const auto& p : entries) current.push_back(p->note());
  std::vector<Note> extras = pinnedAndProjectExtrasLocked(current, cache_.get(), s, nullptr, nullptr);
  std::unordered_set<std::string> ids;
  for (const auto& n : current) ids.insert(n.id);
  for (auto& n : extras) {
    ids.insert(n.id);
    const CachedNote* card = cache_ ? cache_->find(n.id) : nullptr;
    bool reused = false;
    if (card != nullptr && card->note() == n)
      for (const auto& p : cache_->notes())
        if (p.get() == card) {
          entries.push_back(p);
          reused = true;
          break;
        }
    if (!reused) entries.push_back(std::make_shared<const CachedNote>(std::move(n)));
  }
  NameList stubs;
  for (const auto& n : found) {
    stubs.push_back(makeIndexedName(n));
    if (ids.insert(n.id).second) entries.push_back(std::make_shared<const CachedNote>(n));
  }
  index_.upsertNames(stubs);
  return std::make_shared<const CachedList>(std::move(entries));
}

bool StoreCache::showListedGrid(const CachedListPtr& list, const records::Settings& s, int64_t limit,
                                const std::shared_ptr<NoteStore>& store, uint64_t generation) {
  // The fetched grid goes out at once only when filling previews and
  // reading bodies takes noticeable time; otherwise one event carries the
  // finished grid.
  std::weak_ptr<StoreCache> weak = weak_from_this();
  TaskHandle earlyEmit = watchQueue_->postDelayed(std::chrono::milliseconds(150), [weak, list, s, limit] {
    if (auto self = weak.lock()) self->emitGrid(list, s, limit);
  });
  CachedListPtr hydrated = fillPreviewsAndHydrate(list, s, limit, store, generation);
  earlyEmit.cancel();
  if (!hydrated) return false;
  emitGrid(hydrated, s, limit);
  if (!namesFollowWatch()) startNameRefresh();
  startAttachmentCheck(limit);
  return true;
}

}  // namespace corvane::notes
