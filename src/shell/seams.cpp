#include "shell/seams.h"

#include "account/commands.h"
#include "capture/capture.h"
#include "capture/clip_pipeline.h"
#include "capture/mouse_hook.h"
#include "capture/shortlist_controller.h"
#include "core/clock.h"
#include "core/queue.h"
#include "insights/stats.h"
#include "platform/capture_session.h"
#ifdef CORVANE_HAVE_ATSPI
#include "platform/linux/atspi/atspi_access.h"
#endif
#ifdef CORVANE_HAVE_WAYLAND
#include "platform/linux/wayland/wayland_selection.h"
#endif
#include "platform/linux/x11/x11_input_service.h"
#include "platform/linux/x11/x11_selection.h"
#include "records/app_log.h"
#include "shell/export_action.h"
#include "shell/export_picker_gtk.h"
#include "shell/session_capture.h"
#include "shell/shortlist_picker_gtk.h"
#include "shell/system_integration.h"

namespace corvane::shell {

ShellSeams& seams() {
  static ShellSeams table;
  return table;
}

namespace {

// The copy path's source: the compositor's clipboard and virtual keyboard on
// a Wayland session, our own X connection otherwise.
std::shared_ptr<platform::SelectionSource> copyPathSource() {
#ifdef CORVANE_HAVE_WAYLAND
  if (platform::captureSessionFrom(platform::processEnvironment()) == platform::CaptureSession::Wayland) {
    auto made = platform::makeWaylandSelectionSource();
    if (made) return *made;
    // No compositor to ask (a Wayland path chosen on a plain X server) or one
    // without the protocols: the X connection serves where it can; on
    // XWayland it reports itself unavailable and clips rely on AT-SPI.
    auto x11 = platform::makeX11SelectionSource();
    records::appLog(records::LogLevel::Warn, "capture",
                    "Wayland clipboard unavailable: " + made.error() +
                        (x11 ? "; the X11 clipboard is used" : "; clips rely on accessibility (AT-SPI) alone"));
    return x11 ? *x11 : nullptr;
  }
#endif
  auto made = platform::makeX11SelectionSource();
  if (made) return *made;
  records::appLog(records::LogLevel::Warn, "capture", "clipboard unavailable: " + made.error());
  return nullptr;
}

// Clips read the selection through AT-SPI first, else by copying it;
// statuses go to the panel near the pointer. The selection export shares
// that source.
struct ClipParts {
  std::shared_ptr<platform::SelectionSource> selection;
  std::shared_ptr<capture::ClipPipeline> pipeline;
};
ClipParts makeClipPipeline(const capture::GlobalInput& input, const std::shared_ptr<insights::Stats>& stats,
                           const std::shared_ptr<notes::StoreCache>& noteCache) {
  std::shared_ptr<platform::SelectionSource> selection = copyPathSource();
  std::shared_ptr<platform::SourceLinkLookup> lookup;
#ifdef CORVANE_HAVE_ATSPI
  if (auto access = platform::makeAtspiAccess()) {
    selection = platform::withAccessibility(selection, access);
    lookup = access;
  } else {
    auto why = platform::lastAccessibilityProblem();
    records::appLog(records::LogLevel::Warn, "capture",
                    "accessibility (AT-SPI) unavailable" + (why ? " (" + *why + ")" : std::string()) +
                        "; clips use the copy path");
  }
#endif
  auto pipeline = std::make_shared<capture::ClipPipeline>(systemClock(), std::make_shared<SerialQueue>("com.corvane.clip"),
                                                          selection, lookup, capture::statusPanelHUD(),
                                                          capture::defaultClipServices(input.hook, input.settings, stats, noteCache));
  return {selection, pipeline};
}

// Global capture runs on its own X connection; the first registration starts
// it, later ones (the permission poll seeing XTEST/XInput2 appear) reinstall.
void installCaptureSeams(const capture::GlobalInput& input,
                         const std::shared_ptr<capture::ShortlistController>& shortlist,
                         const std::shared_ptr<insights::Stats>& stats,
                         const std::shared_ptr<notes::StoreCache>& noteCache,
                         const std::shared_ptr<media::MediaLibrarian>& mediaLibrary,
                         const std::shared_ptr<notes::AttachmentBackupIndex>& attachmentIndex) {
  auto& sm = seams();
  // Made by the first registration (it opens the selection connections);
  // main thread only.
  auto pipeline = std::make_shared<std::shared_ptr<capture::ClipPipeline>>();
  sm.registerHotkeys = [input, shortlist, stats, noteCache, mediaLibrary, attachmentIndex, pipeline] {
    if (*pipeline) {
      (void)capture::reinstallHook(input);
      return;
    }
    auto parts = makeClipPipeline(input, stats, noteCache);
    *pipeline = parts.pipeline;
    // The action shortcut and the mouse action button export the selection.
    installExportAction(input, stats, mediaLibrary, attachmentIndex, parts.selection, makeGtkExportPicker());
    (void)capture::startCapture(input, makeSessionInputService(), shortlist, *pipeline);
  };
  sm.startInputHook = [input] { return capture::reinstallHook(input); };
  sm.inputHookInstalled = [hook = input.hook] {
    auto service = hook->service();
    return service && service->running();
  };
  sm.mouseMonitoringActive = sm.inputHookInstalled;
  sm.restartMouseMonitoring = [input] { (void)capture::reinstallHook(input); };
  sm.stopInputHook = [input, shortlist, pipeline] {
    capture::stopCapture(input, *shortlist);
    if (*pipeline) (*pipeline)->flush();
  };
  sm.setOpenTrayAction = [hook = input.hook](std::function<void()> toggle) { hook->setOnOpenTray(std::move(toggle)); };
  sm.onboardingActive = [hook = input.hook] { return hook->onboardingActive(); };
  sm.endOnboarding = [hook = input.hook] { hook->setOnboardingActive(false); };
  // The shortlist picker (held shortlist key) draws as a GTK popup near the
  // pointer; a click outside it closes it without a clip.
  // The panel's click action holds the controller weakly: the controller keeps the panel.
  shortlist->setView(makeGtkShortlistPanel([weak = std::weak_ptr(shortlist)] {
    if (auto controller = weak.lock()) controller->cancel();
  }));
}

}  // namespace

void installSeams(const app::Services& services) {
  // Hotkeys, the input hook, AI availability, cloud sync and the updater
  // install their members here as they land.
  installSystemIntegrationSeams(services.updates);
  seams().handleSignInUrl = [account = services.account, settings = services.settings](const std::string& url) {
    return account::handleOpenURL(*account, settings, url);
  };
  installCaptureSeams(services.input, services.shortlist, services.stats, services.noteCache, services.mediaLibrary,
                      services.attachmentIndex);
}

}  // namespace corvane::shell
