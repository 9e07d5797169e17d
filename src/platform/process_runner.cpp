#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/files.h"
#include "core/queue.h"
#include "core/text.h"
#include "platform/child_collector.h"

extern char** environ;

namespace corvane::platform {

using SteadyClock = std::chrono::steady_clock;

// ---- ProcessHandle

struct ProcessHandle::State {
  State(pid_t p, bool g) : pid(p), group(g) {}
  const pid_t pid;
  const bool group;  // the child leads its own process group
  std::mutex mutex;
  bool reaped = false;  // once set, the id may belong to someone else
};

pid_t ProcessHandle::pid() const { return state_ ? state_->pid : -1; }

bool ProcessHandle::signal(int signo) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  // While the leader is not collected its id cannot be reused, so the group
  // id still names our child's group.
  if (state_->group && ::kill(-state_->pid, signo) == 0) return true;
  return ::kill(state_->pid, signo) == 0;
}

bool ProcessHandle::terminate() const { return signal(SIGTERM); }
bool ProcessHandle::kill() const { return signal(SIGKILL); }

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

ProcessResult launchFailure(const std::string& executable, int error) {
  ProcessResult r;
  r.status = -1;
  r.stderrText = "failed to launch " + executable + ": " + errnoMessage(error);
  return r;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Closed on exec by default; not inherited by later children.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Drains both pipes and watches for the child's exit in one poll loop on the
// calling thread, so a child that fills a pipe never blocks and no thread is
// needed per run.
class Collector {
 public:
  Collector(pid_t pid, int outFd, int errFd, size_t limit) : pid_(pid), pidFd_(openPidFd(pid)), limit_(limit) {
    pipes_[0].fd = outFd;
    pipes_[1].fd = errFd;
  }

  bool exited() const { return exited_; }
  bool drained() const { return pipes_[0].fd < 0 && pipes_[1].fd < 0; }

  // Pumps until `done()` holds (true) or the deadline passes (false).
  template <class Done>
  bool pumpUntil(Done done, std::optional<SteadyClock::time_point> deadline) {
    auto backoff = std::chrono::milliseconds(1);
    while (!done()) {
      pollfd fds[3];
      int count = 0;
      int pipeIndex[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (pipes_[i].fd < 0) continue;
        pipeIndex[i] = count;
        fds[count++] = pollfd{pipes_[i].fd, POLLIN, 0};
      }
      int pidIndex = -1;
      if (!exited_ && pidFd_.fd >= 0) {
        pidIndex = count;
        fds[count++] = pollfd{pidFd_.fd, POLLIN, 0};
      }
      int timeoutMs = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      // Without a process descriptor the exit is noticed by polling.
      bool pollingForExit = !exited_ && pidFd_.fd < 0;
      if (pollingForExit) {
        int cap = static_cast<int>(backoff.count());
        timeoutMs = timeoutMs < 0 ? cap : std::min(timeoutMs, cap);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
      }
      if (count == 0 && timeoutMs < 0) return false;  // nothing left to wait for
      int n = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
      if (n < 0 && errno != EINTR) return false;
      for (int i = 0; i < 2; ++i) {
        if (pipeIndex[i] >= 0 && n > 0 && fds[pipeIndex[i]].revents) readOnce(i);
      }
      if (pidIndex >= 0 && n > 0 && fds[pidIndex].revents) exited_ = true;
      if (pollingForExit) checkExitWithoutReaping();
    }
    return true;
  }

  // What was kept of a stream, cut at the limit on a character boundary.
  std::string take(int i) {
    std::string out = std::move(buffers_[i]);
    if (limit_ != 0 && out.size() > limit_) out.resize(prefixBytesAtBoundary(out, limit_).size());
    return out;
  }
  // Everything the child wrote to the stream, kept or not.
  size_t total(int i) const { return totals_[i]; }

 private:
  void readOnce(int i) {
    char chunk[65536];
    ssize_t n = ::read(pipes_[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      totals_[i] += static_cast<size_t>(n);
      // Past the limit the bytes are dropped as they come: a tool printing a
      // gigabyte costs time, never the memory to hold it.
      // (A few bytes more are kept, so the cut can find a whole character.)
      const size_t keep = limit_ == 0 ? SIZE_MAX : limit_ + 4;
      size_t room = keep - std::min(keep, buffers_[i].size());
      buffers_[i].append(chunk, std::min(room, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipes_[i].reset();
    }
  }

  void checkExitWithoutReaping() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      exited_ = true;  // ECHILD: someone else collected it
    } else if (info.si_pid == pid_) {
      exited_ = true;
    }
  }

  pid_t pid_;
  UniqueFd pidFd_;
  UniqueFd pipes_[2];
  size_t limit_;
  std::string buffers_[2];
  size_t totals_[2] = {0, 0};
  bool exited_ = false;
};

// Collects the child if it has exited, without blocking, and marks it
// collected under the handle's lock: signalling takes the same lock, so no
// signal can reach the id once it may belong to someone else. Empty while the
// child runs; -1 when it was not ours to collect; else the exit code or the
// signal that ended it.
std::optional<int32_t> collectChild(ProcessHandle::State& state) {
  std::lock_guard lock(state.mutex);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    // A traced child's stops are reported too; only an exit collects it.
    bool ended = info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    if (info.si_pid == 0 || !ended) return std::nullopt;
  }
  state.reaped = true;
  return rc == 0 ? info.si_status : -1;
}

int32_t reap(ProcessHandle::State& state) {
  for (;;) {
    // Wait for the exit without collecting it, so the lock (which signalling
    // takes) is only held for a wait that returns at once.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (auto status = collectChild(state)) return *status;
  }
}

// A child still alive a second after SIGKILL is stuck in the kernel (in
// uninterruptible I/O, say). The run returns without it; this collector,
// shared by every run and started on first need, polls such children until
// they exit, so none stays a zombie and no thread waits on any one of them.
// Nothing else waits on the ids it holds, and each is marked collected as
// reap() does, so a handle kept past the run never signals a reused id.
class StuckChildren {
 public:
  static StuckChildren& instance() {
    // Never destroyed: a poll may still be running while the process exits
    // (children left then are init's to collect).
    static auto* children = new StuckChildren();
    return *children;
  }

  void collect(std::shared_ptr<ProcessHandle::State> state) {
    pid_t pid = state->pid;
    {
      std::lock_guard lock(mutex_);
      states_[pid] = std::move(state);
    }
    collector_.watch(pid);
  }

 private:
  StuckChildren()
      : collector_(std::make_shared<SerialQueue>("com.corvane.process.stuck"),
                   [this](pid_t pid) { return tryCollect(pid); }) {}

  // The table's lock is held throughout, so an id collected here and reused
  // by a later stuck child is never dropped from the table in its place.
  bool tryCollect(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(pid);
    if (it == states_.end()) return true;
    if (!collectChild(*it->second).has_value()) return false;
    states_.erase(it);
    return true;
  }

  std::mutex mutex_;
  std::map<pid_t, std::shared_ptr<ProcessHandle::State>> states_;
  ChildCollector collector_;
};

std::string decodeUtf8(std::string bytes) { return isValidUtf8(bytes) ? std::move(bytes) : std::string(); }

// The kept standard output; a part cut at the limit ends at a whole character.
void setStdout(ProcessResult& r, Collector& collector) {
  std::string out = collector.take(0);
  r.stdoutBytes = collector.total(0);
  r.stdoutCut = r.stdoutBytes > out.size();
  r.stdoutWasInvalid = !isValidUtf8(out);
  r.stdoutText = decodeUtf8(std::move(out));
}

std::string timeoutMessage(double limit) {
  double whole = std::trunc(limit);
  long long seconds = 0;
  if (whole >= 9.2e18) seconds = INT64_MAX;
  else if (whole > 0) seconds = static_cast<long long>(whole);
  return "timed out after " + std::to_string(seconds) + "s and was stopped";
}

// The child's standard output and error go to the pipes (and its input is
// /dev/null when asked); it starts in the working directory asked for, with
// no blocked signals and default dispositions, in its own group when asked.
void configureSpawn(const RunOptions& options, int outFd, int errFd, SpawnActions& actions,
                    SpawnAttributes& attributes) {
  // dup2 clears close-on-exec on the child's 1 and 2; every other descriptor
  // we own is close-on-exec, so concurrent runs never inherit each other's pipes.
  posix_spawn_file_actions_adddup2(&actions.actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, errFd, STDERR_FILENO);
  if (options.nullStandardInput)
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.workingDirectory)
    posix_spawn_file_actions_addchdir_np(&actions.actions, options.workingDirectory->c_str());

  // The child starts with no blocked signals and default dispositions, whatever
  // this process ignores (SIGPIPE in particular).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.attr, &none);
  posix_spawnattr_setsigdefault(&attributes.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attributes.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes.attr, flags);
}

// The argument and environment arrays posix_spawn takes, pointing into the
// options (and the environment strings held here). Filled in place: the
// arrays point into each other.
struct SpawnArguments {
  std::vector<char*> argv;
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** env = environ;

  explicit SpawnArguments(const RunOptions& options) {
    argv.reserve(options.arguments.size() + 2);
    argv.push_back(const_cast<char*>(options.executable.c_str()));
    for (const auto& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (options.environment) {
      envStrings.reserve(options.environment->size());
      for (const auto& [k, v] : *options.environment) envStrings.push_back(k + "=" + v);
      for (auto& s : envStrings) envp.push_back(s.data());
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
  SpawnArguments(const SpawnArguments&) = delete;
  SpawnArguments& operator=(const SpawnArguments&) = delete;
};

// Ended in time. What is still in the pipes comes at once; only something
// the child left running can hold them open, and it gets no longer than
// the limit (or a short grace after a late exit).
void drainAfterExit(Collector& collector, const RunOptions& options, SteadyClock::time_point deadline) {
  auto now = SteadyClock::now();
  auto graceEnd = std::max(deadline, now + std::chrono::milliseconds(750));
  if (options.drainAfterExit) {
    double drain = std::clamp(*options.drainAfterExit, 0.0, 3600.0);
    graceEnd = now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(drain));
  }
  collector.pumpUntil([&] { return collector.drained(); }, graceEnd);
}

// Past the limit: the child is asked to stop, then killed, and collected
// (later, by StuckChildren, when even that does not end it).
ProcessResult stopAfterTimeout(Collector& collector, const std::shared_ptr<ProcessHandle::State>& state,
                               double limit) {
  auto exited = [&] { return collector.exited(); };
  ProcessHandle handle(state);
  handle.terminate();
  if (!collector.pumpUntil(exited, SteadyClock::now() + std::chrono::seconds(1))) {
    handle.kill();
    collector.pumpUntil(exited, SteadyClock::now() + std::chrono::seconds(1));
  }
  collector.pumpUntil([&] { return collector.drained(); }, SteadyClock::now() + std::chrono::milliseconds(750));
  if (collector.exited()) {
    (void)reap(*state);
  } else {
    StuckChildren::instance().collect(state);
  }
  ProcessResult r;
  r.status = 124;
  setStdout(r, collector);
  r.stderrText = timeoutMessage(limit);
  return r;
}

}  // namespace

// ---- run

ProcessResult ProcessRunner::run(const RunOptions& options) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return launchFailure(options.executable, errno);
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return launchFailure(options.executable, errno);
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnActions actions;
  SpawnAttributes attributes;
  configureSpawn(options, outWrite.fd, errWrite.fd, actions, attributes);
  SpawnArguments arguments(options);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.executable.c_str(), &actions.actions, &attributes.attr, arguments.argv.data(),
                         arguments.env);
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) return launchFailure(options.executable, rc);

  auto state = std::make_shared<ProcessHandle::State>(pid, options.ownProcessGroup);
  if (options.onLaunch) options.onLaunch(ProcessHandle(state));

  Collector collector(pid, outRead.fd, errRead.fd, options.outputLimit);
  outRead.fd = -1;  // owned by the collector now
  errRead.fd = -1;
  auto exited = [&] { return collector.exited(); };
  auto drained = [&] { return collector.drained(); };

  double limit = options.timeLimit;
  bool unlimited = options.waitWithoutLimit || (std::isinf(limit) && limit > 0);
  if (unlimited) {
    collector.pumpUntil([&] { return exited() && drained(); }, std::nullopt);
  } else {
    double seconds = std::isnan(limit) || limit < 0 ? 0 : std::min(limit, 1e9);
    auto start = SteadyClock::now();
    auto deadline = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    if (!collector.pumpUntil(exited, deadline)) return stopAfterTimeout(collector, state, limit);
    drainAfterExit(collector, options, deadline);
  }

  ProcessResult r;
  r.status = reap(*state);
  setStdout(r, collector);
  r.stderrText = decodeUtf8(collector.take(1));
  return r;
}

// ---- login shell

namespace {

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::string trimmed(const std::string& text) { return std::string(trimUnicodeWhitespace(text)); }

// Command names are appended to a shell command line, so only plain names pass.
bool isPlainCommandName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string defaultLoginShellPath() {
  if (const char* s = envValue("SHELL")) return s;
  // Without SHELL, the account's own shell, as a terminal would start it.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell == '/')
    return found->pw_shell;
  return "/bin/sh";
}

LoginShell::LoginShell(std::string shellPath) : shell_(std::move(shellPath)) {}

std::string LoginShell::path() {
  // Held across the probe so concurrent callers wait for this one probe.
  std::lock_guard lock(mutex_);
  if (path_) return *path_;
  RunOptions probe;
  probe.executable = shell_;
  probe.arguments = {"-lc", "printf %s \"$PATH\""};
  probe.timeLimit = 5.0;
  std::string value = trimmed(ProcessRunner::run(probe).stdoutText);
  if (value.empty()) {
    if (const char* p = envValue("PATH")) value = p;
    else value = std::string(kFallbackPath);
  }
  path_ = value;
  return value;
}

std::optional<std::string> LoginShell::findExecutable(std::string_view name) {
  if (!isPlainCommandName(name)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    auto it = executables_.find(name);
    if (it != executables_.end()) return it->second;
  }
  RunOptions probe;
  probe.executable = shell_;
  probe.arguments = {"-lc", "command -v " + std::string(name)};
  probe.timeLimit = 5.0;
  ProcessResult r = ProcessRunner::run(probe);
  std::string answer = trimmed(r.stdoutText);
  if (r.status != 0 || answer.empty() || answer.front() != '/' || !isExecutableFile(answer)) return std::nullopt;
  std::lock_guard lock(mutex_);
  executables_[std::string(name)] = answer;
  return answer;
}

std::map<std::string, std::string> childEnvironmentWithPath(const std::string& path) {
  std::map<std::string, std::string> env;
  for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "TERM", "XDG_CONFIG_HOME"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!startsWith(entry, "LC_")) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  env["PATH"] = path;
  return env;
}

std::map<std::string, std::string> LoginShell::childEnvironment() { return childEnvironmentWithPath(path()); }

}  // namespace corvane::platform
