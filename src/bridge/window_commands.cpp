/*
 * Registers the window commands with the router and checks the six grid sizes that
 * "fit_grid_window" carries. Each handler reads its arguments on the calling thread, posts the
 * matching shell hook to the main queue and answers null at once, so the reply never waits for the
 * window to change. The hook is looked up only when the posted work runs, and an unset hook is
 * skipped.
 */
#include "bridge/window_commands.h"

#include <algorithm>
#include <cmath>

#include "core/json.h"
#include "core/queue.h"

namespace corvane::bridge {
namespace {

// A validated integer as a positive side length, or nullopt when it is not > 0.
std::optional<int> side(const Json& v) {
  // Each JSON number kind is read with its own getter, so an unsigned value above INT64_MAX or a
  // float is still accepted. Strings, booleans, null, arrays and objects give nullopt.
  double x = 0;
  if (v.is_number_unsigned()) {
    x = static_cast<double>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    x = static_cast<double>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    x = v.get<double>();
  } else {
    return std::nullopt;
  }
  // NaN and the infinities are refused before the clamp. For example, 5e9 is capped to
  // kMaxGridWindowSide (1048576), and 300.7 truncates to 300 in the int cast.
  if (!std::isfinite(x) || x <= 0) return std::nullopt;
  return static_cast<int>(std::min(x, static_cast<double>(kMaxGridWindowSide)));
}

void postToMain(std::function<void()> work) { mainQueue().post(std::move(work)); }

}  // namespace

Result<GridWindowCandidates> gridWindowCandidates(const Json& args) {
  static constexpr const char* kKeys[] = {"desiredWidth", "desiredHeight", "compactWidth",
                                          "compactHeight", "singleWidth", "singleHeight"};
  // The array is filled in kKeys order and handed to GridWindowCandidates by position, so kKeys
  // must list the sizes in the order of its fields.
  int values[6] = {};
  for (size_t i = 0; i < 6; ++i) {
    auto it = args.find(kKeys[i]);
    std::optional<int> v = it == args.end() ? std::nullopt : side(*it);
    // A missing key fails in the same way as a bad value. The first bad key ends the loop, and the
    // message does not say which key it was.
    if (!v) return fail("positive grid window candidates required");
    values[i] = *v;
  }
  return GridWindowCandidates{values[0], values[1], values[2], values[3], values[4], values[5]};
}

void installWindowCommands(Router& router) {
  const auto group = HandlerGroup::WindowAndUpdates;
  router.add(group, "hide_window", [](const Json&) -> CommandResult {
    postToMain([] {
      if (auto hook = shellHooks().hideWindow) hook();
    });
    return replyNull();
  });
  router.add(group, "settings_window", [](const Json& args) -> CommandResult {
    bool active = args.value("active", false);
    postToMain([active] {
      if (auto hook = shellHooks().setSettingsWindow) hook(active);
    });
    return replyNull();
  });
  router.add(group, "fit_grid_window", [](const Json& args) -> CommandResult {
    auto candidates = gridWindowCandidates(args);
    if (!candidates) return fail(candidates.error());
    // The checked sizes are copied into the task, so nothing refers to args after the handler
    // returns.
    postToMain([c = *candidates] {
      if (auto hook = shellHooks().fitGridWindow) hook(c);
    });
    return replyNull();
  });
  router.add(group, "set_grid_window_auto", [](const Json&) -> CommandResult {
    postToMain([] {
      if (auto hook = shellHooks().setGridWindowAuto) hook();
    });
    return replyNull();
  });
  router.add(group, "notif_hold", [](const Json& args) -> CommandResult {
    bool active = args.value("active", false);
    postToMain([active] {
      if (auto hook = shellHooks().setNotificationHold) hook(active);
    });
    return replyNull();
  });
  // This command is registered under HandlerGroup::Capture rather than WindowAndUpdates, unlike
  // the five before it.
  router.add(HandlerGroup::Capture, "onboarding_window", [](const Json& args) -> CommandResult {
    bool active = args.value("active", false);
    postToMain([active] {
      if (auto hook = shellHooks().setOnboardingWindow) hook(active);
    });
    return replyNull();
  });
}

}  // namespace corvane::bridge
