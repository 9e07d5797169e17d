/*
 * In builds without NDEBUG, when the calling thread is not the recorded owner, prints the caller's
 * file, line and function to stderr and aborts.
 */
#include "notes/checked_mutex.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::notes {

#ifndef NDEBUG
void CheckedMutex::assertHeld(std::source_location where) const {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  std::fprintf(stderr, "%s:%u: %s runs without the lock it needs (the calling thread does not hold it)\n",
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}
#endif

}  // namespace corvane::notes
