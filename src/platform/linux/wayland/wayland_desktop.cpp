/*
 * Sends a synthetic Ctrl+C through the compositor's virtual keyboard and tracks which foreign
 * toplevel is activated. CopyKeyboard::create builds a fixed "us" keymap, finds the evdev codes
 * for Control_L and c and the Ctrl modifier bit, and uploads the keymap once. pressCopy then
 * replays the keystroke, logging each key in a shared, mutex-guarded queue so that
 * takeSyntheticKey can later recognise and consume the same events in order. WindowList receives
 * toplevel events from the wayland event dispatch, keeps double-buffered state per window and
 * answers front() from the committed state.
 */
#include "platform/linux/wayland/wayland_desktop.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "platform/linux/wayland/wayland_selection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace corvane::platform {

namespace {

// Values of the key-state argument sent with zwp_virtual_keyboard_v1_key.
constexpr uint32_t kKeyReleased = 0;  // wl_keyboard.key_state
constexpr uint32_t kKeyPressed = 1;

// Allocated once and never destroyed, so the mutex and queue remain usable even during static
// destruction at exit.
std::mutex& syntheticMutex = *new std::mutex;
// Synthetic key events, oldest first, as (evdev code, pressed) pairs, waiting for takeSyntheticKey
// to match them.
std::deque<std::pair<uint32_t, bool>>& syntheticKeys = *new std::deque<std::pair<uint32_t, bool>>;

// Called for every key pressCopy sends, before the event goes to the compositor.
void noteSyntheticKey(uint32_t key, bool pressed) {
  std::lock_guard lock(syntheticMutex);
  // Keys nobody watched for are forgotten rather than kept forever.
  if (syntheticKeys.size() > 64) syntheticKeys.pop_front();
  syntheticKeys.emplace_back(key, pressed);
}

// Milliseconds of the steady clock truncated to 32 bits, as the key request's time argument takes
// them; the value wraps about every 49.7 days.
uint32_t nowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The keymap as text in a memory file, as the compositor takes it.
int keymapFile(xkb_keymap* keymap, size_t& size) {
  // The returned text is malloc'ed and is freed below on both the success and failure paths.
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) return -1;
  // The size includes the terminating NUL, and it is also the size reported to the compositor.
  size = std::strlen(text) + 1;
  int fd = ::memfd_create("corvane-keymap", MFD_CLOEXEC);
  bool written = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  // pwrite may write less than asked, so the loop continues from the offset reached; a zero or
  // negative return ends it as a failure.
  for (size_t done = 0; written && done < size;) {
    ssize_t n = ::pwrite(fd, text + done, size - done, static_cast<off_t>(done));
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  std::free(text);
  if (!written) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The caller owns the returned descriptor and must close it.
  return fd;
}

}  // namespace

// Returns null on any failure. Once keymap_ is assigned, dropping `made` unrefs the keymap through
// the destructor, and keyboard_ is still null at that point.
std::unique_ptr<CopyKeyboard> CopyKeyboard::create(zwp_virtual_keyboard_manager_v1* manager, wl_seat* seat) {
  std::unique_ptr<CopyKeyboard> made(new CopyKeyboard);
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return nullptr;
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = made->keymap_ = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(context);
  if (!keymap) return nullptr;
  // Scans every keycode's level-0 symbols in layout 0. It returns the first match as an evdev code
  // (for example xkb 54 gives 46 for c), or 0 when no key produces the symbol.
  auto find = [&](xkb_keysym_t wanted) -> uint32_t {
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap, kc, 0, 0, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == wanted) return kc - 8;  // xkb codes are evdev codes + 8
    }
    return 0;
  };
  made->controlKey_ = find(XKB_KEY_Control_L);
  made->cKey_ = find(XKB_KEY_c);
  xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
  // A zero code means the symbol was not found, since evdev code 0 is never a usable key here.
  if (!made->controlKey_ || !made->cKey_ || ctrl == XKB_MOD_INVALID) return nullptr;
  // A modifier index becomes a bit in the depressed mask, for example index 2 gives 0x4.
  made->controlMask_ = 1u << ctrl;
  size_t size = 0;
  int fd = keymapFile(keymap, size);
  if (fd < 0) return nullptr;
  made->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
  zwp_virtual_keyboard_v1_keymap(made->keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  ::close(fd);
  return made;
}

CopyKeyboard::~CopyKeyboard() {
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
  if (keymap_) xkb_keymap_unref(keymap_);
}

// Sequence: Ctrl down, Ctrl marked as a depressed modifier, c down and up, Ctrl up, then modifiers
// cleared. Requests are only queued; the caller must flush the display.
void CopyKeyboard::pressCopy() {
  auto key = [&](uint32_t code, bool pressed) {
    noteSyntheticKey(code, pressed);
    zwp_virtual_keyboard_v1_key(keyboard_, nowMs(), code, pressed ? kKeyPressed : kKeyReleased);
  };
  key(controlKey_, true);
  zwp_virtual_keyboard_v1_modifiers(keyboard_, controlMask_, 0, 0, 0);
  key(cKey_, true);
  key(cKey_, false);
  key(controlKey_, false);
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
}

// Each string and bool has a pending copy that the app_id and state events write. The done event
// commits it, so front() never sees a half-updated window.
struct WindowList::Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  uint64_t id = 0;
  std::string appId, pendingAppId;
  bool activated = false, pendingActivated = false;
  bool closed = false;
};

// The manager's finished event is ignored; each new handle goes straight to add().
WindowList::WindowList(zwlr_foreign_toplevel_manager_v1* manager) {
  static const zwlr_foreign_toplevel_manager_v1_listener toplevelsListener = {
      [](void* self, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        static_cast<WindowList*>(self)->add(handle);
      },
      [](void*, zwlr_foreign_toplevel_manager_v1*) {}};
  zwlr_foreign_toplevel_manager_v1_add_listener(manager, &toplevelsListener, this);
}

WindowList::~WindowList() {
  for (auto& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
}

// The listener's data is the raw Toplevel pointer. That stays valid while the unique_ptr sits in
// toplevels_, because moving a unique_ptr inside the vector does not move the object.
void WindowList::add(zwlr_foreign_toplevel_handle_v1* handle) {
  auto t = std::make_unique<Toplevel>();
  t->handle = handle;
  // Ids start at 1, so a window of 0 in a snapshot means no activated window.
  t->id = ++ids_;
  static const zwlr_foreign_toplevel_handle_v1_listener listener = {
      [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
      [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
        static_cast<Toplevel*>(data)->pendingAppId = appId ? appId : "";
      },
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
      [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        bool activated = false;
        const auto* state = static_cast<const uint32_t*>(states->data);
        // states is an array of uint32 enum values; the window counts as activated when any entry
        // is ACTIVATED.
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
          activated = activated || state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
        static_cast<Toplevel*>(data)->pendingActivated = activated;
      },
      [](void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* t = static_cast<Toplevel*>(data);
        t->appId = t->pendingAppId;
        t->activated = t->pendingActivated;
      },
      [](void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto* t = static_cast<Toplevel*>(data);
        t->closed = true;
        t->activated = false;
      }};
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, t.get());
  toplevels_.push_back(std::move(t));
}

FrontAppSnapshot WindowList::front() {
  // Purges closed toplevels first, destroying their handles.
  std::erase_if(toplevels_, [](const std::unique_ptr<Toplevel>& t) {
    if (t->closed) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
    return t->closed;
  });
  FrontAppSnapshot app;
  // When more than one window is marked activated, the later one in the list wins.
  for (const auto& t : toplevels_) {
    if (!t->activated) continue;
    app.name = app.appId = t->appId;
    app.window = t->id;
  }
  return app;
}

// Consumes and returns true only when the oldest recorded synthetic key equals this one. Any other
// event leaves the queue untouched and returns false.
bool takeSyntheticKey(uint32_t evdevKey, bool pressed) {
  std::lock_guard lock(syntheticMutex);
  if (syntheticKeys.empty() || syntheticKeys.front() != std::make_pair(evdevKey, pressed)) return false;
  syntheticKeys.pop_front();
  return true;
}

}  // namespace corvane::platform
