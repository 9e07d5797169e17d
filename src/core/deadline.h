#pragma once
// Waiting for a blocking call, but not for ever. The call runs as a task on a
// work queue; the caller waits until it has returned or until a deadline task
// on a timer queue has run, whichever comes first. A call that overruns is not
// stopped: it finishes later, into state of its own, with nobody waiting, so
// whatever it touches must be captured by value or by shared ownership.
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/queue.h"

namespace corvane {

namespace detail {
// True when `call` returned within `limit`; false at the deadline, or at once
// when `work` drops the task unrun (a queue shutting down, no thread to be had).
bool runTaskWithDeadline(TaskQueue& work, TaskQueue& timer, Duration limit, Task call);
}  // namespace detail

// The result of `call()` when it returns within `limit` (counted by a delayed
// task on `timer`); nothing otherwise. `work` must not be a serial queue the
// caller is running on, and `call` must be copyable and must not throw.
template <class T, class F>
std::optional<T> runWithDeadline(TaskQueue& work, TaskQueue& timer, Duration limit, F call) {
  auto box = std::make_shared<std::optional<T>>();
  // The box is written before the waiter is released (under its lock), and
  // read only when the call returned in time.
  if (!detail::runTaskWithDeadline(work, timer, limit, [box, call = std::move(call)]() mutable { *box = call(); }))
    return std::nullopt;
  return std::move(*box);
}

// The timer of every real deadline: a serial queue of its own that only ever
// runs the short deadline tasks (never destroyed, so a late waiter always finds it).
TaskQueue& deadlineTimer();

}  // namespace corvane
