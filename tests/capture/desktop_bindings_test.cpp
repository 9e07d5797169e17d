/*
 * Checks how one parsed accelerator is spelled in three desktop binding notations. Each case's
 * text goes through parseAccelerator, and its key code and modifiers are then formatted by the
 * portal, sway and gnome formatters. Two single lookups for a key name follow.
 */
#include <gtest/gtest.h>

#include "capture/accelerator.h"

namespace corvane::capture {
namespace {

// One combination in each notation a desktop binds keys with.
TEST(DesktopBindings, ShortcutsSpelledForThePortalSwayAndGnome) {
  // One row per combination: the accelerator text as the settings page writes it, then its
  // expected spelling for each formatter.
  struct Case {
    const char* accelerator;
    const char* portal;
    const char* sway;
    const char* gnome;
  };
  const Case cases[] = {
      {"Ctrl+Alt+C", "CTRL+ALT+c", "Ctrl+Mod1+c", "<Control><Alt>c"},
      {"Option+X", "ALT+x", "Mod1+x", "<Alt>x"},
      {"Cmd+Shift+F12", "LOGO+SHIFT+F12", "Mod4+Shift+F12", "<Super><Shift>F12"},
      {"Super+Space", "LOGO+space", "Mod4+space", "<Super>space"},
      {"Alt+Return", "ALT+Return", "Mod1+Return", "<Alt>Return"},
      {"Alt+`", "ALT+grave", "Mod1+grave", "<Alt>grave"},
      {"Ctrl+/", "CTRL+slash", "Ctrl+slash", "<Control>slash"},
      {"Alt+\\", "ALT+backslash", "Mod1+backslash", "<Alt>backslash"},
      {"Alt+Backspace", "ALT+BackSpace", "Mod1+BackSpace", "<Alt>BackSpace"},
      {"Alt+7", "ALT+7", "Mod1+7", "<Alt>7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    auto parsed = parseAccelerator(c.accelerator);
    ASSERT_TRUE(parsed);
    // value_or("-") turns an empty formatter result into text that matches no expected spelling,
    // so a missing name fails as a mismatch rather than throwing.
    EXPECT_EQ(portalTriggerText(parsed->keyCode, parsed->modifiers).value_or("-"), c.portal);
    EXPECT_EQ(swayBindingText(parsed->keyCode, parsed->modifiers).value_or("-"), c.sway);
    EXPECT_EQ(gnomeBindingText(parsed->keyCode, parsed->modifiers).value_or("-"), c.gnome);
  }
  EXPECT_EQ(keysymNameForCode(kKeyEscape), "Escape");
  // A key code with no known name gives an empty optional instead of text, even with a modifier.
  EXPECT_FALSE(portalTriggerText(0x7F, platform::kModControl));
}

}  // namespace
}  // namespace corvane::capture
