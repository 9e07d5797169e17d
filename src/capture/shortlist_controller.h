#pragma once
// ShortlistController joins the shortlist gesture to the desktop: the
// shortlist hotkey's press and release, the keys the input hook hands over
// while picking, the keyboard grab held exactly while the picker is open, the
// rows, the clip, and the panel that draws the picker. Main thread only (the
// hold timer runs on the main queue it is given).
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/accelerator.h"
#include "capture/shortlist.h"
#include "platform/input_service.h"
#include "records/settings.h"

namespace corvane::notes {
class StoreCache;
}

namespace corvane::capture {

class ShortlistController {
 public:
  struct Services {
    std::function<std::vector<ShortlistDestination>()> destinations;
    // Every note the picker may find by name as the user types.
    std::function<std::vector<notes::Note>()> knownNotes;
    std::function<void(const ShortlistDestination&)> clip;
    // The shortlist accelerator, read when the picker opens.
    std::function<std::optional<Accelerator>()> trigger;
    // Takes the keyboard (keys then come to key()); false when another client
    // holds it. releaseKeys gives it back.
    std::function<bool()> grabKeys;
    std::function<void()> releaseKeys;
    std::function<bool()> tutorialRunning;
    std::function<void(std::string_view, std::string_view)> emitEvent;
    std::function<void(std::string_view)> logWarning;
  };

  ShortlistController(TaskQueue& mainQueue, Services services);
  ~ShortlistController();
  ShortlistController(const ShortlistController&) = delete;
  ShortlistController& operator=(const ShortlistController&) = delete;

  // The hotkey's press and release.
  void pressed();
  void released();
  // A key press taken while picking.
  void key(const platform::InputEvent& event);
  // Closes the picker without a clip and gives the keyboard back (capture stops).
  void cancel();

  // The panel: called after every change of the picker (opened, moved, typed,
  // closed; `picker.isOpen()` tells which). Installing it while the picker is
  // open draws it at once.
  void setView(std::function<void(ShortlistPicker&)> view);

  ShortlistPicker& picker() { return picker_; }
  const ShortlistGesture& gesture() const { return gesture_; }
  bool holdsKeyboard() const { return keysHeld_; }

 private:
  void pickerChanged();

  TaskQueue& main_;
  Services services_;
  ShortlistPicker picker_;
  ShortlistGesture gesture_;
  std::function<void(ShortlistPicker&)> view_;
  std::optional<Accelerator> trigger_;
  bool keysHeld_ = false;
  // Posted tasks check it: the controller may be gone when they run.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class MouseHook;

// The services of the running desktop, built around `hook` (the keyboard grab
// on its input service, its clip trigger, its tutorial flag), `settings` (the
// pinned and project notes, the trigger key), `stats` (the most used
// destinations) and the notes `cache` knows (none: no notes), which they keep.
ShortlistController::Services desktopShortlistServices(std::shared_ptr<MouseHook> hook,
                                                       std::shared_ptr<records::SettingsStore> settings,
                                                       std::shared_ptr<insights::Stats> stats,
                                                       std::shared_ptr<notes::StoreCache> cache = nullptr);

}  // namespace corvane::capture
