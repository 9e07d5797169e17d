#pragma once
// "search-index.bin"'s writer: when the folder store's search index is saved,
// the writing, and the read back after which the index uses the saved texts
// where they lie in the file. (A start loading the file is the name
// listing's work: store_cache_saved_index.cpp.)
//
// Threads: the save's timing (the coming save, its first unsaved change,
// whether a save ran, the file the loaded texts lie in) is guarded by the
// cache's mutex_; the *Locked members check it. The pieces the file holds are
// guarded by this part's own lock (saveMutex()), which also serialises the
// writes: a save takes it first and the cache's lock inside it, never the
// other way round. The members that need it check it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/clock.h"
#include "core/queue.h"
#include "notes/checked_mutex.h"
#include "notes/search_index.h"
#include "notes/timed_mutex.h"

namespace corvane::notes {

class MappedFile;
struct FolderIdentity;

class IndexSaver {
 public:
  // The index is saved once it has not changed for kQuiet, but no later than
  // kLatest after the first change the file lacks (an editor autosaving all
  // the time), and at shutdown.
  static constexpr auto kQuiet = std::chrono::seconds(10);
  static constexpr auto kLatest = std::chrono::minutes(5);
  // A start without a saved index saves its first one this soon after it is
  // built (the rest of the start's work done first).
  static constexpr auto kFirst = std::chrono::seconds(2);

  // `file` empty: nothing is saved. `cacheMutex`: the lock the timing is
  // guarded by; `queue`: where the timed saves run.
  IndexSaver(std::filesystem::path file, const TimedMutex& cacheMutex, std::shared_ptr<TaskQueue> queue);
  IndexSaver(const IndexSaver&) = delete;
  IndexSaver& operator=(const IndexSaver&) = delete;

  bool enabled() const { return !file_.empty(); }
  const std::filesystem::path& file() const { return file_; }

  // ---- the timing (need the cache's mutex_)
  // (Re)posts `save` for the moment the change made at `now` calls for.
  void scheduleLocked(MonoTime now, Task save);
  // The posted save is running: it no longer counts as coming.
  void startingLocked();
  void cancelLocked();
  // The file the index's loaded texts lie in, held weakly.
  void setLoadedLocked(const std::shared_ptr<const MappedFile>& map);
  std::shared_ptr<const MappedFile> loadedLocked() const;

  // ---- the saves (need saveMutex())
  CheckedMutex& saveMutex() { return mutex_; }
  // Whether the file holds exactly these pieces.
  bool holds(const SearchSnapshot& pieces) const;
  // Notes that the file holds these pieces.
  void noteSaved(std::shared_ptr<const NameList> names, std::shared_ptr<const BodyMap> bodies);
  // Writes the pieces (a failed write is logged); true when written.
  bool write(const FolderIdentity& folder, const SearchSnapshot& pieces);

  // The written file, read back: the saved pieces' names and bodies made
  // again over their texts there, keyed by the object each stands for.
  struct ReadBack {
    std::shared_ptr<const MappedFile> map;
    std::unordered_map<const IndexedName*, IndexedNamePtr> names;
    std::unordered_map<const IndexedBody*, IndexedBodyPtr> bodies;
    // `base` with every piece read back swapped for its copy in the file;
    // the trigram postings are shared, since the texts are the same.
    SearchSnapshot over(const SearchSnapshot& base) const;
  };
  // nullopt when the file does not read back as `saved` (logged when it
  // does not decode).
  std::optional<ReadBack> readBack(const SearchSnapshot& saved, const FolderIdentity& folder) const;

 private:
  const std::filesystem::path file_;
  const TimedMutex& cacheMutex_;
  const std::shared_ptr<TaskQueue> queue_;

  // --- guarded by the cache's mutex_
  TaskHandle save_;                         // the coming save
  MonoTime firstUnsavedChange_{};           // while save_ is active
  bool tried_ = false;                      // a timed save has run
  std::weak_ptr<const MappedFile> loaded_;  // the saved index the loaded texts lie in

  CheckedMutex mutex_;
  // --- guarded by mutex_: the pieces the file holds
  std::weak_ptr<const NameList> savedNames_;
  std::weak_ptr<const BodyMap> savedBodies_;
};

}  // namespace corvane::notes
