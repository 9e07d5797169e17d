// "cache.json": the cached list as the previous run left it (read at start-up)
// and as every change leaves it (written atomically, newest list wins).
#include "notes/store_cache.h"

#include <utility>

#include "core/files.h"
#include "core/json.h"
#include "core/regex.h"
#include "notes/markup.h"
#include "records/app_log.h"
#include "records/private_files.h"

namespace corvane::notes {

// ---- storage form

namespace {

// Accepts only app-local media or thumbnail URLs whose last part is 1 to 255 letters, digits,
// dots, underscores or hyphens; a source with further slashes or any other scheme fails. Each
// pattern is built once, on first use.
const Regex& localMediaSource() {
  static const Regex re("^app://local/__(?:media|thumb)/[A-Za-z0-9._-]{1,255}$");
  return re;
}
const Regex& imageTagPattern() {
  static const Regex re("<img\\b[^>]*>", Regex::CaseInsensitive);
  return re;
}
const Regex& imageSourcePattern() {
  static const Regex re("src\\s*=\\s*[\"']([^\"']+)[\"']", Regex::CaseInsensitive);
  return re;
}

}  // namespace

// Shrinks a note before it is written to the cache file: at most two local images are kept, and
// the preview HTML keeps at most two local img tags before being cut to kRichPreviewLimit.
Note reduceForStorage(const Note& note) {
  Note out = note;
  out.images.clear();
  for (const auto& src : note.images) {
    // The check comes before each candidate, so at most two sources survive; non-local sources are
    // skipped and do not count toward the two.
    if (out.images.size() == 2) break;
    if (localMediaSource().matches(src)) out.images.push_back(src);
  }
  if (note.previewHTML.find("<img") == std::string::npos && note.previewHTML.find("<IMG") == std::string::npos &&
      note.previewHTML.find("<Img") == std::string::npos) {
    // With no img tag there is nothing to filter, so the preview is only truncated.
    out.previewHTML = truncateMarkup(note.previewHTML, kRichPreviewLimit);
    return out;
  }
  const Regex& imageTag = imageTagPattern();
  const Regex& sourceAttr = imageSourcePattern();
  std::string reduced;
  reduced.reserve(note.previewHTML.size());
  size_t kept = 0, last = 0;
  const std::string_view html = note.previewHTML;
  // For each tag, the text since the previous tag is copied. The tag itself is appended only while
  // fewer than two are kept and its src is local; any other tag is dropped with no trace.
  imageTag.forEach(html, [&](const Regex::Match& m) {
    reduced.append(html.substr(last, m.start() - last));
    last = m.end();
    if (kept < 2) {
      auto src = sourceAttr.firstMatch(m.text());
      if (src && localMediaSource().matches(src->group(1))) {
        std::string tag(m.text());
        for (size_t at = tag.find("/__media/"); at != std::string::npos; at = tag.find("/__media/", at + 9))
          tag.replace(at, 9, "/__thumb/");
        reduced += tag;
        ++kept;
      }
    }
    return true;
  });
  // Copies the text after the last tag, or the whole preview when no tag matched.
  reduced.append(html.substr(last));
  out.previewHTML = truncateMarkup(reduced, kRichPreviewLimit);
  return out;
}

// The sequence number grows under mutex_, so a higher seq always means a list that became cache_
// later.
StoreCache::PersistTicket StoreCache::ticketLocked(CachedListPtr list) {
  mutex_.assertHeld();
  return PersistTicket{++persistSeq_, std::move(list)};
}

void StoreCache::persist(const PersistTicket& ticket) {
  if (!ticket.list) return;
  std::vector<Note> reduced;
  reduced.reserve(ticket.list->size());
  for (const auto& n : ticket.list->notes()) reduced.push_back(reduceForStorage(n->note()));
  const std::string json = encodeNotesJson(reduced);
  // Encoding happens before the lock. Comparing seq under the lock keeps an older list that
  // finishes encoding late from overwriting a newer one on disk.
  std::lock_guard lock(persistMutex_);
  if (ticket.seq <= persistedSeq_) return;  // a newer list is on disk already
  // A failed write is logged and otherwise ignored: the next change writes again.
  records::logWriteFailure(records::writePrivateFile(json, options_.cacheFile), "note_cache", "cache.json not saved");
  // Advances even when the write failed, so older tickets are still refused.
  persistedSeq_ = ticket.seq;
}

void StoreCache::persistSoon(const PersistTicket& ticket) {
  if (!ticket.list) return;
  std::lock_guard lock(persistMutex_);
  // Only the newest ticket is kept. A write that is already scheduled picks it up, so a burst of
  // changes produces one write.
  if (ticket.seq > pendingPersist_.seq) pendingPersist_ = ticket;
  if (persistLater_.active() || stopping_.load()) return;
  // Holds only a weak pointer, so a StoreCache destroyed before the delay ends is not written.
  std::weak_ptr<StoreCache> weak = weak_from_this();
  persistLater_ = saveQueue_->postDelayed(kCacheFileDelay, [weak] {
    if (auto self = weak.lock()) self->persistPending();
  });
}

void StoreCache::persistPending() {
  PersistTicket ticket;
  {
    std::lock_guard lock(persistMutex_);
    // Detaching before taking the ticket lets a persistSoon arriving from now on schedule a fresh
    // write.
    persistLater_.detach();
    // Leaves an empty ticket behind, so a second run finds a null list and writes nothing.
    ticket = std::exchange(pendingPersist_, PersistTicket{});
  }
  persist(ticket);  // nothing when a later list was written meanwhile
}

// ---- reading the file

void StoreCache::loadCacheFile() {
  {
    TimedLock lock(mutex_);
    // A list already in memory is newer than the file, so the file is not read.
    if (cache_) return;
  }
  auto text = readFile(options_.cacheFile);
  // A missing or unreadable file, or JSON that is not an array, leaves cache_ empty.
  if (!text) return;
  auto json = parseJson(*text);
  if (!json || !json->is_array()) return;
  auto list = makeCachedList(notesFromJson(*json));
  TimedLock lock(mutex_);
  // Checked again because cache_ may have been set while the file was read unlocked; in that case
  // the in-memory list wins.
  if (!cache_) cache_ = std::move(list);
}

}  // namespace corvane::notes
