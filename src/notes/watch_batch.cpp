/*
 * Each method first asserts that the cache mutex is held, then works on the pending batch: add
 * gathers distinct names and flags, settleAfter posts the task that later calls take, and take
 * hands the batch over and empties it. restart drops the batch and bumps the serial, so work tied
 * to an older watch fails isCurrent.
 */
#include "notes/watch_batch.h"

#include <utility>

namespace corvane::notes {

uint64_t WatchBatch::restart() {
  cacheMutex_.assertHeld();
  settle_.cancel();
  names_.clear();
  seen_.clear();
  overflow_ = gone_ = false;
  return ++serial_;
}

bool WatchBatch::isCurrent(uint64_t serial) const {
  cacheMutex_.assertHeld();
  return serial == serial_;
}

void WatchBatch::add(const platform::FolderChange& change) {
  cacheMutex_.assertHeld();
  for (const auto& name : change.names) {
    // Once overflowed, later names are dropped. For example, with maxEntries 2, a third distinct
    // name is still pushed (size 3) and sets overflow, and the next name breaks the loop.
    if (overflow_) break;
    if (!seen_.insert(name).second) continue;
    names_.push_back(name);
    // More changes than are worth reading one by one: one listing instead.
    if (names_.size() > maxEntries_) overflow_ = true;
  }
  overflow_ = overflow_ || change.overflow;
  gone_ = gone_ || change.folderGone;
}

void WatchBatch::settleAfter(TaskQueue& queue, Duration delay, bool joinBatch, Task settle) {
  cacheMutex_.assertHeld();
  if (joinBatch && settle_.active()) return;
  settle_ = queue.postDelayed(delay, std::move(settle));
}

bool WatchBatch::settling() const {
  cacheMutex_.assertHeld();
  return settle_.active();
}

void WatchBatch::cancelSettle() {
  cacheMutex_.assertHeld();
  settle_.cancel();
}

WatchBatch::Taken WatchBatch::take() {
  cacheMutex_.assertHeld();
  Taken out;
  out.names.swap(names_);
  seen_.clear();
  out.overflow = overflow_;
  out.gone = gone_;
  overflow_ = gone_ = false;
  settle_.detach();
  return out;
}

void WatchBatch::wantRescan() {
  cacheMutex_.assertHeld();
  rescanWanted_ = true;
}

void WatchBatch::rescanStarted() {
  cacheMutex_.assertHeld();
  rescanWanted_ = false;
}

bool WatchBatch::rescanWanted() const {
  cacheMutex_.assertHeld();
  return rescanWanted_;
}

}  // namespace corvane::notes
