#pragma once
// The folder watch's batch: the entries changed since the batch was last
// taken (each name once, in event order), whether events were lost or the
// folder went, the settle task that takes the batch, the serial that tells
// the current watch from one a newer start replaced, and whether a listing
// must start after the changes seen (a rescan).
//
// Threads: guarded by the cache's mutex_; every member checks it is held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/queue.h"
#include "notes/timed_mutex.h"
#include "platform/folder_watcher.h"

namespace corvane::notes {

class WatchBatch {
 public:
  // `maxEntries`: distinct entries gathered before the batch counts as a lost
  // track of changes.
  WatchBatch(const TimedMutex& cacheMutex, size_t maxEntries) : cacheMutex_(cacheMutex), maxEntries_(maxEntries) {}
  WatchBatch(const WatchBatch&) = delete;
  WatchBatch& operator=(const WatchBatch&) = delete;

  // A new watch: the batch and its settle are dropped; returns its serial.
  uint64_t restart();
  // Whether `serial` is still the current watch's.
  bool isCurrent(uint64_t serial) const;

  void add(const platform::FolderChange& change);
  // Posts `settle` on `queue` after `delay`. `joinBatch`: a settle already
  // posted stays (the first event of a batch sets when it is read);
  // otherwise every call restarts the wait.
  void settleAfter(TaskQueue& queue, Duration delay, bool joinBatch, Task settle);
  bool settling() const;
  void cancelSettle();

  struct Taken {
    std::vector<std::string> names;  // distinct entry names, in event order
    bool overflow = false, gone = false;
  };
  // The batch, emptied; called by the settle task it posted.
  Taken take();

  // A listing must start after the changes seen so far.
  void wantRescan();
  // A listing started that sees every change made so far.
  void rescanStarted();
  bool rescanWanted() const;

 private:
  const TimedMutex& cacheMutex_;
  const size_t maxEntries_;
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;
  bool overflow_ = false, gone_ = false;
  bool rescanWanted_ = false;
  uint64_t serial_ = 0;
  TaskHandle settle_;
};

}  // namespace corvane::notes
