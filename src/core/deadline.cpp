#include "core/deadline.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace corvane::detail {
namespace {

struct Wait {
  std::mutex mutex;
  std::condition_variable cv;
  enum class State { Waiting, Returned, Over } state = State::Waiting;

  // The first outcome counts; a call returning after the deadline changes nothing.
  void end(State outcome) {
    std::lock_guard lock(mutex);
    if (state != State::Waiting) return;
    state = outcome;
    cv.notify_all();
  }
};

// Ends the wait when the posted closure is destroyed unrun: a queue that is
// shutting down drops its tasks, and nobody should wait out the limit for them.
struct DropGuard {
  explicit DropGuard(std::shared_ptr<Wait> w) : wait(std::move(w)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() { wait->end(Wait::State::Over); }
  std::shared_ptr<Wait> wait;
};

}  // namespace

bool runTaskWithDeadline(TaskQueue& work, TaskQueue& timer, Duration limit, Task call) {
  auto wait = std::make_shared<Wait>();
  TaskHandle deadline = timer.postDelayed(limit, [wait] { wait->end(Wait::State::Over); });
  auto guard = std::make_shared<DropGuard>(wait);
  try {
    work.post([guard, call = std::move(call)] {
      call();
      guard->wait->end(Wait::State::Returned);
    });
  } catch (const std::system_error&) {
    return false;  // no thread to run it: the task may still run later, into its own state
  }
  guard.reset();
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->state != Wait::State::Waiting; });
  return wait->state == Wait::State::Returned;
}

}  // namespace corvane::detail

namespace corvane {

TaskQueue& deadlineTimer() {
  static auto* timer = new SerialQueue("com.corvane.deadline");
  return *timer;
}

}  // namespace corvane
