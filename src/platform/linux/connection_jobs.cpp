/*
 * Queues jobs under a mutex for a display thread and signals it through a non-blocking pipe whose
 * read end that thread polls. take and stop swap the whole queue out under the lock. After stop,
 * take reports false and no new job is accepted.
 */
#include "platform/linux/connection_jobs.h"

#include <fcntl.h>
#include <unistd.h>

namespace corvane::platform {

ConnectionJobs::ConnectionJobs() {
  // When no pipe can be made, both ends are -1, and wake and drainWake then do nothing.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ConnectionJobs::~ConnectionJobs() {
  if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
}

bool ConnectionJobs::take(std::vector<Job>& jobs) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  jobs.swap(jobs_);
  return true;
}

std::vector<ConnectionJobs::Job> ConnectionJobs::stop() {
  std::vector<Job> waiting;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  waiting.swap(jobs_);
  return waiting;
}

void ConnectionJobs::wake() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
}

void ConnectionJobs::drainWake() {
  char buf[64];
  while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace corvane::platform
