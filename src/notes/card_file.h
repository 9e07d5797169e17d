#pragma once
// "cache.json": the note cache's cards as the previous run left them (read at
// start-up, so cards show at once) and as every change leaves them (written
// atomically, the newest list winning; a failed write is logged).
//
// Threads: the cache numbers each list it hands over (ticket()) while it
// holds its own mutex_, so the numbers follow the order the list changed in;
// ticket() checks that lock. Writes run on any thread with the cache's lock
// released. This part's mutex_ guards the number written last, the ticket a
// delayed write holds and that write's task; it is held across the file write
// (so an older list never lands over a newer one) and never held together
// with the cache's lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/queue.h"
#include "notes/checked_mutex.h"
#include "notes/note.h"
#include "notes/search_index.h"
#include "notes/timed_mutex.h"

namespace corvane::notes {

// A note reduced for "cache.json": at most two local-media images, and a rich
// preview with at most two local image tags (pointing at thumbnails), no other
// image tags, cut to 900 counted characters.
Note reduceForStorage(const Note& note);

class CardFile : public std::enable_shared_from_this<CardFile> {
 public:
  // A list to write, numbered in the order the cache's list changed.
  struct Ticket {
    uint64_t seq = 0;
    CachedListPtr list;
  };

  // `cacheMutex`: the lock tickets are numbered under; `queue`: where a
  // delayed write runs, `delay` after the first ticket it holds.
  CardFile(std::filesystem::path file, const TimedMutex& cacheMutex, std::shared_ptr<TaskQueue> queue,
           Duration delay);
  CardFile(const CardFile&) = delete;
  CardFile& operator=(const CardFile&) = delete;

  // The list the file holds; null when it is missing or damaged.
  CachedListPtr load() const;
  // Numbers `list`. Needs the cache's mutex_.
  Ticket ticket(CachedListPtr list);
  // Writes the ticket's list now, unless a newer one is written already.
  void write(const Ticket& ticket);
  // Writes within the delay, together with any later ticket.
  void writeSoon(const Ticket& ticket);
  // Writes the ticket writeSoon holds, if any.
  void writePending();
  // Shutting down: the delayed write is cancelled (as it is when this part
  // goes), and writeSoon from now on only keeps its ticket for writePending.
  void stop();

 private:
  const std::filesystem::path file_;
  const TimedMutex& cacheMutex_;
  const std::shared_ptr<TaskQueue> queue_;
  const Duration delay_;
  uint64_t lastSeq_ = 0;  // guarded by cacheMutex_
  std::atomic<bool> stopping_{false};

  CheckedMutex mutex_;
  // --- guarded by mutex_
  uint64_t writtenSeq_ = 0;
  Ticket pending_;    // the ticket writeSoon holds
  TaskHandle later_;  // the delayed write
};

}  // namespace corvane::notes
