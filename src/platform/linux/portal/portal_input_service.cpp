// The portal service as its callers see it: starting and stopping the event
// thread, the wanted hotkeys, the status for Settings, and the waits tests use.
#include "platform/linux/portal/portal_input_service.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/portal/portal_internal.h"

namespace corvane::platform {

namespace portal_detail {

// A null `options.clock` means the system clock. The queue posts to this service's own main
// context.
PortalService::PortalService(PortalOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &systemClock()),
      context_(g_main_context_new()),
      queue_(context_, "com.corvane.portal") {}

// Stopping first joins the event thread, so it no longer uses the context when it is unreferenced.
PortalService::~PortalService() {
  stop();
  g_main_context_unref(context_);
}

// `startMutex_` serializes start and stop; a second start while the thread exists is a no-op.
Result<void> PortalService::start() {
  std::lock_guard startLock(startMutex_);
  if (thread_.joinable()) return ok();
  stopping_ = false;
  std::promise<std::string> connected;
  auto answer = connected.get_future();
  // `connected` lives on this stack. `start` blocks on `answer.get()` until `run` sets it, where
  // an empty string means connected.
  thread_ = std::thread([this, &connected] { run(connected); });
  std::string failure = answer.get();
  // On failure the thread is joined and reset, so a later `start` can try again.
  if (!failure.empty()) {
    thread_.join();
    thread_ = std::thread();
    return fail(failure);
  }
  {
    std::lock_guard lock(mutex_);
    setupQueued_ = false;
  }
  // Zero gather time: the first setup is queued at once rather than after the default 60 ms used
  // to batch registrations.
  scheduleSetup(Duration(0));
  return ok();
}

void PortalService::stop() {
  std::lock_guard startLock(startMutex_);
  if (!thread_.joinable()) return;
  // `stopping_` is set before the quit task is posted. The wakeup makes an event loop blocked in
  // poll see the new task.
  stopping_ = true;
  queue_.post([this] { g_main_loop_quit(loop_); });
  g_main_context_wakeup(context_);
  thread_.join();
  thread_ = std::thread();
}

bool PortalService::trusted() const {
  std::lock_guard lock(mutex_);
  // Trusted needs a running service, an open session, at least one wanted hotkey, and a bound
  // entry for every wanted one; the bound trigger text itself is not compared.
  if (!running_ || !status_.sessionOpen || wanted_.empty()) return false;
  for (const auto& [id, want] : wanted_) {
    auto it = bound_.find(shortcutIdFor(id));
    if (it == bound_.end()) return false;
  }
  return true;
}

void PortalService::setEventHandler(EventHandler handler) {
  std::lock_guard lock(mutex_);
  eventHandler_ = std::move(handler);
}
void PortalService::setHotkeyHandler(HotkeyHandler handler) {
  std::lock_guard lock(mutex_);
  hotkeyHandler_ = std::move(handler);
}

Result<void> PortalService::registerHotkey(int id, uint16_t keyCode, uint32_t modifiers) {
  std::optional<std::string> trigger;
  // Without `triggerFor`, every registration fails here.
  if (options_.triggerFor) trigger = options_.triggerFor(keyCode, modifiers);
  if (!trigger) return fail("this key has no name the desktop portal understands");
  std::string description = options_.describe ? options_.describe(id) : shortcutIdFor(id);
  {
    std::lock_guard lock(mutex_);
    auto& slot = wanted_[id];
    // An unchanged registration schedules nothing. A changed one waits the default gather time, so
    // several registrations go to the portal in one setup.
    if (slot.trigger == *trigger && slot.description == description) return ok();
    slot = {*trigger, description};
  }
  scheduleSetup();
  return ok();
}

void PortalService::unregisterHotkey(int id) {
  // The portal has no call to drop one shortcut: it stays bound and its
  // presses are no longer passed on.
  std::lock_guard lock(mutex_);
  wanted_.erase(id);
}

void PortalService::setDecidedButtons(std::vector<int64_t> buttons) {
  // Pointer buttons cannot be decided on Wayland; the list is kept empty.
  (void)buttons;
}

PortalStatus PortalService::status() const {
  std::lock_guard lock(mutex_);
  // The shortcut list is rebuilt from `wanted_`, so a shortcut still bound but no longer wanted is
  // not shown.
  PortalStatus copy = status_;
  copy.shortcuts.clear();
  for (const auto& [id, want] : wanted_) {
    PortalShortcut s;
    s.id = id;
    s.shortcutId = shortcutIdFor(id);
    s.preferredTrigger = want.trigger;
    auto it = bound_.find(s.shortcutId);
    if (it != bound_.end()) {
      s.bound = true;
      s.boundTrigger = it->second;
    }
    copy.shortcuts.push_back(std::move(s));
  }
  return copy;
}

Result<void> PortalService::configureShortcuts() {
  if (!running_) return fail("global shortcuts are not running");
  // Stays a failure if the queue drops the task because the event thread stopped.
  Result<void> outcome = fail("global shortcuts stopped");
  queue_.runSync([this, &outcome] {
    uint32_t version;
    std::string session;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock so that the blocking D-Bus call below runs without holding `mutex_`.
      version = status_.version;
      session = status_.sessionOpen ? sessionPath_ : std::string();
    }
    if (version < 2) {
      outcome = fail(
          "This desktop's portal cannot open its shortcut settings; change the keys in the desktop's own keyboard "
          "settings.");
      return;
    }
    if (session.empty()) {
      outcome = fail("The desktop portal has no shortcuts session for Corvane yet.");
      return;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, kShortcutsIface, "ConfigureShortcuts",
        g_variant_new("(so@a{sv})", "", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      outcome = fail("The desktop portal did not open its shortcut settings: " + errorText(error));
      return;
    }
    g_variant_unref(reply);
    outcome = ok();
  });
  return outcome;
}

void PortalService::expireHeldShortcuts() {
  // `held_` belongs to the event thread; any other caller re-enters there through `runSync`.
  if (!queue_.runsTasksInCurrentSequence()) {
    queue_.runSync([this] { expireHeldShortcuts(); });
    return;
  }
  const MonoTime now = clock_->monotonicNow();
  std::vector<int> expired;
  for (auto it = held_.begin(); it != held_.end();) {
    // With the default 10 s time-out, a press that arrived at t is released at the first call made
    // at t + 10 s or later.
    if (now - it->second >= options_.releaseTimeout) {
      expired.push_back(it->first);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  // Ids are collected first and delivered only after the loop has finished erasing from `held_`.
  for (int id : expired) {
    note("no release came for " + shortcutIdFor(id) + "; released after the time-out");
    deliver(id, false);
  }
}

bool PortalService::settle(Duration limit) {
  // Uses the steady clock, not `clock_`, so a test clock does not stretch the wait. It polls every
  // 5 ms; a stopped service counts as settled, and false means the limit ran out.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running_) return true;
    bool idle = false;
    queue_.runSync([this, &idle] {
      std::lock_guard lock(mutex_);
      idle = !busy_ && !setupQueued_;
    });
    if (idle) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace portal_detail

std::shared_ptr<PortalInputService> makePortalInputService(PortalOptions options) {
  return std::make_shared<portal_detail::PortalService>(std::move(options));
}

}  // namespace corvane::platform
