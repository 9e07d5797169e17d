// The entries the search indexes hold: cached notes, indexed names and bodies.
#include <atomic>
#include <string>

#include "core/text.h"
#include "notes/markup.h"
#include "notes/search_index.h"

namespace corvane::notes {

// The first caller folds inside call_once while other first callers wait; once done_ is set, later
// calls return the stored string without any lock.
const std::string& CachedNote::foldedPreview() const {
  once_.run([this] { foldedPreview_ = fold(note_.preview); });
  return foldedPreview_;
}

CachedList::CachedList(std::vector<CachedNotePtr> notes) : notes_(std::move(notes)) {
  byId_.reserve(notes_.size());
  // byId_ keys view the ids of notes held through shared pointers, so they stay valid while the
  // list lives. emplace keeps the first index: with ids a, b, a, find("a") gives note 0 and
  // idsUnique() is false (2 keys, 3 notes).
  for (size_t i = 0; i < notes_.size(); ++i) byId_.emplace(notes_[i]->note().id, i);  // first wins
}

const CachedNote* CachedList::find(std::string_view id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : notes_[it->second].get();
}

std::optional<size_t> CachedList::indexOf(std::string_view id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::vector<Note> CachedList::toNotes() const {
  std::vector<Note> out;
  out.reserve(notes_.size());
  for (const auto& n : notes_) out.push_back(n->note());
  return out;
}

CachedListPtr makeCachedList(const std::vector<Note>& notes) {
  std::vector<CachedNotePtr> entries;
  entries.reserve(notes.size());
  for (const auto& n : notes) entries.push_back(std::make_shared<const CachedNote>(n));
  return std::make_shared<const CachedList>(std::move(entries));
}

IndexedName::IndexedName(Note s, std::string folded, std::string_view preview)
    : stub(std::move(s)), foldedName(std::move(folded)) {
  FoldedText f = foldKeepingDifferences(preview);
  ownFoldedPreview_ = std::move(f.folded);
  ownPreviewDifferences_ = std::move(f.differences);
  ownFoldedPreview_.shrink_to_fit();
  ownPreviewDifferences_.shrink_to_fit();
  // The views are set only once the strings are shrunk and in place. Because they point into this
  // object's own strings, copying is deleted: a plain copy would keep views into the source.
  foldedPreview_ = ownFoldedPreview_;
  previewDifferences_ = ownPreviewDifferences_;
}

IndexedName::IndexedName(Note s, std::string folded, std::string_view foldedPreview,
                         std::string_view previewDifferences, std::shared_ptr<const void> backing)
    : stub(std::move(s)),
      foldedName(std::move(folded)),
      backing_(std::move(backing)),
      foldedPreview_(foldedPreview),
      previewDifferences_(previewDifferences) {}

IndexedName::IndexedName(const IndexedName& other, Note s, std::string folded)
    : stub(std::move(s)),
      foldedName(std::move(folded)),
      stamp(other.stamp),
      ownFoldedPreview_(other.ownFoldedPreview_),
      ownPreviewDifferences_(other.ownPreviewDifferences_),
      backing_(other.backing_) {
  // Views into the other's own strings move to the copies; views into a
  // mapped file stay where they are.
  foldedPreview_ = other.backing_ ? other.foldedPreview_ : std::string_view(ownFoldedPreview_);
  previewDifferences_ = other.backing_ ? other.previewDifferences_ : std::string_view(ownPreviewDifferences_);
}

std::string IndexedName::listedPreview() const { return unfold(foldedPreview_, previewDifferences_); }

// The stub keeps only id, name and age; the preview is held folded in the entry instead, and
// listedPreview() rebuilds it.
IndexedNamePtr makeIndexedName(const Note& listed, uint64_t stamp) {
  Note stub;
  stub.id = listed.id;
  stub.name = listed.name;
  stub.age = listed.age;
  auto entry = std::make_shared<IndexedName>(std::move(stub), fold(listed.name), listed.preview);
  entry->stamp = stamp;
  return entry;
}

IndexedBody::IndexedBody(std::string_view t, int64_t a, std::string n) : age(a), name(std::move(n)) {
  FoldedText f = foldKeepingDifferences(t);
  ownFolded_ = std::move(f.folded);
  ownDifferences_ = std::move(f.differences);
  ownFolded_.shrink_to_fit();
  ownDifferences_.shrink_to_fit();
  folded = ownFolded_;
  differences_ = ownDifferences_;
}

IndexedBody::IndexedBody(std::string_view f, std::string_view d, int64_t a, std::string n,
                         std::shared_ptr<const void> backing)
    : age(a), folded(f), name(std::move(n)), backing_(std::move(backing)), differences_(d) {}

// Frees the Derived that derived() stored, if any; deleting null does nothing.
IndexedBody::~IndexedBody() { delete derived_.load(std::memory_order_acquire); }

std::string IndexedBody::text() const { return unfold(folded, differences_); }

const IndexedBody::Derived& IndexedBody::derived() const {
  // Once a Derived is stored, it is returned without locking; otherwise each thread racing here
  // builds its own from the unfolded text.
  if (const Derived* d = derived_.load(std::memory_order_acquire)) return *d;
  auto d = std::make_unique<Derived>();
  const std::string text = this->text();
  d->preview = previewText(text, name);
  d->foldedPreview = fold(d->preview);
  // A title that is not empty lets the preview drop the first line; with
  // no title nothing is dropped, so the two differ exactly when it was.
  const size_t firstBreak = folded.find('\n');
  // The preview is compared with one built with no title. firstBreak is found in folded, so
  // previewStart is a position in the folded text.
  const bool dropped = firstBreak != std::string::npos && d->preview != previewText(text, std::string_view());
  d->previewStart = dropped ? firstBreak + 1 : 0;
  // These byte strings are UTF-8 for U+FFFC and U+FFFD. A text holding either, or a preview that
  // reached kPreviewTextLimit code points, does not map onto the body.
  d->previewMapsToBody = text.find("\xEF\xBF\xBC") == std::string::npos &&
                         text.find("\xEF\xBF\xBD") == std::string::npos &&
                         codePointCount(d->preview) < kPreviewTextLimit;
  // Two threads may derive at once; the first one stored wins.
  Derived* expected = nullptr;
  // On a lost race, expected holds the winner's pointer and d frees this thread's copy on return.
  // The winner's object is released to derived_ and freed by the destructor.
  if (derived_.compare_exchange_strong(expected, d.get(), std::memory_order_acq_rel)) return *d.release();
  return *expected;
}

size_t IndexedBody::previewStart() const { return derived().previewStart; }
bool IndexedBody::previewMapsToBody() const { return derived().previewMapsToBody; }
const std::string& IndexedBody::preview() const { return derived().preview; }
const std::string& IndexedBody::foldedPreview() const { return derived().foldedPreview; }

IndexedBodyPtr makeIndexedBody(std::string_view text, int64_t age, std::string name, size_t cap, uint64_t stamp) {
  // The text is cut to cap code points before folding, so text() gives back only that prefix.
  auto body = std::make_shared<IndexedBody>(prefixCodePoints(text, cap), age, std::move(name));
  body->stamp = stamp;
  return body;
}

}  // namespace corvane::notes
