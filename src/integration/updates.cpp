/*
 * Answers the update commands from a build configuration file, the user's defaults and a fetched
 * feed. The feed text from fetchFeed is parsed into either the history entries or the first newer
 * release. Scheduled checks are posted on a task queue, and each one re-arms the next while the
 * switch stays on; mutex_ guards the queue, the announcer and the pending task. RelaunchGate keeps
 * its state behind a shared pointer that posted tasks reach only weakly. While an AI run lasts,
 * the gate holds a relaunch, shows its notice once, then polls on the main queue.
 */
#include "integration/updates.h"

#include <condition_variable>
#include <thread>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/version.h"
#include "records/app_log.h"

namespace corvane::integration {
namespace fs = std::filesystem;

namespace {

// An em dash, reported in place of a version or build that is not a string.
constexpr std::string_view kDash = "\u2014";

std::string stringOrDash(const std::optional<Json>& v) {
  return v && v->is_string() ? v->get<std::string>() : std::string(kDash);
}

}  // namespace

UpdateConfig UpdateConfig::load(const fs::path& file) {
  UpdateConfig c;
  // Read at most 1 << 16 = 65536 bytes; a missing or unreadable file leaves every field empty.
  auto text = readFileLimited(file, 1 << 16);
  if (!text) return c;
  // Parsed without exceptions, so malformed text yields a value that is not an object and the
  // configuration stays empty.
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return c;
  // Values are kept as written; their types are checked where they are read, in status() and
  // feedAddress().
  auto take = [&](const char* key) -> std::optional<Json> {
    auto it = j.find(key);
    return it == j.end() ? std::nullopt : std::optional<Json>(*it);
  };
  c.feedURL = take("feedURL");
  c.checkIntervalSeconds = take("checkIntervalSeconds");
  c.automaticChecks = take("automaticChecks");
  c.build = take("build");
  return c;
}

Json UpdateStatus::toJson() const {
  Json j = Json::object();
  j["version"] = version;
  j["build"] = build;
  j["automaticChecks"] = automaticChecks;
  j["checkIntervalSeconds"] = checkIntervalSeconds;
  return j;
}

bool isFeedAddress(std::string_view text) {
  std::string_view rest;
  if (startsWith(toLowerAscii(text.substr(0, 8)), "https://")) rest = text.substr(8);
  else if (startsWith(toLowerAscii(text.substr(0, 7)), "http://")) rest = text.substr(7);
  else return false;
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (unsigned char ch : text)
    if (ch <= 0x20 || ch == 0x7f) return false;
  return true;
}

UpdateService::UpdateService(Options options) : options_(std::move(options)) {
  // With no fetcher given, the real HTTP one is used.
  if (!options_.fetcher) options_.fetcher = makeHttpFeedFetcher();
}

UpdateStatus UpdateService::status() const {
  UpdateStatus s;
  s.version = stringOrDash(options_.version);
  s.build = stringOrDash(options_.config.build);
  const auto& interval = options_.config.checkIntervalSeconds;
  if (interval && interval->is_number()) {
    const double v = interval->get<double>();
    // The bounds keep the conversion to int64_t defined: 3600.7 becomes 3600, while 1e19 leaves
    // the default 86400.
    if (v >= -9.2e18 && v <= 9.2e18) s.checkIntervalSeconds = int64_t(v);
  }
  bool fallback = true;
  if (options_.config.automaticChecks && options_.config.automaticChecks->is_boolean())
    fallback = options_.config.automaticChecks->get<bool>();
  // Order of precedence: the user's saved switch, then a boolean in the configuration, then true.
  s.automaticChecks = options_.defaults ? options_.defaults->getBool(kAutomaticChecksKey, fallback) : fallback;
  return s;
}

void UpdateService::setAutomaticChecks(bool on) {
  // A failed save is only logged; the running schedule still follows `on`.
  if (options_.defaults)
    records::logWriteFailure(options_.defaults->set(kAutomaticChecksKey, on), "updates",
                             "automatic checks setting not saved");
  std::lock_guard lock(mutex_);
  // Before startScheduler there is no schedule to change.
  if (!queue_) return;
  if (on) scheduleNext();
  else next_.cancel();
}

std::optional<std::string> UpdateService::feedAddress() const {
  std::optional<std::string> text;
  // A saved address takes precedence; when it is invalid the result is nullopt, and the configured
  // address is not tried.
  if (options_.defaults) text = options_.defaults->getString(kFeedUrlKey);
  if (!text && options_.config.feedURL && options_.config.feedURL->is_string())
    text = options_.config.feedURL->get<std::string>();
  if (!text || !isFeedAddress(*text)) return std::nullopt;
  return text;
}

Result<std::string> UpdateService::fetchFeed() const {
  const auto address = feedAddress();
  if (!address) return fail(std::string(kNoFeed));
  FetchOutcome got = options_.fetcher->get(*address, options_.timeLimit, kMaxFeedBytes);
  if (got.timedOut) return fail(std::string(kTimedOut));
  // An error page is no feed: "[]" would read as "no releases".
  if (got.httpStatus >= 400) return fail(std::string(kUnreachable));
  // The transfer's own failure text is used when it has one.
  if (!got.body) return fail(got.error.empty() ? std::string(kUnreachable) : got.error);
  return std::move(*got.body);
}

Result<Json> UpdateService::history() {
  CORVANE_TRY_ASSIGN(feed, fetchFeed());
  // Expat hands over only valid UTF-8 and the serialiser replaces anything
  // else, so encoding the entries cannot fail.
  return historyEntries(parseAppcast(feed));
}

Result<std::optional<UpdateService::Newer>> UpdateService::check() {
  CORVANE_TRY_ASSIGN(feed, fetchFeed());
  const std::string current = stringOrDash(options_.version);
  // The feed lists the newest release first; items may number themselves
  // differently (a short version on one, only a build number on another), so
  // only the first versioned item is compared with this version.
  for (const Release& r : parseAppcast(feed)) {
    // The short version is preferred, and the build number is used when it is missing.
    const std::string& v = r.shortVersion.empty() ? r.version : r.shortVersion;
    if (v.empty()) continue;
    // "1.10" against a current "1.9" compares greater numerically, so it is reported.
    if (compareVersions(v, current) > 0) return std::optional<Newer>(Newer{v, r.title, r.link});
    break;
  }
  return std::optional<Newer>();
}

void UpdateService::startScheduler(std::shared_ptr<TaskQueue> queue, std::function<void(const CheckReport&)> announce) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
  announce_ = std::move(announce);
  // queue_ is set before scheduleNext, which posts on it.
  if (status().automaticChecks) scheduleNext();
}

bool UpdateService::checkNow() {
  std::lock_guard lock(mutex_);
  // Returning false tells the command handler to run the check itself instead.
  if (!queue_) return false;
  queue_->post([this] { runCheck(true); });
  return true;
}

void UpdateService::scheduleNext() {
  // Called with mutex_ held.
  const int64_t seconds = std::max<int64_t>(60, status().checkIntervalSeconds);
  // The check runs without the lock; re-arming relocks and happens only if the switch is still on,
  // so switching off during a check ends the chain.
  next_ = queue_->postDelayed(std::chrono::seconds(seconds), [this] {
    runCheck(false);
    std::lock_guard lock(mutex_);
    if (status().automaticChecks) scheduleNext();
  });
}

void UpdateService::runCheck(bool userInitiated) {
  CheckReport report;
  report.userInitiated = userInitiated;
  auto found = check();
  if (found) report.newer = *found;
  else report.failure = found.error();
  // Automatic checks stay quiet unless there is something to install.
  if (!userInitiated && !report.newer) return;
  // The announcer is copied under the lock and called outside it, because the callback may call
  // back into the service, and mutex_ does not allow re-entry.
  std::function<void(const CheckReport&)> announce;
  {
    std::lock_guard lock(mutex_);
    announce = announce_;
  }
  if (announce) announce(report);
}

std::shared_ptr<UpdateService> makeBundleUpdateService(platform::UserDefaults& defaults) {
  UpdateService::Options o;
  o.config = UpdateConfig::load(executableResourceDirectory() / "update.json");
  o.version = Json(std::string(appVersion()));
  o.defaults = &defaults;
  return std::make_shared<UpdateService>(std::move(o));
}

// ---- the relaunch gate

struct RelaunchGate::State {
  // Tasks posted on `main` hold only weak references to this state, so tasks that run after the
  // gate is gone do nothing.
  TaskQueue* main = nullptr;
  Hooks hooks;
  std::mutex mutex;
  std::function<void()> pending;
  // Set from the first postponement until the pending action runs.
  bool noticeShown = false;
  TaskHandle timer;
};

RelaunchGate::RelaunchGate(TaskQueue& main, Hooks hooks) : state_(std::make_shared<State>()) {
  state_->main = &main;
  state_->hooks = std::move(hooks);
}

RelaunchGate::~RelaunchGate() {
  std::lock_guard lock(state_->mutex);
  // Cancels the next poll; the notice task and a poll already under way still hold only weak
  // references.
  state_->timer.cancel();
}

bool RelaunchGate::waiting() const {
  std::lock_guard lock(state_->mutex);
  return bool(state_->pending);
}

namespace {

// One tick of the poll: re-armed while the run goes on, so it repeats every 2 s.
void pollRelaunch(const std::weak_ptr<RelaunchGate::State>& weak);

}  // namespace

bool RelaunchGate::shouldPostpone(std::function<void()> relaunch) {
  // With no hook or no active run, the relaunch goes ahead at once.
  if (!state_->hooks.aiRunActive || !state_->hooks.aiRunActive()) return false;
  bool showNotice = false;
  {
    std::lock_guard lock(state_->mutex);
    // A later relaunch replaces the waiting one, so only the latest runs.
    state_->pending = std::move(relaunch);
    // A second update while one waits keeps the notice already on screen.
    showNotice = !state_->noticeShown;
    state_->noticeShown = true;
  }
  if (!showNotice) return true;
  std::weak_ptr<State> weak = state_;
  // The notice is shown on the main queue, and polling starts only when it is dismissed, or at
  // once when there is no notice hook.
  state_->main->post([weak] {
    auto s = weak.lock();
    if (!s) return;
    auto startPolling = [weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mutex);
      s->timer = s->main->postDelayed(kPollInterval, [weak] { pollRelaunch(weak); });
    };
    if (s->hooks.showNotice) s->hooks.showNotice(startPolling);
    else startPolling();
  });
  return true;
}

namespace {

void pollRelaunch(const std::weak_ptr<RelaunchGate::State>& weak) {
  auto s = weak.lock();
  if (!s) return;
  if (s->hooks.aiRunActive && s->hooks.aiRunActive()) {
    std::lock_guard lock(s->mutex);
    // The run is still active, so the poll is re-armed for another 2 s.
    s->timer = s->main->postDelayed(RelaunchGate::kPollInterval, [weak] { pollRelaunch(weak); });
    return;
  }
  std::function<void()> action;
  {
    std::lock_guard lock(s->mutex);
    // The timer is detached, the action is taken and the flag is reset under the lock; the action
    // runs outside the lock so it may query the gate, and a later postponement shows the notice
    // again.
    s->timer.detach();
    action = std::move(s->pending);
    s->pending = nullptr;
    s->noticeShown = false;
  }
  if (action) action();
}

}  // namespace

}  // namespace corvane::integration
