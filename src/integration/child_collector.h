#pragma once
// Programs started for the desktop (a file manager, a settings panel) run on
// after we are done with them, for as long as the user keeps them open. Each
// must still be collected when it exits, or it stays a zombie. No thread
// waits on any of them: while some are running, one task polls them all.
#include <sys/types.h>

#include <functional>
#include <memory>

#include "core/queue.h"

namespace corvane::integration {

class ChildCollector {
 public:
  static constexpr Duration kPollInterval = std::chrono::seconds(1);
  // Collects the child if it has exited (or is no longer ours); true once it is gone.
  using TryCollect = std::function<bool(pid_t)>;

  ChildCollector(std::shared_ptr<TaskQueue> queue, TryCollect tryCollect);
  // Tries at once, then every kPollInterval until the child is collected.
  void watch(pid_t pid);

  // The one the desktop launches use: waitpid without blocking, on a queue of its own.
  static ChildCollector& shared();

  struct State;

 private:
  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::integration
