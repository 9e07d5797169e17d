/*
 * Wraps a mutex to measure contention. lock() first tries without waiting, and only acquisitions
 * that had to block are timed. Each wait is added to process-wide totals, a running maximum and a
 * per-thread total. TimedLock holds the mutex for a scope and, when hold timing is on, records how
 * long it was held. The longest hold is kept together with the source location that took it.
 * stats() and resetStats() read and clear these process-wide figures.
 */
#include "notes/timed_mutex.h"

#include <time.h>

#include <algorithm>
#include <mutex>

namespace corvane::notes {

namespace {

int64_t monotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// gTakes counts only the acquisitions that had to wait.
std::atomic<uint64_t> gTakes{0}, gWaitNs{0}, gMaxWaitNs{0}, gMaxHoldNs{0};
std::mutex gHoldSiteMutex;  // guards the two below
const char* gMaxHoldFile = "";
uint32_t gMaxHoldLine = 0;
thread_local uint64_t tWaitNs = 0;

void raise(std::atomic<uint64_t>& max, uint64_t v) {
  uint64_t seen = max.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so when several threads race, the largest value stays.
  while (v > seen && !max.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::atomic<bool> TimedMutex::holdTiming_{false};

void TimedMutex::lock() {
  if (mutex_.try_lock()) return;
  const int64_t t0 = monotonicNs();
  mutex_.lock();
  const uint64_t waited = static_cast<uint64_t>(monotonicNs() - t0);
  tWaitNs += waited;
  gTakes.fetch_add(1, std::memory_order_relaxed);
  gWaitNs.fetch_add(waited, std::memory_order_relaxed);
  raise(gMaxWaitNs, waited);
}

uint64_t TimedMutex::threadWaitNs() { return tWaitNs; }

void TimedMutex::recordHold(uint64_t ns, const std::source_location& where) {
  // The value is checked once without the lock and again under it. Only holds that beat the record
  // take gHoldSiteMutex, and the file and line stay paired with the value they describe.
  if (ns <= gMaxHoldNs.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(gHoldSiteMutex);
  if (ns <= gMaxHoldNs.load(std::memory_order_relaxed)) return;
  gMaxHoldNs.store(ns, std::memory_order_relaxed);
  gMaxHoldFile = where.file_name();
  gMaxHoldLine = where.line();
}

TimedMutex::Stats TimedMutex::stats() {
  Stats s;
  s.takes = gTakes.load();
  s.waitNs = gWaitNs.load();
  s.maxWaitNs = gMaxWaitNs.load();
  std::lock_guard lock(gHoldSiteMutex);
  s.maxHoldNs = gMaxHoldNs.load();
  s.maxHoldFile = gMaxHoldFile;
  s.maxHoldLine = gMaxHoldLine;
  return s;
}

void TimedMutex::resetStats() {
  gTakes = 0;
  gWaitNs = 0;
  gMaxWaitNs = 0;
  std::lock_guard lock(gHoldSiteMutex);
  gMaxHoldNs = 0;
  gMaxHoldFile = "";
  gMaxHoldLine = 0;
}

TimedLock::TimedLock(TimedMutex& m, std::source_location where) : mutex_(m), where_(where) {
  mutex_.lock();
  // heldSinceNs_ is set only while hold timing is on. The destructor treats zero as untimed.
  if (TimedMutex::holdTiming()) heldSinceNs_ = monotonicNs();
}

TimedLock::~TimedLock() {
  const int64_t held = heldSinceNs_ != 0 ? monotonicNs() - heldSinceNs_ : -1;
  // The mutex is released before recording, so the work of recordHold is not counted in the hold
  // time.
  mutex_.unlock();
  if (held >= 0) TimedMutex::recordHold(static_cast<uint64_t>(held), where_);
}

}  // namespace corvane::notes
