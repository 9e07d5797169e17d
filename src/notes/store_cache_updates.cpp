// Changes the commands made through the store (create, body, rename, delete),
// applied to the cached list, the memos and the search index at once and
// published; and invalidate(), which forgets everything.
#include "notes/store_cache.h"

#include "core/text.h"
#include "notes/markup.h"
#include "notes/store_cache_internal.h"

namespace corvane::notes {

// Each local change gets a new, strictly rising sequence number, and a later change to the same id
// overwrites the earlier one, so the map keeps only the latest change per note. The caller must
// hold mutex_.
void StoreCache::markLocalChangeLocked(const std::string& id) {
  mutex_.assertHeld();
  localChanges_[id] = ++changeSeq_;
}

// Tells whether this note changed locally after a reader captured seq. For example, a listing that
// began at seq 5 and a note whose entry is now 7 gives true. When no change at all has happened
// since seq, it returns false without a lookup.
bool StoreCache::changedSinceLocked(const std::string& id, uint64_t seq) const {
  mutex_.assertHeld();
  if (seq == changeSeq_) return false;
  auto it = localChanges_.find(id);
  return it != localChanges_.end() && it->second > seq;
}

// ---- updates from the commands

void StoreCache::noteCreated(const std::string& id, const std::string& name, const std::string& plainText,
                             const std::optional<std::string>& html, bool announce) {
  // With announce, an empty cache is filled first by listing the store outside the lock, so the
  // grid that gets published covers the vault and not a single card.
  if (announce) {
    bool absent;
    {
      TimedLock lock(mutex_);
      absent = !cache_;
    }
    // The grid that goes out must be the vault's, not this note alone: list
    // the store first (it holds the new note already).
    if (absent) (void)list(gridFetchCap());
  }
  // Images and the rich preview come from the normalized HTML, outside the lock. Without HTML both
  // stay empty, and the memos below are left as they are.
  std::vector<std::string> images;
  std::string rich;
  if (html) {
    const std::string normalized = options_.normalizeImages(*html);
    images = imageSources(normalized, 2);
    rich = richPreview(normalized);
  }
  Note note;
  note.id = id;
  note.name = name;
  note.preview = previewText(plainText, name);
  note.age = ageNow();
  note.images = images;
  note.previewHTML = rich;
  note.bodyHydrated = html.has_value();
  note.nativeAttachmentsHydrated = true;
  auto card = std::make_shared<const CachedNote>(note);
  // The name index gets a stub holding only the id, name and age, together with the folded name
  // that name search matches against.
  Note stub;
  stub.id = id;
  stub.name = name;
  stub.age = note.age;
  auto nameEntry = std::make_shared<const IndexedName>(std::move(stub), fold(name), std::string());
  auto body = makeIndexedBody(plainText, note.age, name, bodyCap());

  PersistTicket ticket;
  {
    TimedLock lock(mutex_);
    // Into a cache that holds no list yet, one new note would stand for the
    // whole vault; the first listing finds it instead.
    if (cache_) {
      // The new card goes first, and any older card with the same id is dropped, so creating an id
      // again still leaves one entry.
      std::vector<CachedNotePtr> entries;
      entries.reserve(cache_->size() + 1);
      entries.push_back(card);
      for (const auto& p : cache_->notes())
        if (p->note().id != id) entries.push_back(p);
      cache_ = std::make_shared<const CachedList>(std::move(entries));
    }
    if (html) {
      imageMemo_[id] = images;
      richMemo_[id] = rich;
    }
    index_.putNameFront(nameEntry);
    index_.putBodies({{id, body}});
    unreadable_.erase(id);
    markLocalChangeLocked(id);
    // The ticket captures the list under the lock. It is persisted or published only after the
    // lock is released.
    ticket = ticketLocked(cache_);
  }
  // With announce, the ticket is published, which persists it and emits notes:updated. Without it,
  // the ticket is only persisted.
  if (announce) publishTicket(ticket);
  else persist(ticket);
  scheduleGramsCheck();
}

void StoreCache::bodyChanged(const std::string& id, const std::optional<std::string>& appendedText,
                             const std::optional<std::string>& newHTML) {
  std::vector<std::string> images;
  std::string rich, plain;
  if (newHTML) {
    const std::string normalized = options_.normalizeImages(*newHTML);
    images = imageSources(normalized, 2);
    rich = richPreview(normalized);
    plain = htmlToText(normalized);
  }
  // Body text for search: replaced by the new plain text, or extended by the
  // appended text (folded outside the lock; an append needs the old text).
  IndexedBodyPtr body;
  std::string appended;
  // The appended text is trimmed once, before the retry loop, so every attempt reuses the same
  // text.
  if (appendedText) appended = std::string(trimUnicodeWhitespace(*appendedText));

  PersistTicket ticket;
  // Each attempt reads the current body pointer under the lock and builds the new body without it.
  // It then locks again and compares pointers. If an append raced in, the loop retries up to three
  // more times (attempt 0 to 3) and after that installs anyway.
  for (int attempt = 0;; ++attempt) {
    std::string name;
    const IndexedBody* existing = nullptr;
    IndexedBodyPtr existingPtr;
    {
      TimedLock lock(mutex_);
      if (cache_)
        if (const CachedNote* c = cache_->find(id)) name = c->note().name;
      // If no card carries the name, the name index is asked. If neither knows the id, the name
      // stays empty.
      if (name.empty())
        if (const IndexedName* e = index_.name(id)) name = e->stub.name;
      existingPtr = index_.bodies()->ptr(id);
    }
    existing = existingPtr.get();
    const int64_t age = ageNow();
    // If there is neither new HTML nor non-empty appended text, body stays null and the index
    // keeps its current body.
    if (newHTML) {
      body = makeIndexedBody(plain, age, name, bodyCap());
    } else if (!appended.empty()) {
      std::string text = existing ? existing->text() : std::string();
      // For example, old text "a" with appended "b" gives "a\nb". When there is no old body, the
      // result is just "b".
      text = text.empty() ? appended : text + "\n" + appended;
      body = makeIndexedBody(text, age, name, bodyCap());
    }

    // This lock is held to the end of the iteration. A continue releases it before the next read.
    TimedLock lock(mutex_);
    IndexedBodyPtr now = index_.bodies()->ptr(id);
    // Another append landed between the read and here: build on it instead.
    if (appendedText && now != existingPtr && attempt < 3) continue;

    if (cache_) {
      if (const CachedNote* card = cache_->find(id)) {
        Note n = card->note();
        n.age = age;
        if (appendedText) {
          std::string preview = n.preview;
          // U+2028 separates the old preview from the appended one. The joined text is then cut to
          // kPreviewTextLimit code points.
          if (!preview.empty()) preview += "\u2028";
          preview += previewText(*appendedText, n.name);
          n.preview = std::string(prefixCodePoints(preview, kPreviewTextLimit));
        }
        if (newHTML) {
          n.preview = previewText(plain, n.name);
          n.images = images;
          n.previewHTML = rich;
        }
        // The card counts as hydrated only when full HTML arrived. An append leaves it unhydrated.
        n.bodyHydrated = newHTML.has_value();
        n.nativeAttachmentsHydrated = false;
        std::vector<CachedNotePtr> entries;
        entries.reserve(cache_->size());
        entries.push_back(std::make_shared<const CachedNote>(std::move(n)));
        for (const auto& p : cache_->notes())
          if (p.get() != card) entries.push_back(p);
        cache_ = std::make_shared<const CachedList>(std::move(entries));
      }
    }
    if (newHTML) {
      imageMemo_[id] = images;
      richMemo_[id] = rich;
    } else {
      imageMemo_.erase(id);
      richMemo_.erase(id);
    }
    if (body) index_.putBodies({{id, body}});
    unreadable_.erase(id);
    markLocalChangeLocked(id);
    ticket = ticketLocked(cache_);
    break;
  }
  publishTicket(ticket);
  if (body) scheduleGramsCheck();
}

void StoreCache::titleChanged(const std::string& id, const std::string& name) {
  PersistTicket ticket;
  {
    TimedLock lock(mutex_);
    if (cache_ && cache_->find(id) != nullptr) {
      // Unlike a body change, a rename replaces matching cards in place, so the order of the list
      // stays the same.
      std::vector<CachedNotePtr> entries = cache_->notes();
      for (auto& p : entries)
        if (p->note().id == id) {
          Note n = p->note();
          n.name = name;
          p = std::make_shared<const CachedNote>(std::move(n));
        }
      cache_ = std::make_shared<const CachedList>(std::move(entries));
    }
    // The index is renamed even when no card exists, because the index can know notes that the
    // list does not hold.
    index_.rename(id, name);
    markLocalChangeLocked(id);
    ticket = ticketLocked(cache_);
  }
  publishTicket(ticket);
}

void StoreCache::noteDeleted(const std::string& id) {
  PersistTicket ticket;
  {
    TimedLock lock(mutex_);
    // The list is rebuilt only when it holds the card. The index, memos and unreadable entry are
    // cleared either way.
    if (cache_ && cache_->find(id) != nullptr) {
      std::vector<CachedNotePtr> entries;
      for (const auto& p : cache_->notes())
        if (p->note().id != id) entries.push_back(p);
      cache_ = std::make_shared<const CachedList>(std::move(entries));
    }
    index_.remove(id);
    imageMemo_.erase(id);
    richMemo_.erase(id);
    nativeAttachmentMemo_.erase(id);
    unreadable_.erase(id);
    markLocalChangeLocked(id);
    ticket = ticketLocked(cache_);
  }
  publishTicket(ticket);
  scheduleGramsCheck();
}

// With writeSoon, the ticket goes to cardFile_ to be written later. Otherwise it is persisted now.
// A ticket with no list publishes no event.
void StoreCache::publishTicket(const PersistTicket& ticket, bool writeSoon) {
  if (writeSoon) cardFile_->writeSoon(ticket);
  else persist(ticket);
  if (!ticket.list) return;
  const auto s = settings();
  // The grid is chosen outside the lock from the ticket's list. Memos are applied to it under the
  // lock.
  std::vector<Note> grid = selectGrid(*ticket.list, s, gridFetchCapFor(s));
  {
    TimedLock lock(mutex_);
    applyMemosLocked(grid);
  }
  emitCacheEvent("notes:updated", encodeNotesJson(grid));
}

void StoreCache::publish(const std::vector<Note>& notes) {
  PersistTicket ticket;
  {
    TimedLock lock(mutex_);
    // The ticket is built from the given notes rather than from cache_.
    ticket = ticketLocked(makeCachedList(notes));
  }
  publishTicket(ticket);
}

void StoreCache::invalidate() {
  {
    TimedLock lock(mutex_);
    cache_.reset();
    lastRefreshMs_ = 0;
    index_.clear();
    imageMemo_.clear();
    richMemo_.clear();
    nativeAttachmentMemo_.clear();
    unreadable_.clear();
    indexPause_.cancel();
    namesLoaded_ = false;
    // The generation is bumped so that it differs from any value captured before the reset. The
    // refresh and the name refresh run after the lock is released.
    ++generation_;
  }
  refresh(gridFetchCap());
  startNameRefresh();
}

}  // namespace corvane::notes
