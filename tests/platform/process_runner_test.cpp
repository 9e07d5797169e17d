/*
 * Runs ProcessRunner::run, LoginShell, defaultLoginShellPath and homeDirectory against real child
 * processes: /bin/sh scripts, sleep and small generated shell scripts. The runner tests set
 * RunOptions and check the ProcessResult for status, both captured streams, time-out and kill
 * timing, process-group stops, draining after exit, and that no descriptor or zombie is left
 * behind. The LoginShell tests use FakeShell, which logs every command it is asked to run, so
 * probe counts show what is cached. ScopedEnv changes process-wide variables and restores them
 * when it goes out of scope.
 */
#include "platform/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace corvane::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Seconds = std::chrono::duration<double>;

// Runs `script` with /bin/sh -c under a limit in seconds; `unlimited` sets waitWithoutLimit, which
// makes the runner ignore that limit.
ProcessResult sh(const std::string& script, double limit = 10, bool unlimited = false) {
  RunOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", script};
  o.timeLimit = limit;
  o.waitWithoutLimit = unlimited;
  return ProcessRunner::run(o);
}

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double elapsedSince(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Snapshot of this process's open descriptors; "." and ".." are skipped, and so is the descriptor
// opendir itself holds, so snapshots taken before and after a run compare equal.
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

// Reaps any zombie child left behind; returns how many there were.
int collectZombies() {
  // waitpid(-1, WNOHANG) collects any exited child; the loop ends when only live children remain
  // (0) or there are none at all (-1).
  int count = 0;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) ++count;
  return count;
}

TEST(ProcessRunner, ReturnsExitStatusAndBothStreams) {
  auto r = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.stdoutText, "out");
  EXPECT_EQ(r.stderrText, "err");

  // A child ended by a signal reports the signal number.
  EXPECT_EQ(sh("kill -9 $$").status, 9);
}

TEST(ProcessRunner, DrainsMoreThanAPipeBufferOnBothStreamsInEitherOrder) {
  // 3 MB on each stream, stderr first: a runner that read stdout to the end
  // before touching stderr would deadlock here.
  const char* script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o; "
      "head -c 100000 /dev/zero | tr '\\0' E >&2";
  // A 60 s limit for about 6 MB of output through pipes.
  auto r = sh(script, 60);
  ASSERT_EQ(r.status, 0) << r.stderrText.substr(0, 200);
  EXPECT_EQ(r.stdoutText, std::string(3000000, 'o'));
  EXPECT_EQ(r.stderrText, std::string(3000000, 'e') + std::string(100000, 'E'));
}

TEST(ProcessRunner, LaunchFailureIsStatusMinusOneWithMessage) {
  bool called = false;
  RunOptions o;
  o.executable = "/nonexistent/tool";
  o.timeLimit = 5;
  o.onLaunch = [&](const ProcessHandle&) { called = true; };
  auto r = ProcessRunner::run(o);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.stdoutText, "");
  // When the exec fails, onLaunch is never called and status is -1; the message gives the path and
  // the system error text.
  EXPECT_EQ(r.stderrText, "failed to launch /nonexistent/tool: No such file or directory");
  EXPECT_FALSE(called);

  // A working folder that does not exist also fails at launch.
  o.executable = "/bin/sh";
  o.workingDirectory = "/nonexistent-folder";
  EXPECT_THAT(ProcessRunner::run(o).stderrText, StartsWith("failed to launch /bin/sh: "));
}

TEST(ProcessRunner, TimeLimitStopsTheChildAndKeepsItsOutput) {
  auto start = std::chrono::steady_clock::now();
  auto r = sh("echo partial; exec sleep 30", 0.3);
  // A time-out gives status 124; output written before the stop is kept.
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(r.stdoutText, "partial\n");
  // The message gives the limit cut to whole seconds: 0.3 shows as 0s and 1.9 as 1s.
  EXPECT_EQ(r.stderrText, "timed out after 0s and was stopped");
  EXPECT_LT(elapsedSince(start), 1.2);

  EXPECT_EQ(sh("exec sleep 30", 1.9).stderrText, "timed out after 1s and was stopped");
}

TEST(ProcessRunner, ChildIgnoringTerminateIsKilledAfterOneSecond) {
  auto start = std::chrono::steady_clock::now();
  // An ignored disposition survives exec, so sleep itself ignores SIGTERM.
  auto r = sh("trap '' TERM; exec sleep 30", 0.3);
  double took = elapsedSince(start);
  EXPECT_EQ(r.status, 124);
  // Taking at least 1.25 s shows a grace period of about a second between SIGTERM and SIGKILL; the
  // upper bound leaves slack for a loaded machine.
  EXPECT_GE(took, 1.25);
  EXPECT_LT(took, 0.3 + 2.75);
}

TEST(ProcessRunner, ChildThatClosesItsPipesIsStillTimedOut) {
  auto start = std::chrono::steady_clock::now();
  // Both pipes reach end of input at once, yet the run must keep waiting for the exit and still
  // apply the limit.
  auto r = sh("exec >&- 2>&-; exec sleep 30", 0.3);
  EXPECT_EQ(r.status, 124);
  EXPECT_LT(elapsedSince(start), 1.2);
}

TEST(ProcessRunner, WaitWithoutLimitIgnoresTheTimeLimit) {
  auto r = sh("sleep 0.4; echo done", 0.05, /*unlimited=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stdoutText, "done\n");
}

TEST(ProcessRunner, SomethingLeftHoldingThePipesDoesNotHangTheRun) {
  // The child exits at once but its background job keeps stdout open.
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds stdout open for 3 s; finishing in under 2 s shows the run does not
  // wait for end of input once the shell has exited.
  auto r = sh("sleep 3 & echo hi", 0.3);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stdoutText, "hi\n");
  EXPECT_LT(elapsedSince(start), 2.0);
}

// Waits (bounded) for `condition`: a signal sent to another process lands
// some time after kill() returns, later still on a loaded machine.
template <class Condition>
bool eventually(Condition condition) {
  // Unlike the version used by the portal tests, this one polls every 10 ms and makes no final
  // check after the deadline.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ProcessRunner, OwnProcessGroupStopsWhatTheChildStartedAndDrainEndsSoonAfterExit) {
  testing::TempDir dir;
  auto pidFile = dir.path() / "bg.pid";
  // A pid counts as alive while /proc/<pid>/stat exists and its state after the ")" is not Z; a
  // missing file reads as empty, so a process already gone counts as dead.
  auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return !text.empty() && text.find(") Z") == std::string::npos;
  };
  RunOptions o;
  o.executable = "/bin/sh";
  // The pid is written whole (renamed into place) before the run can end.
  o.arguments = {"-c", "sleep 30 & echo $! > '" + pidFile.string() + ".new'; mv '" + pidFile.string() + ".new' '" +
                           pidFile.string() + "'; sleep 30"};
  o.timeLimit = 2;
  o.ownProcessGroup = true;
  // The foreground sleep 30 runs past the 2 s limit (status 124); with ownProcessGroup the stop
  // must also reach the background sleep.
  EXPECT_EQ(ProcessRunner::run(o).status, 124);
  ASSERT_TRUE(std::filesystem::exists(pidFile)) << "the shell never got to start its job within the limit";
  pid_t background = std::stoi(readAll(pidFile));
  EXPECT_TRUE(eventually([&] { return !alive(background); })) << "the background job outlived the stop";

  // Without a group of its own, a long limit would keep reading from the
  // background job; the drain bound ends the run a fixed time after the exit.
  o.arguments = {"-c", "sleep 30 & echo $! > '" + pidFile.string() + "'; echo out; cat"};
  o.nullStandardInput = true;  // cat reads end of input at once
  o.timeLimit = 60;
  o.drainAfterExit = 0.2;
  auto start = std::chrono::steady_clock::now();
  auto r = ProcessRunner::run(o);
  EXPECT_LT(elapsedSince(start), 2.0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stdoutText, "out\n");
  ::kill(std::stoi(readAll(pidFile)), SIGKILL);
}

TEST(ProcessRunner, UsesWorkingFolderAndWholeEnvironment) {
  testing::TempDir dir;
  RunOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "pwd; echo \"[$FOO]\"; echo \"[$HOME]\""};
  o.workingDirectory = dir.path();
  // A given environment replaces ours completely, so HOME is empty in the child even though it is
  // set here.
  o.environment = std::map<std::string, std::string>{{"FOO", "bar baz"}};
  o.timeLimit = 5;
  auto r = ProcessRunner::run(o);
  // Compared with the canonical path, because the child's pwd prints the resolved folder.
  EXPECT_EQ(r.stdoutText, std::filesystem::canonical(dir.path()).string() + "\n[bar baz]\n[]\n");

  // Without an environment the child inherits ours.
  ::setenv("CORVANE_RUNNER_PROBE", "inherited", 1);
  EXPECT_EQ(sh("printf %s \"$CORVANE_RUNNER_PROBE\"").stdoutText, "inherited");
  ::unsetenv("CORVANE_RUNNER_PROBE");
}

TEST(ProcessRunner, InvalidUtf8StreamIsEmptyButStatusKept) {
  // \377 can never appear in UTF-8: stdout becomes empty, while stderr and the status are kept,
  // each stream being judged on its own.
  auto r = sh("printf 'ok\\377'; printf 'fine' >&2; exit 2");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(r.stderrText, "fine");
}

TEST(ProcessRunner, LaunchCallbackHandleCancelsAndGoesInertAfterTheRun) {
  std::optional<ProcessHandle> kept;
  std::thread canceller;
  RunOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "exec sleep 30"};
  o.timeLimit = 20;
  int calls = 0;
  // The handle may be copied and used from another thread; the terminate after 100 ms ends the
  // run, so the expected status is SIGTERM (15).
  o.onLaunch = [&](const ProcessHandle& h) {
    ++calls;
    EXPECT_GT(h.pid(), 0);
    kept = h;
    canceller = std::thread([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      h.terminate();
    });
  };
  auto start = std::chrono::steady_clock::now();
  auto r = ProcessRunner::run(o);
  canceller.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.status, SIGTERM);
  EXPECT_LT(elapsedSince(start), 5.0);
  // The child has been collected: its id may be reused, so the handle is inert.
  ASSERT_TRUE(kept);
  // After run returns, both signals report failure instead of reaching an unrelated process.
  EXPECT_FALSE(kept->terminate());
  EXPECT_FALSE(kept->kill());
}

TEST(ProcessRunner, ChildHeldPastTheKillIsCollectedAfterTheRun) {
  // Traced with exit stops, the child halts on its way out until we let it
  // go, as a child stuck in uninterruptible I/O outlives SIGKILL.
  pid_t traced = -1;
  std::optional<ProcessHandle> kept;
  RunOptions o;
  o.executable = "/bin/sleep";
  o.arguments = {"30"};
  o.timeLimit = 0.1;
  o.onLaunch = [&](const ProcessHandle& h) {
    kept = h;
    // Seized with exit tracing, the child stops on its way out and outlives the kill; if tracing
    // is not permitted, traced stays -1 and the test is skipped once the run is over.
    if (::ptrace(PTRACE_SEIZE, h.pid(), nullptr, PTRACE_O_TRACEEXIT) == 0) traced = h.pid();
  };
  auto r = ProcessRunner::run(o);
  if (traced < 0) GTEST_SKIP() << "children cannot be traced here";
  EXPECT_EQ(r.status, 124);
  ASSERT_TRUE(kept);
  // The time-out has fired but the child is not collected yet, so the handle can still signal it.
  EXPECT_TRUE(kept->kill()) << "not collected yet, so still ours to signal";

  // Detaching lets the child finish exiting; the runner must then collect it itself, after the run
  // has returned.
  ASSERT_EQ(::ptrace(PTRACE_DETACH, traced, nullptr, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return !kept->kill(); })) << "never collected";
  // -1 from waitpid means no child of that pid is left for us: the runner has collected it, not
  // left it behind.
  EXPECT_EQ(::waitpid(traced, nullptr, WNOHANG), -1) << "left a zombie";
}

TEST(ProcessRunner, LeavesNoDescriptorOrZombieBehind) {
  // Children left over from earlier tests are collected first, so the final count covers only the
  // runs below.
  collectZombies();
  auto before = openDescriptors();
  // Covers normal, failing, timed-out and pipe-closing runs plus a launch failure; each must close
  // its pipes and collect its child.
  for (int i = 0; i < 5; ++i) {
    (void)sh("echo x; echo y >&2");
    (void)sh("exit 1");
  }
  (void)sh("exec sleep 30", 0.1);
  (void)sh("exec >&- 2>&-; exec sleep 30", 0.1);
  RunOptions missing;
  missing.executable = "/nonexistent";
  (void)ProcessRunner::run(missing);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(collectZombies(), 0);
}

TEST(ProcessRunner, ChildSeesOnlyStandardDescriptorsOfOurs) {
  // Descriptors this process already lets children inherit are not ours to judge.
  std::set<int> inheritable = {0, 1, 2};
  for (int fd : openDescriptors()) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
  }
  // Another run in flight must not lend its pipes to this child either.
  std::thread other([] { (void)sh("sleep 0.5"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // $$ is the shell's own pid, so the list shows the shell's descriptors, not those ls opens.
  auto r = sh("ls /proc/$$/fd");
  other.join();
  std::set<int> childFds;
  std::istringstream lines(r.stdoutText);
  for (std::string line; std::getline(lines, line);) childFds.insert(std::stoi(line));
  for (int fd : childFds) EXPECT_TRUE(inheritable.count(fd)) << "descriptor " << fd << " leaked into the child";
}

TEST(ProcessRunner, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &good] {
      for (int k = 0; k < 5; ++k) {
        // Each output encodes its thread and run, e.g. thread 3, run 4 expects "304" on stdout and
        // "e3" on stderr; all 8 × 5 = 40 runs must match.
        auto r = sh("printf " + std::to_string(i * 100 + k) + "; printf e" + std::to_string(i) + " >&2");
        if (r.status == 0 && r.stdoutText == std::to_string(i * 100 + k) && r.stderrText == "e" + std::to_string(i))
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// ---- login shell

class ScopedEnv {
 public:
  // Saves whether the variable existed and its value; a null value unsets it. The destructor
  // restores exactly that state. name_ is kept as a pointer, so the name must outlive the object;
  // callers pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (old) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, saved_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// A stand-in login shell: logs each probe, then runs `body` with the command in $2.
class FakeShell {
 public:
  // Writes an executable script that appends $2, the command after -lc, to probes.log and then
  // runs `body`; dir_ is declared first, so the folder exists before the paths are built.
  explicit FakeShell(const std::string& body) {
    path_ = dir_.path() / "fakeshell";
    log_ = dir_.path() / "probes.log";
    std::ofstream(path_) << "#!/bin/sh\necho \"$2\" >> '" << log_.string() << "'\n" << body << "\n";
    ::chmod(path_.c_str(), 0755);
  }
  std::string path() const { return path_.string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // One line per invocation, since each probed command here fits on one line.
  int probes() const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_, log_;
};

TEST(LoginShell, PathIsProbedOnceAndTrimmed) {
  // The body answers only the exact PATH probe; its output has leading spaces and a trailing space
  // and blank lines, and the test expects "/opt/a:/usr/bin" once trimmed.
  FakeShell fake("[ \"$1\" = -lc ] && [ \"$2\" = 'printf %s \"$PATH\"' ] && printf '  /opt/a:/usr/bin \\n\\n'");
  LoginShell shell(fake.path());
  std::vector<std::thread> threads;
  std::vector<std::string> answers(4);
  // Four concurrent first calls plus a later one must all share a single probe.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { answers[i] = shell.path(); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "/opt/a:/usr/bin");
  EXPECT_EQ(shell.path(), "/opt/a:/usr/bin");
  EXPECT_EQ(fake.probes(), 1);
}

TEST(LoginShell, EmptyProbeFallsBackToOurPathThenTheConstant) {
  // The shell exits 1 with no output: the expected path is the process PATH, or kFallbackPath when
  // PATH is unset.
  FakeShell fake("exit 1");
  {
    ScopedEnv path("PATH", "/from/process:/bin");
    LoginShell shell(fake.path());
    EXPECT_EQ(shell.path(), "/from/process:/bin");
  }
  {
    ScopedEnv path("PATH", nullptr);
    LoginShell shell(fake.path());
    EXPECT_EQ(shell.path(), kFallbackPath);
  }
  // A shell that cannot even be started falls back the same way.
  ScopedEnv path("PATH", "/p");
  LoginShell missing("/nonexistent/shell");
  EXPECT_EQ(missing.path(), "/p");
}

TEST(LoginShell, FindExecutableAcceptsOnlyAbsoluteExecutableFiles) {
  testing::TempDir bin;
  auto tool = bin.path() / "tool";
  auto plain = bin.path() / "plain";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::ofstream(plain) << "data";
  ::chmod(tool.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  // Every answer but tool's must be refused: an alias line, a bare name, a non-executable file, a
  // folder, and a valid path from a probe that exits 1.
  FakeShell fake(
      "case \"$2\" in\n"
      "  'command -v tool') echo \"" + tool.string() + "\" ;;\n"
      "  'command -v ll') echo \"alias ll='ls -l'\" ;;\n"
      "  'command -v func') echo func ;;\n"
      "  'command -v plain') echo \"" + plain.string() + "\" ;;\n"
      "  'command -v folder') echo \"" + bin.path().string() + "\" ;;\n"
      "  'command -v failing') echo \"" + tool.string() + "\"; exit 1 ;;\n"
      "  *) exit 1 ;;\n"
      "esac");
  LoginShell shell(fake.path());

  EXPECT_EQ(shell.findExecutable("tool"), tool.string());
  EXPECT_EQ(shell.findExecutable("tool"), tool.string());
  EXPECT_EQ(fake.probes(), 1) << "a positive answer is cached";

  for (const char* name : {"ll", "func", "plain", "folder", "failing", "absent"})
    EXPECT_EQ(shell.findExecutable(name), std::nullopt) << name;
  int probes = fake.probes();
  EXPECT_EQ(shell.findExecutable("absent"), std::nullopt);
  EXPECT_EQ(fake.probes(), probes + 1) << "misses are asked again";

  // Names are put on a shell command line: anything but a plain name is refused unasked.
  probes = fake.probes();
  // Empty names, shell metacharacters, spaces, a leading dash and a trailing newline are all
  // refused before any probe, as the unchanged count shows.
  for (const char* name : {"", "tool; touch x", "$(id)", "a b", "-v", "tool\n"})
    EXPECT_EQ(shell.findExecutable(name), std::nullopt) << name;
  EXPECT_EQ(fake.probes(), probes);
}

TEST(LoginShell, DefaultShellComesFromShellVariable) {
  {
    ScopedEnv shellVar("SHELL", "/usr/local/bin/fish");
    EXPECT_EQ(defaultLoginShellPath(), "/usr/local/bin/fish");
  }
  {
    ScopedEnv shellVar("SHELL", nullptr);
    // With SHELL unset the test expects only some absolute path.
    EXPECT_THAT(defaultLoginShellPath(), StartsWith("/"));
  }
}

TEST(ChildEnvironment, CopiesOnlyTheListedVariablesAndLocaleOnes) {
  // TERM is unset on purpose: a variable we lack must stay absent in the child rather than appear
  // empty.
  ScopedEnv home("HOME", "/home/u"), lang("LANG", "de_DE.UTF-8"), lcAll("LC_ALL", "C"),
      lcTime("LC_TIME", "en_GB"), key("OPENAI_API_KEY", "secret"), editor("EDITOR", "vi"),
      term("TERM", nullptr), path("PATH", "/process/path");
  FakeShell fake("printf /login/bin:/usr/bin");
  auto env = LoginShell(fake.path()).childEnvironment();

  EXPECT_EQ(env["HOME"], "/home/u");
  EXPECT_EQ(env["LANG"], "de_DE.UTF-8");
  EXPECT_EQ(env["LC_ALL"], "C");
  EXPECT_EQ(env["LC_TIME"], "en_GB");
  // PATH comes from the login shell's answer, not from the process's /process/path.
  EXPECT_EQ(env["PATH"], "/login/bin:/usr/bin");
  EXPECT_EQ(env.count("OPENAI_API_KEY"), 0u);
  EXPECT_EQ(env.count("EDITOR"), 0u);
  EXPECT_EQ(env.count("TERM"), 0u);
  std::set<std::string> allowed = {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "TERM", "XDG_CONFIG_HOME", "PATH"};
  // Every name must be on the list or start with LC_.
  for (const auto& [name, value] : env)
    EXPECT_TRUE(allowed.count(name) || name.rfind("LC_", 0) == 0) << name;
}

TEST(HomeDirectory, FallsBackToUserProfileThenDot) {
  ScopedEnv profile("USERPROFILE", "/profile");
  {
    // HOME is unset only inside this block, so the second case below must clear it again.
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(homeDirectory(), "/profile");
  }
  ScopedEnv home("HOME", nullptr), noProfile("USERPROFILE", nullptr);
  // With both HOME and USERPROFILE unset the expected answer is ".".
  EXPECT_EQ(homeDirectory(), ".");
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

TEST(ProcessRunner, OutputPastTheLimitIsCountedButNotHeld) {
  RunOptions o;
  o.executable = "/bin/sh";
  // 40 MB of two-byte characters: the cut must fall on a character boundary.
  o.arguments = {"-c", "yes 'éééééééééééééééééééééééééééééééééééééééééééééé' | head -c 40000001; echo oops >&2"};
  o.timeLimit = 120;
  // The limit is 1,048,576 bytes (1 MiB) of kept text per stream; the bytes past it are still read
  // and counted.
  o.outputLimit = 1u << 20;
  auto r = ProcessRunner::run(o);
  EXPECT_EQ(r.status, 0);
  // stdoutBytes counts every byte the child wrote, and stdoutCut marks that only part of it was
  // kept.
  EXPECT_EQ(r.stdoutBytes, 40000001u);
  EXPECT_TRUE(r.stdoutCut);
  EXPECT_FALSE(r.stdoutWasInvalid) << "the kept part ends inside a character";
  EXPECT_LE(r.stdoutText.size(), 1u << 20);
  // The kept text may end up to 3 bytes short of the limit so that the cut falls between whole
  // characters.
  EXPECT_GE(r.stdoutText.size(), (1u << 20) - 3);
  EXPECT_EQ(r.stderrText, "oops\n");

  // Within the limit nothing is cut.
  o.arguments = {"-c", "printf 'short é'"};
  r = ProcessRunner::run(o);
  EXPECT_EQ(r.stdoutText, "short é");
  EXPECT_FALSE(r.stdoutCut);
}

}  // namespace
}  // namespace corvane::platform
