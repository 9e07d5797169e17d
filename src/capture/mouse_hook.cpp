/*
 * Connects the platform input service to a HookCore state machine and carries out the effects the
 * core collects. Input events enter on the service's event thread through handleEvent. Commands
 * from other threads are wrapped by onEventThread and posted to that thread's queue, or run in
 * place under inlineMutex_ when no service is attached. After each event, command or timer, the
 * same steps follow: the core changes, carryOut performs the effects, armDeadline reschedules the
 * core's next timer, and applyDecidedButtons pushes any changed button list to the service.
 * Callbacks and the service pointer are shared under mutex_; actionsEnabled_ and onboardingActive_
 * are atomic copies readable from any thread.
 */
#include "capture/mouse_hook.h"

#include "bridge/shell_hooks.h"
#include "core/json.h"
#include "records/app_log.h"
#include "records/settings.h"

namespace corvane::capture {

using platform::InputEvent;
using platform::Verdict;

namespace {

// Name and payload are moved into the task, so bridge::emitEvent runs later on the main queue with
// strings it owns.
void emitOnMain(std::string name, std::string payload) {
  mainQueue().post([name = std::move(name), payload = std::move(payload)] { bridge::emitEvent(name, payload); });
}

// An unset callback is not posted. Callers pass a member while holding mutex_, so the by-value
// parameter is copied under that lock.
void runOnMain(std::function<void()> callback) {
  if (callback) mainQueue().post(std::move(callback));
}

}  // namespace

std::string mouseBindingValue(const records::Settings& settings) {
  if (auto it = settings.mouse.find("name_button"); it != settings.mouse.end()) return it->second;
  if (auto it = settings.mouse.find("clip_button"); it != settings.mouse.end()) return it->second;
  return "—";
}

MouseHook::MouseHook(std::shared_ptr<records::SettingsStore> settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock), trigger_(clock) {}

MouseHook::~MouseHook() = default;

// The posted task sends the core's buttons without the equality check in applyDecidedButtons. This
// brings the new service in line with the core even when decided_ already matched. Because the
// task runs on the service's queue, decided_ stays owned by the event thread.
void MouseHook::attach(std::shared_ptr<platform::InputService> service) {
  {
    std::lock_guard lock(mutex_);
    service_ = service;
  }
  if (service) {
    service->setEventHandler([this](const InputEvent& event) { return handleEvent(event); });
    service->queue().post([this, service] {
      decided_ = core_.decidedButtons();  // a new service starts with none
      service->setDecidedButtons(decided_);
    });
  }
}

std::shared_ptr<platform::InputService> MouseHook::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

void MouseHook::setOnOpenTray(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onOpenTray_ = std::move(callback);
}

void MouseHook::setOnRunAction(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onRunAction_ = std::move(callback);
}

void MouseHook::setOnKeyCaptureTimedOut(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onKeyCaptureTimedOut_ = std::move(callback);
}

// A command gets the same carry-out steps as an event, so effects it produces are acted on at
// once. Without a service, the change runs on the caller's thread, and armDeadline cancels any
// pending deadline because there is no queue to post to.
void MouseHook::onEventThread(std::function<void(HookCore&)> change) {
  auto service = this->service();
  auto apply = [this, change = std::move(change)] {
    change(core_);
    carryOut(effects_);
    armDeadline();
    applyDecidedButtons();
  };
  if (service) {
    service->queue().post(std::move(apply));
  } else {
    std::lock_guard lock(inlineMutex_);  // no event thread: commands apply in place
    apply();
  }
}

// Without a service, commands already ran in place, so there is nothing to wait for.
void MouseHook::sync() {
  if (auto service = this->service()) service->queue().runSync([] {});
}

void MouseHook::setShortlistKeyHandler(std::function<void(const platform::InputEvent&)> handler) {
  std::lock_guard lock(mutex_);
  shortlistKeys_ = std::move(handler);
}

// Only real, non-synthetic key presses are diverted to the picker, and only while its keys are
// active and key capture is not armed, so key capture takes precedence. The handler is copied
// under mutex_ and runs on the main queue with its own copy of the event. With no handler
// installed, the event falls through to the core.
Verdict MouseHook::handleEvent(const InputEvent& event) {
  if (event.kind == platform::InputEventKind::KeyDown && !event.synthetic && shortlistKeysActive_.load() &&
      !core_.keyCaptureArmed()) {
    std::function<void(const InputEvent&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = shortlistKeys_;
    }
    if (handler) {
      mainQueue().post([handler = std::move(handler), event] { handler(event); });
      return Verdict::Swallow;
    }
  }
  // The core appends to effects_. The follow-up steps run only when it produced something, so an
  // event with no effects leaves the timer and the button list untouched.
  Verdict verdict = core_.onEvent(event, effects_);
  if (!effects_.empty()) {
    carryOut(effects_);
    armDeadline();
    applyDecidedButtons();
  }
  return verdict;
}

// Effects are performed in the order the core produced them, and the list is emptied afterwards.
// Cases that run shell callbacks take mutex_ because those callbacks are replaced from other
// threads. The closing refresh makes actionsEnabled_ match the core after every batch.
void MouseHook::carryOut(Effects& effects) {
  auto service = this->service();
  for (auto& effect : effects) {
    switch (effect.kind) {
      case Effect::Kind::KeyCaptured:
        emitOnMain("key:captured", dumpCompact(Json{{"accelerator", effect.text}}));
        break;
      case Effect::Kind::KeyCaptureCancelled:
        emitOnMain("key:captured", R"({"cancelled":true})");
        break;
      case Effect::Kind::KeyCaptureEnded:
        if (service) service->ungrabKeyboard();
        break;
      case Effect::Kind::KeyCaptureTimedOut: {
        std::lock_guard lock(mutex_);
        runOnMain(onKeyCaptureTimedOut_);
        break;
      }
      case Effect::Kind::MouseCaptured:
        emitOnMain("mouse:captured", dumpCompact(Json{{"action", effect.text}, {"button", effect.button}}));
        break;
      case Effect::Kind::MouseCaptureEnded:
        break;  // the decided buttons are applied after every batch
      case Effect::Kind::OnboardTray:
        emitOnMain("onboard:tray", "null");
        break;
      case Effect::Kind::OnboardClip:
        emitOnMain("onboard:clip", dumpCompact(Json{{"source", "mouse"}, {"button", effect.button}}));
        break;
      case Effect::Kind::OpenTray: {
        std::lock_guard lock(mutex_);
        records::appLog(records::LogLevel::Info, "capture", "option tap: toggle tray");
        runOnMain(onOpenTray_);
        break;
      }
      case Effect::Kind::RunAction: {
        std::lock_guard lock(mutex_);
        runOnMain(onRunAction_);
        break;
      }
      case Effect::Kind::Clip: {
        // Only ClipTargetKind::Followup selects the follow-up note; every other kind clips to the
        // default note, with effect.text as the source.
        auto target = effect.target == ClipTargetKind::Followup ? ClipTarget::followup() : ClipTarget::defaultNote();
        clip(target, effect.text);
        break;
      }
    }
  }
  effects.clear();
  actionsEnabled_ = core_.actionsEnabled();
}

// The delay is clamped at zero, so a deadline already past fires as soon as the queue runs it;
// e.g. deadline at 1.5 s and now 1.2 s gives 300 ms. The timer advances the core to the time it
// actually runs and repeats the full cycle, which rearms it while the core still has deadlines.
void MouseHook::armDeadline() {
  auto service = this->service();
  auto next = core_.nextDeadline();
  if (!service || !next) {
    deadline_.cancel();
    return;
  }
  auto delay = std::max(Duration::zero(), *next - clock_.monotonicNow());
  deadline_ = service->queue().postDelayed(delay, [this] {
    core_.advance(clock_.monotonicNow(), effects_);
    carryOut(effects_);
    armDeadline();
    applyDecidedButtons();
  });
}

// decided_ caches the last list sent, so the service hears only about changes.
void MouseHook::applyDecidedButtons() {
  auto buttons = core_.decidedButtons();
  if (buttons == decided_) return;
  decided_ = buttons;
  if (auto service = this->service()) service->setDecidedButtons(std::move(buttons));
}

// The service is read at call time, and the grab happens after the core enters key capture. A
// failed grab is only logged; the core stays in capture.
void MouseHook::beginKeyCapture() {
  auto service = this->service();
  onEventThread([this, service](HookCore& core) {
    core.beginKeyCapture(clock_.monotonicNow());
    if (service) {
      auto grabbed = service->grabKeyboard();
      if (!grabbed) records::appLog(records::LogLevel::Warn, "capture", "keyboard grab failed: " + grabbed.error());
    }
  });
}

void MouseHook::endKeyCapture() {
  auto service = this->service();
  onEventThread([service](HookCore& core) {
    core.endKeyCapture();
    if (service) service->ungrabKeyboard();
  });
}

void MouseHook::setKeyCaptureActive(bool active) {
  onEventThread([active](HookCore& core) { core.setKeyCaptureActive(active); });
}

void MouseHook::beginMouseCapture(std::string action) {
  onEventThread([this, action = std::move(action)](HookCore& core) mutable {
    core.beginMouseCapture(std::move(action), clock_.monotonicNow());
  });
}

void MouseHook::cancelMouseCapture() {
  onEventThread([](HookCore& core) { core.cancelMouseCapture(); });
}

void MouseHook::setActionsEnabled(bool enabled) {
  actionsEnabled_ = enabled;  // hotkey dispatch reads it before the core has it
  onEventThread([enabled](HookCore& core) { core.setActionsEnabled(enabled); });
}

void MouseHook::setOnboardingActive(bool active) {
  onboardingActive_ = active;
  onEventThread([active](HookCore& core) { core.setOnboardingActive(active); });
}

void MouseHook::setOnboardingStep(std::string step) {
  onEventThread([step = std::move(step)](HookCore& core) mutable { core.setOnboardingStep(std::move(step)); });
}

void MouseHook::setFallbackHotkeys(std::vector<FallbackHotkey> hotkeys) {
  onEventThread([hotkeys = std::move(hotkeys)](HookCore& core) mutable { core.setFallbackHotkeys(std::move(hotkeys)); });
}

void MouseHook::setTrayTapKey(TrayTapKey key) {
  onEventThread([key](HookCore& core) { core.setTrayTapKey(key); });
}

void MouseHook::setMouseBinding(MouseBinding binding) {
  onEventThread([binding = std::move(binding)](HookCore& core) mutable { core.setMouseBinding(std::move(binding)); });
}

// Settings are read and parsed on the calling thread; only applying the binding to the core
// happens on the event thread.
void MouseHook::reloadMouseBinding() {
  setMouseBinding(parseMouseBinding(mouseBindingValue(settings_->load())));
}

// The onboarding flag is read from the atomic copy at the moment of the clip, not from the core.
void MouseHook::clip(const ClipTarget& target, const std::string& source) {
  trigger_.clip(target, source, onboardingActive_.load());
}

}  // namespace corvane::capture
