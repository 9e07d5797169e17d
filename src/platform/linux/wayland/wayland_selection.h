#pragma once
// The Wayland selection source for clips. A Wayland client sees the clipboard
// only while it has focus, so this one uses the compositor's clipboard-manager
// protocol (ext_data_control_manager_v1, else zwlr_data_control_manager_v1)
// and its virtual keyboard (zwp_virtual_keyboard_v1), on one wl_display
// connection of its own, used only by its own thread, which also serves the
// saved clipboard back after a simulated copy.
//
// The copy path: save every clipboard type (each capped in size and time);
// Ctrl+C through the virtual keyboard; learn of the new selection offer; read
// the text, the HTML and the page-address types; then set the selection to a
// source of our own serving what was saved.
//
// GNOME and KDE offer neither protocol to ordinary clients; there clips rely
// on accessibility alone.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/clip_selection.h"
#include "platform/linux/copy_path.h"

namespace corvane::platform {

struct WaylandSelectionLimits {
  std::chrono::milliseconds targetTime{300};  // per saved clipboard type
  std::chrono::milliseconds saveTime{1000};   // the whole saved clipboard
  std::chrono::milliseconds copyWait{1200};   // Ctrl+C to the new selection
  std::chrono::milliseconds readTime{500};    // per type read from the copy
  // Serving the restored clipboard: a reader that takes nothing for this long is dropped.
  std::chrono::milliseconds transferIdle{5000};
  // A copied text over the cap keeps its first `textCap` bytes; a saved
  // clipboard type over it is not kept.
  size_t textCap = 16u << 20;
};

// The clipboard half of the source, for tests and benchmarks: every call runs
// on the connection's thread and waits for it.
class WaylandClipboard {
 public:
  virtual ~WaylandClipboard() = default;
  // "ext_data_control_manager_v1", "zwlr_data_control_manager_v1" or "" (none offered).
  virtual std::string dataControl() const = 0;
  virtual bool hasVirtualKeyboard() const = 0;
  // Bumped on each new selection offer that is not our own.
  virtual uint64_t changeCount() = 0;
  // The types the current selection offers (empty when there is none).
  virtual std::vector<std::string> offeredTypes() = 0;
  // One type of the current selection, within the read time and the text cap.
  virtual std::optional<std::string> read(const std::string& mime) = 0;
  // Every type of the current selection.
  virtual std::vector<ClipboardValue> save() = 0;
  // The selection becomes a source of ours serving `values` (none: cleared).
  virtual void restore(std::vector<ClipboardValue> values) = 0;
  // Ctrl+C through the virtual keyboard.
  virtual Result<void> pressCopy() = 0;
};

// Connects to $WAYLAND_DISPLAY (or `display`). Fails without a compositor or a seat.
Result<std::shared_ptr<WaylandClipboard>> openWaylandClipboard(std::string display = {},
                                                               WaylandSelectionLimits limits = {});
// The selection source over that clipboard. Fails, saying which, when the
// compositor offers no clipboard-manager protocol or no virtual keyboard
// (GNOME, KDE): there the copy path cannot work at all.
Result<std::shared_ptr<SelectionSource>> makeWaylandSelectionSource(std::string display = {},
                                                                    WaylandSelectionLimits limits = {});
// What the clipboard lacks for the copy path ("" when it has both).
std::string waylandCopyPathProblem(const WaylandClipboard& clipboard);

// Our own keystrokes, for an input service that sees them come back: each
// pressCopy records its key events (evdev code, pressed) in order, and
// takeSyntheticKey consumes the next one when it matches.
bool takeSyntheticKey(uint32_t evdevKey, bool pressed);

}  // namespace corvane::platform
