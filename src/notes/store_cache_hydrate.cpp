// Hydrating the grid's cards in the background: plain previews, rich previews
// and images from the bodies, and the native attachment check with backup.
#include "notes/store_cache.h"

#include <algorithm>

#include "notes/markup.h"
#include "notes/store_cache_internal.h"

namespace corvane::notes {

// Fills only empty images and empty previewHTML from the memos by id; values a note already has
// are kept. The caller must hold mutex_.
void StoreCache::applyMemosLocked(std::vector<Note>& notes) const {
  mutex_.assertHeld();
  for (auto& n : notes) {
    if (n.images.empty()) {
      auto it = imageMemo_.find(n.id);
      if (it != imageMemo_.end()) n.images = it->second;
    }
    if (n.previewHTML.empty()) {
      auto it = richMemo_.find(n.id);
      if (it != richMemo_.end()) n.previewHTML = it->second;
    }
  }
}

// Reads the store without the lock for grid cards that lack a plain preview or a hydrated body. It
// then rebuilds cache_ under the lock. It returns nullptr when the generation moved or there is no
// cache, the same cache_ when nothing changed, and otherwise the new list after persisting it.
CachedListPtr StoreCache::fillPreviewsAndHydrate(CachedListPtr list, const records::Settings& s, int64_t cap,
                                                 const std::shared_ptr<NoteStore>& store, uint64_t generation) {
  const std::vector<Note> grid = selectGrid(*list, s, cap);
  std::vector<std::string> needPreview, needBody;
  // Ages are taken when the grid is selected, so bodies read for an older version of a note can be
  // rejected later.
  std::unordered_map<std::string, int64_t> gridAges;
  for (const auto& n : grid) {
    gridAges[n.id] = n.age;
    if (n.preview.empty()) needPreview.push_back(n.id);
    if (!n.bodyHydrated) needBody.push_back(n.id);
  }
  std::unordered_map<std::string, std::string> texts;
  if (!needPreview.empty())
    for (auto& [id, text] : store->plainTexts(needPreview)) texts.emplace(id, std::move(text));
  struct Derived {
    std::vector<std::string> images;
    std::string rich;
  };
  std::unordered_map<std::string, Derived> derived;
  if (!needBody.empty())
    for (auto& [id, body] : store->bodies(needBody)) derived.emplace(id, Derived{imageSources(body, 2), richPreview(body)});

  CachedListPtr out;
  PersistTicket ticket;
  {
    TimedLock lock(mutex_);
    // A newer generation makes every result here stale; nothing is applied and the memos stay
    // untouched.
    if (generation != generation_) return nullptr;
    for (auto& [id, d] : derived) {
      // The memos are updated even for notes whose age check below rejects the body.
      imageMemo_[id] = d.images;
      richMemo_[id] = d.rich;
    }
    if (!cache_) return nullptr;
    std::vector<CachedNotePtr> entries;
    entries.reserve(cache_->size());
    bool changed = false;
    for (const auto& p : cache_->notes()) {
      const Note& n = p->note();
      auto g = gridAges.find(n.id);
      // Notes outside this grid keep their shared entry unchanged.
      if (g == gridAges.end()) {
        entries.push_back(p);
        continue;
      }
      Note next = n;
      if (next.preview.empty())
        if (auto t = texts.find(n.id); t != texts.end()) next.preview = previewText(t->second, next.name);
      // Bodies read for an older version of the note are not applied.
      if (!next.bodyHydrated && next.age == g->second)
        if (auto d = derived.find(n.id); d != derived.end()) {
          next.images = d->second.images;
          next.previewHTML = d->second.rich;
          next.bodyHydrated = true;
        }
      // Non-empty memo values, including ones from earlier calls, replace the note's images and
      // rich preview. Having both memo entries marks the body hydrated, even when both are empty.
      auto im = imageMemo_.find(n.id);
      auto rm = richMemo_.find(n.id);
      if (im != imageMemo_.end() && !im->second.empty()) next.images = im->second;
      if (rm != richMemo_.end() && !rm->second.empty()) next.previewHTML = rm->second;
      if (im != imageMemo_.end() && rm != richMemo_.end()) next.bodyHydrated = true;
      // Unchanged notes keep their pointer. If none changed, cache_ is returned as it is and
      // nothing is written.
      if (next == n) {
        entries.push_back(p);
      } else {
        entries.push_back(std::make_shared<const CachedNote>(std::move(next)));
        changed = true;
      }
    }
    if (!changed) return cache_;
    out = std::make_shared<const CachedList>(std::move(entries));
    cache_ = out;
    // The ticket is taken under the same lock as the cache_ assignment, so ticket order matches
    // list order. The write itself happens after the lock is released.
    ticket = ticketLocked(out);
  }
  persist(ticket);
  return out;
}

// ---- attachment check

void StoreCache::startAttachmentCheck(int64_t limit) {
  if (stopping_.load()) return;
  const auto s = settings();
  std::vector<std::pair<std::string, int64_t>> candidates;
  uint64_t generation;
  {
    TimedLock lock(mutex_);
    // nativeAttachmentRefreshing_ allows one check at a time; runAttachmentCheck clears it on
    // every path.
    if (nativeAttachmentRefreshing_ || !cache_) return;
    for (const auto& n : selectGrid(*cache_, s, limit))
      if (!n.nativeAttachmentsHydrated) candidates.emplace_back(n.id, n.age);
    if (candidates.empty()) return;
    nativeAttachmentRefreshing_ = true;
    generation = generation_;
  }
  std::weak_ptr<StoreCache> weak = weak_from_this();
  ensureCacheExitHook();
  // Candidates are moved into the task. The weak pointer drops the work if the cache is gone.
  attachmentQueue_->post([weak, limit, candidates = std::move(candidates), generation]() mutable {
    if (auto self = weak.lock()) self->runAttachmentCheck(limit, std::move(candidates), generation);
  });
}

void StoreCache::runAttachmentCheck(int64_t limit, std::vector<std::pair<std::string, int64_t>> candidates,
                                    uint64_t generation) {
  bool changed = false, imagesChanged = false;
  if (stopping_.load()) {
    TimedLock lock(mutex_);
    nativeAttachmentRefreshing_ = false;
    return;
  }
  // Applies `edit` to the cached note with this id when it still has `age`.
  auto applyLocked = [this](const std::string& id, int64_t age, const std::function<void(Note&)>& edit) {
    if (!cache_) return false;
    const CachedNote* card = cache_->find(id);
    if (card == nullptr || card->note().age != age) return false;
    std::vector<CachedNotePtr> entries = cache_->notes();
    for (auto& p : entries)
      if (p.get() == card) {
        Note n = p->note();
        edit(n);
        p = std::make_shared<const CachedNote>(std::move(n));
      }
    cache_ = std::make_shared<const CachedList>(std::move(entries));
    return true;
  };

  if (auto store = activeStore()) {
    std::vector<std::string> ids;
    for (const auto& [id, age] : candidates) ids.push_back(id);
    const auto counts = store->attachmentCounts(ids);
    std::vector<std::pair<std::string, int64_t>> withAttachments;
    {
      TimedLock lock(mutex_);
      for (const auto& [id, age] : candidates) {
        auto c = counts.find(id);
        if (c == counts.end()) continue;  // not counted: try again next time
        if (c->second > 0) {
          withAttachments.emplace_back(id, age);
          continue;
        }
        // A note with zero attachments is marked checked only while the generation still matches.
        if (generation != generation_) continue;
        if (applyLocked(id, age, [](Note& n) { n.nativeAttachmentsHydrated = true; })) {
          nativeAttachmentMemo_[id] = {};
          changed = true;
        }
      }
    }
    // Backs up attachments in chunks of kAttachmentChunk. The active store is fetched again for
    // each chunk, and mutex_ is free during each backup. The loop stops on a missing store or a
    // newer generation.
    for (size_t at = 0; at < withAttachments.size(); at += kAttachmentChunk) {
      auto chunkStore = activeStore();
      if (!chunkStore) break;
      std::vector<std::string> chunk;
      for (size_t k = at; k < std::min(at + kAttachmentChunk, withAttachments.size()); ++k)
        chunk.push_back(withAttachments[k].first);
      const auto backups = chunkStore->backupAttachments(chunk);
      TimedLock lock(mutex_);
      if (generation != generation_) break;
      for (size_t k = at; k < std::min(at + kAttachmentChunk, withAttachments.size()); ++k) {
        const auto& [id, age] = withAttachments[k];
        auto b = backups.find(id);
        // A missing or partly failed backup leaves the note unchecked, so a later check retries
        // it.
        if (b == backups.end() || b->second.failedCount != 0) continue;
        std::vector<std::string> urls;
        for (const auto& token : b->second.savedTokens) urls.push_back("app://local/__media/" + token);
        bool setImages = false;
        if (applyLocked(id, age, [&](Note& n) {
              n.nativeAttachmentsHydrated = true;
              // Backed-up images only fill a note that has none; images it already has are kept.
              if (!urls.empty() && n.images.empty()) {
                n.images = urls;
                setImages = true;
              }
            })) {
          nativeAttachmentMemo_[id] = urls;
          changed = true;
          imagesChanged = imagesChanged || setImages;
        }
      }
    }
  }

  CachedListPtr list;
  PersistTicket ticket;
  {
    TimedLock lock(mutex_);
    nativeAttachmentRefreshing_ = false;
    list = cache_;
    // A ticket is taken only when something changed, and the grid is sent again only when images
    // were set.
    if (changed && list) ticket = ticketLocked(list);
  }
  if (changed) persist(ticket);
  if (imagesChanged) emitGrid(list, settings(), limit);
}

}  // namespace corvane::notes
