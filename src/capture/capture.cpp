#include "capture/capture.h"

#include "capture/clip_pipeline.h"
#include "capture/hotkey_manager.h"
#include "capture/mouse_hook.h"
#include "capture/shortlist_controller.h"
#include "core/queue.h"
#include "records/app_log.h"

namespace corvane::capture {

namespace {

void runOnMainAndWait(const std::function<void()>& task) {
  if (isMainThread()) {
    task();
  } else {
    mainQueue().runSync(task);
  }
}

void installDefaultCallbacks(HotkeyManager& hotkeys, MouseHook& hook,
                             const std::shared_ptr<ShortlistController>& shortlist) {
  // The clip and follow-up hotkeys clip at once; the shortlist key is a
  // gesture: a tap clips to the default note, a hold opens the picker, whose
  // keys the hook hands over while it holds the keyboard.
  if (!hotkeys.onClip) hotkeys.onClip = [&hook] { hook.clip(ClipTarget::defaultNote(), "keyboard"); };
  if (!hotkeys.onFollowup) hotkeys.onFollowup = [&hook] { hook.clip(ClipTarget::followup(), "keyboard"); };
  // Held weakly: the front end owns the controller.
  std::weak_ptr<ShortlistController> weak = shortlist;
  if (!hotkeys.onShortlistDown) hotkeys.onShortlistDown = [weak] {
    if (auto s = weak.lock()) s->pressed();
  };
  if (!hotkeys.onShortlistUp) hotkeys.onShortlistUp = [weak] {
    if (auto s = weak.lock()) s->released();
  };
  hook.setShortlistKeyHandler([weak](const platform::InputEvent& event) {
    if (auto s = weak.lock()) s->key(event);
  });
  if (!hotkeys.onAction)
    hotkeys.onAction = [] { records::appLog(records::LogLevel::Info, "capture", "action requested"); };
}

}  // namespace

GlobalInput makeGlobalInput(std::shared_ptr<records::SettingsStore> settings) {
  auto hook = std::make_shared<MouseHook>(settings);
  auto hotkeys = std::make_shared<HotkeyManager>(settings);
  return {std::move(settings), std::move(hook), std::move(hotkeys)};
}

Result<void> startCapture(const GlobalInput& input, std::shared_ptr<platform::InputService> service,
                          std::shared_ptr<ShortlistController> shortlist, std::shared_ptr<ClipPipeline> pipeline) {
  // The pair's callbacks into each other hold plain references: the two are
  // kept together (GlobalInput).
  auto& hook = *input.hook;
  auto& hotkeys = *input.hotkeys;
  installDefaultCallbacks(hotkeys, hook, shortlist);
  // Clips that pass the trigger run the pipeline; what an earlier run could
  // not save is retried now.
  hook.clipTrigger().setSink([pipeline](const ClipTarget& target, const std::string& source) {
    pipeline->submit(target, source);
  });
  pipeline->retryOutboxLater();
  hook.setOnKeyCaptureTimedOut([&hotkeys] { (void)hotkeys.registerAll(); });
  hook.attach(service);
  hotkeys.attach(service, &hook);
  auto started = service->start();
  if (!started) {
    records::appLog(records::LogLevel::Warn, "capture", "input hook not installed: " + started.error());
    return started;
  }
  hook.reloadMouseBinding();
  (void)hotkeys.registerAll();
  return ok();
}

void stopCapture(const GlobalInput& input, ShortlistController& shortlist) {
  auto& hook = *input.hook;
  auto service = hook.service();
  input.hotkeys->unregisterAll();
  shortlist.cancel();  // gives the keyboard back
  if (service) {
    hook.endKeyCapture();
    hook.sync();
    service->stop();
  }
  input.hotkeys->attach(nullptr, &hook);
  hook.attach(nullptr);
}

bool reinstallHook(const GlobalInput& input) {
  bool running = false;
  runOnMainAndWait([&running, &input] {
    auto& hook = *input.hook;
    auto service = hook.service();
    if (!service) return;
    if (!service->running()) {
      auto started = service->start();
      if (!started) records::appLog(records::LogLevel::Warn, "capture", "input hook not installed: " + started.error());
    }
    running = service->running();
    if (running) {
      (void)input.hotkeys->registerAll();
      hook.reloadMouseBinding();
    }
  });
  return running;
}

void settingsScreenClosed(const GlobalInput& input) {
  runOnMainAndWait([&input] {
    auto& hook = *input.hook;
    hook.endKeyCapture();
    hook.setKeyCaptureActive(false);
    hook.cancelMouseCapture();
    hook.setActionsEnabled(true);
    (void)input.hotkeys->registerAll();
  });
}

}  // namespace corvane::capture
