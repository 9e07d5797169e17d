/*
 * Maps each provider to its executable name and finds that executable, first along the login
 * shell's PATH and then in three fixed folders. A file is accepted only when it is a regular file
 * with no group- or other-write bit, owned by root or the effective user. ensureApproved hashes
 * the accepted file with SHA-256 and asks the user whenever the digest differs from the one saved
 * under the provider's name. Tool output is read either as a leading JSON object or as text split
 * at a "SUMMARY:" marker. A process-wide flag, guarded by its own mutex and set by a check on a
 * serial queue, records whether any tool was found; finishAIAvailabilityCheck must run before
 * exit.
 */
#include "ai/providers.h"

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "platform/process_runner.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/text.h"
#include "platform/confirmation_dialog.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::ai {
namespace fs = std::filesystem;

namespace {

// Returns an owned copy, since the trimmed view points into `text`.
std::string trimmed(std::string_view text) { return std::string(trimUnicodeWhitespace(text)); }

// The file a path names, links resolved; nullopt when it does not exist.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  // canonical fails on a path that does not exist, so `ec` also covers missing files; the '/' test
  // keeps only absolute results.
  fs::path real = fs::canonical(path, ec);
  if (ec || real.empty() || real.native().front() != '/') return std::nullopt;
  return real;
}

// The mode test rejects the group-write and other-write bits (022): a 0755 file owned by the user
// passes, a 0775 one fails.
bool trustedStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 022) != 0) return false;
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// The JSON object that starts at the first "{" (or, when that is not one, at
// a later line that starts with "{": tools print log lines before it).
std::optional<Json> leadingJsonObject(std::string_view output) {
  std::string_view text = trimUnicodeWhitespace(output);
  size_t brace = text.find('{');
  // At most eight starts are tried: the first '{' anywhere, then each '{' that opens a line. For
  // "x {a}\n{\"k\":1}" the parse at 2 fails, find("\n{", 3) returns the newline at 5, and the
  // increment moves to the brace at 6, which parses.
  for (int attempt = 0; brace != std::string_view::npos && attempt < 8; ++attempt) {
    auto parsed = parseJson(text.substr(brace));
    if (parsed && parsed->is_object()) return std::move(*parsed);
    brace = text.find("\n{", brace + 1);
    if (brace != std::string_view::npos) ++brace;
  }
  return std::nullopt;
}

// This order is the order in which the availability check probes the tools and providerFromName
// compares names.
const std::array<AIProvider, 3> kAllProviders = {AIProvider::Claude, AIProvider::Codex, AIProvider::Gemini};

std::mutex& availabilityMutex() {
  static std::mutex m;
  return m;
}
// Empty until a check has finished; written and read only under availabilityMutex().
std::optional<bool>& availabilityFlag() {
  static std::optional<bool> flag;
  return flag;
}

}  // namespace

std::string_view providerName(AIProvider provider) {
  switch (provider) {
    case AIProvider::Claude: return "claude";
    case AIProvider::Codex: return "codex";
    case AIProvider::Gemini: return "gemini";
  }
  // Reached only for a value outside the three enumerators.
  return "claude";
}

std::optional<AIProvider> providerFromName(std::string_view name) {
  for (auto p : kAllProviders)
    if (name == providerName(p)) return p;
  return std::nullopt;
}

bool isTrustedExecutable(const fs::path& path) {
  auto real = resolved(path);
  if (!real) return false;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return false;
  if (!trustedStat(st)) return false;
  // Both must hold: access() must grant execution to this process, and the mode must carry at
  // least one execute bit.
  return ::access(real->c_str(), X_OK) == 0 && (st.st_mode & 0111) != 0;
}

namespace {

// What the login shell's "command -v" answers for a file: the first executable
// of that name along its PATH. The PATH is probed once per process, so this
// costs no shell start per run (misses stay uncached: a tool installed later
// is found next time).
std::optional<std::string> onLoginPath(platform::LoginShell& shell, const std::string& name) {
  return findOnPath(shell.path(), name);
}

}  // namespace

std::optional<std::string> locateExecutable(platform::LoginShell& shell, AIProvider provider) {
  std::string name(providerName(provider));
  // The PATH answer is used only if it passes isTrustedExecutable; otherwise the fixed folders are
  // tried, so a failing file on PATH does not end the search.
  if (auto found = onLoginPath(shell, name); found && isTrustedExecutable(*found)) return found;
  // With HOME unset, the first candidate becomes "/.local/bin/<name>".
  const char* home = std::getenv("HOME");
  for (std::string candidate : {std::string(home ? home : "") + "/.local/bin/" + name, "/opt/homebrew/bin/" + name,
                                "/usr/local/bin/" + name}) {
    if (isTrustedExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> executableDigest(const fs::path& path) {
  auto real = resolved(path);
  if (!real || !isTrustedExecutable(*real)) return std::nullopt;
  // Non-blocking: a FIFO swapped in after the check is refused below, not waited on.
  int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Judge the file actually opened, so a swap after the check is not hashed.
  struct stat st {};
  // `real` is canonical and should hold no symlink, so O_NOFOLLOW refuses one that appears later.
  // fstat then judges the opened descriptor with the same rules as the path check.
  if (::fstat(fd, &st) != 0 || !trustedStat(st)) {
    ::close(fd);
    return std::nullopt;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  // One 1 MiB buffer is reused for every read; only the `n` bytes read are hashed.
  std::string buffer(1 << 20, '\0');
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // EINTR retries the read. Any other error yields nullopt rather than a digest of part of the
      // file.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  auto digest = hash.finish();
  return toHex(digest.data(), digest.size());
}

bool ensureApproved(records::SettingsStore& settings, AIProvider provider, const std::string& path) {
  // Hashing comes first, so a file that fails the checks or cannot be read is refused before any
  // dialog is shown.
  auto digest = executableDigest(path);
  if (!digest) return false;
  std::string name(providerName(provider));
  const auto approved = settings.load().approvedAIBinaries;
  // Approvals are keyed by provider name, so a new digest for the same provider asks again, and
  // approving it replaces the old digest.
  if (auto it = approved.find(name); it != approved.end() && it->second == *digest)
    return true;
  platform::ConfirmationRequest request;
  request.message = "Allow this AI command-line tool?";
  request.informativeText = "Corvane will send the selected note to:\n\n" + path +
                            "\n\nVerify this is the CLI you installed. You will be asked again if the executable "
                            "changes.";
  request.confirmButton = "Allow and Run";
  request.cancelButton = "Cancel";
  if (!platform::askConfirmation(request)) return false;
  auto saved = settings.update([&](records::Settings& s) { s.approvedAIBinaries[name] = *digest; });
  // An approval the user gave still returns false when the settings cannot be saved.
  return saved.has_value();
}

std::vector<std::string> providerArguments(const std::string& prompt, AIProvider provider,
                                           const records::Settings& settings) {
  switch (provider) {
    case AIProvider::Claude: {
      std::string model(kDefaultClaudeModel);
      // Only Claude reads a model from settings; the Codex and Gemini argument lists carry none.
      if (auto it = settings.models.find("claude"); it != settings.models.end()) model = it->second;
      char budget[32];
      // Two decimals: 10.0 becomes "10.00".
      std::snprintf(budget, sizeof budget, "%.2f", kMaxBudgetUsd);
      return {"-p", "--model", model, "--permission-mode", "acceptEdits", "--allowedTools", "Read,Write,Edit,WebFetch",
              "--max-turns", std::to_string(kMaxTurns), "--max-budget-usd", budget, "--output-format", "json", prompt};
    }
    case AIProvider::Codex:
      return {"exec", "--sandbox", "workspace-write", "-c", "sandbox_workspace_write.network_access=true",
              "--skip-git-repo-check", prompt};
    case AIProvider::Gemini:
      return {"--approval-mode", "default", "-p", prompt};
  }
  return {prompt};
}

SummarySplit splitSummary(std::string_view output) {
  std::string_view text = trimUnicodeWhitespace(output);
  // The marker with its newline is preferred; either way only the length of "SUMMARY:" is skipped,
  // and trimming removes the newline. "done\nSUMMARY:\nAll good" gives details "done" and summary
  // "All good".
  size_t marker = text.find("SUMMARY:\n");
  if (marker == std::string_view::npos) marker = text.find("SUMMARY:");
  if (marker == std::string_view::npos) {
    // Without a marker the summary is empty, and the details are the whole text, or kNoOutputText
    // when nothing was printed.
    return {"", text.empty() ? std::string(kNoOutputText) : std::string(text)};
  }
  SummarySplit split;
  split.details = trimmed(text.substr(0, marker));
  split.summary = trimmed(text.substr(marker + std::string_view("SUMMARY:").size()));
  if (split.summary.empty()) split.summary = kNoSummaryText;
  return split;
}

JsonResult parseJSONResult(std::string_view output) {
  auto object = leadingJsonObject(output);
  // With no JSON object the summary comes from splitSummary, which is empty unless the text has a
  // marker; the cost stays unset.
  if (!object) return {splitSummary(output).summary, std::nullopt};
  JsonResult result;
  if (const Json* r = member(*object, "result"); r && r->is_string()) result.summary = trimmed(r->get<std::string>());
  if (result.summary.empty()) result.summary = kNoSummaryText;
  // The cost is set only when "total_cost_usd" is a number.
  if (const Json* c = member(*object, "total_cost_usd"); c && c->is_number()) result.cost = c->get<double>();
  return result;
}

std::string failureDetail(std::string_view stdoutText, std::string_view stderrText) {
  // Parts are collected in this order: a subtype other than "success", the API status, then the
  // result text; "is_error" counts only when none of these is present. A subtype of
  // "error_max_turns" and a result of "Stopped" give "error_max_turns — Stopped".
  if (auto object = leadingJsonObject(stdoutText)) {
    std::vector<std::string> parts;
    if (const Json* v = member(*object, "subtype"); v && v->is_string()) {
      auto s = v->get<std::string>();
      if (!s.empty() && s != "success") parts.push_back(s);
    }
    if (const Json* v = member(*object, "api_error_status"); v && v->is_string() && !v->get<std::string>().empty())
      parts.push_back("API: " + v->get<std::string>());
    if (const Json* v = member(*object, "result"); v && v->is_string()) {
      auto s = trimmed(v->get<std::string>());
      if (!s.empty()) parts.push_back(s);
    }
    if (parts.empty()) {
      if (const Json* v = member(*object, "is_error"); v && v->is_boolean() && v->get<bool>())
        parts.push_back("the AI reported an error but gave no detail");
    }
    if (!parts.empty()) {
      std::string joined;
      for (size_t i = 0; i < parts.size(); ++i) joined += (i ? " — " : "") + parts[i];
      return joined;
    }
  }
  // Without usable JSON detail, stderr is preferred over stdout, and either is cut to 600 code
  // points.
  if (auto err = trimUnicodeWhitespace(stderrText); !err.empty()) return std::string(prefixCodePoints(err, 600));
  if (auto out = trimUnicodeWhitespace(stdoutText); !out.empty()) return std::string(prefixCodePoints(out, 600));
  return "no output from the CLI (it may have been blocked or killed before producing any)";
}

ProviderTest testProvider(platform::LoginShell& shell, AIProvider provider) {
  std::string name(providerName(provider));
  auto path = locateExecutable(shell, provider);
  // The second field marks the test as failed.
  if (!path) return {name + " isn't installed / not on your PATH", true};
  platform::RunOptions options;
  options.executable = *path;
  options.arguments = {"--version"};
  options.environment = shell.childEnvironment();
  // A tool that never answers must not hold the test for ever.
  options.timeLimit = kVersionProbeLimitSeconds;
  options.ownProcessGroup = true;
  options.nullStandardInput = true;
  options.drainAfterExit = 0.5;
  platform::ProcessResult r = platform::ProcessRunner::run(options);
  // A non-zero status reports stderr, or "couldn't reach <name>" when stderr is empty.
  if (r.status != 0) {
    std::string err = trimmed(r.stderrText);
    return {err.empty() ? "couldn't reach " + name : err, true};
  }
  std::string out = trimmed(r.stdoutText);
  // When there is no newline, find gives npos and the whole output is kept: "tool 1.2.3\nextra"
  // yields "tool 1.2.3".
  std::string first = out.substr(0, out.find('\n'));
  first = trimmed(first);
  return {first.empty() ? "connected" : first, false};
}

namespace {
// Set once the process is ending: a check still running stops after the probe
// in hand instead of starting the next one.
std::atomic<bool>& availabilityStopping() {
  static std::atomic<bool> stopping{false};
  return stopping;
}
SerialQueue& availabilityQueue() {
  // Never destroyed; finishAIAvailabilityCheck waits for it before exit.
  static auto* queue = new SerialQueue("com.corvane.ai.availability");
  return *queue;
}
}  // namespace

namespace {
// The check; `stoppable` ends it early (answering nothing) once the process is ending.
std::optional<bool> checkAvailability(platform::LoginShell& shell, bool stoppable) {
  bool found = false;
  for (auto p : kAllProviders) {
    // The stop flag is read before each probe, so a stop that arrives during a probe takes effect
    // before the next one.
    if (stoppable && availabilityStopping().load()) return std::nullopt;
    if (locateExecutable(shell, p)) {
      found = true;
      break;
    }
  }
  // An early stop returns before this point and leaves any earlier answer in place.
  std::lock_guard lock(availabilityMutex());
  availabilityFlag() = found;
  return found;
}
}  // namespace

// A non-stoppable check always reaches a value, so value_or only unwraps it.
bool checkAIAvailabilityNow(platform::LoginShell& shell) { return checkAvailability(shell, false).value_or(false); }

void refreshAIAvailability(std::shared_ptr<platform::LoginShell> shell) {
  // After finishAIAvailabilityCheck, nothing more is posted.
  if (availabilityStopping().load()) return;
  // The closure owns a copy of the shell pointer, so the shell outlives the queued check.
  availabilityQueue().post([shell = std::move(shell)] { (void)checkAvailability(*shell, true); });
}

void finishAIAvailabilityCheck() {
  // A check left running would meet the process's static objects being
  // destroyed under it (the availability flag and its lock) once main returns.
  availabilityStopping().store(true);
  // A check queued but not yet started sees the flag at its first probe and returns at once.
  availabilityQueue().flush();
}

std::optional<bool> aiAvailability() {
  std::lock_guard lock(availabilityMutex());
  return availabilityFlag();
}

void installAiSettingsServices(std::shared_ptr<platform::LoginShell> shell, records::SettingsServicesHub& hub) {
  hub.update([&shell](records::SettingsServices& s) {
    s.locateAIExecutable = [shell](const std::string& provider) -> std::optional<std::string> {
      auto p = providerFromName(provider);
      // An unknown provider name answers nullopt without any probe.
      if (!p) return std::nullopt;
      return locateExecutable(*shell, *p);
    };
    s.aiAvailable = [] { return aiAvailability(); };
  });
}

}  // namespace corvane::ai
