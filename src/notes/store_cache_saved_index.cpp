// "search-index.bin": the folder store's name and body-text index as the last
// run left it. A start loads it instead of reading every note (only the notes
// whose file stamp changed since are read), and it is saved again in the
// background a while after the index changes, and at shutdown.
#include "notes/store_cache.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/parallel.h"
#include "core/text.h"
#include "notes/file_store.h"
#include "notes/saved_index.h"
#include "notes/store_cache_internal.h"
#include "records/app_log.h"
#include "records/private_files.h"

namespace corvane::notes {

namespace {

// The name and body entries of a saved note at place `age` of the listing;
// their texts stay in the mapped file.
std::pair<IndexedNamePtr, IndexedBodyPtr> savedEntryAt(const SavedEntry& e, int64_t age,
                                                       const std::shared_ptr<const MappedFile>& map) {
  Note stub;
  stub.id = std::string(e.id);
  stub.name = std::string(e.name);
  stub.age = age;
  auto name = std::make_shared<IndexedName>(std::move(stub), std::string(e.foldedName), e.foldedPreview,
                                            e.previewDifferences, map);
  name->stamp = e.stamp;
  auto body = std::make_shared<IndexedBody>(e.folded, e.differences, age, std::string(e.bodyName), map);
  body->stamp = e.stamp;
  return {std::move(name), std::move(body)};
}

using SavedBodies = std::vector<std::pair<std::string, IndexedBodyPtr>>;

// The saved entry of each listed note at its stamp, or null: read again.
// An unchanged folder lists in the order it was saved in, so the look-up
// by id is built only once that order breaks.
std::vector<const SavedEntry*> savedAtStamp(const std::vector<SavedEntry>& savedEntries,
                                            const std::vector<FileStore::ListedStamp>& onDisk) {
  const size_t count = onDisk.size();
  std::vector<const SavedEntry*> saved(count, nullptr);
  std::unordered_map<std::string_view, const SavedEntry*> byId;
  for (size_t k = 0; k < count; ++k) {
    const auto& item = onDisk[k];
    const SavedEntry* e = nullptr;
    if (k < savedEntries.size() && savedEntries[k].id == item.id) {
      e = &savedEntries[k];
    } else {
      if (byId.empty()) {
        byId.reserve(savedEntries.size());
        for (const auto& one : savedEntries) byId.emplace(one.id, &one);
      }
      if (auto it = byId.find(item.id); it != byId.end()) e = it->second;
    }
    if (e != nullptr && e->stamp == item.stamp) saved[k] = e;
  }
  return saved;
}

// The kept notes' entries: those made while listing, and on two threads
// the entries of notes found at another place (an edit moves every note
// it passes in the listing).
void keepSavedEntries(const std::vector<const SavedEntry*>& saved, const std::vector<SavedEntry>& savedEntries,
                      std::vector<std::pair<IndexedNamePtr, IndexedBodyPtr>>& made,
                      std::vector<FileStore::ListedStamp>& onDisk, const std::shared_ptr<const MappedFile>& map,
                      const std::atomic<bool>& stopping, NameList& fresh, SavedBodies& bodies) {
  auto build = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && !stopping.load(); ++k) {
      const SavedEntry* e = saved[k];
      if (e == nullptr) continue;
      // The place in the listing is the note's age, as listNotes gives it.
      auto [name, body] = k < made.size() && e == &savedEntries[k] && made[k].first
                              ? std::move(made[k])
                              : savedEntryAt(*e, static_cast<int64_t>(k), map);
      fresh[k] = std::move(name);
      bodies[k] = {std::move(onDisk[k].id), std::move(body)};
    }
  };
  forHalves(onDisk.size(), 2000, build);
}

// Changed or new since the save: read now, as the watch reads a change.
// Returns how many listed notes kept their saved entries.
size_t readChangedNotes(FileStore& files, const std::vector<const SavedEntry*>& saved,
                        std::vector<FileStore::ListedStamp>& onDisk, const std::atomic<bool>& stopping,
                        NameList& fresh, SavedBodies& bodies) {
  const size_t count = onDisk.size();
  size_t reused = 0;
  for (size_t k = 0; k < count && !stopping.load(); ++k) {
    if (saved[k] != nullptr) {
      ++reused;
      continue;
    }
    auto& item = onDisk[k];
    const auto age = static_cast<int64_t>(k);
    auto read = files.readForIndex(item.id);
    if (read && !*read) continue;  // gone meanwhile
    if (!read) {
      // Unreadable: listed under its id; body indexing records it.
      Note n;
      n.id = item.id;
      n.name = item.id;
      n.age = age;
      fresh[k] = makeIndexedName(n);
      continue;
    }
    Note n = std::move((*read)->listed);
    n.age = age;
    if (n.preview.size() > StoreCache::kListedPreviewBytes)
      n.preview = std::string(prefixBytesAtBoundary(n.preview, StoreCache::kListedPreviewBytes));
    fresh[k] = makeIndexedName(n, (*read)->stamp);
    bodies[k] = {n.id, makeIndexedBody((*read)->plain, age, n.name, SIZE_MAX, (*read)->stamp)};
  }
  return reused;
}

}  // namespace

std::optional<NameList> StoreCache::namesFromSavedIndex(FileStore& files,
                                                        std::vector<std::pair<std::string, IndexedBodyPtr>>& bodies,
                                                        bool& unchanged) {
  unchanged = false;
  if (options_.indexFile.empty()) return std::nullopt;
  auto mapped = MappedFile::open(options_.indexFile);
  if (!mapped) return std::nullopt;  // none yet: the folder is read
  auto identity = folderIdentity(files.root());
  if (!identity) return std::nullopt;
  // Body texts are used in the mapped file itself (the map lives while a body
  // from it does): only what is read again, or changed later, is copied.
  auto map = std::make_shared<const MappedFile>(std::move(*mapped));
  // Checking the file reads all of it, and listing the folder is a stat per
  // note: the two run side by side.
  std::optional<Result<std::vector<SavedEntry>>> entries;
  std::optional<Result<std::vector<FileStore::ListedStamp>>> listed;
  // While the folder is listed (the slower half), each saved note's entries
  // are made for the place it was saved at: where the folder is unchanged,
  // the listing finds every note at its place and takes them as they are.
  std::vector<std::pair<IndexedNamePtr, IndexedBodyPtr>> made;
  bothAtOnce(
      [&] {
        entries = decodeSavedIndex(map->bytes(), *identity);
        if (!*entries) return;
        made.resize((*entries)->size());
        for (size_t k = 0; k < made.size() && !stopping_.load(); ++k)
          made[k] = savedEntryAt((**entries)[k], static_cast<int64_t>(k), map);
      },
      [&] { listed = files.listStamps(); });
  if (!*entries) {
    records::appLog(records::LogLevel::Warn, "note_cache",
                    "search-index.bin ignored, the index is rebuilt: " + entries->error());
    return std::nullopt;
  }
  if (!*listed) return std::nullopt;
  const std::vector<SavedEntry>& savedEntries = **entries;
  std::vector<FileStore::ListedStamp>& onDisk = **listed;
  const size_t count = onDisk.size();
  const std::vector<const SavedEntry*> saved = savedAtStamp(savedEntries, onDisk);

  NameList fresh(count);
  bodies.clear();
  bodies.resize(count);
  keepSavedEntries(saved, savedEntries, made, onDisk, map, stopping_, fresh, bodies);
  const size_t reused = readChangedNotes(files, saved, onDisk, stopping_, fresh, bodies);
  if (stopping_.load()) return std::nullopt;
  std::erase(fresh, nullptr);
  std::erase_if(bodies, [](const auto& b) { return b.second == nullptr; });
  unchanged = reused == savedEntries.size() && reused == fresh.size();
  {
    TimedLock lock(mutex_);
    loadedIndex_ = map;
  }
  savedIndexLoads_.fetch_add(1);
  return fresh;
}

void StoreCache::scheduleIndexSave() {
  if (options_.indexFile.empty() || stopping_.load()) return;
  std::weak_ptr<StoreCache> weak = weak_from_this();
  TimedLock lock(mutex_);
  const MonoTime now = clock_.monotonicNow();
  if (!indexSave_.active()) firstUnsavedChange_ = now;
  // Each change moves the save to a quiet moment after it, up to the latest.
  // A start that found no saved file saves its first index soon: until then
  // the heap holds every text, and a crash loses the whole build.
  const MonoTime due = loadedIndex_.expired() && !indexSaveTried_
                           ? now + kFirstIndexSave
                           : std::min(now + kIndexSaveQuiet, firstUnsavedChange_ + kIndexSaveLatest);
  indexSave_ = saveQueue_->postDelayed(std::max(Duration(0), std::chrono::duration_cast<Duration>(due - now)), [weak] {
    if (auto self = weak.lock()) {
      {
        TimedLock lock(self->mutex_);
        self->indexSave_.detach();
        self->indexSaveTried_ = true;
      }
      self->saveIndex();
    }
  });
}

void StoreCache::saveIndex() {
  if (options_.indexFile.empty()) return;
  // The folder comes from the watch, which knows whether the folder store is
  // the active one: this also runs at exit, after the stores' shared state
  // may be gone, so no store is made here.
  // One save at a time, each taking the index as it is once its turn comes:
  // a save that took it before waiting behind a long one would hold the
  // pieces that one replaced, and write them again. (The cache's lock is
  // taken inside this one, never the other way round.)
  std::lock_guard saveLock(saveMutex_);
  SearchSnapshot pieces;
  std::filesystem::path root;
  {
    TimedLock lock(mutex_);
    // Only a whole listing of the folder store's folder is worth keeping.
    if (!namesLoaded_ || !watchedFolder_ || !incrementalWatch_) return;
    root = *watchedFolder_;
    pieces = index_.snapshot();
  }
  if (savedNames_.lock() == pieces.names && savedBodies_.lock() == pieces.bodies) return;
  auto identity = folderIdentity(root);
  if (!identity) return;
  Result<void> written;
  {
    // The file's bytes are let go before its texts are taken up.
    const std::string bytes = encodeSavedIndex(*identity, *pieces.names, *pieces.bodies);
    written = records::writePrivateFile(bytes, options_.indexFile);
  }
  // A failed write is logged; the next change tries again.
  records::logWriteFailure(written, "note_cache", "search-index.bin not saved");
  if (!written) return;
  savedNames_ = pieces.names;
  savedBodies_ = pieces.bodies;
  if (!stopping_.load()) adoptSavedIndex(std::move(pieces), *identity);
}

namespace {

// The saved pieces' names and bodies that a written index file holds, each
// made again over its texts there; keyed by the object it stands for.
struct Holders {
  std::unordered_map<const IndexedName*, IndexedNamePtr> names;
  std::unordered_map<const IndexedBody*, IndexedBodyPtr> bodies;
};

// nullopt when the file is not the saved pieces' (its entries follow the
// name list, skipping the notes it leaves out).
std::optional<Holders> holdersIn(const SearchSnapshot& saved, const std::vector<SavedEntry>& entries,
                                 const std::shared_ptr<const MappedFile>& map) {
  Holders out;
  out.names.reserve(entries.size());
  out.bodies.reserve(entries.size());
  size_t next = 0;
  for (const auto& name : *saved.names) {
    if (next == entries.size()) break;
    const SavedEntry& e = entries[next];
    if (e.id != name->stub.id || e.stamp != name->stamp) continue;
    ++next;
    const IndexedBodyPtr body = saved.bodies->ptr(e.id);
    if (!body || body->stamp != e.stamp || body->folded.size() != e.folded.size() ||
        body->differences().size() != e.differences.size() ||
        name->foldedPreview().size() != e.foldedPreview.size())
      return std::nullopt;
    auto held = std::make_shared<IndexedName>(name->stub, name->foldedName, e.foldedPreview, e.previewDifferences, map);
    held->stamp = name->stamp;
    out.names.emplace(name.get(), std::move(held));
    auto text = std::make_shared<IndexedBody>(e.folded, e.differences, body->age, body->name, map);
    text->stamp = body->stamp;
    out.bodies.emplace(body.get(), std::move(text));
  }
  if (next != entries.size()) return std::nullopt;
  return out;
}

// `base` with every piece the holders stand for swapped for its holder; the
// trigram postings are shared, since the texts are the same.
SearchSnapshot withHolders(const SearchSnapshot& base, const Holders& holders) {
  SearchSnapshot next;
  auto names = std::make_shared<NameList>();
  names->reserve(base.names->size());
  for (const auto& n : *base.names) {
    auto it = holders.names.find(n.get());
    names->push_back(it == holders.names.end() ? n : it->second);
  }
  next.names = std::move(names);
  auto swapped = [&](const IndexedBodyPtr& b) {
    auto it = holders.bodies.find(b.get());
    return it == holders.bodies.end() ? b : it->second;
  };
  std::vector<std::pair<std::string, IndexedBodyPtr>> bodies;
  bodies.reserve(base.bodies->size());
  std::unordered_set<const IndexedBody*> inUse;
  inUse.reserve(base.bodies->size());
  base.bodies->forEach([&](const std::string& id, const IndexedBodyPtr& b) {
    bodies.emplace_back(id, swapped(b));
    inUse.insert(b.get());
  });
  next.bodies = BodyMap::built(bodies);
  if (base.grams) {
    // A slot whose body was replaced since the build is never looked up: an
    // empty stand-in lets the old text (and the file it may lie in) go.
    const auto unused = std::make_shared<const IndexedBody>(std::string_view{}, 0, std::string{});
    std::vector<IndexedBodyPtr> covered;
    covered.reserve(base.grams->size());
    for (const auto& b : base.grams->bodies()) covered.push_back(inUse.contains(b.get()) ? swapped(b) : unused);
    next.grams = std::make_shared<const TrigramIndex>(*base.grams, std::move(covered));
  }
  return next;
}

}  // namespace

void StoreCache::adoptSavedIndex(SearchSnapshot saved, const FolderIdentity& folder) {
  saveMutex_.assertHeld();
  auto mapped = MappedFile::open(options_.indexFile);
  if (!mapped) return;
  auto map = std::make_shared<const MappedFile>(std::move(*mapped));
  auto entries = decodeSavedIndex(map->bytes(), folder);
  if (!entries) {
    records::appLog(records::LogLevel::Warn, "note_cache",
                    "search-index.bin does not read back as written: " + entries.error());
    return;
  }
  auto holders = holdersIn(saved, *entries, map);
  if (!holders) return;
  // Edits since the save keep their own texts; a change installed while the
  // swap was worked out makes it start over from the new pieces.
  for (int attempt = 0; attempt < 3 && !stopping_.load(); ++attempt) {
    SearchSnapshot base;
    uint64_t generation;
    {
      TimedLock lock(mutex_);
      base = index_.held();
      generation = generation_;
    }
    SearchSnapshot next = withHolders(base, *holders);
    next.join = std::make_shared<const NameJoin>(next);
    bool installed = false;
    {
      TimedLock lock(mutex_);
      if (generation == generation_ && index_.replaceHolders(base, next)) {
        installed = true;
        loadedIndex_ = map;
      }
    }
    if (!installed) continue;
    savedNames_ = next.names;
    savedBodies_ = next.bodies;
    // What the heap held is freed once the last search holding it is done;
    // reading the file back touched all of it, searches need only some.
    saved = {};
    base = {};
    next = {};
    holders.reset();
    map->releasePages();
    releaseFreedMemory();
    return;
  }
}

}  // namespace corvane::notes
