/*
 * Registers capture's bridge commands on the router, each handler holding its own copy of `input`
 * and the shared `defaults`. The binding commands write to the settings store first and then
 * re-register every hotkey on the main thread, waiting for the result so that a registration
 * failure comes back as the command's error. The hook commands either run on the main thread and
 * wait (begin_key_capture) or post to the main queue and reply at once, so the page gets its
 * answer before the hook has changed. `get_config` builds one JSON view from the settings, the
 * user defaults, the hook service and the hotkey manager.
 */
#include "capture/commands.h"

#include "capture/accelerator.h"
#include "capture/capture.h"
#include "capture/capture_path.h"
#include "capture/hotkey_manager.h"
#include "capture/mouse_hook.h"
#include "core/json.h"
#include "core/queue.h"
#include "platform/user_defaults.h"
#include "records/app_log.h"
#include "records/settings.h"

namespace corvane::capture {

namespace {

using bridge::CommandResult;
using bridge::HandlerGroup;
using bridge::replyNull;

// Runs the task and returns only after it has finished. A caller already on the main thread runs
// it inline instead of queueing it and then waiting on itself.
void onMainAndWait(const std::function<void()>& task) {
  if (isMainThread()) {
    task();
  } else {
    mainQueue().runSync(task);
  }
}

Json bindingView(const char* action, const char* label, const char* hint, const std::string& accelerator) {
  return Json{{"action", action}, {"label", label}, {"hint", hint}, {"accelerator", accelerator}};
}

// Returns an empty view when "tray_tap" was never stored. trayTapKeyFromText reads that as Alt,
// the default.
std::string_view trayTapValue(const records::Settings& settings) {
  auto it = settings.bindings.find(kTrayTapBinding);
  return it == settings.bindings.end() ? std::string_view() : std::string_view(it->second);
}

// The tray tap is a lone modifier, not a shortcut: only the four choices.
CommandResult setTrayTap(const GlobalInput& input, const std::string& key) {
  // Only these exact spellings are accepted, so "Off" is refused here even though
  // trayTapKeyFromText would read it as off.
  if (key != "Alt" && key != "RightCtrl" && key != "Super" && key != "off")
    return fail("The tray opens with a tap of Alt, Right Ctrl or Super, or not at all (off).");
  // The value is saved before registration. If registerAll then fails, the new value stays stored
  // and the failure text is the reply.
  CORVANE_TRY(input.settings->update([&](records::Settings& s) { s.bindings[kTrayTapBinding] = key; }));
  std::optional<std::string> failure;
  // The lambda captures locals by reference, which works only because onMainAndWait does not
  // return until the task has run.
  onMainAndWait([&failure, &input] { failure = input.hotkeys->registerAll(); });
  if (failure) return fail(*failure);
  return replyNull();
}

CommandResult getConfig(const GlobalInput& input, const platform::UserDefaults& defaults) {
  auto settings = input.settings->load();
  auto keys = Json::array();
  keys.push_back(bindingView("run_action", "Actions", "Save selected text as a file in ~/Desktop/CorvaneFiles.",
                             actionAccelerator(settings)));
  keys.push_back(bindingView(
      "shortlist", "Shortlist",
      "Tap: clip the selection (with its source link) to your Shortlist note. Hold: pick which note it lands in.",
      shortlistAccelerator(settings)));
  // The clip key is registered whenever it differs from the two above, so it
  // is listed (and can be changed) like them.
  keys.push_back(bindingView("clip", "Clip to Raw Clips",
                             "Clip the selection (with its source link) to Raw Clips at once.",
                             clipAccelerator(settings)));
  auto mouse = Json::array();
  mouse.push_back(bindingView("name_button", "Shortlist",
                              "Optionally assign an extra mouse button to clip the selection to your Shortlist note.",
                              mouseBindingValue(settings)));
  // The service may be absent. In that case axTrusted is false, as it is when the service is not
  // running or not trusted.
  auto service = input.hook->service();
  Json view{{"keys", keys},
            {"mouse", mouse},
            {"configured", defaults.getBool("corvane_configured")},
            {"axTrusted", service && service->running() && service->trusted()},
            // Linux has no Notes application to authorise.
            {"notesAuthorized", false},
            {"hotkeyError", input.hotkeys->lastFailure().value_or("")},
            // The key whose tap alone opens the tray: "Alt", "RightCtrl", "Super" or "off".
            {"trayTap", trayTapKeyText(trayTapKeyFromText(trayTapValue(settings)))},
            // How the shortcuts reach us in this session (null on X11).
            {"capturePath", capturePathView(settings)}};
  return bridge::replyJson(view);
}

// "tray_tap" is handed to setTrayTap before any accelerator parsing, because it holds a modifier
// name rather than a shortcut.
CommandResult setBinding(const GlobalInput& input, const Json& args) {
  const std::string action = args.value("action", "");
  const std::string accelerator = args.value("accelerator", "");
  if (action == kTrayTapBinding) return setTrayTap(input, accelerator);
  // Refused before anything is stored: a malformed shortcut, or one every
  // application would lose.
  auto requested = parseBindableAccelerator(accelerator);
  if (!requested) return fail(requested.error());
  auto settings = input.settings->load();
  // Only the action and shortlist keys are checked for clashes. A stored owner whose text no
  // longer parses is skipped instead of blocking the request.
  const std::pair<const char*, std::string> owners[] = {
      {"run_action", actionAccelerator(settings)},
      {"shortlist", shortlistAccelerator(settings)},
  };
  const char* labels[] = {"Corvane Action", "Shortlist"};
  for (size_t i = 0; i < 2; ++i) {
    // An action's own slot is skipped, so rebinding it to the shortcut it already has is allowed.
    if (action == owners[i].first) continue;
    auto current = parseAccelerator(owners[i].second);
    // Parsed accelerators are compared rather than raw strings, so two spellings of the same
    // combination still count as a clash.
    if (current && *current == *requested)
      return fail(std::string("That shortcut is already bound to ") + labels[i] + " — pick a different one.");
  }
  // The accelerator is stored exactly as the caller sent it, not in its parsed form.
  CORVANE_TRY(input.settings->update([&](records::Settings& s) { s.bindings[action] = accelerator; }));
  std::optional<std::string> failure;
  onMainAndWait([&failure, &input] { failure = input.hotkeys->registerAll(); });
  if (failure) return fail(*failure);
  return replyNull();
}

CommandResult setMouse(const GlobalInput& input, const Json& args) {
  const std::string action = args.value("action", "");
  const std::string button = args.value("button", "");
  // A missing "action" or "button" field reads as an empty string and is refused here.
  if ((action != "shortlist" && action != "clip_button" && action != "name_button") || button.empty())
    return fail("unsupported mouse binding");
  // Each of the three accepted actions writes the single "name_button" slot.
  CORVANE_TRY(input.settings->update([&](records::Settings& s) { s.mouse["name_button"] = button; }));
  // The reload is posted, not awaited, so the reply arrives before the hook has re-read the
  // binding.
  mainQueue().post([hook = input.hook] { hook->reloadMouseBinding(); });
  return replyNull();
}

// Sets the flag in both stores. A failed defaults write is only logged, while a failed settings
// update is returned, so the two stores can disagree after a settings failure.
CommandResult markFlag(records::SettingsStore& settings, platform::UserDefaults& defaults, const char* key,
                       void (*apply)(records::Settings&)) {
  records::logWriteFailure(defaults.set(key, true), "settings",
                           std::string(key) + " not saved");
  CORVANE_TRY(settings.update(apply));
  return replyNull();
}

}  // namespace

void installCaptureCommands(bridge::Router& router, GlobalInput input,
                            std::shared_ptr<platform::UserDefaults> defaults) {
  router.add(HandlerGroup::Bindings, "get_config",
             [input, defaults](const Json&) { return getConfig(input, *defaults); });
  router.add(HandlerGroup::Bindings, "set_binding", [input](const Json& args) { return setBinding(input, args); });
  router.add(HandlerGroup::Bindings, "set_mouse", [input](const Json& args) { return setMouse(input, args); });
  router.add(HandlerGroup::Bindings, "mark_configured", [input, defaults](const Json&) {
    return markFlag(*input.settings, *defaults, "corvane_configured", [](records::Settings& s) { s.configured = true; });
  });
  router.add(HandlerGroup::Bindings, "mark_tutorial_seen", [input, defaults](const Json&) {
    return markFlag(*input.settings, *defaults, "corvane_tutorial_seen", [](records::Settings& s) { s.tutorialSeen = true; });
  });

  router.add(HandlerGroup::Capture, "begin_key_capture", [input](const Json&) -> CommandResult {
    // No keys can be listened for on Wayland: the desktop changes them.
    if (auto elsewhere = shortcutChangeOnThisDesktop()) return fail(*elsewhere);
    // Hotkeys are unregistered and actions disabled so that the combination the user presses
    // reaches the capture instead of triggering an existing shortcut. This runs synchronously so
    // capture is armed before the page is told to go ahead.
    onMainAndWait([&input] {
      auto& hook = *input.hook;
      hook.setKeyCaptureActive(true);
      hook.beginKeyCapture();
      input.hotkeys->unregisterAll();
      hook.setActionsEnabled(false);
    });
    return replyNull();
  });
  router.add(HandlerGroup::Capture, "end_key_capture", [input](const Json&) -> CommandResult {
    // Posted, so the reply does not wait for the hotkeys to be registered again. The registration
    // result is discarded here.
    mainQueue().post([input] {
      auto& hook = *input.hook;
      hook.setKeyCaptureActive(false);
      hook.endKeyCapture();
      (void)input.hotkeys->registerAll();
    });
    return replyNull();
  });
  router.add(HandlerGroup::Capture, "set_onboarding", [hook = input.hook](const Json& args) -> CommandResult {
    bool active = args.value("active", false);
    mainQueue().post([hook, active] { hook->setOnboardingActive(active); });
    return replyNull();
  });
  router.add(HandlerGroup::Capture, "set_onboarding_step", [hook = input.hook](const Json& args) -> CommandResult {
    std::string step = args.value("step", "");
    mainQueue().post([hook, step] { hook->setOnboardingStep(step); });
    return replyNull();
  });
  router.add(HandlerGroup::Capture, "set_actions_enabled", [hook = input.hook](const Json& args) -> CommandResult {
    // A missing "enabled" field reads as true.
    bool enabled = args.value("enabled", true);
    mainQueue().post([hook, enabled] { hook->setActionsEnabled(enabled); });
    return replyNull();
  });
  router.add(HandlerGroup::Capture, "begin_mouse_capture", [hook = input.hook](const Json& args) -> CommandResult {
    // Called directly on the calling thread, unlike the onboarding and actions commands, which go
    // through the main queue.
    hook->beginMouseCapture(args.value("action", ""));
    return replyNull();
  });
  router.add(HandlerGroup::Capture, "cancel_mouse_capture", [hook = input.hook](const Json&) -> CommandResult {
    hook->cancelMouseCapture();
    return replyNull();
  });
  // Replies with whatever reinstallHook returns, wrapped as JSON.
  router.add(HandlerGroup::Capture, "reinstall_hook",
             [input](const Json&) -> CommandResult { return bridge::replyJson(Json(reinstallHook(input))); });
}

}  // namespace corvane::capture
