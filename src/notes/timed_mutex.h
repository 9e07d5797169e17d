#pragma once
// The note cache's lock, with the figures a benchmark needs to tell a command
// that waited for the lock from one that waited for a CPU: how long takers
// waited (timed only when the lock was busy, so an uncontended take costs one
// try_lock), per thread and overall, and, while hold timing is switched on,
// the longest hold and where it was taken. In builds with assertions it
// knows its holder, for assertHeld.
#include <atomic>
#include <cstdint>
#include <source_location>

#include "notes/checked_mutex.h"

namespace corvane::notes {

class TimedMutex {
 public:
  struct Stats {
    uint64_t takes = 0;      // contended takes only
    uint64_t waitNs = 0;     // summed over them
    uint64_t maxWaitNs = 0;
    uint64_t maxHoldNs = 0;  // 0 unless hold timing was on
    const char* maxHoldFile = "";
    uint32_t maxHoldLine = 0;
  };

  void lock();
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  // Aborts, naming the caller, when the calling thread does not hold the
  // lock; nothing in release builds.
  void assertHeld(std::source_location where = std::source_location::current()) const { mutex_.assertHeld(where); }

  // Figures of every TimedMutex in the process since the last reset.
  static Stats stats();
  static void resetStats();
  // Hold times cost two clock reads per take: off unless a benchmark asks.
  static void setHoldTiming(bool on) { holdTiming_.store(on, std::memory_order_relaxed); }
  static bool holdTiming() { return holdTiming_.load(std::memory_order_relaxed); }
  // Nanoseconds the calling thread has waited for any TimedMutex so far.
  static uint64_t threadWaitNs();

  static void recordHold(uint64_t ns, const std::source_location& where);

 private:
  CheckedMutex mutex_;
  static std::atomic<bool> holdTiming_;
};

// lock_guard for a TimedMutex that remembers where it was taken.
class TimedLock {
 public:
  explicit TimedLock(TimedMutex& m, std::source_location where = std::source_location::current());
  ~TimedLock();
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

 private:
  TimedMutex& mutex_;
  std::source_location where_;
  int64_t heldSinceNs_ = 0;  // 0: hold not timed
};

}  // namespace corvane::notes
