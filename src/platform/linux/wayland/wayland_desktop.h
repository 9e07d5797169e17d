#pragma once
// What the Wayland copy path needs besides the clipboard: Ctrl+C through the
// compositor's virtual keyboard, and the window in front from its list of
// windows (wlr foreign toplevels). Both live on the connection's thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/clip_selection.h"

struct wl_seat;
struct xkb_keymap;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace corvane::platform {

// A virtual keyboard with a complete keymap ("us", so Ctrl+C has a key
// whatever the user's layout) uploaded once; it lives as long as the
// connection, since the compositor may drop the first keys of a keyboard it
// has only just met.
class CopyKeyboard {
 public:
  // Nothing when the keymap cannot be made or uploaded.
  static std::unique_ptr<CopyKeyboard> create(zwp_virtual_keyboard_manager_v1* manager, wl_seat* seat);
  ~CopyKeyboard();
  CopyKeyboard(const CopyKeyboard&) = delete;
  CopyKeyboard& operator=(const CopyKeyboard&) = delete;

  // Ctrl+C, each key event recorded for takeSyntheticKey; the caller flushes.
  void pressCopy();

 private:
  CopyKeyboard() = default;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  uint32_t controlKey_ = 0, cKey_ = 0, controlMask_ = 0;
};

// The compositor's windows, as far as the copy path needs them.
class WindowList {
 public:
  explicit WindowList(zwlr_foreign_toplevel_manager_v1* manager);
  ~WindowList();
  WindowList(const WindowList&) = delete;
  WindowList& operator=(const WindowList&) = delete;

  // The activated window (its application id as name and id; an id of our
  // own as the window); empty when none is.
  FrontAppSnapshot front();

 private:
  struct Toplevel;
  void add(zwlr_foreign_toplevel_handle_v1* handle);

  std::vector<std::unique_ptr<Toplevel>> toplevels_;
  uint64_t ids_ = 0;
};

}  // namespace corvane::platform
