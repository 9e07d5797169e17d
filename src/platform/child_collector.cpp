#include "platform/child_collector.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace corvane::platform {

// Touched only from the queue's tasks, which share it; it does not own the
// queue (the collector does), so a pending poll never keeps the queue alive.
struct ChildCollector::State {
  TaskQueue* queue = nullptr;
  TryCollect tryCollect;
  std::vector<pid_t> running;
  TaskHandle nextPoll;
};

namespace {

void poll(const std::shared_ptr<ChildCollector::State>& s) {
  std::erase_if(s->running, [&](pid_t pid) { return s->tryCollect(pid); });
  if (s->running.empty() || s->nextPoll.active()) return;
  s->nextPoll = s->queue->postDelayed(ChildCollector::kPollInterval, [s] {
    s->nextPoll.detach();  // this is the poll it scheduled
    poll(s);
  });
}

bool collectIfExited(pid_t pid) {
  int status = 0;
  pid_t got = ::waitpid(pid, &status, WNOHANG);
  if (got == 0) return false;                   // still running
  if (got < 0 && errno == EINTR) return false;  // asked again at the next poll
  return true;                                  // collected, or not ours (ECHILD)
}

}  // namespace

ChildCollector::ChildCollector(std::shared_ptr<TaskQueue> queue, TryCollect tryCollect)
    : queue_(std::move(queue)), state_(std::make_shared<State>()) {
  state_->queue = queue_.get();
  state_->tryCollect = std::move(tryCollect);
}

void ChildCollector::watch(pid_t pid) {
  queue_->post([s = state_, pid] {
    s->running.push_back(pid);
    poll(s);
  });
}

std::shared_ptr<ChildCollector> makeChildCollector() {
  return std::make_shared<ChildCollector>(std::make_shared<SerialQueue>("com.corvane.launch"), collectIfExited);
}

bool launchDetached(const std::vector<std::string>& argv, ChildCollector& children) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  children.watch(pid);
  return true;
}

}  // namespace corvane::platform
