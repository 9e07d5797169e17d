#include "shell/desktop_app.h"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "app/command_router.h"
#include "app/lifecycle.h"
#include "bridge/bridge.h"
#include "bridge/shell_hooks.h"
#include "capture/hotkey_manager.h"
#include "core/version.h"
#include "insights/stats.h"
#include "media/web_scheme_handler.h"
#include "notes/note_store.h"
#include "notes/script_runner.h"
#include "notes/store_cache.h"
#include "platform/confirmation_dialog.h"
#include "platform/linux/pam/pam_authenticator.h"
#include "platform/user_defaults.h"
#include "records/app_log.h"
#include "records/settings.h"
#include "shell/approval_dialog.h"
#include "shell/cursor_hud_gtk.h"
#include "shell/first_run.h"
#include "shell/launch.h"
#include "shell/permission_poll.h"
#include "shell/seams.h"
#include "shell/system_integration.h"
#include "shell/status_item.h"
#include "shell/status_panel.h"
#include "shell/tray_window.h"
#include "shell/window_controller.h"

namespace corvane::shell {
namespace {

using records::appLog;
using records::LogLevel;

constexpr int kReplaceTimeoutMs = 2000;
// How long quitting waits for the page to store what the user typed.
constexpr int kPageFlushLimitMs = 1000;
// The rest of start-up runs once the page has its first answer or has
// loaded; a page that does neither gets it after this long.
constexpr auto kDeferredStartLimit = std::chrono::seconds(3);

constexpr const char* kUsage =
    "usage: corvane [--toggle | --new-note | --settings | --clip | --hotkey NAME [--down | --up] | --version |\n"
    "                corvane://auth/...]\n"
    "  (no argument)  start the tray; a copy already running is asked to quit first\n"
    "  --toggle       show or hide the tray of the running copy\n"
    "  --clip         clip the selection to Raw Clips, as the clip shortcut does\n"
    "  --hotkey NAME  press (--down), release (--up) or tap the shortcut NAME (shortlist, clip, action,\n"
    "                 followup) in the running copy: for desktops that bind the keys themselves\n"
    "  --new-note     show the tray and start a new note\n"
    "  --settings     show the tray's settings\n"
    "  --version      print the version\n"
    "The headless command runner is corvane-cli.\n";

// ---- the main queue inside the GLib loop ----

std::atomic<bool> gDrainScheduled{false};
guint gDrainTimer = 0;

gboolean drainMainQueue(gpointer) {
  gDrainScheduled.store(false);
  if (gDrainTimer) {
    g_source_remove(gDrainTimer);
    gDrainTimer = 0;
  }
  Duration next = mainQueue().runReady();
  if (next >= Duration(0)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next).count() + 1;
    gDrainTimer = g_timeout_add(static_cast<guint>(ms), [](gpointer) -> gboolean {
      gDrainTimer = 0;
      drainMainQueue(nullptr);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void wakeMainQueue() {
  if (!gDrainScheduled.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, drainMainQueue, nullptr, nullptr);
}

// ---- the application delegate ----

// Milliseconds since the process started at each start-up step, logged once
// as one debug entry: where the launch time goes.
class StartupTrace {
 public:
  explicit StartupTrace(std::chrono::steady_clock::time_point start) : start_(start) {}
  void mark(const char* step) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    text_ += (text_.empty() ? "" : ", ") + std::string(step) + " " + std::to_string(ms);
  }
  void log() { appLog(LogLevel::Debug, "app", "start-up steps (ms since start): " + text_); }

 private:
  std::chrono::steady_clock::time_point start_;
  std::string text_;
};

struct Delegate {
  std::shared_ptr<app::Services> services;
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<TrayWindow> tray;
  std::shared_ptr<WindowController> window;
  std::unique_ptr<StatusItem> status;
  std::shared_ptr<PermissionPoll> permissions;
  std::unique_ptr<ControlServer> control;
  guint controlWatch = 0;
  TaskHandle permNeededCheck;
  bool mouseMonitoringStarted = true;
  bool quitting = false;
  std::chrono::steady_clock::time_point launchedAt;
  std::optional<StartupTrace> trace;
  std::string resources;
  // The start-up work that waits for the page: posted once, when the page is
  // up or after kDeferredStartLimit.
  bool deferredPosted = false;
  TaskHandle deferredLimit;
};

Delegate* gDelegate = nullptr;

void leaveMainLoop() {
  static bool left = false;
  if (left) return;
  left = true;
  gtk_main_quit();
}

// Every way out first lets the page store the text it still holds (bounded),
// then goes on; typing is never left behind a debounce.
void flushPageThen(std::function<void()> then) {
  if (!gDelegate || !gDelegate->tray) {
    then();
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  gDelegate->tray->flushPage(kPageFlushLimitMs, [started, then = std::move(then)](const std::string& outcome) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    appLog(outcome == "saved" || outcome == "nothing to save" || outcome == "no page" ? LogLevel::Info : LogLevel::Warn,
           "app", "page flushed before quitting: " + outcome + " (" + std::to_string(ms) + " ms)");
    then();
  });
}

void quitApplication() {
  if (!gDelegate || gDelegate->quitting) return;
  gDelegate->quitting = true;
  flushPageThen(leaveMainLoop);
}

void showWindow() {
  if (gDelegate && gDelegate->window) gDelegate->window->show();
}

void newNote() {
  showWindow();
  bridge::emitEvent("menu:new-note", "null");
}

void openSettings() {
  if (auto hook = bridge::shellHooks().openSettings) hook();
}

void toggleWindow() {
  if (gDelegate && gDelegate->window) gDelegate->window->toggle();
}

void openUrl(const std::string& url) {
  if (!isAuthUrl(url)) {
    appLog(LogLevel::Info, "app", "ignored URL that is not corvane://auth");
    return;
  }
  if (seams().handleSignInUrl && seams().handleSignInUrl(url)) return;
  if (auto link = emailSignInLink(url)) {
    appLog(LogLevel::Info, "account", "email sign-in link received; account sign-in is not available yet");
    showWindow();
    return;
  }
  appLog(LogLevel::Info, "app", "sign-in URL not claimed");
}

// A command still queued when the window goes runs all the same, and a
// cloud sync pass may still be running at exit, so the services and the
// router stay until the process ends (never destroyed).
const std::shared_ptr<app::Services>& processServices() {
  static const std::shared_ptr<app::Services>& appServices = *new std::shared_ptr<app::Services>([] {
    auto made = app::makeServices();
    // Every log line of this process goes to the services' log from here on.
    records::installAppLog(made->appLog);
    made->ownerAuth = platform::makePamAuthenticator();
    return made;
  }());
  return appServices;
}

// A key bound by the desktop itself (no global-shortcuts portal): the same
// dispatch as a hotkey of the input service, so a press and a release bound
// separately give the shortlist key its tap and hold.
void pressCommandHotkey(const LaunchRequest& req) {
  int id = capture::kClipHotkeyId;
  if (req.hotkey == "shortlist") id = capture::kShortlistHotkeyId;
  else if (req.hotkey == "action") id = capture::kActionHotkeyId;
  else if (req.hotkey == "followup") id = capture::kFollowupHotkeyId;
  appLog(LogLevel::Info, "hotkeys",
         "command hotkey " + req.hotkey +
             (req.phase == HotkeyPhase::Down ? " down" : req.phase == HotkeyPhase::Up ? " up" : " tap"));
  auto& hotkeys = *processServices()->input.hotkeys;
  if (req.phase != HotkeyPhase::Up) hotkeys.dispatch(id, true);
  if (req.phase != HotkeyPhase::Down) hotkeys.dispatch(id, false);
}

void perform(const LaunchRequest& req) {
  switch (req.action) {
    case LaunchAction::Clip: pressCommandHotkey({LaunchAction::Hotkey, {}, "clip", HotkeyPhase::Tap}); break;
    case LaunchAction::Hotkey: pressCommandHotkey(req); break;
    case LaunchAction::Toggle: toggleWindow(); break;
    case LaunchAction::NewNote: newNote(); break;
    case LaunchAction::Settings: openSettings(); break;
    case LaunchAction::OpenUrl: openUrl(req.url); break;
    case LaunchAction::Run:
    case LaunchAction::Help:
    case LaunchAction::Version: break;
  }
}

// Everything queued is written before this copy goes away.
void flushEverything() {
  static bool flushed = false;
  if (flushed) return;
  flushed = true;
  if (gDelegate && gDelegate->window) gDelegate->window->endVisibleSession();
  if (seams().pushCloudSync) seams().pushCloudSync();
  // Grabs released and clips already taken written before the note cache stops.
  if (seams().stopInputHook) seams().stopInputHook();
  if (gDelegate && gDelegate->services) app::finishPendingWork(*gDelegate->services);
  mainQueue().runReady();
  records::flushAppLog();
}

gboolean onControl(GIOChannel*, GIOCondition, gpointer) {
  if (!gDelegate || !gDelegate->control) return G_SOURCE_REMOVE;
  auto got = gDelegate->control->acceptOne();
  if (!got) return G_SOURCE_CONTINUE;
  auto [connection, line] = *got;
  auto req = parseRequestLine(line);
  if (!req) {
    ControlServer::answer(connection, "unknown request");
    return G_SOURCE_CONTINUE;
  }
  if (req->action != LaunchAction::Run) {
    ControlServer::answer(connection, "ok");
    perform(*req);
    return G_SOURCE_CONTINUE;
  }
  // A newer launch replaces this copy: stop listening first so it can bind,
  // write everything, then tell it we are done.
  appLog(LogLevel::Info, "app", "replaced by a newer launch");
  gDelegate->controlWatch = 0;
  gDelegate->control.reset();
  gDelegate->quitting = true;
  flushPageThen([connection] {
    flushEverything();
    ControlServer::answer(connection, "ok");
    leaveMainLoop();
  });
  return G_SOURCE_REMOVE;
}

// A plain launch asks the running copy to quit and kills it after 2 s; any
// other launch is handed over. Returns true when this process is done.
bool handOver(const LaunchRequest& req, const std::filesystem::path& socket) {
  int pid = 0;
  auto reply = sendToRunningCopy(socket, requestLine(req), kReplaceTimeoutMs, &pid);
  if (req.action != LaunchAction::Run) return reply.has_value();
  if (reply) return false;
  if (pid > 0 && pid != ::getpid()) {
    std::fprintf(stderr, "corvane: the running copy (pid %d) did not quit in time; stopping it\n", pid);
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Asking the Notes stand-in runs a process: the poll reads the last answer
// and the next one is fetched off the main thread. Without a stand-in there
// is nothing to grant.
bool notesGranted() {
  static std::atomic<bool> granted{true};
  static std::atomic<bool> asked{false};
  static std::atomic<bool> inFlight{false};
  if (!notes::configuredOsascript()) return true;
  if (!asked.exchange(true)) granted.store(notes::notesAutomationGranted(false));
  else if (!inFlight.exchange(true)) {
    static SerialQueue queue("com.corvane.permissions");
    queue.post([] {
      granted.store(notes::notesAutomationGranted(false));
      inFlight.store(false);
    });
  }
  return granted.load();
}

PermissionState checkPermissions() {
  PermissionState s;
  s.accessibility = x11InputAvailable();
  s.inputMonitoring = s.accessibility;
  s.notes = notesGranted();
  return s;
}

void finishStartUp(Delegate& d);

// Posted, not run in place: the page's answer goes out first.
void finishStartUpSoon() {
  if (!gDelegate || gDelegate->deferredPosted) return;
  gDelegate->deferredPosted = true;
  gDelegate->deferredLimit.cancel();
  mainQueue().post([] {
    if (gDelegate && !gDelegate->quitting) finishStartUp(*gDelegate);
  });
}

WindowServices makeWindowServices(const app::Services& appServices) {
  WindowServices services;
  services.emit = [](std::string_view n, std::string_view p) { bridge::emitEvent(n, p); };
  services.recordSummon = [stats = appServices.stats] { stats->record(0, 0, 0, 0, 0, 0, 1, 0); };
  services.recordFocusSession = [stats = appServices.stats] { stats->record(0, 0, 0, 0, 0, 0, 0, 1); };
  services.onboardingActive = [] { return seams().onboardingActive && seams().onboardingActive(); };
  services.endOnboarding = [] {
    if (seams().endOnboarding) seams().endOnboarding();
  };
  installUnlockGate(services, appServices.settings, appServices.ownerAuth);
  return services;
}

struct ForwardingWindowSystem : WindowSystem {
  WindowSystem* target = nullptr;
  std::vector<Rect> visibleFrames() override { return target->visibleFrames(); }
  std::optional<size_t> windowScreen() override { return target->windowScreen(); }
  Rect frame() override { return target->frame(); }
  void setFrame(const Rect& f, double s, std::function<void()> done) override { target->setFrame(f, s, std::move(done)); }
  void setMinimumSize(const Size& s) override { target->setMinimumSize(s); }
  bool isVisible() override { return target->isVisible(); }
  void orderFront() override { target->orderFront(); }
  void orderOut() override { target->orderOut(); }
  std::optional<ForeignApp> frontmostApp(bool& own) override { return target->frontmostApp(own); }
  bool isRunning(const ForeignApp& a) override { return target->isRunning(a); }
  void activate(const ForeignApp& a) override { target->activate(a); }
  void evaluateScript(const std::string& s) override { target->evaluateScript(s); }
};

// Screens from GDK, for the time before the window exists.
struct GdkScreens : WindowSystem {
  std::vector<Rect> visibleFrames() override {
    std::vector<Rect> out;
    GdkDisplay* disp = gdk_display_get_default();
    GdkMonitor* primary = disp ? gdk_display_get_primary_monitor(disp) : nullptr;
    for (int i = 0; disp && i < gdk_display_get_n_monitors(disp); ++i) {
      GdkRectangle wa;
      GdkMonitor* m = gdk_display_get_monitor(disp, i);
      gdk_monitor_get_workarea(m, &wa);
      Rect r{double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
      if (m == primary) out.insert(out.begin(), r);
      else out.push_back(r);
    }
    return out;
  }
  std::optional<size_t> windowScreen() override { return std::nullopt; }
  Rect frame() override { return {}; }
  void setFrame(const Rect&, double, std::function<void()>) override {}
  void setMinimumSize(const Size&) override {}
  bool isVisible() override { return false; }
  void orderFront() override {}
  void orderOut() override {}
  std::optional<ForeignApp> frontmostApp(bool& own) override { own = false; return std::nullopt; }
  bool isRunning(const ForeignApp&) override { return false; }
  void activate(const ForeignApp&) override {}
  void evaluateScript(const std::string&) override {}
};

// The controller computes the first frame before the window exists; the
// forwarder answers screens from GDK until then. Called once, by startUp.
ForwardingWindowSystem& startingWindowSystem() {
  static ForwardingWindowSystem forward;
  static GdkScreens screens;
  forward.target = &screens;
  return forward;
}

TrayWindowActions makeTrayActions() {
  TrayWindowActions actions;
  actions.openSettings = openSettings;
  actions.newNote = newNote;
  actions.hide = [] {
    if (gDelegate && gDelegate->window) gDelegate->window->hide();
  };
  actions.quit = quitApplication;
  actions.moved = [](bool down) {
    if (gDelegate && gDelegate->window) gDelegate->window->windowMoved(down);
  };
  actions.resized = [] {
    if (gDelegate && gDelegate->window) gDelegate->window->liveResizeEnded();
  };
  actions.screenChanged = [] {
    if (gDelegate && gDelegate->window) gDelegate->window->screenChanged();
  };
  actions.firstLoad = [] {
    if (!gDelegate) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    gDelegate->launchedAt)
                  .count();
    appLog(LogLevel::Info, "window", "page loaded in " + std::to_string(ms) + " ms");
    finishStartUpSoon();
  };
  actions.firstReply = finishStartUpSoon;
  return actions;
}

// CORVANE_WEB_ROOT serves another page folder (tests, page development).
std::string webRootFor(const std::string& resources) {
  std::string webRoot;
  if (const char* override = std::getenv("CORVANE_WEB_ROOT"); override && *override)
    webRoot = override;
  else if (std::filesystem::is_directory(resources))
    webRoot = (std::filesystem::path(resources) / "web").string();
  return webRoot;
}

// The bridge's and the controller's hooks, and the file panels parented to the tray.
void installWindowHooks(Delegate& d) {
  d.bridge->installEventHook();
  d.window->installHooks();
  void* native = d.tray->nativeWindow();
  bridge::updateShellHooks([native](bridge::ShellHooks& h) {
    h.panelHost = [native]() -> void* { return native; };
    h.chooseProjectFolder = [native] { return chooseProjectFolderPanel(native); };
    h.chooseNotesFolder = [native] { return chooseNotesFolderPanel(native); };
    h.chooseImportFile = [native] { return chooseImportFilePanel(native); };
  });
}

void startUp(Delegate& d, const std::string& resources, bool showAtLaunch) {
  d.trace.emplace(d.launchedAt);
  auto& trace = *d.trace;
  d.resources = resources;
  trace.mark("toolkit");
  app::installProcessHooks();
  // 5-6. The services with their log, its maintenance and the launch entry.
  const auto& appServices = processServices();
  appServices->appLog->startMaintenance();
  appLog(LogLevel::Info, "app", "launched v" + std::string(appVersion()));
  installSeams(*appServices);
  trace.mark("log and seams");

  // 8. The window: bridge, web view, page.
  static const bridge::Router router = app::makeCommandRouter(*appServices);
  d.services = appServices;
  d.bridge = bridge::Bridge::create(router, records::logCommandFailure);
  WindowServices services = makeWindowServices(*appServices);
  auto& forward = startingWindowSystem();
  d.window = WindowController::create(forward, mainQueue(), systemClock(), *appServices->defaults,
                                      std::move(services));
  Rect initial = d.window->initialFrame();
  trace.mark("controller");

  TrayWindowActions actions = makeTrayActions();
  // The page shows a folder note's images through app://local/__vault/.
  auto notesFolders = [settings = appServices->settings] { return notes::activeNotesFolders(settings->load()); };
  d.tray = TrayWindow::create(initial, d.bridge, webRootFor(resources), notesFolders, std::move(actions));
  forward.target = d.tray.get();
  d.bridge->setWebView(d.tray);
  trace.mark("web view");
  // The status panel near the pointer serves notices and account statuses;
  // the AI approval asks over the tray.
  installStatusPanels(makeGtkCursorHUD());
  installApprovalDialog([] { return gDelegate && gDelegate->tray ? gDelegate->tray->nativeWindow() : nullptr; },
                        [] { return !gDelegate || gDelegate->quitting; });
  // 1. Hardening, then the note cache: the first command needs both, and
  // nothing may touch the data directory before it is hardened. No command
  // can run before this function returns (page messages arrive on this
  // thread).
  app::startEssentialServices(*appServices);
  trace.mark("hardening and cache");
  installWindowHooks(d);
  // The window is mapped before the load starts: the web view then starts
  // its page visible, not hidden and shown a moment later.
  if (showAtLaunch) showWindow();
  d.tray->loadPage();
  appLog(LogLevel::Debug, "window",
         "web view loading " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  d.launchedAt)
                                .count()) +
             " ms after start");
  trace.mark("load started");
  // 22. Sample notes on the first run, seeded on a background queue that
  // starts now, while the web process boots, rather than after the page.
  seedOnFirstRun(appServices->noteCache, appServices->settings);
  trace.mark("seeding");
  // The rest waits for the page: until the web process has asked for it,
  // every millisecond this thread spends here delays the page.
  d.deferredLimit = mainQueue().postDelayed(kDeferredStartLimit, finishStartUpSoon);
}

// The start-up steps the page does not need, run once it is up.
void finishStartUp(Delegate& d) {
  auto& trace = *d.trace;
  trace.mark("page up");
  // 2, 19. The media reconcile, AI availability and the account services.
  app::startDeferredServices(*d.services);
  trace.mark("deferred services");

  // 9-10. The delegate's hooks and the status item.
  d.status = StatusItem::create({toggleWindow,
                                 [] {
                                   if (seams().checkForUpdates) seams().checkForUpdates();
                                   else appLog(LogLevel::Info, "updates", "update check is not available yet");
                                 },
                                 quitApplication},
                                d.resources);
  trace.mark("status item");

  // 11-13. Input hook and hotkeys, through their seams.
  if (seams().setOpenTrayAction) seams().setOpenTrayAction(toggleWindow);
  auto settings = d.services->settings->load();
  if (seams().registerHotkeys) seams().registerHotkeys();
  if (settings.tutorialSeen && seams().startInputHook) d.mouseMonitoringStarted = seams().startInputHook();
  trace.mark("capture");

  // 14. A returning user without the grants sees the tray and the reason.
  d.permNeededCheck = mainQueue().postDelayed(std::chrono::milliseconds(800), [] {
    if (!gDelegate || gDelegate->quitting || !gDelegate->services->settings->load().tutorialSeen) return;
    if (!x11InputAvailable()) {
      showWindow();
      bridge::emitEvent("perm:needed", R"({"kind":"accessibility"})");
    } else if (!gDelegate->mouseMonitoringStarted) {
      showWindow();
      bridge::emitEvent("perm:needed", R"({"kind":"inputMonitoring"})");
    }
  });

  // 15. The permission poll.
  d.permissions = PermissionPoll::create(
      mainQueue(), checkPermissions,
      [](const std::string& p) {
        appLog(LogLevel::Debug, "permissions", p);
        bridge::emitEvent("onboard:permissions", p);
      },
      [](const PermissionState& s) {
        auto& sm = seams();
        if (s.accessibility && sm.inputHookInstalled && !sm.inputHookInstalled()) {
          if (sm.startInputHook) sm.startInputHook();
          if (sm.registerHotkeys) sm.registerHotkeys();
        }
        if (s.inputMonitoring && sm.mouseMonitoringActive && !sm.mouseMonitoringActive() &&
            sm.restartMouseMonitoring)
          sm.restartMouseMonitoring();
      });
  d.permissions->start();
  trace.mark("permission poll");

  // 18. The note cache started before the page. 19-21. AI availability,
  // cloud sync, updater.
  if (seams().refreshAiAvailability) seams().refreshAiAvailability();
  if (seams().startCloudSync) seams().startCloudSync();
  if (seams().startUpdater) seams().startUpdater();
  trace.mark("seams");
  trace.log();
}

// SIGTERM, SIGINT and SIGHUP (the session ending) leave the loop on the main
// thread once the page has stored its text; the exit path flushes the rest.
gboolean onTerminateSignal(gpointer) {
  quitApplication();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int runDesktop(int argc, char** argv) {
  const auto processStarted = std::chrono::steady_clock::now();
  auto parsed = parseLaunchArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "corvane: %s\n%s", parsed.error().c_str(), kUsage);
    return 2;
  }
  if (parsed->action == LaunchAction::Help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parsed->action == LaunchAction::Version) {
    std::printf("corvane %.*s\n", static_cast<int>(appVersion().size()), appVersion().data());
    return 0;
  }
  const auto socket = controlSocketPath();
  if (handOver(*parsed, socket)) return 0;
  if (parsed->action == LaunchAction::Clip || parsed->action == LaunchAction::Hotkey) {
    // A key bound by the desktop goes to the running copy; it starts nothing.
    std::fputs("corvane: Corvane is not running\n", stderr);
    return 1;
  }

  // Windows are placed by us: on a Wayland session run through XWayland.
  if (std::getenv("WAYLAND_DISPLAY") && !std::getenv("GDK_BACKEND")) setenv("GDK_BACKEND", "x11", 1);
  XInitThreads();
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("corvane: no display to open the tray on; the headless command runner is corvane-cli\n", stderr);
    return 1;
  }
  g_set_prgname("corvane");
  g_set_application_name("Corvane");

  auto server = ControlServer::listen(socket);
  if (!server) {
    // Another copy won the race: hand this launch to it.
    if (sendToRunningCopy(socket, requestLine(*parsed), kReplaceTimeoutMs)) return 0;
    std::fprintf(stderr, "corvane: %s\n", server.error().c_str());
    return 1;
  }

  mainQueue().bindToCurrentThread();
  mainQueue().setWakeup(wakeMainQueue);
  wakeMainQueue();

  Delegate d;
  d.launchedAt = processStarted;
  gDelegate = &d;
  d.control = std::move(*server);
  GIOChannel* channel = g_io_channel_unix_new(d.control->fd());
  // Below the toolkit's events: a launch is taken only once the window's X
  // events are handled. Each show and hide makes round trips that queue X
  // events; taken at the toolkit's own priority, a burst of toggles outruns
  // it and the queue (whose cells Xlib keeps for good) grows with the burst.
  d.controlWatch = g_io_add_watch_full(channel, G_PRIORITY_DEFAULT_IDLE, G_IO_IN, onControl, nullptr, nullptr);
  g_io_channel_unref(channel);
  g_unix_signal_add(SIGTERM, onTerminateSignal, nullptr);
  g_unix_signal_add(SIGINT, onTerminateSignal, nullptr);
  g_unix_signal_add(SIGHUP, onTerminateSignal, nullptr);

  // The launch itself asks for the tray, unless it was a hand-over request
  // that found no running copy: then it does what it asked.
  const bool show = parsed->action == LaunchAction::Run || parsed->action == LaunchAction::Toggle;
  startUp(d, media::resourceDirectory().string(), show);
  if (!show) perform(*parsed);

  gtk_main();

  if (d.controlWatch) g_source_remove(d.controlWatch);
  d.control.reset();
  appLog(LogLevel::Info, "app", "quitting");
  flushEverything();
  d.permissions.reset();
  d.status.reset();
  platform::installConfirmationDialog(nullptr);
  installStatusPanels(nullptr);
  bridge::installShellHooks({});
  d.window.reset();
  d.bridge->setWebView({});
  d.tray.reset();
  gDelegate = nullptr;
  return 0;
}

}  // namespace corvane::shell
