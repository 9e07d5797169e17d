// HotkeyManager, MouseHook and the capture commands on the fake input service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "bridge/shell_hooks.h"
#include "capture/capture.h"
#include "capture/clip_pipeline.h"
#include "capture/commands.h"
#include "capture/hotkey_manager.h"
#include "capture/mouse_hook.h"
#include "capture/shortlist_controller.h"
#include "core/json.h"
#include "core/paths.h"
#include "insights/stats.h"
#include "platform/fake/fake_input_service.h"
#include "platform/fake/memory_user_defaults.h"
#include "records/app_log.h"
#include "records/settings.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::capture {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using corvane::testing::FailedWith;
using corvane::testing::HasValue;
using corvane::testing::IsOk;

// Discards every HUD message, so clips in these tests show nothing.
class SilentHUD final : public ClipHUD {
 public:
  void show(const std::string&, bool) override {}
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)mainQueue();  // the test's thread is the main thread
    logDir = home.path() / "logs";
    // The log writes on a scheduler queue into logs under the temporary home, where logLines reads
    // it back.
    log = std::make_shared<records::AppLog>(scheduler, scheduler.createQueue("com.corvane.applog"),
                                            [this] { return logDir; });
    // Installs the log for the test's duration; TearDown removes it before the log itself.
    installedLog.emplace(log);
    defaults = makeMemoryUserDefaults();
    // The fake service's event thread is a scheduler queue, so its posted work runs only when
    // drain runs the scheduler.
    service = std::make_shared<FakeInputService>(scheduler.createQueue("input"));
    bridge::ShellHooks hooks;
    // Every shell event is recorded as "name payload", the form the tests compare against.
    hooks.emitEvent = [this](std::string_view name, std::string_view payload) {
      events.push_back(std::string(name) + " " + std::string(payload));
    };
    bridge::installShellHooks(hooks);
    // Registers the commands that run() routes, sharing input and the memory defaults.
    installCaptureCommands(router, input, defaults);
  }
  void TearDown() override {
    // Capture stops and its queued work drains before the shell hooks are cleared, so late events
    // still find a hook.
    stopCapture(input, *shortlist);
    drain();
    bridge::installShellHooks({});
    // Members are destroyed in reverse declaration order, which would end the scheduler before the
    // log; resetting here ends the log first.
    installedLog.reset();
    log.reset();  // its queue is the scheduler's
  }

  // Runs the fake event thread and the main queue until both are quiet.
  void drain() {
    // Each round runs scheduler work and then main-queue work, since either may post to the other;
    // five rounds bound the loop.
    for (int i = 0; i < 5; ++i) {
      scheduler.runUntilIdle();
      mainQueue().runReady();
    }
  }
  bridge::CommandResult run(std::string_view command, std::string_view args = "{}") {
    // args must be valid JSON, since the parse result is dereferenced. The result comes back only
    // after the command's queued work has run.
    auto result = router.route(command, *parseJson(args));
    drain();
    return result;
  }
  void start() {
    // A failed assertion here returns only from start(), so the calling test carries on.
    ASSERT_THAT(startCapture(input, service, shortlist, pipeline), IsOk());
    drain();
  }
  Verdict inject(InputEventKind kind, uint16_t key, uint32_t flags, int64_t button = -1) {
    InputEvent e;
    e.kind = kind;
    e.keyCode = key;
    e.flags = flags;
    e.button = button;
    // Stamped with the fake clock, so the hook's tap limit and time-outs follow fastForwardBy.
    e.time = scheduler.monotonicNow();
    // The service returns the verdict at once; drain then runs whatever the event posted.
    Verdict v = service->inject(e);
    drain();
    return v;
  }
  // The application log's lines for one activity.
  std::vector<std::string> logLines(std::string_view activity) {
    // Flushes first so buffered lines reach the files.
    log->flush();
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
      // The pending-upload file is skipped; every other file is read as one JSON object per line.
      if (entry.path().filename() == records::kPendingUploadFileName) continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        auto json = parseJson(line);
        // Lines that don't parse or belong to another activity are skipped.
        if (json && json->value("activity", "") == activity) lines.push_back(json->value("message", ""));
      }
    }
    return lines;
  }

  corvane::testing::TempHome home;
  std::filesystem::path logDir;
  std::shared_ptr<records::AppLog> log;
  std::optional<records::ScopedAppLog> installedLog;
  corvane::testing::FakeScheduler scheduler;
  // A main queue on the test's clock, for a shortlist whose gesture runs on fake time.
  std::shared_ptr<TaskQueue> clockMain = scheduler.createQueue("main");
  std::shared_ptr<UserDefaults> defaults;
  // The hook's time-outs and the clip trigger's debounce run on the test's clock.
  std::shared_ptr<records::SettingsStore> settings =
      std::make_shared<records::SettingsStore>(scheduler.createQueue("com.corvane.settings"));
  // settings must be declared above hook and manager, because members start in declaration order
  // and both take it.
  std::shared_ptr<MouseHook> hook = std::make_shared<MouseHook>(settings, scheduler);
  std::shared_ptr<HotkeyManager> manager = std::make_shared<HotkeyManager>(settings);
  // Bundles settings, hook and manager for the capture calls and commands.
  GlobalInput input{settings, hook, manager};
  std::shared_ptr<FakeInputService> service;
  // The statistics the shortlist reads its destinations from, in the test's home.
  std::shared_ptr<insights::Stats> stats = std::make_shared<insights::Stats>();
  // The desktop's shortlist services without a note cache, so knowing no
  // notes: a cache would start indexing in the background, outliving the test.
  ShortlistController::Services shortlistServices() { return desktopShortlistServices(hook, settings, stats); }
  // The desktop's shortlist on the main queue; a test may give capture its own.
  std::shared_ptr<ShortlistController> shortlist =
      std::make_shared<ShortlistController>(mainQueue(), shortlistServices());
  // Clips run on the test's scheduler and touch nothing beyond it.
  std::shared_ptr<ClipPipeline> pipeline =
      std::make_shared<ClipPipeline>(scheduler, scheduler.createQueue("com.corvane.clip"), nullptr, nullptr,
                                     std::make_shared<SilentHUD>(), ClipServices{});
  // Shell events in arrival order, as "name payload".
  std::vector<std::string> events;
  bridge::Router router;
};

TEST_F(CaptureTest, DefaultBindingsRegisterThreeHotkeysAndLogAllFour) {
  start();
  // Four bindings give three hotkeys. The follow-up's default Option+X is the shortlist's, so only
  // ids 2, 3 and 5 register, with key codes 0, 8 and 7 under Option. The log line still names all
  // four.
  EXPECT_THAT(service->hotkeys(),
              ElementsAre(::testing::Pair(2, std::pair<uint16_t, uint32_t>{0, kModOption}),
                          ::testing::Pair(3, std::pair<uint16_t, uint32_t>{8, kModOption}),
                          ::testing::Pair(5, std::pair<uint16_t, uint32_t>{7, kModOption})));
  EXPECT_THAT(logLines("hotkeys"),
              ElementsAre("registered ok: action=Option+A shortlist=Option+X clip=Option+C followup=Option+X"));
  // The shortlist's trigger is key 7, the code Option+X registered with.
  EXPECT_EQ(manager->shortlistTriggerKey(), 7);
}

TEST_F(CaptureTest, RefusedHotkeyIsReportedAndServedAsFallback) {
  // The fake refuses this combination, so registering Option+A fails.
  service->takeCombination(0, kModOption);
  start();
  const std::string message =
      "Corvane Action (Option+A) couldn't be registered — likely already used by another app. Pick a different shortcut.";
  EXPECT_EQ(manager->lastFailure(), message);
  auto config = run("get_config");
  ASSERT_THAT(config, IsOk());
  // get_config reports the same message under hotkeyError.
  EXPECT_EQ((*parseJson(*config))["hotkeyError"], message);
  bool ran = false;
  hook->setOnRunAction([&ran] { ran = true; });
  // The hook serves the refused hotkey instead: Option with key 0 is swallowed and runs the action
  // callback.
  EXPECT_EQ(inject(InputEventKind::KeyDown, 0, kFlagOption), Verdict::Swallow);
  EXPECT_TRUE(ran);
}

TEST_F(CaptureTest, DuplicateShortcutsAreComparedByKeysNotText) {
  ASSERT_THAT(settings->update([](records::Settings& s) {
    s.bindings["clip"] = "Alt+X";  // the shortlist's Option+X in other words
    s.bindings["clip_followup"] = "Option+Z";
    s.bindings["shortlist"] = "Option+X";
  }), IsOk());
  start();
  // Clip's Alt+X resolves to the shortlist's keys, so clip is left unregistered and no failure is
  // recorded for it.
  EXPECT_EQ(service->hotkeys().count(kClipHotkeyId), 0u);
  EXPECT_EQ(service->hotkeys().count(kFollowupHotkeyId), 1u);
  EXPECT_EQ(manager->lastFailure(), std::nullopt);
  // Alt+A for the shortlist collides with the action's default Option+A, found by comparing keys.
  EXPECT_THAT(run("set_binding", R"({"action":"shortlist","accelerator":"Alt+A"})"),
              FailedWith("That shortcut is already bound to Corvane Action — pick a different one."));
  // Setting the action to its current shortcut succeeds, so a binding is not compared with itself.
  EXPECT_THAT(run("set_binding", R"({"action":"run_action","accelerator":"Option+A"})"), HasValue("null"));
}

TEST_F(CaptureTest, TrayTapKeyIsStoredWithTheBindingsAndReadByTheHook) {
  start();
  auto config = *parseJson(*run("get_config"));
  // With nothing stored, the tray tap key reads as Alt; keys[2] is the clip row.
  EXPECT_EQ(config["trayTap"], "Alt");
  EXPECT_EQ(config["keys"][2]["action"], "clip");
  EXPECT_EQ(config["keys"][2]["accelerator"], "Option+C");
  // Turns onboarding on before each tap, so a tap shows up as an onboard:tray shell event. The 100
  // ms hold is under the tap limit.
  auto tap = [this](uint32_t flag) {
    events.clear();
    ASSERT_THAT(run("set_onboarding", R"({"active":true})"), IsOk());
    inject(InputEventKind::FlagsChanged, kNoKeyCode, flag);
    scheduler.fastForwardBy(100ms);
    inject(InputEventKind::FlagsChanged, kNoKeyCode, 0);
  };
  tap(kFlagOption);
  EXPECT_THAT(events, ElementsAre("onboard:tray null"));

  // tray_tap takes only the key names, not a combination.
  EXPECT_THAT(run("set_binding", R"({"action":"tray_tap","accelerator":"Alt+X"})"),
              FailedWith("The tray opens with a tap of Alt, Right Ctrl or Super, or not at all (off)."));
  EXPECT_THAT(run("set_binding", R"({"action":"tray_tap","accelerator":"RightCtrl"})"), HasValue("null"));
  // The choice is stored with the other bindings under tray_tap.
  EXPECT_EQ(settings->load().bindings.at("tray_tap"), "RightCtrl");
  EXPECT_EQ((*parseJson(*run("get_config")))["trayTap"], "RightCtrl");
  tap(kFlagOption);
  EXPECT_TRUE(events.empty()) << "Alt no longer opens the tray";
  // Right Ctrl needs both the Control and right-Control flags.
  tap(kFlagControl | kFlagRightControl);
  EXPECT_THAT(events, ElementsAre("onboard:tray null"));

  EXPECT_THAT(run("set_binding", R"({"action":"tray_tap","accelerator":"off"})"), HasValue("null"));
  // With off, neither a Right Ctrl tap nor an Alt tap emits anything.
  tap(kFlagControl | kFlagRightControl);
  tap(kFlagOption);
  EXPECT_TRUE(events.empty());
}

TEST_F(CaptureTest, OlderFollowupBindingServesTheShortlist) {
  ASSERT_THAT(settings->update([](records::Settings& s) { s.bindings["clip_followup"] = "Ctrl+Alt+F"; }),
              IsOk());
  start();
  // With only the older follow-up binding stored, the shortlist registers those keys (code 3 with
  // Control and Option). The follow-up id stays unregistered as a duplicate.
  EXPECT_EQ(service->hotkeys().at(kShortlistHotkeyId), (std::pair<uint16_t, uint32_t>{3, kModControl | kModOption}));
  EXPECT_EQ(service->hotkeys().count(kFollowupHotkeyId), 0u) << "the same keys as the shortlist";
  auto config = *parseJson(*run("get_config"));
  // keys[1], the shortlist row, shows the stored follow-up text.
  EXPECT_EQ(config["keys"][1]["accelerator"], "Ctrl+Alt+F");
}

TEST_F(CaptureTest, SetBindingRefusesBadShortcutsBeforeStoring) {
  start();
  // Empty and plus-only text, a bare modifier, an unknown key, wrong case, a repeated modifier, a
  // non-ASCII key and keys without Ctrl, Alt or Super are all refused.
  for (const char* bad : {"", "+", "++", "Option", "Option+Foo", "option+A", "Cmd+Cmd+A", "Option+é", "K", "Shift+K"}) {
    auto args = Json{{"action", "clip"}, {"accelerator", bad}};
    // Routed without draining; a refused command returns no value.
    EXPECT_FALSE(router.route("set_binding", args).has_value()) << bad;
  }
  // None of the refusals stored a binding.
  EXPECT_TRUE(settings->load().bindings.empty());
  EXPECT_THAT(run("set_binding", R"({"action":"clip","accelerator":"K"})"),
              FailedWith("Choose a shortcut with Ctrl, Alt or Super — a plain key would be taken from every application."));
  EXPECT_THAT(run("set_binding", R"({"action":"clip","accelerator":"Ctrl+Alt+K"})"), HasValue("null"));
  // Ctrl+Alt+K registers at once under the clip id as key 40.
  EXPECT_EQ(service->hotkeys().at(kClipHotkeyId), (std::pair<uint16_t, uint32_t>{40, kModControl | kModOption}));
}

TEST_F(CaptureTest, StoredBindingStaysWhenItsRegistrationFails) {
  start();
  // The fake refuses key 40 with Control, which is what Ctrl+K becomes.
  service->takeCombination(40, kModControl);
  EXPECT_THAT(run("set_binding", R"({"action":"clip","accelerator":"Ctrl+K"})"),
              FailedWith("Shortlist (⌥C alias) (Ctrl+K) couldn't be registered — likely already used by another app. "
                         "Pick a different shortcut."));
  // The refused shortcut is stored anyway, so the failure is reported without losing the choice.
  EXPECT_EQ(settings->load().bindings.at("clip"), "Ctrl+K");
}

TEST_F(CaptureTest, HotkeysDispatchOnTheMainQueueUnlessActionsAreDisabled) {
  start();
  std::vector<std::string> calls;
  manager->onClip = [&] { calls.push_back("clip"); };
  manager->onShortlistDown = [&] { calls.push_back("down"); };
  manager->onShortlistUp = [&] { calls.push_back("up"); };
  // pressHotkey(id, down) calls onClip for the clip press only; the shortlist calls down and then
  // up.
  service->pressHotkey(kClipHotkeyId, true);
  service->pressHotkey(kClipHotkeyId, false);
  service->pressHotkey(kShortlistHotkeyId, true);
  service->pressHotkey(kShortlistHotkeyId, false);
  EXPECT_TRUE(calls.empty()) << "nothing runs on the event thread";
  drain();
  EXPECT_THAT(calls, ElementsAre("clip", "down", "up"));
  // With actions disabled both the press and the release are blocked, and each block is logged, so
  // the shortlist's id 5 appears twice.
  ASSERT_THAT(run("set_actions_enabled", R"({"enabled":false})"), IsOk());
  service->pressHotkey(kShortlistHotkeyId, true);
  service->pressHotkey(kShortlistHotkeyId, false);
  drain();
  EXPECT_EQ(calls.size(), 3u);
  auto lines = logLines("hotkeys");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "blocked hotkey id=5 — actionsEnabled=false (Settings open or capture in progress?)"),
            2);
}

// The shortlist key end to end on the fake service: the gesture's timer on the
// test's clock, the grab on the service, keys routed through the hook.
TEST_F(CaptureTest, ShortlistHoldPicksThroughTheGrabbedKeyboardAndTapClipsAtOnce) {
  // Three rows: raw clips, the ideas note and the create row.
  auto services = shortlistServices();
  services.destinations = [] {
    return std::vector<ShortlistDestination>{
        {std::nullopt, "Raw Clips", false}, {"ideas", "Ideas", false}, {std::nullopt, kCreateRowName, true}};
  };
  // Built on clockMain, so the gesture's hold timer follows fastForwardBy.
  shortlist = std::make_shared<ShortlistController>(*clockMain, services);
  start();
  // Unlike inject, these key events carry typed text and a repeat flag and no time stamp.
  auto key = [&](uint16_t code, uint32_t flags, std::string text = {}, bool repeat = false) {
    InputEvent e;
    e.kind = InputEventKind::KeyDown;
    e.keyCode = code;
    e.flags = flags;
    e.text = std::move(text);
    e.autoRepeat = repeat;
    Verdict v = service->inject(e);
    drain();
    return v;
  };
  // Presses the shortlist hotkey and waits 600 ms, long enough for the gesture to count as a hold.
  // That opens the picker with the keyboard grabbed.
  auto hold = [&] {
    service->pressHotkey(kShortlistHotkeyId, true);
    drain();
    scheduler.fastForwardBy(600ms);
    drain();
  };

  hold();
  ASSERT_TRUE(shortlist->picker().isOpen());
  EXPECT_TRUE(service->keyboardGrabbed());
  EXPECT_EQ(key(125, kFlagOption), Verdict::Swallow);           // Down, Option still held
  EXPECT_EQ(key(7, kFlagOption, "x", true), Verdict::Swallow);  // the held shortcut repeating
  // The repeated key adds nothing to the draft name.
  EXPECT_EQ(shortlist->picker().draftName(), "");
  // Releasing after a move picks the selected row, ideas, then closes the picker and gives the
  // keyboard back.
  service->pressHotkey(kShortlistHotkeyId, false);
  drain();
  EXPECT_FALSE(shortlist->picker().isOpen());
  EXPECT_FALSE(service->keyboardGrabbed());
  EXPECT_EQ(key(12, 0, "q"), Verdict::Pass) << "keys go back to the applications";

  // Escape: nothing clipped, the keyboard given back.
  scheduler.fastForwardBy(1s);
  hold();
  service->pressHotkey(kShortlistHotkeyId, false);
  drain();
  EXPECT_TRUE(shortlist->picker().isOpen()) << "released without a move: the picker waits";
  // Key 53 closes the waiting picker and releases the grab, with no clip logged.
  EXPECT_EQ(key(53, 0), Verdict::Swallow);
  EXPECT_FALSE(shortlist->picker().isOpen());
  EXPECT_FALSE(service->keyboardGrabbed());

  // Typed name (the trigger's own letter once its modifier is up), then Return.
  hold();
  service->pressHotkey(kShortlistHotkeyId, false);
  drain();
  // The first key is the trigger's own code 7 with Shift instead of Option, so it types X rather
  // than firing the trigger. The name becomes Xmas.
  for (auto [code, text] : {std::pair<uint16_t, const char*>{7, "X"}, {46, "m"}, {0, "a"}, {1, "s"}})
    key(code, std::string(text) == "X" ? kFlagShift : 0, text);
  // Return clips to the new note, which the log shows as .new:Xmas.
  EXPECT_EQ(key(36, 0), Verdict::Swallow);
  EXPECT_FALSE(service->keyboardGrabbed());

  // A tap clips at once to the default note.
  scheduler.fastForwardBy(1s);
  service->pressHotkey(kShortlistHotkeyId, true);
  drain();
  // 300 ms is short of the 600 ms hold, so the release counts as a tap and clips to the default
  // note without a grab.
  scheduler.fastForwardBy(300ms);
  service->pressHotkey(kShortlistHotkeyId, false);
  drain();
  EXPECT_FALSE(service->keyboardGrabbed());
  // One line per gesture that picked a destination; the cancelled gesture adds none.
  EXPECT_THAT(logLines("capture"), ElementsAre("clip target=ideas source=keyboard",
                                               "clip target=.new:Xmas source=keyboard",
                                               "clip target=.default source=keyboard"));
  stopCapture(input, *shortlist);
}

TEST_F(CaptureTest, ClipTriggerDebouncesPerTarget) {
  start();
  service->pressHotkey(kClipHotkeyId, true);
  drain();
  // 200 ms after the first clip, the second press is dropped.
  scheduler.fastForwardBy(200ms);
  service->pressHotkey(kClipHotkeyId, true);
  drain();
  scheduler.fastForwardBy(400ms);  // 0.4 s after the previous trigger: still dropped
  service->pressHotkey(kClipHotkeyId, true);
  drain();
  // Other targets are debounced separately, so these clip at once.
  hook->clip(ClipTarget::followup(), "keyboard");
  hook->clip(ClipTarget::newNote("Xmas"), "keyboard");
  // 501 ms after the last dropped press the default clips again: the window runs from each press,
  // dropped or not.
  scheduler.fastForwardBy(501ms);
  service->pressHotkey(kClipHotkeyId, true);
  drain();
  EXPECT_THAT(logLines("capture"), ElementsAre("clip target=.default source=keyboard",
                                               "clip target=.followup source=keyboard",
                                               "clip target=.new:Xmas source=keyboard",
                                               "clip target=.default source=keyboard"));
}

TEST_F(CaptureTest, KeyCaptureGrabsTheKeyboardAndReportsTheShortcut) {
  start();
  ASSERT_THAT(run("begin_key_capture"), HasValue("null"));
  // Beginning key capture grabs the keyboard, unregisters every hotkey and turns actions off.
  EXPECT_TRUE(service->keyboardGrabbed());
  EXPECT_TRUE(service->hotkeys().empty());
  EXPECT_FALSE(hook->actionsEnabled());
  EXPECT_EQ(inject(InputEventKind::KeyDown, 40, kFlagControl | kFlagOption | kFlagShift | kFlagCommand), Verdict::Swallow);
  // The captured shortcut releases the grab and arrives as a key:captured shell event.
  EXPECT_FALSE(service->keyboardGrabbed());
  EXPECT_THAT(events, ElementsAre(R"(key:captured {"accelerator":"Cmd+Ctrl+Option+Shift+K"})"));
  ASSERT_THAT(run("end_key_capture"), HasValue("null"));
  // end_key_capture registers the three hotkeys again.
  EXPECT_EQ(service->hotkeys().size(), 3u);
  EXPECT_FALSE(hook->actionsEnabled()) << "the page turns actions back on";

  ASSERT_THAT(run("begin_key_capture"), IsOk());
  // Key 53 cancels, and the event reports it with cancelled set.
  inject(InputEventKind::KeyDown, 53, 0);
  EXPECT_EQ(events.back(), R"(key:captured {"cancelled":true})");
  EXPECT_FALSE(service->keyboardGrabbed());
}

TEST_F(CaptureTest, AbandonedKeyCaptureRestoresHotkeysAndActions) {
  start();
  ASSERT_THAT(run("begin_key_capture"), IsOk());
  // At 19 s the grab still holds. One more second reaches the 20 s time-out, which restores
  // hotkeys and actions.
  scheduler.fastForwardBy(19s);
  drain();
  EXPECT_TRUE(service->keyboardGrabbed());
  scheduler.fastForwardBy(1s);
  drain();
  EXPECT_FALSE(service->keyboardGrabbed());
  EXPECT_EQ(service->hotkeys().size(), 3u);
  EXPECT_TRUE(hook->actionsEnabled());
  EXPECT_TRUE(events.empty()) << "the time-out disarms silently";

  ASSERT_THAT(run("begin_key_capture"), IsOk());
  // Closing the settings screen ends an armed capture the same way.
  settingsScreenClosed(input);
  drain();
  EXPECT_FALSE(service->keyboardGrabbed());
  EXPECT_EQ(service->hotkeys().size(), 3u);
  EXPECT_TRUE(hook->actionsEnabled());
}

TEST_F(CaptureTest, MouseBindingAndCapture) {
  start();
  EXPECT_THAT(run("set_mouse", R"({"action":"clip_button","button":"button3"})"), HasValue("null"));
  // clip_button is stored under mouse["name_button"], and the button is claimed on the service.
  EXPECT_EQ(settings->load().mouse.at("name_button"), "button3");
  EXPECT_THAT(service->decidedButtons(), ElementsAre(3));
  // dispatch rather than run, so the empty button is refused without draining.
  EXPECT_THAT(router.dispatch("set_mouse", Json{{"action", "clip_button"}, {"button", ""}}),
              FailedWith("unsupported mouse binding"));
  // Only clip_button takes a mouse binding.
  EXPECT_THAT(run("set_mouse", R"({"action":"run_action","button":"button3"})"), FailedWith("unsupported mouse binding"));
  // The bound button clips with source mouse; the unbound one passes.
  EXPECT_EQ(inject(InputEventKind::OtherMouseDown, kNoKeyCode, 0, 3), Verdict::Swallow);
  EXPECT_EQ(inject(InputEventKind::OtherMouseDown, kNoKeyCode, 0, 4), Verdict::Pass);
  EXPECT_THAT(logLines("capture"), ElementsAre("clip target=.default source=mouse"));

  ASSERT_THAT(run("begin_mouse_capture", R"({"action":"name_button"})"), IsOk());
  // During capture eight buttons are claimed.
  EXPECT_EQ(service->decidedButtons().size(), 8u);
  EXPECT_EQ(inject(InputEventKind::OtherMouseDown, kNoKeyCode, 0, 5), Verdict::Swallow);
  EXPECT_THAT(events, ElementsAre(R"(mouse:captured {"action":"name_button","button":"button5"})"));
  // Capture only reports the button; the stored binding, button 3, is claimed again afterwards.
  EXPECT_THAT(service->decidedButtons(), ElementsAre(3));

  ASSERT_THAT(run("begin_mouse_capture", R"({"action":"name_button"})"), IsOk());
  // After the 15 s time-out the binding is still claimed and no further event is sent.
  scheduler.fastForwardBy(15s);
  drain();
  EXPECT_THAT(service->decidedButtons(), ElementsAre(3));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(CaptureTest, OnboardingEventsAndFlags) {
  start();
  ASSERT_THAT(run("set_onboarding", R"({"active":true})"), IsOk());
  ASSERT_THAT(run("set_onboarding_step", R"({"step":"clip"})"), IsOk());
  // With onboarding on, an Option tap emits onboard:tray. In the clip step button 4 is reported as
  // onboard:clip instead of clipping.
  inject(InputEventKind::FlagsChanged, kNoKeyCode, kFlagOption);
  scheduler.fastForwardBy(100ms);
  inject(InputEventKind::FlagsChanged, kNoKeyCode, 0);
  EXPECT_EQ(inject(InputEventKind::OtherMouseDown, kNoKeyCode, 0, 4), Verdict::Swallow);
  EXPECT_THAT(events, ElementsAre("onboard:tray null", R"(onboard:clip {"source":"mouse","button":"button4"})"));

  // Each mark writes both the user-defaults flag and the settings field.
  EXPECT_THAT(run("mark_configured"), HasValue("null"));
  EXPECT_THAT(run("mark_tutorial_seen"), HasValue("null"));
  EXPECT_TRUE(defaults->getBool("corvane_configured"));
  EXPECT_TRUE(defaults->getBool("corvane_tutorial_seen"));
  EXPECT_TRUE(settings->load().configured);
  EXPECT_TRUE(settings->load().tutorialSeen);
  auto config = *parseJson(*run("get_config"));
  EXPECT_EQ(config["configured"], true);
  // axTrusted is true here because capture started; the unavailable-session test sees false.
  EXPECT_EQ(config["axTrusted"], true);
  EXPECT_EQ(config["keys"][1]["accelerator"], "Option+X");
  // An unset mouse binding shows as "—".
  EXPECT_EQ(config["mouse"][0]["accelerator"], "—");
}

TEST_F(CaptureTest, UnavailableSessionIsReportedAndReinstallRetries) {
  // The fake's start fails with this message, and startCapture returns it.
  service->setStartFailure("no XInput2 on this display");
  EXPECT_THAT(startCapture(input, service, shortlist, pipeline), FailedWith("no XInput2 on this display"));
  drain();
  EXPECT_EQ((*parseJson(*run("get_config")))["axTrusted"], false);
  // reinstall_hook answers false while start still fails. Once start succeeds it answers true and
  // registers the three default hotkeys.
  EXPECT_THAT(run("reinstall_hook"), HasValue("false"));
  service->setStartFailure(std::nullopt);
  EXPECT_THAT(run("reinstall_hook"), HasValue("true"));
  EXPECT_EQ(service->hotkeys().size(), 3u);
}

}  // namespace
}  // namespace corvane::capture
