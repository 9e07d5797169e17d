/*
 * Checks how the capture code turns the shortcut bindings in settings into something the user can
 * act on: lines for each desktop, the view the settings page shows, and what a shortcut change
 * does on Wayland. describeCapturePath picks the path from a CapturePathState: an empty state
 * gives x11, a Wayland portal session gives portal, and Wayland without a portal gives commands.
 */
#include "capture/capture_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/hotkey_manager.h"
#include "core/json.h"

namespace corvane::capture {
namespace {

using ::testing::ElementsAre;

// Settings that hold only the three bindings the capture code reads.
records::Settings keys(std::string shortlist, std::string clip, std::string action) {
  records::Settings s;
  s.bindings["shortlist"] = std::move(shortlist);
  s.bindings["clip"] = std::move(clip);
  s.bindings["run_action"] = std::move(action);
  return s;
}

// Alt becomes Mod1 and the key is lowercased for sway. Only the shortlist key gets separate press
// (--down) and release (--up) lines, so sway and kde give four lines and gnome gives three. With
// keys Alt+C and Option+C, sway gives three lines: Option+C is taken as Alt+C and the clip line is
// dropped.
TEST(CapturePath, EachDesktopGetsLinesItCanBind) {
  const auto settings = keys("Alt+X", "Ctrl+Alt+C", "Alt+A");
  EXPECT_THAT(desktopBindingLines("sway", settings),
              ElementsAre("bindsym Mod1+x exec corvane --hotkey shortlist --down",
                          "bindsym --release Mod1+x exec corvane --hotkey shortlist --up",
                          "bindsym Ctrl+Mod1+c exec corvane --clip", "bindsym Mod1+a exec corvane --hotkey action"));
  EXPECT_THAT(desktopBindingLines("gnome", settings),
              ElementsAre("Shortlist: corvane --hotkey shortlist   (shortcut <Alt>x)",
                          "Clip to Raw Clips: corvane --clip   (shortcut <Control><Alt>c)",
                          "Actions: corvane --hotkey action   (shortcut <Alt>a)"));
  EXPECT_THAT(desktopBindingLines("kde", settings),
              ElementsAre("ALT+x pressed: corvane --hotkey shortlist --down",
                          "ALT+x released: corvane --hotkey shortlist --up", "CTRL+ALT+c: corvane --clip",
                          "ALT+a: corvane --hotkey action"));
  // A clip key equal to the shortlist key is the shortlist key.
  EXPECT_EQ(desktopBindingLines("sway", keys("Alt+C", "Option+C", "Alt+A")).size(), 3u);
}

TEST(CapturePath, WhatSettingsSaysForEachPath) {
  const auto settings = keys("Alt+X", "Ctrl+Alt+C", "Alt+A");
  EXPECT_EQ(describeCapturePath({}, settings)["path"], "x11");

  // A version 1 portal session is described with canConfigure false; the same state at version 2
  // sets it to true. An empty trigger is kept as an empty string.
  CapturePathState portal{.wayland = true, .portalFound = true, .version = 1, .sessionOpen = true};
  portal.triggers = {{kShortlistHotkeyId, "Alt+X"}, {kActionHotkeyId, ""}};
  auto view = describeCapturePath(portal, settings);
  EXPECT_EQ(view["path"], "portal");
  EXPECT_EQ(view["canConfigure"], false);
  EXPECT_EQ(view["shortcuts"].size(), 2u);
  EXPECT_EQ(view["shortcuts"][0]["action"], "shortlist");
  EXPECT_EQ(view["shortcuts"][0]["trigger"], "Alt+X");
  EXPECT_EQ(view["shortcuts"][1]["trigger"], "");
  portal.version = 2;
  EXPECT_EQ(describeCapturePath(portal, settings)["canConfigure"], true);

  CapturePathState none{.wayland = true, .desktop = "sway"};
  view = describeCapturePath(none, settings);
  EXPECT_EQ(view["path"], "commands");
  EXPECT_EQ(view["lines"][1], "bindsym --release Mod1+x exec corvane --hotkey shortlist --up");
  EXPECT_EQ(view["linesHint"], "Add these lines to ~/.config/sway/config, then reload sway.");
}

TEST(CapturePath, ChangingAShortcutOnWaylandGoesToTheDesktop) {
  // The state lambda reads state by reference, so each change below is seen. configured counts the
  // configure calls: version 2 calls it once, version 1 only gives the hint, and off Wayland or
  // with empty providers there is no message.
  int configured = 0;
  CapturePathState state{.wayland = true, .portalFound = true, .version = 2, .sessionOpen = true};
  installCapturePath([&] { return state; }, [&]() -> Result<void> {
    ++configured;
    return ok();
  });
  EXPECT_EQ(shortcutChangeOnThisDesktop(), "The desktop's shortcut settings are open: change Corvane's keys there.");
  EXPECT_EQ(configured, 1);
  state.version = 1;
  EXPECT_THAT(shortcutChangeOnThisDesktop().value_or(""), ::testing::HasSubstr("desktop's own keyboard settings"));
  EXPECT_EQ(configured, 1);
  state.wayland = false;
  EXPECT_FALSE(shortcutChangeOnThisDesktop());
  installCapturePath({}, {});
  EXPECT_FALSE(shortcutChangeOnThisDesktop());
  EXPECT_TRUE(capturePathView(records::Settings{}).is_null());
}

}  // namespace
}  // namespace corvane::capture
