// The search index jobs that read texts (body indexing, trigram rebuilds) and
// the two searches over the index; the name listing is store_cache_names.cpp.
#include "notes/store_cache.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <unordered_set>

#include "core/parallel.h"
#include "core/text.h"
#include "notes/file_store.h"
#include "notes/saved_index.h"
#include "notes/store_cache_internal.h"

namespace corvane::notes {

namespace {

// A note picked for body indexing.
struct IndexItem {
  std::string id;
  int64_t age;
  std::string name;
};

// Up to `room` notes without a body text, in listing order, skipping those
// whose text could not be read at their current age.
std::vector<IndexItem> notesWithoutBody(const NameList& names, const BodyMap& bodies, const CachedList* cached,
                                        const std::unordered_map<std::string, int64_t>& unreadable, size_t room) {
  std::vector<IndexItem> batch;
  auto consider = [&](const Note& n) {
    if (batch.size() >= room) return;
    if (bodies.contains(n.id)) return;
    if (auto u = unreadable.find(n.id); u != unreadable.end() && u->second == n.age) return;
    batch.push_back(IndexItem{n.id, n.age, n.name});
  };
  if (!names.empty()) {
    for (const auto& e : names) consider(e->stub);
  } else if (cached) {
    for (const auto& p : cached->notes()) consider(p->note());
  }
  return batch;
}

// Reads the body texts of batch[at, end): each read one goes to `prepared`,
// each that could not be read to `unread`.
void readBodies(NoteStore& store, const std::vector<IndexItem>& batch, size_t at, size_t end, size_t cap,
                std::vector<std::pair<std::string, IndexedBodyPtr>>& prepared,
                std::vector<std::pair<std::string, int64_t>>& unread) {
  if (auto* files = dynamic_cast<FileStore*>(&store)) {
    // A folder store's files are read with their stamps, so a later listing
    // keeps what was read while the file is unchanged. Reading, parsing and
    // folding notes is all a first index does: two at once.
    std::vector<IndexedBodyPtr> made(end - at);
    forHalves(end - at, 8, [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) {
        const IndexItem& item = batch[at + k];
        if (auto r = files->readForIndex(item.id); r && *r)
          made[k] = makeIndexedBody((*r)->plain, item.age, item.name, cap, (*r)->stamp);
      }
    });
    for (size_t k = 0; k < made.size(); ++k) {
      const IndexItem& item = batch[at + k];
      if (made[k]) prepared.emplace_back(item.id, std::move(made[k]));
      else unread.emplace_back(item.id, item.age);
    }
    return;
  }
  std::vector<std::string> ids;
  std::unordered_map<std::string, const IndexItem*> byId;
  for (size_t k = at; k < end; ++k) {
    ids.push_back(batch[k].id);
    byId.emplace(batch[k].id, &batch[k]);
  }
  std::vector<std::tuple<std::string, std::string, uint64_t>> texts;
  for (auto& [id, text] : store.plainTexts(ids)) texts.emplace_back(id, std::move(text), 0);
  std::unordered_set<std::string> read;
  for (auto& [id, text, stamp] : texts) {
    auto it = byId.find(id);
    if (it == byId.end()) continue;
    read.insert(id);
    prepared.emplace_back(id, makeIndexedBody(text, it->second->age, it->second->name, cap, stamp));
  }
  for (size_t k = at; k < end; ++k)
    if (read.count(batch[k].id) == 0) unread.emplace_back(batch[k].id, batch[k].age);
}

}  // namespace

// ---- search index jobs

StoreCache::IndexLimits StoreCache::indexLimits() {
  // A folder of files is cheap to read: every note is indexed whole, in large
  // batches. The caps spare a scripted Notes application, which answers slowly.
  auto store = activeStore();
  if (dynamic_cast<FileStore*>(store.get()) != nullptr)
    return IndexLimits{SIZE_MAX, SIZE_MAX, kWholeTextBatch, kWholeTextPause};
  return IndexLimits{PLAIN_CAP, BODY_CAP, INDEX_CAP, kIndexPause};
}

size_t StoreCache::bodyCap() { return indexLimits().text; }

void StoreCache::scheduleBodyIndexing(Duration delay) {
  if (stopping_.load()) return;
  ensureCacheExitHook();
  std::weak_ptr<StoreCache> weak = weak_from_this();
  auto job = [weak] {
    if (auto self = weak.lock()) self->runBodyIndexing();
  };
  if (delay <= Duration(0)) {
    indexQueue_->post(job);
    return;
  }
  TaskHandle handle = indexQueue_->postDelayed(delay, job);
  TimedLock lock(mutex_);
  indexPause_ = std::move(handle);
}

void StoreCache::runBodyIndexing() {
  if (stopping_.load()) return;
  const IndexLimits limits = indexLimits();
  IndexingPieces pieces;
  uint64_t generation;
  if (!beginBodyIndexing(limits, pieces, generation)) return;
  // The notes still without a body text, picked from the pieces as they were
  // (walking the whole vault is no work for the lock). Only a run with notes
  // to read counts as indexing: a start whose saved index has every text is
  // complete from the moment the names are in, not once this walk is done.
  const size_t room = std::min(limits.notes - pieces.bodies->size(), limits.batch);
  const std::vector<IndexItem> batch =
      notesWithoutBody(*pieces.names, *pieces.bodies, pieces.cached.get(), pieces.unreadable, room);
  {
    TimedLock lock(mutex_);
    seekingBodies_ = false;
    if (batch.empty() || generation != generation_) return;
    indexing_ = true;
  }

  std::vector<std::pair<std::string, IndexedBodyPtr>> prepared;
  std::vector<std::pair<std::string, int64_t>> unread;
  bool current = true;
  for (size_t at = 0; at < batch.size() && current && !stopping_.load(); at += kPlainTextChunk) {
    auto store = activeStore();
    if (!store) break;
    const size_t end = std::min(at + kPlainTextChunk, batch.size());
    readBodies(*store, batch, at, end, limits.text, prepared, unread);
    size_t stored;
    {
      TimedLock lock(mutex_);
      if (generation != generation_) {
        current = false;
        break;
      }
      stored = index_.bodyCount();
    }
    if (end == batch.size() || prepared.size() >= std::max<size_t>(kPlainTextChunk, stored)) {
      if (!commitBodies(generation, prepared, unread)) current = false;
      announceIndexStatus();
    }
  }

  const bool more = moreBodiesToIndex(generation, current, limits, pieces);
  {
    TimedLock lock(mutex_);
    indexing_ = false;
    // Busy until the trigram check below is done, so no one sees a gap.
    gramsPending_ = true;
  }
  if (more) scheduleBodyIndexing(limits.pause);
  buildGramsIfStale(/*settled=*/!more, /*releaseMemory=*/!more);
  announceIndexStatus();
  if (!more) scheduleIndexSave();
}

bool StoreCache::beginBodyIndexing(const IndexLimits& limits, IndexingPieces& pieces, uint64_t& generation) {
  TimedLock lock(mutex_);
  indexPause_.detach();  // this is the scheduled run (or a newer one replaces it)
  noteCap_ = limits.notes;
  if (indexing_ || seekingBodies_) return false;
  if (index_.bodyCount() >= limits.notes) return false;
  pieces.names = index_.names();
  pieces.bodies = index_.bodies();
  if (pieces.names->empty()) pieces.cached = cache_;
  pieces.unreadable = unreadable_;
  generation = generation_;
  seekingBodies_ = true;
  return true;
}

// Texts read are stored in a few large steps rather than per chunk, each
// doubling what is stored: a step copies the body map and indexes the
// trigrams of every body anew, both outside the lock, and installs them
// together, so a search never scans a body the index does not cover.
bool StoreCache::commitBodies(uint64_t generation, std::vector<std::pair<std::string, IndexedBodyPtr>>& prepared,
                              std::vector<std::pair<std::string, int64_t>>& unread) {
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<const BodyMap> base;
    std::vector<std::pair<std::string, IndexedBodyPtr>> accepted;
    {
      TimedLock lock(mutex_);
      if (generation != generation_) return false;
      for (auto& [id, age] : unread) unreadable_[id] = age;
      unread.clear();
      base = index_.bodies();
    }
    // A body text stored meanwhile (the note was edited) is newer than ours.
    for (auto& entry : prepared)
      if (!base->contains(entry.first)) accepted.push_back(std::move(entry));
    prepared.clear();
    if (accepted.empty()) return true;
    auto next = SearchIndex::withBodies(*base, accepted);
    auto grams = std::make_shared<const TrigramIndex>(next->values());
    // The join over the new pieces is made here too, so the searches that
    // follow the step do not each work it out.
    SearchSnapshot pieces;
    {
      TimedLock lock(mutex_);
      pieces.names = index_.names();
    }
    pieces.bodies = next;
    pieces.grams = grams;
    auto join = std::make_shared<const NameJoin>(pieces);
    SearchSnapshot replaced;  // freed after the lock (the old trigrams hold every body)
    TimedLock lock(mutex_);
    if (generation != generation_) return false;
    replaced = index_.held();
    if (index_.replaceBodies(base, std::move(next), accepted.size(), std::move(grams))) {
      index_.offerJoin(std::move(join));
      return true;
    }
    // Something stored a body meanwhile: the step is made again over it
    // (what it stored wins); after a few tries ours are merged in under the
    // lock, a shard copy each, and the settled check covers them.
    if (attempt < 2) {
      prepared = std::move(accepted);
      continue;
    }
    std::vector<std::pair<std::string, IndexedBodyPtr>> still;
    for (auto& entry : accepted)
      if (index_.body(entry.first) == nullptr) still.push_back(std::move(entry));
    index_.putBodies(still);
    return true;
  }
}

// Whether notes are left to read, worked out over the pieces as they are
// now, without the lock (a listing that adds notes later schedules its own
// run).
bool StoreCache::moreBodiesToIndex(uint64_t generation, bool current, const IndexLimits& limits,
                                   IndexingPieces& pieces) {
  bool more = false;
  {
    TimedLock lock(mutex_);
    more = current && generation == generation_ && index_.bodyCount() < limits.notes;
    if (more) {
      pieces.names = index_.names();
      pieces.bodies = index_.bodies();
      pieces.unreadable = unreadable_;
    }
  }
  if (!more) return false;
  for (const auto& e : *pieces.names) {
    if (pieces.bodies->contains(e->stub.id)) continue;
    if (auto u = pieces.unreadable.find(e->stub.id); u != pieces.unreadable.end() && u->second == e->stub.age)
      continue;
    return true;
  }
  return false;
}

StoreCache::IndexStatus StoreCache::indexStatusLocked() const {
  mutex_.assertHeld();
  IndexStatus st;
  st.total = index_.names()->size();
  const size_t wanted = std::min(st.total, noteCap_);
  // Notes whose text cannot be read are as done as they will get.
  st.indexed = std::min(wanted, index_.bodyCount() + unreadable_.size());
  st.complete = namesLoaded_ && !watchBatch_.rescanWanted() && !indexing_ && !indexPause_.active() && st.indexed >= wanted;
  return st;
}

StoreCache::IndexStatus StoreCache::indexStatus() {
  TimedLock lock(mutex_);
  return indexStatusLocked();
}

void StoreCache::announceIndexStatus() {
  IndexStatus st;
  {
    TimedLock lock(mutex_);
    st = indexStatusLocked();
    if (st.complete && announcedComplete_) return;
    announcedComplete_ = st.complete;
  }
  emitCacheEvent(kIndexingEvent, "{\"complete\":" + std::string(st.complete ? "true" : "false") +
                                     ",\"indexed\":" + std::to_string(st.indexed) +
                                     ",\"total\":" + std::to_string(st.total) + "}");
}

void StoreCache::scheduleGramsCheck() {
  if (stopping_.load()) return;
  {
    TimedLock lock(mutex_);
    if (gramsPending_) return;
    gramsPending_ = true;
  }
  std::weak_ptr<StoreCache> weak = weak_from_this();
  indexQueue_->post([weak] {
    // Handing freed memory back walks the whole heap (milliseconds at 40,000
    // notes): done after a build, not on every edit's check.
    if (auto self = weak.lock()) self->buildGramsIfStale(/*settled=*/true, /*releaseMemory=*/false);
  });
}

void StoreCache::buildGramsIfStale(bool settled, bool releaseMemory) {
  std::shared_ptr<const BodyMap> snapshot;
  size_t staleAtStart;
  uint64_t generation;
  bool due;
  {
    TimedLock lock(mutex_);
    if (stopping_.load()) {
      gramsPending_ = false;
      return;
    }
    const size_t covered = index_.grams() ? index_.grams()->size() : 0;
    staleAtStart = index_.gramsStale();
    // Indexing installs its own trigrams; edits and notes it could not take in
    // leave bodies to be scanned: rebuild once they are more than a small
    // share, or (while indexing continues) as many as are covered.
    due = settled ? staleAtStart > 0 && (covered == 0 || staleAtStart >= 16 + covered / 64)
                  : staleAtStart >= std::max<size_t>(256, covered);
    if (due) snapshot = index_.bodies();
    generation = generation_;
  }
  bool built = false;
  if (due) {
    auto grams = std::make_shared<const TrigramIndex>(snapshot->values());
    SearchSnapshot pieces, replaced;
    bool installed = false;
    {
      TimedLock lock(mutex_);
      if (generation == generation_) {
        replaced = index_.held();
        index_.setGrams(std::move(grams), staleAtStart);
        pieces = index_.snapshot();
        installed = true;
      }
    }
    built = installed;
    if (installed) {
      // The first search after the build need not work out the join itself.
      auto join = std::make_shared<const NameJoin>(pieces);
      std::shared_ptr<const MappedFile> loaded;
      {
        TimedLock lock(mutex_);
        index_.offerJoin(std::move(join));
        loaded = indexSaver_->loadedLocked();
      }
      // Loading and this build read every text of a saved index; from now on
      // searches read only the texts the trigrams leave.
      if (loaded) loaded->releasePages();
    }
  }
  if (releaseMemory || (built && settled)) releaseFreedMemory();
  TimedLock lock(mutex_);
  gramsPending_ = false;
}

// ---- search

std::vector<Note> StoreCache::search(std::string_view query) {
  warmNamesIfCold();
  SearchSnapshot snapshot;
  {
    TimedLock lock(mutex_);
    snapshot = index_.snapshot();
    snapshot.cached = cache_;
    snapshot.join = index_.join();
  }
  if (!snapshot.join && snapshot.names && !snapshot.names->empty()) {
    // Worked out once per change of the index, outside the lock; later
    // searches reuse it.
    snapshot.join = std::make_shared<const NameJoin>(snapshot);
    TimedLock lock(mutex_);
    index_.offerJoin(snapshot.join);
  }
  std::vector<Note> result = searchNotes(snapshot, query, kSearchLimit);
  // The page says so while the answer may lack notes.
  announceIndexStatus();
  // Searches only read while the watch keeps the names current.
  if (!namesFollowWatch()) startNameRefresh(/*fromSearch=*/true);
  return result;
}

std::vector<Note> StoreCache::deepSearch(std::string_view query) {
  const std::string q(trimUnicodeWhitespace(query));
  if (q.empty()) return search(query);
  auto store = activeStore();
  // A folder store's complete index holds every note's whole text: asking
  // the store would read the whole folder again for the same answer.
  if (dynamic_cast<FileStore*>(store.get()) != nullptr && indexStatus().complete) return search(query);
  if (store) {
    if (auto hits = store->searchNotes(q)) {
      NameList entries;
      entries.reserve(hits->size());
      for (const auto& h : *hits) entries.push_back(makeIndexedName(h));
      std::vector<const Note*> unindexed;
      {
        TimedLock lock(mutex_);
        index_.addNames(entries);
        for (const auto& h : *hits)
          if (index_.body(h.id) == nullptr) unindexed.push_back(&h);
      }
      if (!unindexed.empty()) {
        std::vector<std::string> ids;
        std::unordered_map<std::string, const Note*> byId;
        for (const Note* h : unindexed) {
          ids.push_back(h->id);
          byId.emplace(h->id, h);
        }
        std::vector<std::pair<std::string, IndexedBodyPtr>> prepared;
        for (auto& [id, text] : store->plainTexts(ids)) {
          auto it = byId.find(id);
          if (it == byId.end()) continue;
          prepared.emplace_back(id, makeIndexedBody(text, it->second->age, it->second->name, bodyCap()));
        }
        TimedLock lock(mutex_);
        std::vector<std::pair<std::string, IndexedBodyPtr>> accepted;
        for (auto& [id, body] : prepared)
          if (index_.body(id) == nullptr) accepted.emplace_back(id, std::move(body));
        index_.putBodies(accepted);
      }
    }
  }
  return search(query);
}

}  // namespace corvane::notes
