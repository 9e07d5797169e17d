#pragma once
// A std::mutex that, in builds with assertions (no NDEBUG: the dev and tsan
// presets), remembers which thread holds it, so code that must run under it
// checks that instead of trusting a comment. Release builds keep no owner and
// check nothing. The note cache's parts each guard their state with one.
#include <mutex>
#include <source_location>
#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

namespace corvane::notes {

class CheckedMutex {
 public:
  void lock() {
    mutex_.lock();
    noteOwner();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    noteOwner();
    return true;
  }
  void unlock() {
    clearOwner();
    mutex_.unlock();
  }

  // Aborts, naming the caller, when the calling thread does not hold the mutex.
#ifdef NDEBUG
  void assertHeld(std::source_location = std::source_location::current()) const {}
#else
  void assertHeld(std::source_location where = std::source_location::current()) const;
#endif

 private:
#ifdef NDEBUG
  void noteOwner() {}
  void clearOwner() {}
#else
  void noteOwner() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void clearOwner() { owner_.store(std::thread::id{}, std::memory_order_relaxed); }
  // Only the holder writes it; a thread reading its own id here set it itself.
  std::atomic<std::thread::id> owner_{};
#endif
  std::mutex mutex_;
};

}  // namespace corvane::notes
