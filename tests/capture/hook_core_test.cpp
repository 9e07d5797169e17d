/*
 * Tests HookCore by feeding it hand-built input events stamped with a clock that the fixture moves
 * by hand. Each test then reads the Verdict (Pass or Swallow) an event gets and the Effects it
 * appends. Setter calls come first in each test and shape how later events are judged: tray tap
 * key, fallback hotkeys, mouse binding, onboarding and capture modes. advance() with a later time
 * drives the time-outs. The last tests cover the free helpers that parse mouse bindings and build
 * HID button ids.
 */
#include "capture/hook_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::capture {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using Kind = Effect::Kind;

// Drives a HookCore with a hand-moved clock and records effect kinds.
class HookCoreTest : public ::testing::Test {
 protected:
  // Tests move this forward with += between events; every event built by the helpers is stamped
  // with its current value.
  MonoTime now{std::chrono::seconds(1000)};
  // Looping tests assign a fresh HookCore for each case, so no setting or pending timing carries
  // over.
  HookCore core;
  // Effects build up across calls until take() or clear() empties them, so each check sees only
  // what arrived since the last one.
  Effects effects;

  InputEvent at(InputEvent e) {
    e.time = now;
    return e;
  }
  // A key-down with the given modifier flags; repeat marks it as auto-repeat, which the fallback
  // test expects to be swallowed without a second effect.
  Verdict key(uint16_t code, uint32_t flags = 0, bool repeat = false) {
    InputEvent e;
    e.kind = InputEventKind::KeyDown;
    e.keyCode = code;
    e.flags = flags;
    e.autoRepeat = repeat;
    return core.onEvent(at(e), effects);
  }
  // Modifier changes must pass through to applications, and every call checks that.
  void flags(uint32_t f) {
    InputEvent e;
    e.kind = InputEventKind::FlagsChanged;
    e.flags = f;
    EXPECT_EQ(core.onEvent(at(e), effects), Verdict::Pass);
  }
  // 0 becomes a left-button event, 1 a right-button event and any other number an other-button
  // event carrying n.
  Verdict button(int64_t n) {
    InputEvent e;
    e.kind = n == 0 ? InputEventKind::LeftMouseDown : n == 1 ? InputEventKind::RightMouseDown : InputEventKind::OtherMouseDown;
    e.button = n;
    return core.onEvent(at(e), effects);
  }
  // Returns only the kinds of the effects gathered so far, then empties the list for the next
  // step.
  std::vector<Kind> take() {
    std::vector<Kind> kinds;
    for (const auto& e : effects) kinds.push_back(e.kind);
    effects.clear();
    return kinds;
  }
};

// A tap of the default tray key (Option) opens the tray only if it is released under 300 ms with
// nothing in between. Onboarding turns the result into OnboardTray, and disabled actions or an
// active key capture suppress it.
TEST_F(HookCoreTest, OptionTapOpensTheTrayOnlyWhenShortAndAlone) {
  static const struct {
    const char* name;
    Duration held;
    int interruption;  // 0 none, 1 key, 2 left click, 3 extra button
    bool onboarding, enabled, keyCapture;
    std::vector<Kind> expected;
  } cases[] = {
      {"quick tap", 100ms, 0, false, true, false, {Kind::OpenTray}},
      {"just under the limit", 299ms, 0, false, true, false, {Kind::OpenTray}},
      {"held 0.3 s", 300ms, 0, false, true, false, {}},
      {"held 0.4 s", 400ms, 0, false, true, false, {}},
      {"key in between", 100ms, 1, false, true, false, {}},
      {"click in between", 100ms, 2, false, true, false, {}},
      {"extra button in between", 100ms, 3, false, true, false, {}},
      {"tutorial", 100ms, 0, true, true, false, {Kind::OnboardTray}},
      {"actions disabled", 100ms, 0, false, false, false, {}},
      {"key capture active", 100ms, 0, false, true, true, {}},
  };
  for (const auto& c : cases) {
    core = HookCore();
    core.setOnboardingActive(c.onboarding);
    core.setActionsEnabled(c.enabled);
    core.setKeyCaptureActive(c.keyCapture);
    flags(kFlagOption);
    // Any interruption lands halfway through the hold. With 299 ms the halves are 149 ms and 150
    // ms, so the total stays exact.
    now += c.held / 2;
    if (c.interruption == 1) key(8, kFlagOption);
    if (c.interruption == 2) button(0);
    // Button 7 takes the other-button path as an extra button.
    if (c.interruption == 3) button(7);
    now += c.held - c.held / 2;
    flags(0);
    EXPECT_EQ(take(), c.expected) << c.name;
  }
}

TEST_F(HookCoreTest, TheTrayTapKeyIsChosenAmongAltRightCtrlSuperOrOff) {
  static const struct {
    const char* stored;
    TrayTapKey key;
    uint32_t tapped;
    bool opens;
  } cases[] = {
      {"", TrayTapKey::Alt, kFlagOption, true},
      {"Alt", TrayTapKey::Alt, kFlagControl, false},
      {"garbage", TrayTapKey::Alt, kFlagOption, true},
      {"RightCtrl", TrayTapKey::RightControl, kFlagControl | kFlagRightControl, true},
      {"RightCtrl", TrayTapKey::RightControl, kFlagControl, false},  // the left Ctrl key
      {"RightCtrl", TrayTapKey::RightControl, kFlagOption, false},
      {"Super", TrayTapKey::Super, kFlagCommand, true},
      {"Super", TrayTapKey::Super, kFlagOption, false},
      {"off", TrayTapKey::Off, kFlagOption, false},
      {"off", TrayTapKey::Off, kFlagCommand, false},
  };
  for (const auto& c : cases) {
    core = HookCore();
    // Empty and unknown stored text both fall back to Alt. RightCtrl needs both the Control and
    // right-Control flags, so the left Ctrl key alone does not open the tray.
    const TrayTapKey key = trayTapKeyFromText(c.stored);
    EXPECT_EQ(key, c.key) << c.stored;
    core.setTrayTapKey(key);
    flags(c.tapped);
    now += 100ms;
    flags(0);
    EXPECT_EQ(take(), c.opens ? std::vector<Kind>{Kind::OpenTray} : std::vector<Kind>{}) << c.stored << " " << c.tapped;
  }
  // Each key's text form parses back to the same key.
  for (auto k : {TrayTapKey::Off, TrayTapKey::Alt, TrayTapKey::RightControl, TrayTapKey::Super})
    EXPECT_EQ(trayTapKeyFromText(trayTapKeyText(k)), k);
}

TEST_F(HookCoreTest, OtherModifiersDoNotCancelTheTapAndRepeatedOptionFlagsKeepTheStart) {
  flags(kFlagOption);
  now += 200ms;
  flags(kFlagOption | kFlagShift);  // Shift joins; Option stays down since the first event
  now += 50ms;
  // Option goes up while Shift is still down, 250 ms after Option first went down, so the tap
  // still counts.
  flags(kFlagShift);
  EXPECT_EQ(take(), std::vector<Kind>{Kind::OpenTray});
  now += 200ms;
  // Second tap: the repeated Option flag at +200 ms does not restart the timing, so the release at
  // +350 ms is over the 300 ms limit.
  flags(kFlagOption);
  now += 200ms;
  flags(kFlagOption);
  now += 150ms;
  flags(0);
  EXPECT_TRUE(take().empty()) << "0.35 s since the first Option flag";
}

TEST_F(HookCoreTest, FallbackHotkeysFireOnceAndSwallowRepeats) {
  // Each entry holds a key code, the exact modifier flags and an action name. clip, clip_followup
  // and run_action give a default-note Clip, a follow-up Clip and RunAction.
  core.setFallbackHotkeys({{8, kFlagOption, "clip"}, {7, kFlagOption, "clip_followup"}, {0, kFlagOption, "run_action"}});
  EXPECT_EQ(key(8, kFlagOption), Verdict::Swallow);
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].kind, Kind::Clip);
  EXPECT_EQ(effects[0].target, ClipTargetKind::DefaultNote);
  // Keyboard-triggered clips carry "keyboard" as their source text.
  EXPECT_EQ(effects[0].text, "keyboard");
  effects.clear();
  // An auto-repeat of a matched hotkey is still swallowed but adds no second effect.
  EXPECT_EQ(key(8, kFlagOption, true), Verdict::Swallow);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(key(7, kFlagOption), Verdict::Swallow);
  EXPECT_EQ(effects.at(0).target, ClipTargetKind::Followup);
  effects.clear();
  EXPECT_EQ(key(0, kFlagOption), Verdict::Swallow);
  EXPECT_EQ(take(), std::vector<Kind>{Kind::RunAction});
  // Different modifiers, another key, or actions disabled: the key is not ours.
  EXPECT_EQ(key(8, kFlagOption | kFlagShift), Verdict::Pass);
  EXPECT_EQ(key(9, kFlagOption), Verdict::Pass);
  // With actions disabled even an exact match passes through.
  core.setActionsEnabled(false);
  EXPECT_EQ(key(8, kFlagOption), Verdict::Pass);
  EXPECT_TRUE(take().empty());
}

TEST_F(HookCoreTest, KeyCaptureTakesTheFirstNamedShortcut) {
  core.beginKeyCapture(now);
  EXPECT_EQ(key(0xFFFF, kFlagControl), Verdict::Swallow);  // no name: capture goes on
  EXPECT_EQ(key(40), Verdict::Swallow);                     // a bare key is not offered
  EXPECT_EQ(key(40, kFlagShift), Verdict::Swallow);         // nor Shift alone
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(core.keyCaptureArmed());
  EXPECT_EQ(key(40, kFlagControl | kFlagOption | kFlagShift | kFlagCommand), Verdict::Swallow);
  // The capture ends with two effects in this order: KeyCaptureEnded, then KeyCaptured. Its text
  // lists the modifiers as Cmd, Ctrl, Option, Shift before the key name, K for code 40.
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[0].kind, Kind::KeyCaptureEnded);
  EXPECT_EQ(effects[1].kind, Kind::KeyCaptured);
  EXPECT_EQ(effects[1].text, "Cmd+Ctrl+Option+Shift+K");
  effects.clear();
  EXPECT_FALSE(core.keyCaptureArmed());
  // Once capture is disarmed and no fallback hotkeys are set, the same key passes.
  EXPECT_EQ(key(40, kFlagControl), Verdict::Pass);

  core.beginKeyCapture(now);
  // Key 53 cancels instead of capturing, again reporting the end first.
  EXPECT_EQ(key(53), Verdict::Swallow);
  EXPECT_EQ(take(), (std::vector<Kind>{Kind::KeyCaptureEnded, Kind::KeyCaptureCancelled}));
}

TEST_F(HookCoreTest, AbandonedKeyCaptureRecoversAfterTwentySeconds) {
  core.setKeyCaptureActive(true);
  core.setActionsEnabled(false);
  core.beginKeyCapture(now);
  // Beginning a capture sets a deadline 20 s later; nextDeadline tells the caller when advance()
  // is due.
  EXPECT_EQ(core.nextDeadline(), now + 20s);
  core.advance(now + 19s, effects);
  EXPECT_TRUE(take().empty());
  // Reaching the deadline exactly times the capture out. It disarms, clears key-capture-active and
  // turns actions back on, even though they were disabled before it began.
  core.advance(now + 20s, effects);
  EXPECT_EQ(take(), (std::vector<Kind>{Kind::KeyCaptureEnded, Kind::KeyCaptureTimedOut}));
  EXPECT_FALSE(core.keyCaptureArmed());
  EXPECT_FALSE(core.keyCaptureActive());
  EXPECT_TRUE(core.actionsEnabled());
  EXPECT_EQ(core.nextDeadline(), std::nullopt);
}

TEST_F(HookCoreTest, BoundButtonClipsOncePerHalfSecondAndOthersPass) {
  core.setMouseBinding(parseMouseBinding("button4"));
  // decidedButtons lists the buttons whose events the core claims; the hotkeys tests see the same
  // list on the input service.
  EXPECT_EQ(core.decidedButtons(), std::vector<int64_t>{4});
  EXPECT_EQ(button(4), Verdict::Swallow);
  EXPECT_EQ(take(), std::vector<Kind>{Kind::Clip});
  now += 200ms;
  EXPECT_EQ(button(4), Verdict::Swallow);
  now += 200ms;
  EXPECT_EQ(button(4), Verdict::Swallow);
  EXPECT_TRUE(take().empty()) << "three clicks within 0.5 s of the first give one clip";
  // This press is 200 + 200 + 101 = 501 ms after the clipping click. The half-second window runs
  // from the last clip, since the clicks at 200 and 400 ms did not extend it.
  now += 101ms;
  EXPECT_EQ(button(4), Verdict::Swallow);
  EXPECT_EQ(take(), std::vector<Kind>{Kind::Clip});
  // An unbound extra button passes.
  EXPECT_EQ(button(5), Verdict::Pass);
  core.setActionsEnabled(false);
  now += 1s;
  // With actions disabled the bound button passes and clips nothing.
  EXPECT_EQ(button(4), Verdict::Pass);
  EXPECT_TRUE(take().empty());
}

TEST_F(HookCoreTest, HidBindingClipsAndItsPointerTwinIsSwallowedWithoutASecondClip) {
  core.setMouseBinding(parseMouseBinding("hid:9:5"));
  // A HID report whose id matches the binding clips.
  core.onHidButton("hid:9:5", now, effects);
  EXPECT_EQ(take(), std::vector<Kind>{Kind::Clip});
  // Button 4 is the pointer twin parseMouseBinding gives for hid:9:5. Its event is swallowed, so
  // one physical press clips once.
  EXPECT_EQ(button(4), Verdict::Swallow);
  EXPECT_TRUE(take().empty());
  // A HID id other than the binding's does nothing.
  core.onHidButton("hid:9:6", now + 1s, effects);
  EXPECT_TRUE(take().empty());
}

TEST_F(HookCoreTest, MouseCaptureTakesTheFirstExtraButtonOrTimesOut) {
  core.beginMouseCapture("name_button", now);
  // While capturing, decidedButtons starts at kFirstExtraButton; the left button and button 2 pass
  // below.
  EXPECT_EQ(core.decidedButtons().front(), kFirstExtraButton);
  EXPECT_EQ(button(0), Verdict::Pass);
  EXPECT_EQ(button(2), Verdict::Pass);
  // The first extra button is swallowed and reported as MouseCaptured. It carries the action name
  // given to beginMouseCapture and the button as text.
  EXPECT_EQ(button(3), Verdict::Swallow);
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[0].kind, Kind::MouseCaptured);
  EXPECT_EQ(effects[0].text, "name_button");
  EXPECT_EQ(effects[0].button, "button3");
  effects.clear();
  // No binding was set, so nothing stays claimed once capture ends.
  EXPECT_TRUE(core.decidedButtons().empty());

  core.beginMouseCapture("name_button", now);
  // A HID button is captured by its id string.
  core.onHidButton("hid:12:205", now, effects);
  EXPECT_EQ(effects.at(0).button, "hid:12:205");
  effects.clear();

  core.beginMouseCapture("name_button", now);
  // 15 s without a button ends capture with MouseCaptureEnded alone, clears the action and stops
  // claiming button 3.
  core.advance(now + 15s, effects);
  EXPECT_EQ(take(), std::vector<Kind>{Kind::MouseCaptureEnded});
  EXPECT_EQ(core.captureAction(), std::nullopt);
  EXPECT_EQ(button(3), Verdict::Pass);
}

TEST_F(HookCoreTest, TutorialClipStepReportsButtonsInsteadOfClipping) {
  core.setMouseBinding(parseMouseBinding("button3"));
  core.setOnboardingActive(true);
  core.setOnboardingStep("clip");
  // In the tutorial's clip step, button 2 still passes. Another extra button (6, not the bound 3)
  // is swallowed and reported as OnboardClip instead of clipping.
  EXPECT_EQ(button(2), Verdict::Pass);
  EXPECT_EQ(button(6), Verdict::Swallow);
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].kind, Kind::OnboardClip);
  EXPECT_EQ(effects[0].button, "button6");
  effects.clear();
  // The bound button right afterwards is swallowed but reports nothing, because it falls in the
  // same debounce.
  EXPECT_EQ(button(3), Verdict::Swallow);
  EXPECT_TRUE(take().empty()) << "debounced";
  core.setOnboardingStep("followup");
  now += 1s;
  // At the follow-up step a second later, the bound button passes and clips nothing while
  // onboarding stays active.
  EXPECT_EQ(button(3), Verdict::Pass);
  EXPECT_TRUE(take().empty());
}

TEST_F(HookCoreTest, SyntheticEventsPassUntouched) {
  core.setFallbackHotkeys({{8, kFlagControl, "clip"}});
  core.beginKeyCapture(now);
  InputEvent e;
  e.kind = InputEventKind::KeyDown;
  e.keyCode = 8;
  e.flags = kFlagControl;
  // A synthetic event skips every rule: no fallback hotkey fires and the armed key capture ignores
  // it.
  e.synthetic = true;
  EXPECT_EQ(core.onEvent(at(e), effects), Verdict::Pass);
  EXPECT_TRUE(effects.empty());
  EXPECT_TRUE(core.keyCaptureArmed());
}

TEST(MouseBinding, ParsesButtonValues) {
  static const struct {
    const char* value;
    // The fields are the button number, the HID id text and the HID binding's pointer twin button,
    // each -1 or empty where absent.
    MouseBinding expected;
  } cases[] = {
      {"button4", {4, "", -1}},
      {"button3", {3, "", -1}},
      {"button0", {0, "", -1}},
      {"button1", {2, "", -1}},
      {"button2", {1, "", -1}},
      {"button-3", {3, "", -1}},  // only the digits count
      {"button99999999999999999999", {-1, "", -1}},
      {"button", {-1, "", -1}},
      {"", {-1, "", -1}},
      {"—", {-1, "", -1}},
      {"none", {-1, "", -1}},
      {"hid:9:5", {-1, "hid:9:5", 4}},
      {"hid::9:5", {-1, "hid::9:5", 4}},
      {"hid:9:0", {-1, "hid:9:0", -1}},
      {"hid:9:99999999999999999999", {-1, "hid:9:99999999999999999999", -1}},
      {"hid:12:205", {-1, "hid:12:205", -1}},
      {"hid:9:5:1", {-1, "hid:9:5:1", -1}},
  };
  // button1 and button2 swap: the page's numbering puts middle at 1 and right at 2, while the
  // core's has right at 1 and middle at 2. Overflowing digits and unknown text give -1. hid: text
  // is kept verbatim, with a twin only for the 9:5 forms here.
  for (const auto& c : cases) EXPECT_EQ(parseMouseBinding(c.value), c.expected) << c.value;
}

TEST(MouseBinding, OnlyClippableButtonsAreHeld) {
  HookCore core;
  // Left and right bindings leave decidedButtons empty; middle is claimed as core button 2.
  core.setMouseBinding(parseMouseBinding("button0"));  // left
  EXPECT_TRUE(core.decidedButtons().empty());
  core.setMouseBinding(parseMouseBinding("button2"));  // the page's right button
  EXPECT_TRUE(core.decidedButtons().empty());
  core.setMouseBinding(parseMouseBinding("button1"));  // middle
  EXPECT_EQ(core.decidedButtons(), std::vector<int64_t>{2});
}

TEST(HidButton, Ids) {
  // hidButtonId gives "hid:<first>:<second>" or an empty string when the three numbers are not
  // accepted. 0xFF00 is printed in decimal as 65280.
  EXPECT_EQ(hidButtonId(9, 4, 2), "hid:9:4");
  EXPECT_EQ(hidButtonId(9, 3, 2), "");
  EXPECT_EQ(hidButtonId(7, 4, 0), "hid:7:4");
  EXPECT_EQ(hidButtonId(12, 205, 0), "hid:12:205");
  EXPECT_EQ(hidButtonId(0xFF00, 1, 2), "hid:65280:1");
  EXPECT_EQ(hidButtonId(0xFF00, 1, 1), "");
  EXPECT_EQ(hidButtonId(12, 0, 0), "");
  EXPECT_EQ(hidButtonId(12, 0xFFFFFFFF, 0), "");
  EXPECT_EQ(hidButtonId(1, 48, 0), "");
}

}  // namespace
}  // namespace corvane::capture
