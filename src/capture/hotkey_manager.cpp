/*
 * Turns the accelerator texts stored in the settings into global hotkeys on an input service, and
 * routes their press and release events to the manager's callbacks. attach must come first: it
 * installs the service's hotkey handler and the hook that later receives fallbacks and the
 * tray-tap key. registerAll resolves the four accelerators and registers the action slot, the
 * shortlist slot, then the clip and follow-up aliases through registerHotkey. Failed combinations
 * are passed to the mouse hook as fallbacks. Events arrive from the service through
 * handleHotkeyEvent, are reposted to the main queue, and dispatch picks a callback by slot id and
 * press direction.
 */
#include "capture/hotkey_manager.h"

#include <vector>

#include "capture/mouse_hook.h"
#include "core/queue.h"
#include "records/app_log.h"

namespace corvane::capture {

namespace {

// A stored binding is returned as it is, even an empty text; the fallback is used only when the
// key is absent.
std::string bindingOr(const records::Settings& settings, const char* key, const char* fallback) {
  auto it = settings.bindings.find(key);
  return it != settings.bindings.end() ? it->second : fallback;
}

}  // namespace

std::string actionAccelerator(const records::Settings& s) { return bindingOr(s, "run_action", "Option+A"); }
std::string clipAccelerator(const records::Settings& s) { return bindingOr(s, "clip", "Option+C"); }
std::string followupAccelerator(const records::Settings& s) { return bindingOr(s, "clip_followup", "Option+X"); }
// The shortlist has no default of its own. With neither "shortlist" nor "clip_followup" stored,
// both resolve to "Option+X", and registerAll then frees the follow-up slot as a duplicate of the
// shortlist.
std::string shortlistAccelerator(const records::Settings& s) {
  auto it = s.bindings.find("shortlist");
  if (it != s.bindings.end()) return it->second;
  return followupAccelerator(s);
}

// Slot bookkeeping starts over for the new service: registered_ is emptied, and nothing is
// unregistered on any earlier service.
void HotkeyManager::attach(std::shared_ptr<platform::InputService> service, MouseHook* hook) {
  if (service) service->setHotkeyHandler([this](int id, bool pressed) { handleHotkeyEvent(id, pressed); });
  std::lock_guard lock(mutex_);
  service_ = std::move(service);
  hook_ = hook;
  registered_.clear();
}

// The slot's earlier registration is dropped first, so a parse or service failure leaves the slot
// empty rather than holding its old keys. The service pointer is copied under the lock and used
// outside it. Only after the service accepts the keys is the parsed accelerator recorded;
// CORVANE_TRY returns the service's error before that.
Result<void> HotkeyManager::registerHotkey(int id, const std::string& accelerator) {
  std::shared_ptr<platform::InputService> service;
  {
    std::lock_guard lock(mutex_);
    service = service_;
  }
  unregisterSlot(id);
  auto parsed = parseAccelerator(accelerator);
  if (!parsed) return fail("unparseable accelerator");
  if (!service) return fail("no input service");
  CORVANE_TRY(service->registerHotkey(id, parsed->keyCode, parsed->modifiers));
  registered_[id] = *parsed;
  return ok();
}

// The service is asked to unregister only when the id was recorded, so an unknown or already freed
// slot makes no service call.
void HotkeyManager::unregisterSlot(int id) {
  std::shared_ptr<platform::InputService> service;
  {
    std::lock_guard lock(mutex_);
    service = service_;
  }
  if (registered_.erase(id) && service) service->unregisterHotkey(id);
}

void HotkeyManager::unregisterAll() {
  std::shared_ptr<platform::InputService> service;
  {
    std::lock_guard lock(mutex_);
    service = service_;
  }
  for (const auto& [id, accelerator] : registered_)
    if (service) service->unregisterHotkey(id);
  registered_.clear();
}

// Order decides clashes: the action slot is registered first and always tried; the shortlist
// yields to it, and the clip and follow-up aliases yield to either. A shortlist equal to the
// action counts as a failure, while an alias skipped as a duplicate does not. Returns the joined
// failure message, also kept as lastFailure_, or nullopt.
std::optional<std::string> HotkeyManager::registerAll() {
  auto settings = settings_->load();
  const std::string action = actionAccelerator(settings);
  const std::string shortlist = shortlistAccelerator(settings);
  const std::string clip = clipAccelerator(settings);
  const std::string followup = followupAccelerator(settings);

  std::vector<std::string> failures;
  std::vector<FallbackHotkey> fallbacks;
  // Every failure is listed by label and text. Only texts that parse also become fallbacks, which
  // carry the key code, modifier flags and action id for the mouse hook to match.
  auto record = [&](const char* label, const std::string& accelerator, const char* actionId) {
    failures.push_back(std::string(label) + " (" + accelerator + ")");
    if (auto parsed = parseAccelerator(accelerator))
      fallbacks.push_back({parsed->keyCode, modifiersToFlags(parsed->modifiers), actionId});
  };
  // Two texts for one combination ("Alt+C", "Option+C") are one hotkey: a
  // second grab of the same keys would silently replace the first.
  auto same = [](const std::string& a, const std::string& b) {
    auto pa = parseAccelerator(a), pb = parseAccelerator(b);
    // Parsed accelerators are compared as combinations; if either text fails to parse, the raw
    // texts are compared instead.
    return pa && pb ? *pa == *pb : a == b;
  };

  if (!registerHotkey(kActionHotkeyId, action)) record("Corvane Action", action, "run_action");
  // A shortlist equal to the action gets no fallback, because the action slot already holds those
  // keys.
  if (same(shortlist, action)) {
    unregisterSlot(kShortlistHotkeyId);
    failures.push_back("Shortlist (" + shortlist + ")");
  } else if (!registerHotkey(kShortlistHotkeyId, shortlist)) {
    record("Shortlist", shortlist, "shortlist");
  }
  // An alias equal to the shortlist or the action is freed without being reported and without a
  // fallback.
  auto registerAlias = [&](int id, const std::string& accelerator, const char* label, const char* actionId) {
    if (same(accelerator, shortlist) || same(accelerator, action)) {
      unregisterSlot(id);
      return;
    }
    if (!registerHotkey(id, accelerator)) record(label, accelerator, actionId);
  };
  registerAlias(kClipHotkeyId, clip, "Shortlist (⌥C alias)", "clip");
  registerAlias(kFollowupHotkeyId, followup, "Follow-up (legacy)", "clip_followup");

  // The trigger key follows the shortlist text even when its registration failed; it is empty only
  // when the text does not parse.
  std::optional<uint16_t> triggerKey;
  if (auto parsed = parseAccelerator(shortlist)) triggerKey = parsed->keyCode;
  MouseHook* hook;
  {
    std::lock_guard lock(mutex_);
    shortlistTriggerKey_ = triggerKey;
    hook = hook_;
  }
  // The fallback list is sent even when empty, replacing whatever the hook held before. A missing
  // tray-tap binding is passed to trayTapKeyFromText as an empty view.
  if (hook) {
    hook->setFallbackHotkeys(fallbacks);
    auto tap = settings.bindings.find(kTrayTapBinding);
    hook->setTrayTapKey(trayTapKeyFromText(tap == settings.bindings.end() ? std::string_view() : std::string_view(tap->second)));
  }

  std::optional<std::string> message;
  if (!failures.empty()) {
    std::string joined;
    // Joins the entries with ", " and no separator before the first, e.g. "Corvane Action
    // (Option+A), Shortlist (Option+X)".
    for (const auto& f : failures) joined += (joined.empty() ? "" : ", ") + f;
    message = joined + " couldn't be registered — likely already used by another app. Pick a different shortcut.";
    records::appLog(records::LogLevel::Warn, "hotkeys", *message);
  } else {
    records::appLog(records::LogLevel::Info, "hotkeys",
                    "registered ok: action=" + action + " shortlist=" + shortlist + " clip=" + clip +
                        " followup=" + followup);
  }
  std::lock_guard lock(mutex_);
  lastFailure_ = message;
  return message;
}

// This runs on the service's thread. Posting moves the callbacks onto the main queue. The task
// captures this, so the manager has to outlive any task still queued.
void HotkeyManager::handleHotkeyEvent(int id, bool pressed) {
  mainQueue().post([this, id, pressed] { dispatch(id, pressed); });
}

// While the hook reports actions disabled, every event, release included, is dropped and logged. A
// release matters only for the shortlist slot. Unknown ids and unset callbacks do nothing.
void HotkeyManager::dispatch(int id, bool pressed) {
  MouseHook* hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook && !hook->actionsEnabled()) {
    records::appLog(records::LogLevel::Warn, "hotkeys",
                    "blocked hotkey id=" + std::to_string(id) +
                        " — actionsEnabled=false (Settings open or capture in progress?)");
    return;
  }
  const std::function<void()>* callback = nullptr;
  if (!pressed) {
    if (id == kShortlistHotkeyId) callback = &onShortlistUp;
  } else if (id == kActionHotkeyId) {
    callback = &onAction;
  } else if (id == kClipHotkeyId) {
    callback = &onClip;
  } else if (id == kFollowupHotkeyId) {
    callback = &onFollowup;
  } else if (id == kShortlistHotkeyId) {
    callback = &onShortlistDown;
  }
  if (callback && *callback) (*callback)();
}

std::optional<std::string> HotkeyManager::lastFailure() const {
  std::lock_guard lock(mutex_);
  return lastFailure_;
}

std::optional<uint16_t> HotkeyManager::shortlistTriggerKey() const {
  std::lock_guard lock(mutex_);
  return shortlistTriggerKey_;
}

}  // namespace corvane::capture
