// "search-index.bin"'s writer (see index_saver.h).
#include "notes/index_saver.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "notes/saved_index.h"
#include "records/app_log.h"
#include "records/private_files.h"

namespace corvane::notes {

IndexSaver::IndexSaver(std::filesystem::path file, const TimedMutex& cacheMutex, std::shared_ptr<TaskQueue> queue)
    : file_(std::move(file)), cacheMutex_(cacheMutex), queue_(std::move(queue)) {}

// ---- the timing

void IndexSaver::scheduleLocked(MonoTime now, Task save) {
  cacheMutex_.assertHeld();
  if (!save_.active()) firstUnsavedChange_ = now;
  // Each change moves the save to a quiet moment after it, up to the latest.
  // A start that found no saved file saves its first index soon: until then
  // the heap holds every text, and a crash loses the whole build.
  const MonoTime due =
      loaded_.expired() && !tried_ ? now + kFirst : std::min(now + kQuiet, firstUnsavedChange_ + kLatest);
  save_ = queue_->postDelayed(std::max(Duration(0), std::chrono::duration_cast<Duration>(due - now)), std::move(save));
}

void IndexSaver::startingLocked() {
  cacheMutex_.assertHeld();
  save_.detach();
  tried_ = true;
}

void IndexSaver::cancelLocked() {
  cacheMutex_.assertHeld();
  save_.cancel();
}

void IndexSaver::setLoadedLocked(const std::shared_ptr<const MappedFile>& map) {
  cacheMutex_.assertHeld();
  loaded_ = map;
}

std::shared_ptr<const MappedFile> IndexSaver::loadedLocked() const {
  cacheMutex_.assertHeld();
  return loaded_.lock();
}

// ---- the saves

bool IndexSaver::holds(const SearchSnapshot& pieces) const {
  mutex_.assertHeld();
  return savedNames_.lock() == pieces.names && savedBodies_.lock() == pieces.bodies;
}

void IndexSaver::noteSaved(std::shared_ptr<const NameList> names, std::shared_ptr<const BodyMap> bodies) {
  mutex_.assertHeld();
  savedNames_ = std::move(names);
  savedBodies_ = std::move(bodies);
}

bool IndexSaver::write(const FolderIdentity& folder, const SearchSnapshot& pieces) {
  mutex_.assertHeld();
  Result<void> written;
  {
    // The file's bytes are let go before its texts are taken up.
    const std::string bytes = encodeSavedIndex(folder, *pieces.names, *pieces.bodies);
    written = records::writePrivateFile(bytes, file_);
  }
  // A failed write is logged; the next change tries again.
  records::logWriteFailure(written, "note_cache", "search-index.bin not saved");
  if (!written) return false;
  noteSaved(pieces.names, pieces.bodies);
  return true;
}

// ---- reading the written file back

std::optional<IndexSaver::ReadBack> IndexSaver::readBack(const SearchSnapshot& saved,
                                                         const FolderIdentity& folder) const {
  mutex_.assertHeld();
  auto mapped = MappedFile::open(file_);
  if (!mapped) return std::nullopt;
  ReadBack out;
  out.map = std::make_shared<const MappedFile>(std::move(*mapped));
  auto decoded = decodeSavedIndex(out.map->bytes(), folder);
  if (!decoded) {
    records::appLog(records::LogLevel::Warn, "note_cache",
                    "search-index.bin does not read back as written: " + decoded.error());
    return std::nullopt;
  }
  // Its entries follow the name list, skipping the notes it leaves out.
  const std::vector<SavedEntry>& entries = *decoded;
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
    auto held =
        std::make_shared<IndexedName>(name->stub, name->foldedName, e.foldedPreview, e.previewDifferences, out.map);
    held->stamp = name->stamp;
    out.names.emplace(name.get(), std::move(held));
    auto text = std::make_shared<IndexedBody>(e.folded, e.differences, body->age, body->name, out.map);
    text->stamp = body->stamp;
    out.bodies.emplace(body.get(), std::move(text));
  }
  if (next != entries.size()) return std::nullopt;
  return out;
}

SearchSnapshot IndexSaver::ReadBack::over(const SearchSnapshot& base) const {
  SearchSnapshot next;
  auto list = std::make_shared<NameList>();
  list->reserve(base.names->size());
  for (const auto& n : *base.names) {
    auto it = names.find(n.get());
    list->push_back(it == names.end() ? n : it->second);
  }
  next.names = std::move(list);
  auto swapped = [&](const IndexedBodyPtr& b) {
    auto it = bodies.find(b.get());
    return it == bodies.end() ? b : it->second;
  };
  std::vector<std::pair<std::string, IndexedBodyPtr>> entries;
  entries.reserve(base.bodies->size());
  std::unordered_set<const IndexedBody*> inUse;
  inUse.reserve(base.bodies->size());
  base.bodies->forEach([&](const std::string& id, const IndexedBodyPtr& b) {
    entries.emplace_back(id, swapped(b));
    inUse.insert(b.get());
  });
  next.bodies = BodyMap::built(entries);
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

}  // namespace corvane::notes
