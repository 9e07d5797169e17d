#pragma once
// Work other threads hand to a display connection's own thread (Xlib and
// libwayland connections are used from one thread only). The thread runs the
// jobs between its waits for the display's events; the wake-up pipe, polled
// beside the display, ends such a wait as soon as a job is handed over.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::platform {

class ConnectionJobs {
 public:
  using Job = std::function<void()>;

  ConnectionJobs();  // opens the wake-up pipe
  ~ConnectionJobs();
  ConnectionJobs(const ConnectionJobs&) = delete;
  ConnectionJobs& operator=(const ConnectionJobs&) = delete;

  // Readable while jobs wait; -1 when no pipe could be made.
  int wakeFd() const { return wake_[0]; }

  // Runs `job` on the connection's thread and waits for its answer;
  // `stopped` once the thread stops, or when it stops before the job ran.
  template <typename T>
  T run(std::function<T()> job, T stopped = T{}) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return stopped;
      jobs_.push_back([task] { (*task)(); });
    }
    wake();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return stopped;
    }
  }

  // On the thread: the jobs handed over so far; false once stopping.
  bool take(std::vector<Job>& jobs);
  // Later runs answer at once; the jobs still waiting are given back.
  std::vector<Job> stop();
  void wake();
  // Empties the wake-up pipe.
  void drainWake();

 private:
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Job> jobs_;
};

}  // namespace corvane::platform
