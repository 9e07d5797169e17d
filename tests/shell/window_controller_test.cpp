/*
 * Tests the window controller against a recording window system and a fake scheduler.
 * FakeWindowSystem applies each frame at once but holds the animation callbacks until
 * finishAnimations, so tests can observe state both before and after an animation ends; it also
 * reports a foreign front app and records activations and evaluated scripts. The fixture's make()
 * wires services that count summons, focus sessions and unlock prompts, creates the controller and
 * installs the global shell hooks, which tests then call through bridge::shellHooks(). Saved
 * frames go to in-memory user defaults under kWindowFrameKey, where tests read them back to check
 * what was stored.
 */
#include "shell/window_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/json.h"
#include "platform/fake/memory_user_defaults.h"
#include "testing/fake_scheduler.h"

namespace corvane::shell {
namespace {

using ::testing::ElementsAre;

// A window system that records what the controller does. Animations finish
// only when the test says so (finishAnimations), so generations can be seen.
class FakeWindowSystem : public WindowSystem {
 public:
  // One 1440 × 900 visible frame by default; tests replace the list to add or shrink monitors.
  std::vector<Rect> screens{{0, 0, 1440, 900}};
  Rect current{100, 100, 900, 600};
  bool visible = false;
  // The app in front before the controller shows itself; hide tries to hand focus back to it.
  std::optional<ForeignApp> front = ForeignApp{42, 4200};
  // Set by orderFront and cleared by activate; while it is true, frontmostApp reports no foreign
  // app.
  bool ownFront = false;
  // What isRunning answers for every app; false lets a test make the remembered app disappear.
  bool previousRunning = true;
  std::vector<ForeignApp> activated;
  std::vector<std::string> scripts;
  std::vector<std::pair<Rect, double>> frameRequests;
  std::vector<std::function<void()>> pendingDone;
  // Starts at 620 × 440, the size to which a small saved frame is grown in the initial-frame test.
  Size minimum{620, 440};

  std::vector<Rect> visibleFrames() override { return screens; }
  std::optional<size_t> windowScreen() override { return bestScreen(current, screens); }
  Rect frame() override { return current; }
  // Applies the frame at once but queues done, so state that waits on the animation changes only
  // when the test finishes animations.
  void setFrame(const Rect& f, double seconds, std::function<void()> done) override {
    current = f;
    frameRequests.emplace_back(f, seconds);
    pendingDone.push_back(std::move(done));
  }
  void finishAnimations() {
    // Moves the callbacks out first, so a done that starts a new animation adds to a fresh list
    // instead of the one being run.
    auto done = std::move(pendingDone);
    // Clears the moved-from vector, whose contents the standard leaves unspecified.
    pendingDone.clear();
    for (auto& d : done)
      if (d) d();
  }
  void setMinimumSize(const Size& s) override { minimum = s; }
  bool isVisible() override { return visible; }
  void orderFront() override {
    visible = true;
    ownFront = true;
  }
  void orderOut() override { visible = false; }
  // While this window is in front, no foreign app is reported, so a second show keeps the app
  // already remembered.
  std::optional<ForeignApp> frontmostApp(bool& own) override {
    own = ownFront;
    return ownFront ? std::nullopt : front;
  }
  bool isRunning(const ForeignApp&) override { return previousRunning; }
  void activate(const ForeignApp& app) override {
    activated.push_back(app);
    ownFront = false;
  }
  void evaluateScript(const std::string& s) override { scripts.push_back(s); }
};

class WindowControllerTest : public ::testing::Test {
 protected:
  WindowControllerTest() : defaults(platform::makeMemoryUserDefaults()) {}

  // Builds a controller whose services write into the fixture's fields; the unlock pair is set
  // only when gate is true, so other tests show without an unlock step.
  std::shared_ptr<WindowController> make() {
    WindowServices s;
    s.emit = [this](std::string_view n, std::string_view p) { events.emplace_back(std::string(n), std::string(p)); };
    s.recordSummon = [this] { ++summons; };
    s.recordFocusSession = [this] { ++focusSessions; };
    s.onboardingActive = [this] { return onboarding; };
    s.endOnboarding = [this] { onboarding = false; };
    if (gate) {
      s.unlockRequired = [] { return true; };
      // Keeps the answer callback, so the test decides when authentication ends and with what
      // result.
      s.authenticate = [this](std::function<void(bool)> answer) { ++authAsked, pendingAuth = std::move(answer); };
    }
    auto c = WindowController::create(ws, *main, sched, *defaults, std::move(s));
    // Routes the global shell hooks to this controller; tests then drive it through
    // bridge::shellHooks().
    c->installHooks();
    return c;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::optional<std::string> savedFrame() const { return defaults->getString(kWindowFrameKey); }

  testing::FakeScheduler sched;
  std::shared_ptr<TaskQueue> main = sched.createQueue("main");
  std::shared_ptr<platform::UserDefaults> defaults;
  FakeWindowSystem ws;
  std::vector<std::pair<std::string, std::string>> events;
  int summons = 0, focusSessions = 0, authAsked = 0;
  bool onboarding = false;
  bool gate = false;
  std::function<void(bool)> pendingAuth;
};

TEST_F(WindowControllerTest, InitialFrameIsDefaultOrTheSavedOnePlacedOnScreen) {
  struct Case {
    std::optional<std::string> saved;
    Rect expected;
  };
  const Case cases[] = {
      {std::nullopt, {172.8, 90, 1094.4, 720}},  // 0.76 × 1440, 0.8 × 900, centred
      {"{{10, 20}, {800, 500}}", {10, 20, 800, 500}},
      {"{{10, 20}, {300, 200}}", {10, 20, 620, 440}},      // grown to the minimum
      {"{{5000, 3000}, {800, 500}}", {0, 0, 800, 500}},    // a monitor that is gone
      {"{{1300, 800}, {800, 500}}", {640, 400, 800, 500}}, // clamped inside
      {"{{nan, 0}, {800, 500}}", {172.8, 90, 1094.4, 720}},
      {"{{0, 0}, {-800, 500}}", {172.8, 90, 1094.4, 720}},
      {"{{0, 0}, {1e300, 500}}", {172.8, 90, 1094.4, 720}},
      {"not a frame", {172.8, 90, 1094.4, 720}},
  };
  // Each case uses fresh defaults but the shared ws. A frame at x 1300 with width 800 runs past
  // 1440, so x becomes 1440 − 800 = 640 and y becomes 900 − 500 = 400; a NaN, negative, huge or
  // unparsable frame falls back to the centred default.
  for (const auto& c : cases) {
    auto d = platform::makeMemoryUserDefaults();
    if (c.saved) {
      ASSERT_TRUE(d->set(kWindowFrameKey, *c.saved));
    }
    auto ctl = WindowController::create(ws, *main, sched, *d, {});
    Rect r = ctl->initialFrame();
    // Compared within 1e-9 because the default comes from fractional products such as 0.76 × 1440
    // = 1094.4.
    EXPECT_NEAR(r.x, c.expected.x, 1e-9) << c.saved.value_or("none");
    EXPECT_NEAR(r.y, c.expected.y, 1e-9) << c.saved.value_or("none");
    EXPECT_NEAR(r.width, c.expected.width, 1e-9) << c.saved.value_or("none");
    EXPECT_NEAR(r.height, c.expected.height, 1e-9) << c.saved.value_or("none");
  }
}

TEST_F(WindowControllerTest, SavedFrameGoesToTheMonitorItOverlapsMost) {
  ws.screens = {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
  ASSERT_TRUE(defaults->set(kWindowFrameKey, "{{1300, 100}, {800, 500}}"));
  auto ctl = make();
  // The frame spans x 1300 to 2100: 140 on the first monitor and 660 on the second, so it is
  // placed on the second and clamped to its left edge at 1440.
  EXPECT_EQ(ctl->initialFrame(), (Rect{1440, 100, 800, 500}));
}

TEST_F(WindowControllerTest, ShowThenHideHandsFocusBackAndCountsASummon) {
  auto ctl = make();
  ctl->show();
  EXPECT_TRUE(ws.visible);
  EXPECT_EQ(summons, 1);
  // show emits one focus event and runs kFocusScript once.
  EXPECT_THAT(eventNames(), ElementsAre("tauri://focus"));
  EXPECT_THAT(ws.scripts, ElementsAre(std::string(kFocusScript)));
  // The app that was in front when the window showed is remembered.
  EXPECT_EQ(ctl->previousApp(), (ForeignApp{42, 4200}));
  // Showing again while the tray is in front keeps the other application.
  ctl->show();
  EXPECT_EQ(ctl->previousApp(), (ForeignApp{42, 4200}));
  // hide activates the remembered app, forgets it, and saves the current frame as text.
  ctl->hide();
  EXPECT_FALSE(ws.visible);
  EXPECT_THAT(ws.activated, ElementsAre(ForeignApp{42, 4200}));
  EXPECT_FALSE(ctl->previousApp());
  EXPECT_EQ(savedFrame(), "{{100, 100}, {900, 600}}");
}

TEST_F(WindowControllerTest, HideDoesNotActivateAGoneOrNoLongerFrontApplication) {
  auto ctl = make();
  ctl->show();
  ws.previousRunning = false;
  // A remembered app that no longer runs is not activated.
  ctl->hide();
  EXPECT_TRUE(ws.activated.empty());
  ws.previousRunning = true;
  ctl->show();
  ws.ownFront = false;  // the user already went elsewhere
  ctl->hide();
  // Nor is the app activated when this window was no longer in front at hide.
  EXPECT_TRUE(ws.activated.empty());
}

TEST_F(WindowControllerTest, NotificationHoldDefersHideUntilItEndsOrSixSeconds) {
  auto ctl = make();
  ctl->show();
  ctl->setNotificationHold(true);
  // The hook-driven hide is held: the window stays up and a pending hide is noted, then ending the
  // hold carries it out.
  bridge::shellHooks().hideWindow();
  EXPECT_TRUE(ws.visible);
  EXPECT_TRUE(ctl->pendingHide());
  ctl->setNotificationHold(false);
  EXPECT_FALSE(ws.visible);

  ctl->show();
  ctl->setNotificationHold(true);
  ctl->toggle();  // the toggle defers too
  // With the hold never released, the hide waits 6000 ms: still visible at 5999 ms, hidden at 6000
  // ms, and the hold then reads as off.
  sched.fastForwardBy(std::chrono::milliseconds(5999));
  EXPECT_TRUE(ws.visible);
  sched.fastForwardBy(std::chrono::milliseconds(1));
  EXPECT_FALSE(ws.visible);
  EXPECT_FALSE(ctl->notificationHoldActive());
}

TEST_F(WindowControllerTest, RenewedHoldRestartsTheTimeout) {
  auto ctl = make();
  ctl->show();
  ctl->setNotificationHold(true);
  sched.fastForwardBy(std::chrono::seconds(4));
  // Renewing at 4 s restarts the 6 s timeout, so the hide lands at 10 s: still visible at 8 s,
  // hidden at 10 s.
  ctl->setNotificationHold(true);
  ctl->hide();
  sched.fastForwardBy(std::chrono::seconds(4));
  EXPECT_TRUE(ws.visible);
  sched.fastForwardBy(std::chrono::seconds(2));
  EXPECT_FALSE(ws.visible);
}

TEST_F(WindowControllerTest, FocusSessionsCountOncePastNinetySeconds) {
  auto ctl = make();
  // 95 s ended by the task: one session; hiding later adds none.
  ctl->show();
  // Crossing 90 s while shown counts one session on its own; the later hide adds none.
  sched.fastForwardBy(std::chrono::seconds(95));
  EXPECT_EQ(focusSessions, 1);
  ctl->hide();
  EXPECT_EQ(focusSessions, 1);
  // 80 s: none.
  ctl->show();
  sched.fastForwardBy(std::chrono::seconds(80));
  ctl->hide();
  EXPECT_EQ(focusSessions, 1);
  // A hide at 89 s and a new show: the old task must not count the new session.
  ctl->show();
  sched.fastForwardBy(std::chrono::seconds(89));
  ctl->hide();
  // The new show's own check fires 90 s after it: nothing 10 s in, one more count at 91 s.
  ctl->show();
  sched.fastForwardBy(std::chrono::seconds(10));
  EXPECT_EQ(focusSessions, 1);
  sched.fastForwardBy(std::chrono::seconds(81));
  EXPECT_EQ(focusSessions, 2);
}

TEST_F(WindowControllerTest, ManyShowHideCyclesCountExactly) {
  auto ctl = make();
  // Each pair of toggles shows and then hides, so there are 10000 summons and no show lasts long
  // enough for a session.
  for (int i = 0; i < 10000; ++i) {
    ctl->toggle();
    ctl->toggle();
  }
  EXPECT_EQ(summons, 10000);
  EXPECT_EQ(focusSessions, 0);
  EXPECT_LE(sched.pendingTaskCount(), 1u);  // one focus check, not one per cycle
}

TEST_F(WindowControllerTest, SettingsSizeGrowsCentredAndRestores) {
  auto ctl = make();
  ctl->show();
  ctl->setSettingsWindow(true);
  // The settings size 980 × 720 is centred on the 1440 × 900 screen: (1440 − 980) / 2 = 230 and
  // (900 − 720) / 2 = 90.
  EXPECT_EQ(ws.current, (Rect{230, 90, 980, 720}));
  EXPECT_EQ(ws.frameRequests.back().second, WindowController::kSettingsSeconds);
  ws.finishAnimations();
  // The settings size counts only after the animation's callback has run.
  EXPECT_TRUE(ctl->isSettingsSized());
  // The temporary size is never saved.
  ctl->hide();
  EXPECT_EQ(savedFrame(), "{{100, 100}, {900, 600}}");
  ctl->show();
  ctl->setSettingsWindow(false);
  ws.finishAnimations();
  // Closing returns to the frame from before settings opened.
  EXPECT_EQ(ws.current, (Rect{100, 100, 900, 600}));
  EXPECT_FALSE(ctl->isSettingsSized());
  // Inactive when not settings-sized does nothing.
  size_t requests = ws.frameRequests.size();
  ctl->setSettingsWindow(false);
  EXPECT_EQ(ws.frameRequests.size(), requests);
}

TEST_F(WindowControllerTest, OnlyTheLastSettingsAnimationClearsTheState) {
  auto ctl = make();
  ctl->setSettingsWindow(true);
  ws.finishAnimations();
  ctl->setSettingsWindow(false);
  // Holds back the close animation's callback and then reopens; the stale callback, called
  // afterwards, must not clear the state of the newer animation.
  auto firstClose = std::move(ws.pendingDone.back());
  ws.pendingDone.clear();
  ctl->setSettingsWindow(true);  // reopened before the close finished
  firstClose();
  EXPECT_TRUE(ctl->isSettingsSized());
  EXPECT_TRUE(ctl->settingsRestoreFrame());
}

TEST_F(WindowControllerTest, MovingDuringSettingsMovesTheRestoreFrame) {
  auto ctl = make();
  ctl->setSettingsWindow(true);
  ws.finishAnimations();
  ws.current.x = 300;
  ws.current.y = 50;
  // A drag while settings-sized moves the restore frame to the window's new origin and keeps the
  // saved 900 × 600 size.
  ctl->windowMoved(/*leftButtonDown=*/true);
  EXPECT_EQ(ctl->settingsRestoreFrame(), (Rect{300, 50, 900, 600}));
}

TEST_F(WindowControllerTest, FrameSaveIsDebounced) {
  auto ctl = make();
  ws.current = {10, 10, 700, 500};
  ctl->windowMoved(false);
  sched.fastForwardBy(std::chrono::milliseconds(200));
  ws.current = {20, 20, 700, 500};
  // Each move restarts a 300 ms save delay: the second move at 200 ms pushes the save to 500 ms,
  // so nothing is saved at 499 ms.
  ctl->windowMoved(false);
  sched.fastForwardBy(std::chrono::milliseconds(299));
  EXPECT_FALSE(savedFrame());
  sched.fastForwardBy(std::chrono::milliseconds(1));
  EXPECT_EQ(savedFrame(), "{{20, 20}, {700, 500}}");
}

TEST_F(WindowControllerTest, GridFitOnlyGrowsAndUsesTheFirstCandidateThatFits) {
  auto ctl = make();
  // Desired too large, compact fits.
  ctl->fitGridWindow({2000, 1000, 1000, 700, 500, 400});
  // The centre (550, 400) is kept: 550 − 500 = 50 and 400 − 350 = 50.
  EXPECT_EQ(ws.current, (Rect{50, 50, 1000, 700}));  // centre kept
  EXPECT_EQ(ws.minimum, (Size{1000, 700}));
  ws.finishAnimations();
  // Smaller candidates never shrink the window.
  size_t requests = ws.frameRequests.size();
  // No frame is requested because 700 × 500 is smaller than the current 1000 × 700, yet the
  // minimum still follows the first candidate that fits.
  ctl->fitGridWindow({700, 500, 650, 450, 620, 440});
  EXPECT_EQ(ws.frameRequests.size(), requests);
  EXPECT_EQ(ws.minimum, (Size{700, 500}));
  // All larger than the screen: the visible frame's size.
  ctl->fitGridWindow({5000, 5000, 4000, 4000, 3000, 3000});
  // Nothing fits, so the window takes the whole visible frame.
  EXPECT_EQ(ws.current, (Rect{0, 0, 1440, 900}));
  ctl->setGridWindowAuto();
  EXPECT_EQ(ws.minimum, kMinimumWindowSize);
}

TEST_F(WindowControllerTest, AScreenChangeRefitsWithTheLastCandidatesUntilAuto) {
  auto ctl = make();
  ctl->fitGridWindow({2000, 1000, 1000, 700, 500, 400});
  ws.finishAnimations();
  ws.screens = {{0, 0, 800, 600}};
  // The stored candidates are applied again against the new 800 × 600 screen.
  ctl->screenChanged();
  EXPECT_EQ(ws.minimum, kMinimumWindowSize);  // single (500 × 400) fits, floored at the minimum
  EXPECT_EQ(ws.current, (Rect{0, 0, 800, 600}));
  ctl->setGridWindowAuto();
  size_t requests = ws.frameRequests.size();
  // After auto, the candidates are forgotten, so a screen change requests no frame.
  ctl->screenChanged();
  EXPECT_EQ(ws.frameRequests.size(), requests);
}

TEST_F(WindowControllerTest, OnboardingSizeAndDismissOnHide) {
  auto ctl = make();
  ctl->show();
  onboarding = true;
  bridge::shellHooks().setOnboardingWindow(true);
  // The onboarding size 1120 × 780 is centred on the screen: (1440 − 1120) / 2 = 160 and (900 −
  // 780) / 2 = 60.
  EXPECT_EQ(ws.current, (Rect{160, 60, 1120, 780}));
  EXPECT_EQ(ws.current.size(), (Size{1120, 780}));
  ws.finishAnimations();
  EXPECT_TRUE(ctl->isOnboardingSized());
  // Hiding during onboarding ends it through the service, emits onboard:dismissed and, once the
  // animations finish, returns to the earlier frame.
  ctl->hide();
  ws.finishAnimations();
  EXPECT_FALSE(onboarding);
  EXPECT_FALSE(ctl->isOnboardingSized());
  EXPECT_EQ(events.back().first, "onboard:dismissed");
  EXPECT_EQ(ws.current, (Rect{100, 100, 900, 600}));
}

TEST_F(WindowControllerTest, OpenSettingsHookShowsThenEmits) {
  auto ctl = make();
  bridge::shellHooks().openSettings();
  EXPECT_TRUE(ws.visible);
  // openSettings shows the window first, so the focus event comes before the settings event.
  EXPECT_THAT(eventNames(), ElementsAre("tauri://focus", "menu:settings"));
}

TEST_F(WindowControllerTest, UnlockGateAsksOnceAndAFailureLeavesTheWindowHidden) {
  gate = true;
  auto ctl = make();
  ctl->show();
  EXPECT_EQ(authAsked, 1);
  // With the gate on, show asks for authentication and the window stays hidden until an answer
  // comes.
  EXPECT_FALSE(ws.visible);
  pendingAuth(false);
  EXPECT_FALSE(ws.visible);
  ctl->show();
  // A later show asks again, and an approval shows the window.
  pendingAuth(true);
  EXPECT_TRUE(ws.visible);
  ctl->hide();
  ctl->show();
  // Only two prompts in all: after an approval, a hide and another show need no new prompt.
  EXPECT_EQ(authAsked, 2);
  EXPECT_TRUE(ws.visible);
}

TEST_F(WindowControllerTest, HooksDoNothingOnceTheControllerIsGone) {
  // The controller is dropped right after installing its hooks, so calling the hooks must find it
  // gone and leave the window hidden.
  make()->installHooks();  // dropped at once
  bridge::shellHooks().showWindow();
  bridge::shellHooks().hideWindow();
  EXPECT_FALSE(ws.visible);
}

}  // namespace
}  // namespace corvane::shell
