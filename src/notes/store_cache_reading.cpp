// Readers over what the cache knows: known notes and names, the hidden notes,
// the visible count, and state for tests and tools.
#include "notes/store_cache.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "notes/markup.h"

namespace corvane::notes {

namespace {

// Returns addresses of notes owned by `list`, so the pointers stay valid only while the caller
// keeps that list alive, as `knownNames` does through its `cached` pointer.
std::vector<const Note*> notePointers(const CachedList& list) {
  std::vector<const Note*> ptrs;
  ptrs.reserve(list.size());
  for (const auto& n : list.notes()) ptrs.push_back(&n->note());
  return ptrs;
}

}  // namespace

// ---- reading

std::vector<Note> StoreCache::knownNotes() {
  // May run a whole name listing on this thread or wait for the one already running, so it comes
  // before this method takes the lock.
  warmNamesIfCold();
  TimedLock lock(mutex_);
  std::vector<Note> out;
  // The name index covers the whole vault once loaded; the grid's cards are only a fallback while
  // it is still empty.
  if (!index_.namesEmpty()) {
    auto names = index_.names();
    out.reserve(names->size());
    for (const auto& e : *names) out.push_back(e->stub);
  } else if (cache_) {
    out = cache_->toNotes();
  }
  return out;
}

std::vector<std::string> StoreCache::knownNames(size_t limit) {
  warmNamesIfCold();
  const auto s = settings();
  // Both pieces are copied out under the lock; the shared pointers keep them alive while the
  // pointers into them are used unlocked below.
  std::shared_ptr<const NameList> names;
  CachedListPtr cached;
  {
    TimedLock lock(mutex_);
    names = index_.names();
    cached = cache_;
  }
  std::vector<const Note*> ptrs;
  if (!names->empty())
    for (const auto& e : *names) ptrs.push_back(&e->stub);
  else if (cached)
    ptrs = notePointers(*cached);
  std::vector<std::string> out;
  // `selectGrid` applies the settings and `limit` to the names, just as it does for the grid's
  // cards.
  for (auto& n : selectGrid(ptrs, s, static_cast<int64_t>(limit))) out.push_back(std::move(n.name));
  return out;
}

// The result lines up with `ids`, with an empty string for an id that is not indexed or has no
// listed preview. For a repeated id only its first slot is filled: `{"a","b","a"}` leaves the
// third slot empty.
std::vector<std::string> StoreCache::listedPreviews(const std::vector<std::string>& ids) {
  std::unordered_map<std::string_view, size_t> wanted;
  wanted.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) wanted.emplace(ids[i], i);
  std::shared_ptr<const NameList> names;
  {
    TimedLock lock(mutex_);
    names = index_.names();
  }
  std::vector<std::string> out(ids.size());
  for (const auto& e : *names) {
    if (!e->hasListedPreview()) continue;
    auto it = wanted.find(e->stub.id);
    if (it != wanted.end()) out[it->second] = e->listedPreview();
  }
  return out;
}

bool StoreCache::hasNoteNamed(const std::string& name) {
  warmNamesIfCold();
  TimedLock lock(mutex_);
  // The cards are checked as well as the index, so a name only on a card still counts. Names must
  // match byte for byte.
  if (cache_)
    for (const auto& p : cache_->notes())
      if (p->note().name == name) return true;
  for (const auto& e : *index_.names())
    if (e->stub.name == name) return true;
  return false;
}

std::vector<Note> StoreCache::hiddenNotes() {
  warmNamesIfCold();
  const auto s = settings();
  if (s.hidden.empty()) return {};
  struct Entry {
    std::optional<Note> note;
    std::string text;
    bool haveText = false;
    std::string image;
  };
  // The output follows the order of the settings' hidden ids. A text is taken from the first
  // source that has one: the indexed body, then the card's preview, then the listed preview, and
  // only then a read of the store.
  std::vector<Entry> entries(s.hidden.size());
  std::vector<std::string> fetch;
  {
    TimedLock lock(mutex_);
    std::unordered_map<std::string_view, const Note*> known;
    if (!index_.namesEmpty())
      for (const auto& e : *index_.names()) known.emplace(e->stub.id, &e->stub);
    else if (cache_)
      for (const auto& p : cache_->notes()) known.emplace(p->note().id, &p->note());
    for (size_t i = 0; i < s.hidden.size(); ++i) {
      const std::string& id = s.hidden[i];
      Entry& e = entries[i];
      if (auto k = known.find(id); k != known.end()) {
        e.note = *k->second;
        const CachedNote* card = cache_ ? cache_->find(id) : nullptr;
        if (const IndexedBody* b = index_.body(id)) {
          e.text = b->text();
          e.haveText = true;
        } else if (card != nullptr && !card->note().preview.empty()) {
          e.text = card->note().preview;
          e.haveText = true;
        } else if (const IndexedName* n = index_.name(id); n != nullptr && n->hasListedPreview()) {
          e.text = n->listedPreview();
          e.haveText = true;
        }
      }
      if (!e.haveText) fetch.push_back(id);
      if (auto im = imageMemo_.find(id); im != imageMemo_.end() && !im->second.empty()) e.image = im->second.front();
    }
  }
  // The store is read outside the lock, in one call for every id that found no text in memory.
  if (!fetch.empty()) {
    if (auto store = activeStore()) {
      std::unordered_map<std::string, std::string> texts;
      for (auto& [id, text] : store->plainTexts(fetch)) texts.emplace(id, std::move(text));
      for (size_t i = 0; i < s.hidden.size(); ++i) {
        if (entries[i].haveText) continue;
        if (auto t = texts.find(s.hidden[i]); t != texts.end()) {
          entries[i].text = t->second;
          entries[i].haveText = true;
        }
      }
    }
  }
  std::vector<Note> out;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < s.hidden.size(); ++i) {
    Entry& e = entries[i];
    // A repeated hidden id yields one note only, the one from its first place in the list.
    if (!seen.insert(s.hidden[i]).second) continue;
    if (!e.note) {
      // Not known yet: the title is the text's first non-empty line. A note
      // that cannot be read at all is left out.
      if (!e.haveText) continue;
      Note n;
      n.id = s.hidden[i];
      std::string_view rest = e.text;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = trimUnicodeWhitespace(rest.substr(0, nl));
        if (!line.empty()) {
          n.name = std::string(line);
          break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      e.note = std::move(n);
    }
    Note n = *e.note;
    n.pinned = false;
    // The preview is rebuilt from the text for every note, known or not, and cut to
    // `kHiddenPreviewChars` code points. At most one image is kept, the first one in the memo.
    n.preview = std::string(prefixCodePoints(previewText(e.text, n.name), kHiddenPreviewChars));
    n.images.clear();
    if (!e.image.empty()) n.images.push_back(e.image);
    out.push_back(std::move(n));
  }
  return out;
}

int64_t StoreCache::visibleCount() {
  warmNamesIfCold();
  const auto s = settings();
  // A hidden id listed twice still subtracts one note, and a hidden id unknown to the index
  // subtracts nothing.
  std::unordered_set<std::string_view> hidden(s.hidden.begin(), s.hidden.end());
  TimedLock lock(mutex_);
  int64_t count = 0;
  if (!index_.namesEmpty()) {
    for (const auto& e : *index_.names()) count += hidden.count(e->stub.id) == 0;
  } else if (cache_) {
    for (const auto& p : cache_->notes()) count += hidden.count(p->note().id) == 0;
  }
  return count;
}

std::optional<std::vector<Note>> StoreCache::cachedNotes() {
  TimedLock lock(mutex_);
  // nullopt means no grid list has been made yet, which is not the same as an empty list.
  if (!cache_) return std::nullopt;
  return cache_->toNotes();
}

bool StoreCache::busy() {
  TimedLock lock(mutex_);
  // True while any background job or pause is still under way.
  return refreshing_ || nameRefreshing_ || indexing_ || seekingBodies_ || gramsPending_ || nativeAttachmentRefreshing_ || indexPause_.active() ||
         watchBatch_.settling();
}

size_t StoreCache::bodyIndexCount() {
  TimedLock lock(mutex_);
  return index_.bodyCount();
}

size_t StoreCache::bodiesOwningTexts() {
  std::shared_ptr<const BodyMap> bodies;
  {
    TimedLock lock(mutex_);
    bodies = index_.bodies();
  }
  size_t n = 0;
  // Counted over a snapshot, after the lock has been let go.
  bodies->forEach([&](const std::string&, const IndexedBodyPtr& b) { n += b->ownsTexts() ? 1 : 0; });
  return n;
}

}  // namespace corvane::notes

namespace corvane::notes {

std::vector<StoreCache::IndexedView> StoreCache::indexContents() {
  SearchSnapshot pieces;
  {
    TimedLock lock(mutex_);
    // Names and bodies come from one snapshot, so each body shown belongs to the same index state
    // as its name.
    pieces = index_.snapshot();
  }
  std::vector<IndexedView> out;
  for (const auto& e : *pieces.names) {
    IndexedView v{e->stub.id, e->stub.name, e->listedPreview(), std::nullopt};
    if (const IndexedBody* b = pieces.bodies->get(e->stub.id)) v.body = b->text();
    out.push_back(std::move(v));
  }
  // Sorted by id, so the output does not depend on the order of the index.
  std::sort(out.begin(), out.end(), [](const IndexedView& a, const IndexedView& b) { return a.id < b.id; });
  return out;
}

}  // namespace corvane::notes
