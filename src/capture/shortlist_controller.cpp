#include "capture/shortlist_controller.h"

#include <mutex>

#include "bridge/shell_hooks.h"
#include "capture/hotkey_manager.h"
#include "capture/mouse_hook.h"
#include "capture/shortlist_search.h"
#include "insights/stats.h"
#include "notes/store_cache.h"
#include "records/app_log.h"
#include "records/settings.h"

namespace corvane::capture {

ShortlistController::ShortlistController(TaskQueue& mainQueue, Services services)
    : main_(mainQueue), services_(std::move(services)), gesture_(mainQueue, picker_) {
  gesture_.onClip = services_.clip;
  gesture_.destinations = services_.destinations;
  gesture_.tutorialRunning = services_.tutorialRunning;
  gesture_.emitEvent = services_.emitEvent;
  picker_.onChange = [this] { pickerChanged(); };
  picker_.loadNames = [this]() -> std::shared_ptr<const ShortlistNameIndex> {
    if (!services_.knownNotes) return nullptr;
    return std::make_shared<const ShortlistNameIndex>(services_.knownNotes());
  };
}

ShortlistController::~ShortlistController() {
  picker_.onChange = nullptr;
  if (keysHeld_ && services_.releaseKeys) services_.releaseKeys();
}

void ShortlistController::pressed() { gesture_.pressed(); }

void ShortlistController::released() {
  gesture_.released();
  // The picker could not take the keyboard: without keys there would be no
  // way out but a click, and the shortcut would stay dead until then. The
  // hold counts as a tap instead, so the selection still lands somewhere.
  if (gesture_.state() == ShortlistGesture::State::Picking && !keysHeld_) {
    gesture_.cancel();
    if (services_.clip) services_.clip({std::nullopt, "", false});
  }
}

void ShortlistController::key(const platform::InputEvent& event) {
  if (gesture_.state() != ShortlistGesture::State::Picking) return;
  // Under the grab a key the picker does not take reaches nobody.
  (void)gesture_.handleKey(shortlistKeyFor(event, trigger_));
}

void ShortlistController::cancel() { gesture_.cancel(); }

void ShortlistController::setView(std::function<void(ShortlistPicker&)> view) {
  view_ = std::move(view);
  if (view_ && picker_.isOpen()) view_(picker_);
}

void ShortlistController::pickerChanged() {
  if (picker_.isOpen() && !keysHeld_) {
    // The names are read once the panel is drawn, before anyone can type.
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
      if (alive.lock()) picker_.prepareNames();
    });
    trigger_ = services_.trigger ? services_.trigger() : std::nullopt;
    keysHeld_ = services_.grabKeys && services_.grabKeys();
    if (!keysHeld_ && services_.logWarning)
      services_.logWarning("shortlist picker without keys: the keyboard is held by another application");
  } else if (!picker_.isOpen() && keysHeld_) {
    // Every way the picker closes (a choice, Escape, a click, a cancel) ends here.
    keysHeld_ = false;
    if (services_.releaseKeys) services_.releaseKeys();
  }
  if (view_) view_(picker_);
}

ShortlistController::Services desktopShortlistServices(std::shared_ptr<MouseHook> hook,
                                                       std::shared_ptr<records::SettingsStore> settings,
                                                       std::shared_ptr<insights::Stats> stats,
                                                       std::shared_ptr<notes::StoreCache> cache) {
  ShortlistController::Services s;
  s.destinations = [settings, stats, cache] {
    std::vector<notes::Note> known;
    if (cache) known = cache->knownNotes();
    return shortlistDestinations(settings->load(), known, stats->topDestinations(6));
  };
  s.knownNotes = [cache] { return cache ? cache->knownNotes() : std::vector<notes::Note>{}; };
  s.clip = [hook](const ShortlistDestination& d) { hook->clip(clipTargetFor(d), "keyboard"); };
  s.trigger = [settings] { return parseAccelerator(shortlistAccelerator(settings->load())); };
  s.grabKeys = [hook] {
    auto service = hook->service();
    if (!service) return false;
    // Keys are routed before the grab starts, so none falls in between.
    hook->setShortlistKeysActive(true);
    auto grabbed = service->grabKeyboard();
    if (!grabbed) {
      hook->setShortlistKeysActive(false);
      records::appLog(records::LogLevel::Warn, "capture", "keyboard grab failed: " + grabbed.error());
      return false;
    }
    return true;
  };
  s.releaseKeys = [hook] {
    hook->setShortlistKeysActive(false);
    if (auto service = hook->service()) service->ungrabKeyboard();
  };
  s.tutorialRunning = [hook] { return hook->onboardingActive(); };
  s.emitEvent = [](std::string_view name, std::string_view payload) { bridge::emitEvent(name, payload); };
  s.logWarning = [](std::string_view message) {
    records::appLog(records::LogLevel::Warn, "capture", std::string(message));
  };
  return s;
}

}  // namespace corvane::capture
