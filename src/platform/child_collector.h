#pragma once
// Programs started for the desktop (a browser, a file manager, a settings
// panel) run on after we are done with them, for as long as the user keeps
// them open. Each must still be collected when it exits, or it stays a zombie.
// No thread waits on any of them: while some are running, one task polls them all.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/queue.h"

namespace corvane::platform {

class ChildCollector {
 public:
  static constexpr Duration kPollInterval = std::chrono::seconds(1);
  // Collects the child if it has exited (or is no longer ours); true once it is gone.
  using TryCollect = std::function<bool(pid_t)>;

  ChildCollector(std::shared_ptr<TaskQueue> queue, TryCollect tryCollect);
  // Tries at once, then every kPollInterval until the child is collected.
  void watch(pid_t pid);

  struct State;

 private:
  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<State> state_;
};

// The collector a front end's desktop launches use: waitpid without blocking,
// on a queue of its own ("com.corvane.launch"). Children still open at exit
// are left to init.
std::shared_ptr<ChildCollector> makeChildCollector();

// Starts argv (argv[0] looked up on PATH, this process's environment) without
// waiting for it; `children` collects it once it exits. False when it could
// not be started.
bool launchDetached(const std::vector<std::string>& argv, ChildCollector& children);

}  // namespace corvane::platform
