/*
 * Sends page commands through the application's command router, built over real services in a
 * temporary home, and checks replies, persisted settings and desktop launches. Each test's router
 * comes from app::makeCommandRouter over a Services object, and the lock test builds a second set
 * of services with a fake owner authenticator. Launches are recorded instead of run, and onPath is
 * replaced to decide which helper programs appear to exist.
 */
#include <gtest/gtest.h>

#include "app/command_router.h"
#include "integration/commands.h"
#include "platform/fake/fake_owner_auth.h"
#include "records/settings.h"
#include "testing/temp_home.h"

namespace corvane::integration {
namespace {

// Through the application's router, as the page sends them.
struct CommandsTest : ::testing::Test {
  testing::TempHome home;
  std::vector<std::vector<std::string>> launched;
  // Members are built in declaration order, so launched exists before the launch hook captures
  // this, and services exists before the router is made from it.
  const std::shared_ptr<app::Services> services = withRecordedLaunches(app::makeServices());
  const bridge::Router router = app::makeCommandRouter(*services);

  std::shared_ptr<app::Services> withRecordedLaunches(std::shared_ptr<app::Services> s) {
    s->desktopActions->launch = [this](const std::vector<std::string>& argv) { launched.push_back(argv); };
    return s;
  }
};

TEST_F(CommandsTest, LockSwitchesOnOnlyWhereAPasswordCanBeChecked) {
  // Without an authenticator the lock is unavailable.
  EXPECT_EQ(router.route("set_biometric_unlock", {{"on", true}}).error(), platform::kLockUnavailable);
  auto fake = std::make_shared<platform::FakeOwnerAuthenticator>("pw");
  fake->unavailable = "The lock is unavailable: no way to check your password on this system.";
  auto services = app::makeServices();
  services->ownerAuth = fake;
  const bridge::Router withAuth = app::makeCommandRouter(*services);
  // The authenticator's own unavailability message is passed through as the error, and the setting
  // stays off.
  EXPECT_EQ(withAuth.route("set_biometric_unlock", {{"on", true}}).error(), *fake->unavailable);
  EXPECT_FALSE(services->settings->load().requireBiometricUnlock);
  // Switching off always works.
  EXPECT_EQ(*withAuth.route("set_biometric_unlock", {{"on", false}}), "null");
  // With no unavailability message the fake can check passwords, so switching on succeeds and is
  // saved.
  fake->unavailable.reset();
  EXPECT_EQ(*withAuth.route("set_biometric_unlock", {{"on", true}}), "null");
  EXPECT_TRUE(services->settings->load().requireBiometricUnlock);
}

TEST_F(CommandsTest, LaunchAtLoginRoundTripsThroughSettings) {
  // The entry is written under the temporary home's autostart folder.
  const auto entry = home.path() / ".config" / "autostart" / "com.corvane.app.desktop";
  EXPECT_EQ(*router.route("set_launch_at_login", {{"on", true}}), "null");
  EXPECT_TRUE(std::filesystem::exists(entry));
  // get_settings replies with compact JSON, so the flag is found as a plain substring.
  EXPECT_NE(router.route("get_settings", Json::object())->find("\"launchAtLogin\":true"), std::string::npos);
  EXPECT_EQ(*router.route("set_launch_at_login", {{"on", false}}), "null");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(CommandsTest, PermissionCommandsAnswerNullAndOpenOnlyWhatExists) {
  // Only these two helper programs appear to be installed.
  services->desktopActions->onPath = [](const std::string& name) {
    return name == "gnome-control-center" || name == "gdbus";
  };
  for (const char* cmd : {"open_accessibility_settings", "open_input_monitoring_settings", "open_automation_settings",
                          "request_notification_access"})
    EXPECT_EQ(*router.route(cmd, Json::object()), "null") << cmd;
  // Four commands produce only two launches: first the universal-access settings panel, then a
  // gdbus call.
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"gnome-control-center", "universal-access"}));
  EXPECT_EQ(launched[1][0], "gdbus");
  launched.clear();
  // With no helpers present, every command still answers null but launches nothing.
  services->desktopActions->onPath = [](const std::string&) { return false; };
  EXPECT_EQ(*router.route("open_accessibility_settings", Json::object()), "null");
  EXPECT_EQ(*router.route("request_notification_access", Json::object()), "null");
  EXPECT_TRUE(launched.empty());
}

}  // namespace
}  // namespace corvane::integration
