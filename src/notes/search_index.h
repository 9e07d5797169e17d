#pragma once
// The search side of the note cache: folding, the name and body-text indexes as
// immutable, shareable pieces, and the search over one consistent snapshot.
//
// Every piece of the index is copy-on-write: a change builds a new container and
// swaps the pointer under the cache's lock, so a search takes three pointers
// under the lock and then scans without it. A search running while a refresh
// commits therefore sees either the old index or the new one, never a mix.
// Folding happens once, when text enters the index; a query only folds itself.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "notes/note.h"

namespace corvane::notes {

// Case- and diacritic-insensitive form of a text, without locale rules:
// canonical decomposition, full case folding, then every non-spacing mark (Mn)
// dropped. Spacing marks (Mc, e.g. Indic vowel signs) stay. ASCII is lowered
// directly; invalid UTF-8 folds to U+FFFD.
std::string fold(std::string_view text);

// fold(text), with what it changed kept aside (compactly: most text folds
// to itself), so unfold(folded, differences) gives `text` back exactly.
struct FoldedText {
  std::string folded;
  std::string differences;
};
FoldedText foldKeepingDifferences(std::string_view text);
// Differences that do not fit `folded` (never made by folding it) end the
// patching there: the result never holds bytes from past either text.
std::string unfold(std::string_view folded, std::string_view differences);

// A substring search prepared once per needle: candidate positions are
// filtered, 32 at a time, on the two needle bytes least likely to occur in
// text (rare letters, UTF-8 continuation bytes rather than script lead bytes),
// so Cyrillic or CJK needles scan as fast as Latin ones.
class TextFinder {
 public:
  explicit TextFinder(std::string_view needle);
  bool in(std::string_view haystack) const { return find(haystack) != std::string_view::npos; }
  // Position of the first occurrence, or npos.
  size_t find(std::string_view haystack) const;
  std::string_view needle() const { return needle_; }
  // The needle's byte pairs as bit numbers of a BytePairSet.
  const std::vector<uint16_t>& pairBits() const { return pairBits_; }

 private:
  std::string_view needle_;
  size_t first_ = 0, second_ = 0;  // anchor positions in the needle
  std::vector<uint16_t> pairBits_;
};

// Which adjacent byte pairs occur in a text, hashed into 8192 bits: a needle
// with a pair the set lacks cannot occur in the text, so most texts are ruled
// out for a rare word without being scanned.
class BytePairSet {
 public:
  static constexpr size_t kBits = 8192;
  BytePairSet() = default;
  explicit BytePairSet(std::string_view text);
  static uint16_t bitOf(unsigned char a, unsigned char b) {
    return static_cast<uint16_t>(((uint32_t(a) << 8 | b) * 2654435761u) >> 19);
  }
  // False only when the needle certainly does not occur.
  bool mayContain(const TextFinder& finder) const {
    for (uint16_t bit : finder.pairBits())
      if ((words_[bit >> 6] >> (bit & 63) & 1) == 0) return false;
    return true;
  }

 private:
  std::array<uint64_t, kBits / 64> words_{};
};

// Whether `needle` occurs in `haystack` (bytes).
bool containsText(std::string_view haystack, std::string_view needle);

// The pieces of a folded query between single spaces, empty pieces dropped.
std::vector<std::string_view> queryTokens(std::string_view foldedQuery);

// Whether some word of a folded name starts with `token`; words are the runs
// between code points that are neither letters nor numbers.
bool hasWordStartingWith(std::string_view foldedName, std::string_view token);

// Relevance of a note whose folded name is `foldedName` and folded preview
// `foldedPreview`: 1000 when the name equals the query, 500 when it starts with
// it, otherwise per token 300 (a word starts with it) or 100 (the name contains
// it); plus 10 per token found in the preview.
int64_t searchScore(std::string_view foldedName, std::string_view foldedQuery,
                    const std::vector<std::string_view>& tokens, std::string_view foldedPreview);

// std::call_once with a lock-free check first: the derived texts below are
// read for every hit of every search once they exist.
class OnceFlag {
 public:
  template <class F>
  void run(F&& f) const {
    if (done_.load(std::memory_order_acquire)) return;
    std::call_once(once_, [&] {
      f();
      done_.store(true, std::memory_order_release);
    });
  }

 private:
  mutable std::once_flag once_;
  mutable std::atomic<bool> done_{false};
};

// One note of the cached list. The folded preview is computed on first use
// (thread-safe), so building lists on the command path folds nothing.
class CachedNote {
 public:
  explicit CachedNote(Note note) : note_(std::move(note)) {}
  CachedNote(const CachedNote&) = delete;
  CachedNote& operator=(const CachedNote&) = delete;
  const Note& note() const { return note_; }
  const std::string& foldedPreview() const;

 private:
  Note note_;
  OnceFlag once_;
  mutable std::string foldedPreview_;
};
using CachedNotePtr = std::shared_ptr<const CachedNote>;

// The cached list, most recent first as merged, with a lookup by id.
class CachedList {
 public:
  CachedList() = default;
  explicit CachedList(std::vector<CachedNotePtr> notes);
  const std::vector<CachedNotePtr>& notes() const { return notes_; }
  const CachedNote* find(std::string_view id) const;
  // Position of the first note with this id.
  std::optional<size_t> indexOf(std::string_view id) const;
  bool idsUnique() const { return byId_.size() == notes_.size(); }
  std::vector<Note> toNotes() const;
  size_t size() const { return notes_.size(); }

 private:
  std::vector<CachedNotePtr> notes_;
  std::unordered_map<std::string_view, size_t> byId_;
};
using CachedListPtr = std::shared_ptr<const CachedList>;
CachedListPtr makeCachedList(const std::vector<Note>& notes);

// One note of the name index: the stub (id, name, age) with its folded name,
// and the preview the store listed, if any (the folder store lists one). The
// preview is held folded, with what folding changed kept aside.
class IndexedName {
 public:
  IndexedName(Note stub, std::string foldedName, std::string_view listedPreview);
  // The same entry under another name (the listed preview is kept).
  IndexedName(const IndexedName& other, Note stub, std::string foldedName);
  // An entry as a saved index kept it, folded already: the preview is used
  // where it lies (a mapped file) while `backing` is held.
  IndexedName(Note stub, std::string foldedName, std::string_view foldedPreview, std::string_view previewDifferences,
              std::shared_ptr<const void> backing);
  IndexedName(const IndexedName&) = delete;
  IndexedName& operator=(const IndexedName&) = delete;
  Note stub;  // id, name, age; other fields at defaults
  std::string foldedName;
  // The folder store's file stamp when listed (0: none). A body text read at
  // the same stamp is still the file's text, whatever the note's age now.
  uint64_t stamp = 0;
  bool hasListedPreview() const { return !foldedPreview_.empty() || !previewDifferences_.empty(); }
  std::string listedPreview() const;
  std::string_view foldedPreview() const { return foldedPreview_; }
  std::string_view previewDifferences() const { return previewDifferences_; }

 private:
  std::string ownFoldedPreview_, ownPreviewDifferences_;
  std::shared_ptr<const void> backing_;
  std::string_view foldedPreview_;  // in ownFoldedPreview_, or in what backing_ holds
  std::string_view previewDifferences_;
};
using IndexedNamePtr = std::shared_ptr<const IndexedName>;
IndexedNamePtr makeIndexedName(const Note& listed, uint64_t stamp = 0);

// The body text of one note: its plain text (capped for a slow store), the
// age the note had when the text was read, and the folded text. Only the
// folded text is held whole; the plain text is rebuilt from it on demand, and
// the card preview derived from it is built the first time it is asked for.
struct IndexedBody {
  IndexedBody(std::string_view text, int64_t age, std::string name);
  // A body as a saved index kept it, folded already: the texts are used where
  // they lie (a mapped file) while `backing` is held.
  IndexedBody(std::string_view folded, std::string_view differences, int64_t age, std::string name,
              std::shared_ptr<const void> backing);
  ~IndexedBody();
  IndexedBody(const IndexedBody&) = delete;
  IndexedBody& operator=(const IndexedBody&) = delete;
  std::string text() const;
  int64_t age;
  uint64_t stamp = 0;  // the folder store's file stamp when read (0: none)
  std::string_view folded;  // in ownFolded_, or in what backing_ holds
  std::string name;  // the title the card preview below is derived with
  // previewText(text, name) and its folded form, computed on first use.
  const std::string& preview() const;
  const std::string& foldedPreview() const;
  // Where the folded preview's text starts in `folded` (past a title line the
  // preview drops), and whether the folded preview is exactly `folded` from
  // there with line ends as U+2028 (false when the text holds characters the
  // preview removes). Lets a search skip rescanning the preview for a word it
  // already found in the body past that point.
  size_t previewStart() const;
  bool previewMapsToBody() const;
  std::string_view differences() const { return differences_; }
  // Whether the texts are this object's own rather than views into a file.
  bool ownsTexts() const { return backing_ == nullptr; }

 private:
  std::string ownFolded_, ownDifferences_;
  std::shared_ptr<const void> backing_;
  struct Derived {
    std::string preview, foldedPreview;
    size_t previewStart = 0;
    bool previewMapsToBody = false;
  };
  const Derived& derived() const;
  std::string_view differences_;  // what folding changed, for text()
  // Most bodies are never shown as a card: one pointer until one is.
  mutable std::atomic<Derived*> derived_{nullptr};
};
using IndexedBodyPtr = std::shared_ptr<const IndexedBody>;
// Keeps the first `cap` code points of `text` and folds them (no lock needed).
IndexedBodyPtr makeIndexedBody(std::string_view text, int64_t age, std::string name, size_t cap,
                               uint64_t stamp = 0);

using NameList = std::vector<IndexedNamePtr>;
// The body texts by note id, split by a hash of the id into shards that
// copies share until they change one: storing or dropping a body in a copy
// copies one shard (a few hundred entries at 40,000 notes), not the map.
// Change only a map no one else holds yet (a fresh copy); once shared it is
// read-only, so a search holding it sees one consistent set of bodies.
class BodyMap {
 public:
  static constexpr size_t kShards = 256;
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  using Shard = std::unordered_map<std::string, IndexedBodyPtr, IdHash, std::equal_to<>>;
  BodyMap();
  // A copy sharing every shard with `other`.
  BodyMap(const BodyMap& other);
  BodyMap& operator=(const BodyMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const IndexedBody* get(std::string_view id) const;
  // The stored pointer, or null when the id has no body.
  IndexedBodyPtr ptr(std::string_view id) const;
  bool contains(std::string_view id) const { return get(id) != nullptr; }
  template <class F>
  void forEach(F&& f) const {
    for (const auto& shard : shards_)
      for (const auto& [id, body] : *shard) f(id, body);
  }
  std::vector<IndexedBodyPtr> values() const;

  // A map of these bodies (a later one of the same id wins), its shards
  // filled on two threads: a start's whole saved index goes in at once.
  static std::shared_ptr<const BodyMap> built(const std::vector<std::pair<std::string, IndexedBodyPtr>>& entries);

  // Stores (replacing) or drops one body, copying its shard if shared.
  void put(const std::string& id, IndexedBodyPtr body);
  bool erase(const std::string& id);

 private:
  static size_t shardOf(std::string_view id);
  Shard& writable(size_t k);
  std::array<std::shared_ptr<Shard>, kShards> shards_;
  std::array<bool, kShards> owned_{};  // shard k was made by this map (not shared)
  size_t size_ = 0;
};

// Which byte trigrams occur in the folded texts of a fixed set of bodies:
// per hashed trigram, the sorted slots of the bodies holding it, stored as
// varint gaps, or as a bitmap over all slots when that is smaller (a trigram
// most bodies hold). Immutable once built; the bodies it covers are held, so
// a slot stays valid. A body stored after the build (an edit, a new note) is
// not covered and is scanned instead, until the next build takes it in.
class TrigramIndex {
 public:
  static constexpr uint32_t kBuckets = uint32_t{1} << 18;
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  // kAuto picks the smaller form per trigram; the others force one (tests).
  enum class Layout { kAuto, kGaps, kBitmaps };
  // Builds over these bodies (slow for a whole vault: call it off the lock);
  // more than `oneThreadUpTo` bodies are read in two halves at once.
  explicit TrigramIndex(std::vector<IndexedBodyPtr> bodies, Layout layout = Layout::kAuto,
                        size_t oneThreadUpTo = 4096);
  // The same postings over other body objects with the same folded texts,
  // slot by slot (the texts moved into a mapped file): nothing is rebuilt. A
  // slot whose body no search looks up any more may hold any stand-in.
  TrigramIndex(const TrigramIndex& covered, std::vector<IndexedBodyPtr> sameTexts);
  const std::vector<IndexedBodyPtr>& bodies() const { return bodies_; }
  size_t size() const { return bodies_.size(); }
  // The slot of this body, when the index covers exactly this body object.
  std::optional<uint32_t> slotOf(const IndexedBody* body) const;
  // A bit per slot, set where the body may contain `needle` (every trigram of
  // it is present); nullopt when the needle is shorter than a trigram and
  // rules nothing out.
  std::optional<std::vector<uint64_t>> candidates(std::string_view needle) const;
  // Bytes held by the postings (for measurements).
  size_t postingBytes() const {
    const Postings& p = *postings_;
    return p.data.size() + p.offsets.size() * sizeof(uint32_t) + p.bitmaps.size() * sizeof(uint64_t);
  }

  static uint32_t bucketOf(unsigned char a, unsigned char b, unsigned char c) {
    return ((uint32_t(a) << 16 | uint32_t(b) << 8 | c) * 2654435761u) >> 14;
  }

 private:
  std::vector<IndexedBodyPtr> bodies_;
  std::vector<std::pair<const IndexedBody*, uint32_t>> slots_;  // sorted
  // Shared by an index re-pointed at the same texts elsewhere.
  struct Postings {
    std::vector<uint32_t> offsets;  // kBuckets + 1 offsets into data (empty for a bitmap)
    std::vector<uint8_t> data;
    std::unordered_map<uint32_t, uint32_t> dense;  // bucket -> its bitmap's number
    std::vector<uint64_t> bitmaps;                 // one per dense bucket, a bit per slot
    std::vector<uint32_t> denseBodies;             // bodies in each bitmap
  };
  void sortSlots();
  std::shared_ptr<const Postings> postings_;
};
using TrigramIndexPtr = std::shared_ptr<const TrigramIndex>;

struct NameJoin;

// The pieces a search reads, taken together under the cache's lock.
struct SearchSnapshot {
  std::shared_ptr<const NameList> names{};
  std::shared_ptr<const BodyMap> bodies{};
  CachedListPtr cached{};
  TrigramIndexPtr grams{};  // may be null or cover only some bodies
  // Used when it was built over these same pieces; built by the search otherwise.
  std::shared_ptr<const NameJoin> join{};
};

// What a search needs per note of one name index, worked out once for a set
// of pieces: the folded names as one text (a token is looked for in every
// name with one scan), and each note's body text and trigram slot.
struct NameJoin {
  explicit NameJoin(const SearchSnapshot& pieces);
  // The join after SearchIndex::applyChanges put `freshCount` entries at the
  // front of `previous`'s names and dropped others, with bodies changed for
  // those only and the same trigrams: what the unchanged notes had is taken
  // over without a look-up, so a change of a few notes costs a copy, not a
  // join of the whole vault. Null when the pieces do not fit that shape.
  static std::shared_ptr<const NameJoin> afterChanges(const NameJoin& previous, const SearchSnapshot& pieces,
                                                      size_t freshCount);
  NameJoin() = default;
  bool covers(const SearchSnapshot& pieces) const;
  std::shared_ptr<const NameList> names;
  std::shared_ptr<const BodyMap> bodies;
  TrigramIndexPtr grams;
  std::string blob;             // folded names, each followed by a NUL
  std::vector<uint32_t> starts;  // where each name starts in blob, then its end
  std::vector<const IndexedBody*> body;
  std::vector<uint32_t> slot;  // TrigramIndex::kNoSlot when not covered
  std::vector<std::pair<uint64_t, uint32_t>> byId;  // (hash of the id, index), sorted
  // The index of the first note with this id.
  std::optional<uint32_t> indexOf(std::string_view id) const;
  // Every index with this id, ascending.
  std::vector<uint32_t> indicesOf(std::string_view id) const;
};
using NameJoinPtr = std::shared_ptr<const NameJoin>;

// Name and body search over one snapshot: every query token must occur in the
// folded name or the folded body text; ranked by searchScore, then by age;
// at most `limit` notes. Notes of the cached list are returned as cached (with
// their previews). While the name index is empty the cached list is searched.
std::vector<Note> searchNotes(const SearchSnapshot& snapshot, std::string_view query, size_t limit = 40);

// The name and body-text indexes. Not locked itself: the note cache calls it
// under its one lock. Every mutation is O(entries) pointer copies at most.
class SearchIndex {
 public:
  SearchIndex();

  std::shared_ptr<const NameList> names() const { return names_; }
  std::shared_ptr<const BodyMap> bodies() const { return bodies_; }
  TrigramIndexPtr grams() const { return grams_; }
  // The join over the current pieces, when one was offered since they changed.
  NameJoinPtr join() const { return join_ && join_->covers(snapshot()) ? join_ : nullptr; }
  // Keeps a join built outside the lock if it still covers the current pieces.
  void offerJoin(NameJoinPtr join);
  SearchSnapshot snapshot() const { return SearchSnapshot{names_, bodies_, nullptr, grams_, nullptr}; }
  // Every piece held, the join too even when stale: a caller that is about to
  // replace pieces keeps these to free them after unlocking.
  SearchSnapshot held() const { return SearchSnapshot{names_, bodies_, nullptr, grams_, join_}; }
  // Body texts stored or dropped since the trigram index was last built.
  size_t gramsStale() const { return gramsStale_; }
  // Installs a trigram index built over the bodies as they were `staleAtStart`
  // changes ago.
  void setGrams(TrigramIndexPtr grams, size_t staleAtStart);
  bool namesEmpty() const { return names_->empty(); }
  size_t bodyCount() const { return bodies_->size(); }
  const IndexedBody* body(const std::string& id) const;
  const IndexedName* name(const std::string& id) const;

  // Empties every index field.
  void clear();
  // Replaces the name index (the store's full listing). Body texts of notes
  // that are gone or whose age changed are dropped. Entries of notes the
  // system created or changed recently (age within [recentAge, recentAge+120])
  // that the listing does not show yet are kept at the front.
  void replaceNames(NameList fresh, int64_t recentAge);
  // replaceNames in two steps, so the work proportional to the vault is done
  // without the lock: `prepareNames` works out the new pieces from a snapshot
  // (any thread, no lock), and `installNames` swaps them in, which succeeds
  // only while the index still holds the snapshot's names and bodies.
  struct NamesUpdate {
    std::shared_ptr<const NameList> baseNames, names;    // names: null when unchanged
    std::shared_ptr<const BodyMap> baseBodies, bodies;  // bodies: null when unchanged
    size_t dropped = 0;
  };
  static NamesUpdate prepareNames(std::shared_ptr<const NameList> baseNames,
                                  std::shared_ptr<const BodyMap> baseBodies, NameList fresh, int64_t recentAge);
  bool installNames(NamesUpdate update);
  // Puts a stub at the front, replacing any entry with the same id.
  void putNameFront(IndexedNamePtr entry);
  // Adds entries whose id is not yet indexed, at the end.
  void addNames(const NameList& entries);
  // Replaces entries with the same id in place; adds the others at the end.
  void upsertNames(const NameList& entries);
  // Changes of single notes in one step (a batch of folder events): the
  // `fresh` entries go to the front in their order, replacing any with the
  // same id; `removed` ids are forgotten (name and body); each body of
  // `bodies` is stored, or dropped when null. One copy of the name list and
  // one shard copy per body, whatever the batch's size.
  void applyChanges(const NameList& fresh, const std::vector<std::pair<std::string, IndexedBodyPtr>>& bodies,
                    const std::vector<std::string>& removed);
  // applyChanges in two steps, so the copies proportional to the vault (and
  // the join a search needs) are made without the lock: `prepareChanges`
  // works from the pieces of a snapshot (any thread), using `join` (when it
  // covers them) to find the replaced entries without reading every name;
  // `installChanges` swaps the result in, with the join over it when one is
  // given, and succeeds only while the index still holds the snapshot's names,
  // bodies and trigrams. A search sees the old pieces or the new, never a mix.
  struct ChangesUpdate {
    SearchSnapshot base;  // names, bodies and grams the update derives from
    std::shared_ptr<const NameList> names;  // null when unchanged
    std::shared_ptr<const BodyMap> bodies;  // null when unchanged
    size_t stale = 0;  // body texts stored or dropped
  };
  static ChangesUpdate prepareChanges(const SearchSnapshot& base, const NameJoin* join, const NameList& fresh,
                                      const std::vector<std::pair<std::string, IndexedBodyPtr>>& bodies,
                                      const std::vector<std::string>& removed);
  bool installChanges(ChangesUpdate update, NameJoinPtr join = nullptr);
  // Sets the name of an indexed note; does nothing for an unknown id.
  void rename(const std::string& id, const std::string& name);
  // Forgets a note entirely (name and body text).
  void remove(const std::string& id);
  // Stores body texts (replacing existing ones); copies one shard per body.
  void putBodies(const std::vector<std::pair<std::string, IndexedBodyPtr>>& entries);
  // putBodies in two steps, so the copy can be made without the lock: a copy
  // of `base` with the entries stored, and installing it, which succeeds only
  // while the body texts are still `base`. `grams`, when given, covers every
  // body of `next` and is installed with it.
  static std::shared_ptr<const BodyMap> withBodies(const BodyMap& base,
                                                   const std::vector<std::pair<std::string, IndexedBodyPtr>>& entries);
  bool replaceBodies(const std::shared_ptr<const BodyMap>& base, std::shared_ptr<const BodyMap> next, size_t stored,
                     TrigramIndexPtr grams = nullptr);
  // The same notes and texts as `base`, held elsewhere (a mapped file):
  // installs `next`'s names, bodies, trigrams and join only while the index
  // still holds base's names, bodies and trigrams. Nothing turns stale.
  bool replaceHolders(const SearchSnapshot& base, SearchSnapshot next);

 private:
  std::shared_ptr<const NameList> names_;
  std::shared_ptr<const BodyMap> bodies_;
  TrigramIndexPtr grams_;
  size_t gramsStale_ = 0;
  NameJoinPtr join_;
};

}  // namespace corvane::notes
