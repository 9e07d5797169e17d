// The portal service against a stand-in portal (python-dbusmock with the
// template beside this file) on a private bus.
#include "platform/linux/portal/portal_input_service.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "testing/fake_scheduler.h"

namespace corvane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for every polled wait and for settle(); a condition still unmet after 20 s fails the
// assertion wrapped around it.
constexpr auto kWait = std::chrono::seconds(20);
// The one modifier mask every registered hotkey uses: triggerFor returns a trigger only for
// exactly this mask, so Ctrl alone or Ctrl+Alt+Shift gives none.
constexpr uint32_t kCtrlAlt = kModControl | kModOption;

// One private bus for the whole suite.
class PrivateBus : public ::testing::Environment {
 public:
  // Starts one dbus-daemon before the first test and publishes its address in `address`, so each
  // spawned portal process, the control connection and the service all meet on the same bus.
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address = g_test_dbus_get_bus_address(bus_);
    // An empty address means the daemon never came up, and every test after it would fail far from
    // the cause.
    ASSERT_FALSE(address.empty()) << "dbus-daemon (package dbus) did not start";
  }
  // Runs once after the last test: the bus goes down, then the GTestDBus object is released.
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  static inline std::string address;

 private:
  GTestDBus* bus_ = nullptr;
};

// Registering during static initialisation hands the environment to gtest, which runs its SetUp
// before any test; kBus itself is never read.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// One call of the hotkey handler: the hotkey id and whether it was a press or a release; the
// defaulted == lets ElementsAre compare whole sequences.
struct Press {
  int id;
  bool down;
  bool operator==(const Press&) const = default;
};

// gtest's printing hook, so a failed expectation shows entries such as "5 down" instead of raw
// bytes.
void PrintTo(const Press& p, std::ostream* os) { *os << p.id << (p.down ? " down" : " up"); }

// Waits for a condition reached on other threads (bounded; the outcome is
// checked by the caller).
template <typename F>
bool eventually(F condition) {
  // Polls every 5 ms until the deadline; the last check after the loop still counts a condition
  // that became true just as time ran out.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class PortalTest : public ::testing::Test {
 protected:
  // The service is stopped and released before the portal processes are killed, and the control
  // connection is dropped last; either pid may already be 0.
  void TearDown() override {
    if (service_) service_->stop();
    service_.reset();
    stopPortal();
    if (control_) g_object_unref(control_);
  }

  // Runs the portal template named by CORVANE_PORTAL_TEMPLATE with JSON parameters such as
  // {"version": 2}; the pid lands in mock_ for stopPortal and TearDown.
  void startPortal(const std::string& parameters) { startMock(CORVANE_PORTAL_TEMPLATE, parameters, mock_); }

  // Runs a python-dbusmock template and waits for the portal's name.
  void startMock(const char* tmpl, const std::string& parameters, GPid& pid,
                 const char* busName = "org.freedesktop.portal.Desktop") {
    // Every mock of a run writes to this one log under gtest's temp folder; failure messages point
    // to it.
    const std::string logFile = ::testing::TempDir() + "portal-mock.log";
    // Builds `python3 -m dbusmock --session -t <template> -p <parameters> -l <log>`; the casts
    // only satisfy g_spawn_async's non-const argv.
    gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"),
                     const_cast<gchar*>("-m"),
                     const_cast<gchar*>("dbusmock"),
                     const_cast<gchar*>("--session"),
                     const_cast<gchar*>("-t"),
                     const_cast<gchar*>(tmpl),
                     const_cast<gchar*>("-p"),
                     const_cast<gchar*>(parameters.c_str()),
                     const_cast<gchar*>("-l"),
                     const_cast<gchar*>(logFile.c_str()),
                     nullptr};
    // The child gets our environment with DBUS_SESSION_BUS_ADDRESS set to the private bus, so its
    // --session bus is that one.
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", PrivateBus::address.c_str(), TRUE);
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the exited child for us to collect, which waitForName uses to
    // notice a crash and stop uses to wait for the end.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
        << (error ? error->message : "") << " — python3-dbusmock is needed";
    g_strfreev(env);
    waitForName(busName, pid, logFile);
  }

  // Opens control_ once, on first use, and keeps it across portal restarts; then polls until
  // busName has an owner or the child has exited, and an exit is turned into a failure that names
  // the log.
  void waitForName(const char* busName, GPid& pid, const std::string& logFile) {
    GError* error = nullptr;
    if (!control_) {
      // AUTHENTICATION_CLIENT together with MESSAGE_BUS_CONNECTION makes a full bus client, which
      // NameHasOwner, the Mock calls and the forged signal below all need.
      control_ = g_dbus_connection_new_for_address_sync(
          PrivateBus::address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      ASSERT_NE(control_, nullptr) << (error ? error->message : "");
    }
    ASSERT_TRUE(eventually([&] {
      int status = 0;
      // WNOHANG never blocks; a child found dead is collected here, so pid is cleared to keep
      // stop() from signalling or waiting on an id that may be reused.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return true;  // died: reported below
      }
      // Each query may take 2 s; a failed call leaves `has` FALSE, and the loop simply asks again.
      GVariant* reply =
          g_dbus_connection_call_sync(control_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", busName),
                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      gboolean has = FALSE;
      if (reply) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
      }
      return bool(has);
    }));
    ASSERT_NE(pid, 0) << busName << " exited; see " << logFile;
  }

  // Kills both the portal and the backend; whichever was never started is 0 and skipped.
  void stopPortal() {
    stop(mock_);
    stop(backend_);
  }

  // SIGTERM, then a blocking waitpid collects the child; resetting pid to 0 makes a second call do
  // nothing.
  static void stop(GPid& pid) {
    if (!pid) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    pid = 0;
  }

  // Calls a method of the org.freedesktop.DBus.Mock interface at the portal object path on
  // whichever name mockName_ holds. A failure is reported as non-fatal and returns null; the
  // caller owns and must unref a non-null reply.
  GVariant* mockCall(const char* method, GVariant* args, const char* replyType = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        control_, mockName_.c_str(), "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
        method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return reply;
  }

  // Reads mock methods that answer (as), such as Calls, LastAsked and Sessions; a failed call
  // gives an empty list. "&s" borrows each string from the reply, so it is copied out before the
  // reply is released.
  std::vector<std::string> strings(const char* method) {
    std::vector<std::string> out;
    GVariant* reply = mockCall(method, nullptr, "(as)");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* s = nullptr;
    while (g_variant_iter_loop(iter, "&s", &s)) out.emplace_back(s);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // Sets a knob of the template before the service starts, such as create_mode "none" or bind_mode
  // "first"/"cancel", to shape the portal's answers.
  void setMode(const char* what, const char* mode) {
    if (GVariant* r = mockCall("SetMode", g_variant_new("(ss)", what, mode))) g_variant_unref(r);
  }
  // Has the mock emit a press or release of `shortcut`; foreign sends it as another client's press
  // rather than one for our session.
  void key(const char* shortcut, bool down, bool foreign = false) {
    if (GVariant* r = mockCall("Key", g_variant_new("(sbb)", shortcut, down, foreign))) g_variant_unref(r);
  }

  // The service with the shortlist (5, Ctrl+Alt+S) and action (2, Ctrl+Alt+A)
  // keys registered before it starts, as capture does.
  void startService(bool registerKeys = true) {
    PortalOptions options;
    options.busAddress = PrivateBus::address;
    options.clock = &clock_;
    // With exactly kCtrlAlt, code 1 becomes "CTRL+ALT+s" and code 0 "CTRL+ALT+a"; so
    // registerHotkey(5, 1, kCtrlAlt) shows up in LastAsked as "hotkey-5=CTRL+ALT+s".
    options.triggerFor = [](uint16_t code, uint32_t mods) -> std::optional<std::string> {
      if (mods != kCtrlAlt) return std::nullopt;
      if (code == 1) return "CTRL+ALT+s";
      if (code == 0) return "CTRL+ALT+a";
      return std::nullopt;
    };
    // Id 5 is named "Shortlist" and every other id "Actions"; the "did not bind: Shortlist."
    // problem text is built from these names.
    options.describe = [](int id) { return id == 5 ? std::string("Shortlist") : std::string("Actions"); };
    // The log and the hotkey handler are called from the service's side; mutex_ guards log_ and
    // presses_ against the test thread's reads.
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    service_ = makePortalInputService(options);
    service_->setHotkeyHandler([this](int id, bool down) {
      std::lock_guard lock(mutex_);
      presses_.push_back({id, down});
    });
    // Both keys go in before start() so the first session already asks for them.
    if (registerKeys) {
      ASSERT_TRUE(service_->registerHotkey(5, 1, kCtrlAlt));
      ASSERT_TRUE(service_->registerHotkey(2, 0, kCtrlAlt));
    }
    auto started = service_->start();
    ASSERT_TRUE(started) << started.error();
    // Waits for the first exchange with the portal to finish, so the tests can read Calls and
    // status without polling.
    settle();
  }

  // Fails the test when the service's pending portal work is not done within kWait.
  void settle() { ASSERT_TRUE(service_->settle(kWait)); }

  // Returns a copy taken under the lock, so callers can inspect it without holding mutex_.
  std::vector<Press> presses() {
    std::lock_guard lock(mutex_);
    return presses_;
  }

  // Signals from the portal reach us in the order it sent them: a press of
  // the action key after the signals under test shows they were all handled.
  void fence() {
    // Needs hotkey 2 registered and bound. With 4 presses recorded, it waits for at least 6 with
    // {2, up} last, then trims back to 4, leaving only the presses under test.
    const size_t before = presses().size();
    key("hotkey-2", true);
    key("hotkey-2", false);
    ASSERT_TRUE(eventually([&] {
      auto p = presses();
      return p.size() >= before + 2 && p.back() == Press{2, false};
    }));
    std::lock_guard lock(mutex_);
    presses_.resize(presses_.size() - 2);
  }

  // Looks the id up in the service's status; an id not listed gives a default PortalShortcut, so
  // bound and boundTrigger compare as their defaults.
  PortalShortcut shortcut(int id) {
    for (const auto& s : service_->status().shortcuts)
      if (s.id == id) return s;
    return {};
  }

  // The service reads time from this scheduler, so hold time-outs move only when a test calls
  // fastForwardBy.
  testing::FakeScheduler clock_;
  std::shared_ptr<PortalInputService> service_;
  // The test's own bus connection, used for name checks, Mock calls and forged signals; it is
  // separate from the service's connection.
  GDBusConnection* control_ = nullptr;
  GPid mock_ = 0;
  // Set only by the test that runs the real frontend, for its backend process.
  GPid backend_ = 0;
  // mockCall's target name; the real-frontend test points it at the backend, which carries the
  // Mock interface there.
  std::string mockName_ = "org.freedesktop.portal.Desktop";
  std::mutex mutex_;
  std::vector<Press> presses_;
  std::vector<std::string> log_;
};

// On version 1 the shortcuts travel with CreateSession; when the mock binds all of them, the test
// expects no further calls and the service trusted.
TEST_F(PortalTest, VersionOneNamesTheShortcutsInCreateSessionAndSkipsBindingWhenAllAreBound) {
  startPortal(R"({"version": 1})");
  startService();
  EXPECT_THAT(strings("Calls"), ElementsAre("CreateSession"));
  // LastAsked lists the requested shortcuts as id=trigger pairs, hotkey-2 before hotkey-5.
  EXPECT_THAT(strings("LastAsked"), ElementsAre("hotkey-2=CTRL+ALT+a", "hotkey-5=CTRL+ALT+s"));
  EXPECT_TRUE(service_->trusted());
  auto status = service_->status();
  EXPECT_TRUE(status.portalFound);
  EXPECT_EQ(status.version, 1u);
  EXPECT_EQ(shortcut(5).boundTrigger, "Press CTRL+ALT+s");
  EXPECT_EQ(status.problem, "");
}

// create_mode "none" has CreateSession bind nothing, so the test expects a follow-up
// BindShortcuts.
TEST_F(PortalTest, VersionOneBindsWhatCreateSessionLeftUnbound) {
  startPortal(R"({"version": 1})");
  setMode("create_mode", "none");
  startService();
  EXPECT_THAT(strings("Calls"), ElementsAre("CreateSession", "BindShortcuts")) << service_->status().problem;
  EXPECT_TRUE(service_->trusted());
}

// Version 2 expects the sequence CreateSession, ListShortcuts, BindShortcuts with every key in a
// single bind.
TEST_F(PortalTest, LaterVersionsListThenBindEverythingInOneCall) {
  startPortal(R"({"version": 2})");
  startService();
  EXPECT_THAT(strings("Calls"), ElementsAre("CreateSession", "ListShortcuts", "BindShortcuts"));
  EXPECT_THAT(strings("LastAsked"), ElementsAre("hotkey-2=CTRL+ALT+a", "hotkey-5=CTRL+ALT+s"));
  EXPECT_TRUE(service_->trusted());

  // A changed key is bound again; an unchanged set is not asked for twice.
  ASSERT_TRUE(service_->registerHotkey(5, 1, kCtrlAlt));
  // Registering hotkey 5 again with the same code and mask changes nothing, so the call count
  // stays at 3.
  settle();
  EXPECT_EQ(strings("Calls").size(), 3u);
  // Moving hotkey 2 to code 1 changes its trigger to CTRL+ALT+s; one more BindShortcuts carries
  // both shortcuts.
  ASSERT_TRUE(service_->registerHotkey(2, 1, kCtrlAlt));
  settle();
  EXPECT_THAT(strings("Calls"), ElementsAre("CreateSession", "ListShortcuts", "BindShortcuts", "BindShortcuts"));
  EXPECT_THAT(strings("LastAsked"), ElementsAre("hotkey-2=CTRL+ALT+s", "hotkey-5=CTRL+ALT+s"));
}

TEST_F(PortalTest, ASubsetBoundOrACancelledDialogIsReportedAndNotTrusted) {
  struct Case {
    const char* mode;
    const char* problem;
    bool shortlistBound;
  };
  // bind_mode "first" yields the partial-bind problem with Shortlist unbound, and "cancel" the
  // cancelled-dialog problem.
  const Case cases[] = {
      {"first", "The desktop did not bind: Shortlist.", false},
      {"cancel", "The desktop's shortcut dialog was cancelled; Corvane's shortcuts are not bound.", false},
  };
  // Each case brings up its own portal and service, so the loop tears both down before the next
  // case; TearDown then finds nothing left to stop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    startPortal(R"({"version": 2})");
    setMode("bind_mode", c.mode);
    startService();
    EXPECT_FALSE(service_->trusted());
    EXPECT_EQ(service_->status().problem, c.problem);
    EXPECT_EQ(shortcut(5).bound, c.shortlistBound);
    // Not asked again until the keys change.
    EXPECT_EQ(strings("Calls").size(), 3u);
    service_->stop();
    service_.reset();
    stopPortal();
  }
}

TEST_F(PortalTest, PressAndReleaseReachTheHandlerOnlyForOurSession) {
  startPortal(R"({"version": 1})");
  startService();
  // A tap, then a hold whose press repeats, with another client's presses
  // broadcast in between.
  key("hotkey-5", true);
  // Expected result: the tap gives down/up; during the hold the repeated own press (both true) is
  // reported once; foreign presses and the unregistered hotkey-9 are dropped.
  key("hotkey-5", false);
  key("hotkey-5", true);
  key("hotkey-5", true, /*foreign=*/true);
  key("hotkey-5", true);
  key("hotkey-5", false, /*foreign=*/true);
  key("hotkey-9", true);
  key("hotkey-5", false);
  fence();
  EXPECT_THAT(presses(), ElementsAre(Press{5, true}, Press{5, false}, Press{5, true}, Press{5, false}));

  // Another client sending the portal's signal with our session is not the portal.
  const auto sessions = strings("Sessions");
  ASSERT_EQ(sessions.size(), 1u);
  // The signal carries our session handle but is sent from control_'s unique name rather than the
  // portal's; the count staying at 4 shows the service ignored it.
  ASSERT_TRUE(g_dbus_connection_emit_signal(
      control_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", "Activated",
      g_variant_new("(ost@a{sv})", sessions[0].c_str(), "hotkey-5", guint64(1),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr));
  // Flushing makes sure the forged signal is sent before fence's press, so the fence really comes
  // after it.
  g_dbus_connection_flush_sync(control_, nullptr, nullptr);
  fence();
  EXPECT_EQ(presses().size(), 4u);
}

TEST_F(PortalTest, APressWithNoReleaseIsReleasedAfterTheTimeOut) {
  startPortal(R"({"version": 1})");
  startService();
  key("hotkey-5", true);
  ASSERT_TRUE(eventually([&] { return presses().size() == 1; }));
  // After 9 s of hold on the fake clock the press is still held; one more second, 10 s in all,
  // brings the synthetic release. expireHeldShortcuts is called directly because the fake clock
  // moves only here.
  clock_.fastForwardBy(std::chrono::seconds(9));
  service_->expireHeldShortcuts();
  EXPECT_THAT(presses(), ElementsAre(Press{5, true}));
  clock_.fastForwardBy(std::chrono::seconds(1));
  service_->expireHeldShortcuts();
  EXPECT_THAT(presses(), ElementsAre(Press{5, true}, Press{5, false}));
  // The late release changes nothing; the next press is a new one.
  key("hotkey-5", false);
  key("hotkey-5", true);
  key("hotkey-5", false);
  fence();
  EXPECT_THAT(presses(), ElementsAre(Press{5, true}, Press{5, false}, Press{5, true}, Press{5, false}));
}

TEST_F(PortalTest, AClosedSessionIsOpenedAgainAndAHeldKeyReleased) {
  startPortal(R"({"version": 1})");
  startService();
  key("hotkey-5", true);
  ASSERT_TRUE(eventually([&] { return presses().size() == 1; }));
  // The mock closes our session; the test expects a second session (Sessions grows to 2) and a
  // release for the hotkey held across the close.
  if (GVariant* r = mockCall("CloseSession", nullptr)) g_variant_unref(r);
  ASSERT_TRUE(eventually([&] { return strings("Sessions").size() == 2; }));
  settle();
  EXPECT_TRUE(service_->trusted());
  EXPECT_THAT(presses(), ElementsAre(Press{5, true}, Press{5, false}));
  key("hotkey-5", true);
  key("hotkey-5", false);
  fence();
  // Two presses from before plus the new pair, all delivered over the new session.
  EXPECT_EQ(presses().size(), 4u);
}

TEST_F(PortalTest, APortalRestartOpensANewSession) {
  startPortal(R"({"version": 2})");
  startService();
  ASSERT_TRUE(service_->trusted());
  // Killing the mock drops the portal name; the service must notice that on its own, with no call
  // from the test.
  stopPortal();
  ASSERT_TRUE(eventually([&] { return !service_->status().sessionOpen; }));
  EXPECT_FALSE(service_->trusted());
  startPortal(R"({"version": 2})");
  ASSERT_TRUE(eventually([&] { return service_->trusted(); }));
  // The new mock process records its calls from scratch, so the full version-2 sequence here
  // belongs to the second session.
  EXPECT_THAT(strings("Calls"), ElementsAre("CreateSession", "ListShortcuts", "BindShortcuts"));
}

TEST_F(PortalTest, TheDesktopsNewTriggerIsShown) {
  startPortal(R"({"version": 2})");
  startService();
  // The mock changes the trigger of hotkey-5 on its side; the status should follow without the
  // service asking.
  if (GVariant* r = mockCall("Rebind", g_variant_new("(ss)", "hotkey-5", "LOGO+s"))) g_variant_unref(r);
  ASSERT_TRUE(eventually([&] { return shortcut(5).boundTrigger == "Press LOGO+s"; }));
  EXPECT_TRUE(shortcut(5).bound);
}

TEST_F(PortalTest, TheAppIdIsRegisteredFirstWhereTheRegistryExists) {
  // With the registry present the test expects Register to come before CreateSession, and the
  // app-id requirement to then be met.
  startPortal(R"({"version": 2, "registry": true, "require_app_id": true})");
  startService();
  EXPECT_THAT(strings("Calls"), ElementsAre("Register", "CreateSession", "ListShortcuts", "BindShortcuts"));
  EXPECT_TRUE(service_->trusted());
}

TEST_F(PortalTest, APortalThatRefusesCallersWithoutAnIdSaysSo) {
  // require_app_id without a registry: the refusal text reaches status().problem, and the service
  // keeps running.
  startPortal(R"({"version": 2, "require_app_id": true})");
  startService();
  EXPECT_FALSE(service_->trusted());
  EXPECT_EQ(service_->status().problem, "The desktop portal refused global shortcuts: An app id is required");
  EXPECT_TRUE(service_->running());
}

TEST_F(PortalTest, ConfigureOpensTheDesktopsDialogFromVersionTwo) {
  startPortal(R"({"version": 2})");
  startService();
  auto configured = service_->configureShortcuts();
  EXPECT_TRUE(configured) << configured.error();
  EXPECT_EQ(strings("Calls").back(), "ConfigureShortcuts");
  // startService below replaces service_, releasing the first service; the portal is restarted at
  // version 1.
  service_->stop();
  stopPortal();

  startPortal(R"({"version": 1})");
  startService();
  configured = service_->configureShortcuts();
  ASSERT_FALSE(configured);
  // On version 1 configureShortcuts fails, with a message pointing to the desktop's own settings.
  EXPECT_THAT(configured.error(), HasSubstr("desktop's own keyboard settings"));
}

TEST_F(PortalTest, NoPortalRunsWithoutGlobalKeysAndGrabsFailClearly) {
  // No portal is started: the service must still start and report the problem instead of failing.
  startService();
  auto status = service_->status();
  EXPECT_TRUE(service_->running());
  EXPECT_FALSE(service_->trusted());
  EXPECT_FALSE(status.portalFound);
  EXPECT_EQ(status.problem, "No desktop portal is on the session bus.");
  // Keyboard grabs and synthetic keys always fail here with a fixed message, whether or not a
  // portal is present.
  EXPECT_EQ(service_->grabKeyboard().error(), "not available on Wayland");
  EXPECT_EQ(service_->sendKey(8, kFlagControl).error(), "not available on Wayland");
  // A portal that appears later is used.
  startPortal(R"({"version": 1})");
  // The later portal is picked up without restarting the service.
  ASSERT_TRUE(eventually([&] { return service_->trusted(); }));
}

// Debian's xdg-desktop-portal (1.16 on Debian 12) in front of a stand-in
// backend: the version-1 path, and presses passed through the real frontend.
TEST_F(PortalTest, TheRealDesktopPortalWithAStandInBackend) {
  const char* frontend = "/usr/libexec/xdg-desktop-portal";
  // A missing frontend fails the test rather than skipping it.
  ASSERT_EQ(::access(frontend, X_OK), 0) << frontend << " is missing (package xdg-desktop-portal)";
  const std::string dir = ::testing::TempDir() + "corvane-portals";
  g_mkdir_with_parents(dir.c_str(), 0700);
  // A portal file naming the backend's bus name and interface, with UseIn matching the
  // XDG_CURRENT_DESKTOP set below, so the frontend routes GlobalShortcuts to that backend.
  ASSERT_TRUE(g_file_set_contents((dir + "/corvanetest.portal").c_str(),
                                  "[portal]\nDBusName=org.freedesktop.impl.portal.CorvaneTest\n"
                                  "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts\nUseIn=corvanetest\n",
                                  -1, nullptr));
  // The backend comes first, on its own name and pid slot, so it is already on the bus when the
  // frontend starts.
  startMock(CORVANE_PORTAL_BACKEND, "{}", backend_, "org.freedesktop.impl.portal.CorvaneTest");
  gchar* argv[] = {const_cast<gchar*>(frontend), nullptr};
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", PrivateBus::address.c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_DESKTOP_PORTAL_DIR", dir.c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_CURRENT_DESKTOP", "corvanetest", TRUE);
  GError* error = nullptr;
  // The frontend's pid goes into mock_, so stopPortal and TearDown end it like a mock; its output
  // is discarded, so waitForName gets a label instead of a log path.
  ASSERT_TRUE(g_spawn_async(nullptr, argv, env,
                            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                     G_SPAWN_STDERR_TO_DEV_NULL),
                            nullptr, nullptr, &mock_, &error))
      << (error ? error->message : "");
  g_strfreev(env);
  waitForName("org.freedesktop.portal.Desktop", mock_, "(xdg-desktop-portal)");

  startService();
  // From here on, Mock calls go to the backend, because the frontend has no Mock interface.
  mockName_ = "org.freedesktop.impl.portal.CorvaneTest";
  auto status = service_->status();
  EXPECT_TRUE(status.portalFound);
  EXPECT_GE(status.version, 1u);
  ASSERT_TRUE(service_->trusted()) << status.problem;
  // The call list is checked only on version 1, because the installed frontend decides the
  // version.
  if (status.version == 1) {
    EXPECT_THAT(strings("Calls"), ElementsAre("CreateSession"));
  }
  // Through the frontend the expected trigger text has no "Press " prefix, unlike the direct-mock
  // tests.
  EXPECT_EQ(shortcut(5).boundTrigger, "CTRL+ALT+s");

  // The backend's Key takes only (sb): there is no foreign flag on this path.
  auto press = [&](bool down) {
    if (GVariant* r = mockCall("Key", g_variant_new("(sb)", "hotkey-5", down))) g_variant_unref(r);
  };
  press(true);
  press(false);
  ASSERT_TRUE(eventually([&] { return presses().size() == 2; }));
  EXPECT_THAT(presses(), ElementsAre(Press{5, true}, Press{5, false}));
}

}  // namespace
}  // namespace corvane::platform
