/*
 * Decodes the cloud configuration and drives the ledger's sync. startSync posts a self re-arming
 * timer chain onto the options' queue; it calls syncTick after a jittered first delay and then
 * once per period. Each tick pushes the stats JSON, more rarely after failures, and pulls remote
 * insights. flushSync and refreshNow run work on the queue through runAndWait and block the caller
 * for a bounded time. The account link is replaced under linkMutex_ and copied out before use.
 * Queued tasks hold the ledger weakly, so a released ledger runs nothing further.
 */
#include "insights/cloud_ledger.h"

#include <condition_variable>
#include <mutex>

#include "bridge/shell_hooks.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "insights/stats.h"

namespace corvane::insights {

// Missing or null members keep their defaults. A member of the wrong type also discards every
// member already read, so {"enabled":true,"authToken":5} decodes as disabled.
CloudConfig decodeCloudConfig(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return {};
  CloudConfig config;
  const Json& o = *parsed;
  auto readText = [&](const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (auto it = o.find("enabled"); it != o.end() && !it->is_null()) {
    if (!it->is_boolean()) return {};
    config.enabled = it->get<bool>();
  }
  if (!readText("insightsURL", config.insightsURL) || !readText("getInsightsURL", config.getInsightsURL) ||
      !readText("authToken", config.authToken))
    return {};
  return config;
}

CloudConfig loadCloudConfig() {
  // The read is capped at 64 KiB; a failed read yields the disabled default.
  auto text = readFileLimited(bundledResourceDirectory() / "cloud.json", 64 * 1024);
  if (!text) return {};
  return decodeCloudConfig(*text);
}

namespace {
// The lambda captures the shared_ptr, so the ledger's options keep the statistics alive as long as
// the ledger.
CloudLedger::Options overStats(std::shared_ptr<Stats> stats) {
  CloudLedger::Options options;
  options.stats = [stats = std::move(stats)]() -> Stats& { return *stats; };
  return options;
}
}  // namespace

CloudLedger::CloudLedger(std::shared_ptr<Stats> stats) : CloudLedger(overStats(std::move(stats))) {}

// Fills in each option left unset; stats has no default. The default generator sits behind a mutex
// because random is called both by startSync on the caller's thread and by syncTick.
CloudLedger::CloudLedger(Options options) : options_(std::move(options)) {
  if (!options_.queue) options_.queue = std::make_shared<SerialQueue>("com.corvane.cloudledger");
  if (!options_.clock) options_.clock = &systemClock();
  if (!options_.http) options_.http = defaultHttpSender();
  if (!options_.config) options_.config = loadCloudConfig;
  if (!options_.random) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mutex = std::make_shared<std::mutex>();
    options_.random = [engine, mutex] {
      std::lock_guard lock(*mutex);
      return (*engine)();
    };
  }
}

// Cancels on the queue itself: inline when already there, otherwise through runSync. This keeps
// the cancel from racing a task that is re-arming timer_.
CloudLedger::~CloudLedger() {
  if (options_.queue->runsTasksInCurrentSequence()) timer_.cancel();
  else options_.queue->runSync([this] { timer_.cancel(); });
}

void CloudLedger::setAccountLink(CloudAccountLink link) {
  std::lock_guard lock(linkMutex_);
  link_ = std::make_shared<CloudAccountLink>(std::move(link));
}

void CloudLedger::startSync() {
  // started_ is set only when enabled, and flushIfStarted relies on that.
  if (!options_.config().enabled) return;
  started_ = true;
  // Uniform in [0, 300] seconds, to the millisecond.
  auto jitter = std::chrono::milliseconds(options_.random() % (kCloudFirstSyncJitter.count() * 1000 + 1));
  MonoTime due = options_.clock->monotonicNow() + kCloudFirstSyncDelay + jitter;
  // Empty when no shared_ptr owns the ledger, and the posted task then returns without scheduling
  // anything.
  std::weak_ptr<CloudLedger> weak = weak_from_this();
  options_.queue->post([weak, due] {
    auto self = weak.lock();
    if (!self) return;
    // Re-arms itself by whole periods, holding the ledger weakly.
    struct Arm {
      static void at(const std::weak_ptr<CloudLedger>& weak, MonoTime due) {
        auto self = weak.lock();
        if (!self) return;
        // The delay is measured to an absolute due time and clamped at zero, so a late tick does
        // not shift later ones.
        auto delay = std::max(Duration(0), std::chrono::duration_cast<Duration>(due - self->options_.clock->monotonicNow()));
        self->timer_ = self->options_.queue->postDelayed(delay, [weak, due] {
          if (auto ledger = weak.lock()) ledger->syncTick();
          // Re-arms from the previous due time, not from now. The chain ends once at finds the
          // ledger gone.
          at(weak, due + kCloudSyncPeriod);
        });
      }
    };
    Arm::at(weak, due);
  });
}

// On the queue itself the work runs inline, since waiting for a task queued behind the caller
// would deadlock. Otherwise this waits up to `wait`; on timeout it returns while the task may
// still run, which is why the signal is shared.
void CloudLedger::runAndWait(Duration wait, std::function<void(CloudLedger&)> work) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto signal = std::make_shared<Signal>();
  // The pass holds the ledger weakly (a ledger already gone runs nothing) and
  // lets go of it before signalling, so the last owner never ends up being
  // the ledger's own queue thread. A ledger no shared_ptr owns (a test's) is
  // used as it is: its owner waits.
  std::weak_ptr<CloudLedger> weak = weak_from_this();
  // Tells a ledger that was never shared_ptr-owned apart from one already destroyed; both give an
  // expired weak pointer at run time.
  bool owned = !weak.expired();
  auto task = [weak, owned, raw = this, signal, work = std::move(work)] {
    {
      std::shared_ptr<CloudLedger> self = weak.lock();
      if (self) work(*self);
      else if (!owned) work(*raw);
    }
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->cv.notify_all();
  };
  if (options_.queue->runsTasksInCurrentSequence()) {
    task();
    return;
  }
  options_.queue->post(std::move(task));
  std::unique_lock lock(signal->mutex);
  // The predicate covers spurious wakeups and a task that finished before the wait began.
  signal->cv.wait_for(lock, wait, [&] { return signal->done; });
}

void CloudLedger::flushSync(Duration wait) {
  if (!options_.config().enabled) return;
  runAndWait(wait, [](CloudLedger& self) { self.syncTick(); });
}

void CloudLedger::refreshNow(Duration wait) {
  if (!options_.config().enabled) return;
  runAndWait(wait, [](CloudLedger& self) {
    // The configuration is read again on the queue, since it may change between the enabled check
    // and the run.
    CloudConfig config = self.options_.config();
    if (config.enabled) self.pullInsights(config, /*force=*/true);
  });
}

void CloudLedger::syncTick() {
  CloudConfig config = options_.config();
  if (!config.enabled) return;
  int n = consecutiveInsightsFailures_;
  // After n failures a push happens with probability 1/2^min(n,4): half of the ticks after one
  // failure, and one in 16 from four failures on. A success resets the count.
  bool push = n == 0 || options_.random() % (uint64_t{1} << std::min(n, 4)) == 0;
  if (push) {
    if (pushInsights(config)) consecutiveInsightsFailures_ = 0;
    else ++consecutiveInsightsFailures_;
  }
  pullInsights(config, /*force=*/false);
}

// Prefers a non-empty identity token from the link, waiting up to kCloudTokenWait, then falls back
// to the configured authToken. With neither, no Authorization header is sent.
std::optional<std::string> CloudLedger::bearerToken(const CloudConfig& config) {
  std::shared_ptr<CloudAccountLink> link;
  {
    std::lock_guard lock(linkMutex_);
    link = link_;
  }
  if (link && link->identityToken) {
    if (auto token = link->identityToken(kCloudTokenWait); token && !token->empty()) return token;
  }
  if (!config.authToken.empty()) return config.authToken;
  return std::nullopt;
}

bool CloudLedger::pushInsights(const CloudConfig& config) {
  // A rejected address counts as a failed push and adds to the back-off.
  if (!checkRequestAddress(config.insightsURL)) return false;
  HttpRequest request;
  request.method = "POST";
  request.url = config.insightsURL;
  request.timeout = kCloudRequestTimeout;
  request.headers.emplace_back("Content-Type", "application/json");
  if (auto token = bearerToken(config)) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = options_.stats().insightsJSON();
  auto response = options_.http(request, kCloudRequestWait);
  return response && response->status >= 200 && response->status <= 299;
}

void CloudLedger::pullInsights(const CloudConfig& config, bool force) {
  // Early returns before the flag is set (no URL, not signed in, rejected address) leave later
  // ticks free to try again.
  if (didPullCloudInsights_ && !force) return;
  if (config.getInsightsURL.empty()) return;
  std::shared_ptr<CloudAccountLink> link;
  {
    std::lock_guard lock(linkMutex_);
    link = link_;
  }
  if (!link || !link->signedIn || !link->signedIn()) return;
  if (!checkRequestAddress(config.getInsightsURL)) return;
  didPullCloudInsights_ = true;  // before sending: a failed pull is not retried this run

  HttpRequest request;
  request.url = config.getInsightsURL;
  request.timeout = kCloudRequestTimeout;
  if (auto token = bearerToken(config)) request.headers.emplace_back("Authorization", "Bearer " + *token);
  auto response = options_.http(request, kCloudRequestWait);
  // A failed or empty response is dropped; since the flag is already set, only a forced refresh
  // pulls again.
  if (!response || response->body.empty() || response->status < 200 || response->status > 299) return;
  // account:updated is emitted only when the merge reports success and the link can supply the
  // account JSON.
  if (options_.stats().mergeRemote(response->body) && link->accountObjectJson)
    bridge::emitEvent("account:updated", link->accountObjectJson());
}

int CloudLedger::consecutiveFailures() {
  int value = 0;
  // runSync reads the field on the queue, in order with the sync tasks that change it.
  options_.queue->runSync([&] { value = consecutiveInsightsFailures_; });
  return value;
}

bool CloudLedger::didPull() {
  bool value = false;
  options_.queue->runSync([&] { value = didPullCloudInsights_; });
  return value;
}

void CloudLedger::flushIfStarted(Duration wait) {
  // started_ is atomic, so this can be called from any thread.
  if (started_) flushSync(wait);
}

}  // namespace corvane::insights
