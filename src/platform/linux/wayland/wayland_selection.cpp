#include "platform/linux/wayland/wayland_selection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ext-data-control-v1-client-protocol.h"
#include "platform/linux/clip_targets.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kKeyReleased = 0;  // wl_keyboard.key_state
constexpr uint32_t kKeyPressed = 1;

std::mutex& syntheticMutex = *new std::mutex;
std::deque<std::pair<uint32_t, bool>>& syntheticKeys = *new std::deque<std::pair<uint32_t, bool>>;

void noteSyntheticKey(uint32_t key, bool pressed) {
  std::lock_guard lock(syntheticMutex);
  // Keys nobody watched for are forgotten rather than kept forever.
  if (syntheticKeys.size() > 64) syntheticKeys.pop_front();
  syntheticKeys.emplace_back(key, pressed);
}

// The two clipboard-manager protocols have the same messages under different
// names; this is the one the compositor offered, reached through the generic
// proxy calls with the opcodes both share.
enum class Flavour { None, Ext, Wlr };

constexpr uint32_t kManagerCreateSource = 0, kManagerGetDevice = 1;
constexpr uint32_t kDeviceSetSelection = 0, kDeviceDestroy = 1;
constexpr uint32_t kSourceOffer = 0, kSourceDestroy = 1;
constexpr uint32_t kOfferReceive = 0, kOfferDestroy = 1;
static_assert(ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE == kManagerCreateSource &&
              EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE == kManagerCreateSource &&
              ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE == kManagerGetDevice &&
              EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE == kManagerGetDevice &&
              ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION == kDeviceSetSelection &&
              EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION == kDeviceSetSelection &&
              ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY == kDeviceDestroy && EXT_DATA_CONTROL_DEVICE_V1_DESTROY == kDeviceDestroy &&
              ZWLR_DATA_CONTROL_SOURCE_V1_OFFER == kSourceOffer && EXT_DATA_CONTROL_SOURCE_V1_OFFER == kSourceOffer &&
              ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY == kSourceDestroy && EXT_DATA_CONTROL_SOURCE_V1_DESTROY == kSourceDestroy &&
              ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE == kOfferReceive && EXT_DATA_CONTROL_OFFER_V1_RECEIVE == kOfferReceive &&
              ZWLR_DATA_CONTROL_OFFER_V1_DESTROY == kOfferDestroy && EXT_DATA_CONTROL_OFFER_V1_DESTROY == kOfferDestroy);

struct Interfaces {
  const wl_interface* manager;
  const wl_interface* device;
  const wl_interface* source;
  const wl_interface* offer;
};

Interfaces interfacesOf(Flavour f) {
  if (f == Flavour::Ext)
    return {&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
            &ext_data_control_source_v1_interface, &ext_data_control_offer_v1_interface};
  return {&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
          &zwlr_data_control_source_v1_interface, &zwlr_data_control_offer_v1_interface};
}

wl_proxy* asProxy(void* p) { return static_cast<wl_proxy*>(p); }

class WaylandConnection final : public WaylandClipboard, public SelectionSource {
 public:
  WaylandConnection(wl_display* display, WaylandSelectionLimits limits) : display_(display), limits_(limits) {}

  // Binds the globals and starts the thread; fails without a seat.
  Result<void> start() {
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener registryListener = {
        [](void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
          static_cast<WaylandConnection*>(self)->global(registry, name, interface, version);
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &registryListener, this);
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor closed the connection");
    if (!seat_) return fail("the Wayland compositor offers no seat");
    if (extManager_) {
      flavour_ = Flavour::Ext;
      manager_ = extManager_;
    } else if (wlrManager_) {
      flavour_ = Flavour::Wlr;
      manager_ = wlrManager_;
    }
    if (manager_) {
      auto ifaces = interfacesOf(flavour_);
      device_ = wl_proxy_marshal_constructor(asProxy(manager_), kManagerGetDevice, ifaces.device, nullptr, seat_);
      static const zwlr_data_control_device_v1_listener deviceListener = {
          [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<WaylandConnection*>(self)->newOffer(asProxy(offer));
          },
          [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<WaylandConnection*>(self)->selection(asProxy(offer));
          },
          [](void* self, zwlr_data_control_device_v1*) { static_cast<WaylandConnection*>(self)->finished_ = true; },
          [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<WaylandConnection*>(self)->primarySelection(asProxy(offer));
          }};
      // Both flavours' device events have the same order and arguments.
      wl_proxy_add_listener(device_, reinterpret_cast<void (**)(void)>(const_cast<zwlr_data_control_device_v1_listener*>(&deviceListener)), this);
    }
    if (keyboardManager_) setUpKeyboard();
    if (toplevelManager_) {
      static const zwlr_foreign_toplevel_manager_v1_listener toplevelsListener = {
          [](void* self, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
            static_cast<WaylandConnection*>(self)->newToplevel(handle);
          },
          [](void*, zwlr_foreign_toplevel_manager_v1*) {}};
      zwlr_foreign_toplevel_manager_v1_add_listener(toplevelManager_, &toplevelsListener, this);
    }
    // The first selection event, and the keymap reaching the compositor.
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor closed the connection");
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make a wake-up pipe");
    thread_ = std::thread([this] { loop(); });
    return ok();
  }

  ~WaylandConnection() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& t : transfers_) ::close(t.fd);
    for (auto& [offer, types] : offers_) wl_proxy_marshal(offer, kOfferDestroy), wl_proxy_destroy(offer);
    destroyRetired();
    if (source_) wl_proxy_marshal(source_, kSourceDestroy), wl_proxy_destroy(source_);
    if (device_) wl_proxy_marshal(device_, kDeviceDestroy), wl_proxy_destroy(device_);
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (keyboardManager_) wl_proxy_destroy(asProxy(keyboardManager_));
    for (auto& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
    if (toplevelManager_) wl_proxy_destroy(asProxy(toplevelManager_));
    if (extManager_) wl_proxy_destroy(asProxy(extManager_));
    if (wlrManager_) wl_proxy_destroy(asProxy(wlrManager_));
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
  }

  // ---- WaylandClipboard

  std::string dataControl() const override {
    return flavour_ == Flavour::Ext   ? "ext_data_control_manager_v1"
           : flavour_ == Flavour::Wlr ? "zwlr_data_control_manager_v1"
                                      : "";
  }
  bool hasVirtualKeyboard() const override { return keyboard_ != nullptr; }
  uint64_t changeCount() override {
    return onThread<uint64_t>([this] {
      sync();
      return changeCount_;
    });
  }
  std::vector<std::string> offeredTypes() override {
    return onThread<std::vector<std::string>>([this] {
      sync();
      return currentTypes();
    });
  }
  std::optional<std::string> read(const std::string& mime) override {
    return onThread<std::optional<std::string>>([this, mime]() -> std::optional<std::string> {
      sync();
      auto value = receive(selection_, mime, Clock::now() + limits_.readTime, limits_.textCap, false, nullptr);
      if (!value) return std::nullopt;
      return std::move(*value);
    });
  }
  std::vector<ClipboardValue> save() override {
    return onThread<std::vector<ClipboardValue>>([this] {
      bool answered = true;
      sync();
      return saveNow(answered);
    });
  }
  void restore(std::vector<ClipboardValue> values) override {
    onThread<bool>([this, values = std::move(values)]() mutable {
      restoreNow(std::move(values), true);
      return true;
    });
  }
  Result<void> pressCopy() override {
    return onThread<Result<void>>([this] { return pressCopyNow(); },
                                  fail("the Wayland compositor closed the connection"));
  }

  // ---- SelectionSource

  // The activated window as the compositor's window list has it (wlroots
  // desktops); elsewhere a Wayland client cannot see which window is in front.
  FrontAppSnapshot frontApp() override {
    return onThread<FrontAppSnapshot>([this] {
      sync();
      return frontAppNow();
    });
  }
  std::optional<std::string> readSelection(const FrontAppSnapshot&) override { return std::nullopt; }
  CopyResult copySelection(const FrontAppSnapshot& app) override {
    return onThread<CopyResult>([this, app] { return copyNow(app); });
  }

 private:
  using Saved = std::vector<ClipboardValue>;

  enum class Failure { Ok, Refused, TimedOut, OwnerGone, TooLarge };

  // A paste from our restored clipboard, written as the reader takes it.
  struct Transfer {
    int fd = -1;
    std::shared_ptr<const Saved> values;  // alive after the clipboard moved on
    size_t index = 0;
    size_t offset = 0;
    Clock::time_point deadline;
  };

  void global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    std::string_view iface = interface;
    if (iface == wl_seat_interface.name && !seat_) {
      seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (iface == ext_data_control_manager_v1_interface.name) {
      extManager_ = wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1);
    } else if (iface == zwlr_data_control_manager_v1_interface.name) {
      wlrManager_ = wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u));
    } else if (iface == zwlr_foreign_toplevel_manager_v1_interface.name) {
      toplevelManager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, 1));
    } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name) {
      keyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
  }

  // A complete keymap ("us", so Ctrl+C has a key whatever the user's layout)
  // uploaded once; the keyboard lives as long as the connection, since the
  // compositor may drop the first keys of a keyboard it has only just met.
  void setUpKeyboard() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return;
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    keymap_ = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    if (!keymap_) return;
    auto find = [&](xkb_keysym_t wanted) -> uint32_t {
      for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_); kc <= xkb_keymap_max_keycode(keymap_); ++kc) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
          if (syms[i] == wanted) return kc - 8;  // xkb codes are evdev codes + 8
      }
      return 0;
    };
    controlKey_ = find(XKB_KEY_Control_L);
    cKey_ = find(XKB_KEY_c);
    xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_CTRL);
    if (!controlKey_ || !cKey_ || ctrl == XKB_MOD_INVALID) return;
    controlMask_ = 1u << ctrl;
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return;
    const size_t size = std::strlen(text) + 1;
    int fd = ::memfd_create("corvane-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (size_t done = 0; written && done < size;) {
      ssize_t n = ::pwrite(fd, text + done, size - done, static_cast<off_t>(done));
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
    std::free(text);
    if (!written) {
      if (fd >= 0) ::close(fd);
      return;
    }
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, seat_);
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    ::close(fd);
  }

  // ---- the window list

  struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    uint64_t id = 0;
    std::string appId, pendingAppId;
    bool activated = false, pendingActivated = false;
    bool closed = false;
  };

  void newToplevel(zwlr_foreign_toplevel_handle_v1* handle) {
    auto t = std::make_unique<Toplevel>();
    t->handle = handle;
    t->id = ++toplevelIds_;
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

  FrontAppSnapshot frontAppNow() {
    std::erase_if(toplevels_, [](const std::unique_ptr<Toplevel>& t) {
      if (t->closed) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
      return t->closed;
    });
    FrontAppSnapshot app;
    for (const auto& t : toplevels_) {
      if (!t->activated) continue;
      app.name = app.appId = t->appId;
      app.window = t->id;
    }
    return app;
  }

  // ---- offers

  void newOffer(wl_proxy* offer) {
    offers_.emplace_back(offer, std::vector<std::string>{});
    static const zwlr_data_control_offer_v1_listener offerListener = {
        [](void* self, zwlr_data_control_offer_v1* offer, const char* mime) {
          auto* me = static_cast<WaylandConnection*>(self);
          for (auto& [o, types] : me->offers_)
            if (o == asProxy(offer)) types.emplace_back(mime);
        }};
    wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<zwlr_data_control_offer_v1_listener*>(&offerListener)), this);
  }

  // A replaced offer is destroyed between jobs: a read of it may be under way.
  void dropOffer(wl_proxy* offer) {
    if (!offer) return;
    auto it = std::find_if(offers_.begin(), offers_.end(), [&](auto& o) { return o.first == offer; });
    if (it == offers_.end()) return;
    offers_.erase(it);
    retired_.push_back(offer);
  }

  bool retired(wl_proxy* offer) const { return std::find(retired_.begin(), retired_.end(), offer) != retired_.end(); }

  void destroyRetired() {
    for (wl_proxy* offer : retired_) wl_proxy_marshal(offer, kOfferDestroy), wl_proxy_destroy(offer);
    retired_.clear();
  }

  void selection(wl_proxy* offer) {
    if (selection_ != offer) dropOffer(selection_);
    selection_ = offer;
    if (ownSelectionsPending_ > 0) {
      // The offer for the source we just set: not a change by someone else.
      --ownSelectionsPending_;
    } else {
      ++changeCount_;
      if (!offer) ++clearedCount_;
    }
  }

  void primarySelection(wl_proxy* offer) {
    if (primary_ != offer) dropOffer(primary_);
    primary_ = offer;
  }

  std::vector<std::string> offeredBy(wl_proxy* offer) {
    for (auto& [o, types] : offers_)
      if (o == offer && offer) return types;
    return {};
  }
  std::vector<std::string> currentTypes() { return offeredBy(selection_); }

  // ---- the thread

  // Runs `job` on the connection's thread and waits for it; `stopped` is
  // the answer once the connection is gone.
  template <typename T>
  T onThread(std::function<T()> job, T stopped = T{}) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return stopped;
      jobs_.push_back([task] { (*task)(); });
    }
    wake();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return stopped;
    }
  }

  void wake() {
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
    }
  }

  void loop() {
    for (;;) {
      std::vector<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      destroyRetired();
      if (!pump(-1, Clock::now() + 1s)) {
        // The compositor went away: later calls are answered as "nothing" at
        // once, and the ones already queued run against the broken connection
        // (each gives up at its first read) so no caller waits forever.
        {
          std::lock_guard lock(mutex_);
          stopping_ = true;
          jobs.clear();
          jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        return;
      }
    }
  }

  // One round of events: waits until the display, the wake pipe, a transfer
  // or `extraFd` (readable) is ready, or `until`. False when the connection broke.
  bool pump(int extraFd, Clock::time_point until, bool* extraReady = nullptr) {
    if (broken_) return false;
    while (wl_display_prepare_read(display_) != 0)
      if (wl_display_dispatch_pending(display_) < 0) return !(broken_ = true);
    wl_display_flush(display_);
    std::vector<pollfd> fds{{wl_display_get_fd(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const size_t extraAt = fds.size();
    if (extraFd >= 0) fds.push_back({extraFd, POLLIN, 0});
    const size_t transfersAt = fds.size();
    for (auto& t : transfers_) fds.push_back({t.fd, POLLOUT, 0});
    auto next = until;
    for (auto& t : transfers_) next = std::min(next, t.deadline);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      if (wl_display_read_events(display_) < 0) return !(broken_ = true);
    } else {
      wl_display_cancel_read(display_);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return !(broken_ = true);
    if (wl_display_dispatch_pending(display_) < 0) return !(broken_ = true);
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (extraReady) *extraReady = extraFd >= 0 && (fds[extraAt].revents & (POLLIN | POLLHUP | POLLERR));
    advanceTransfers(fds, transfersAt);
    return true;
  }

  // Every event the compositor sent before now has been handled (a paste
  // being served meanwhile waits for one round trip).
  void sync() {
    if (!broken_ && wl_display_roundtrip(display_) < 0) broken_ = true;
  }

  bool waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (!pump(-1, deadline)) return false;
    }
    return true;
  }

  // ---- serving the saved clipboard

  void advanceTransfers(const std::vector<pollfd>& fds, size_t at) {
    const auto now = Clock::now();
    std::vector<Transfer> kept;
    for (size_t i = 0; i < transfers_.size(); ++i) {
      Transfer& t = transfers_[i];
      bool done = false;
      short revents = at + i < fds.size() ? fds[at + i].revents : 0;
      if (revents & (POLLERR | POLLHUP)) {
        done = true;
      } else if (revents & POLLOUT) {
        const std::string& data = (*t.values)[t.index].data;
        // Large writes while the reader is ready, then back to the loop.
        for (int round = 0; round < 16 && t.offset < data.size(); ++round) {
          ssize_t n = ::write(t.fd, data.data() + t.offset, std::min<size_t>(data.size() - t.offset, 1u << 20));
          if (n > 0) {
            t.offset += static_cast<size_t>(n);
            t.deadline = now + limits_.transferIdle;
          } else {
            if (n < 0 && errno != EAGAIN && errno != EINTR) done = true;
            break;
          }
        }
        if (t.offset >= data.size()) done = true;
      } else if (now >= t.deadline) {
        done = true;  // the reader stopped reading
      }
      if (done) ::close(t.fd);
      else kept.push_back(std::move(t));
    }
    transfers_.swap(kept);
  }

  void send(wl_proxy* source, const char* mime, int fd) {
    if (source != source_ || !serving_ || transfers_.size() >= kMaxTransfers) {
      ::close(fd);
      return;
    }
    for (size_t i = 0; i < serving_->size(); ++i) {
      if ((*serving_)[i].mime != mime) continue;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      transfers_.push_back({fd, serving_, i, 0, Clock::now() + limits_.transferIdle});
      return;
    }
    ::close(fd);
  }

  void cancelled(wl_proxy* source) {
    wl_proxy_marshal(source, kSourceDestroy);
    wl_proxy_destroy(source);
    if (source == source_) {
      source_ = nullptr;
      serving_.reset();
    }
  }

  void setSource(wl_proxy* source) {
    ++ownSelectionsPending_;
    wl_proxy_marshal(device_, kDeviceSetSelection, source);
    // The compositor's answer (our own offer, or a cancel) before anything else.
    sync();
  }

  void restoreNow(Saved saved, bool previousOwnerAnswered) {
    if (!device_) return;
    if (saved.empty()) {
      // An owner that never answered left nothing to give back; the copy stays.
      if (!previousOwnerAnswered) return;
      // Nothing was there before: the copied text does not stay behind.
      serving_.reset();
      setSource(nullptr);
      return;
    }
    auto ifaces = interfacesOf(flavour_);
    wl_proxy* source = wl_proxy_marshal_constructor(asProxy(manager_), kManagerCreateSource, ifaces.source, nullptr);
    static const zwlr_data_control_source_v1_listener sourceListener = {
        [](void* self, zwlr_data_control_source_v1* source, const char* mime, int32_t fd) {
          static_cast<WaylandConnection*>(self)->send(asProxy(source), mime, fd);
        },
        [](void* self, zwlr_data_control_source_v1* source) {
          static_cast<WaylandConnection*>(self)->cancelled(asProxy(source));
        }};
    wl_proxy_add_listener(source, reinterpret_cast<void (**)(void)>(const_cast<zwlr_data_control_source_v1_listener*>(&sourceListener)), this);
    for (const auto& value : saved) wl_proxy_marshal(source, kSourceOffer, value.mime.c_str());
    source_ = source;  // the previous one is cancelled by the compositor
    serving_ = std::make_shared<const Saved>(std::move(saved));
    setSource(source);
  }

  // ---- reading

  // One type of `offer`; `cut` keeps the first `cap` bytes of a longer value.
  std::optional<std::string> receive(wl_proxy* offer, const std::string& mime, Clock::time_point deadline, size_t cap,
                                     bool cut, bool* cutOff) {
    failure_ = Failure::Ok;
    if (!offer || retired(offer)) {
      failure_ = offer ? Failure::OwnerGone : Failure::Refused;
      return std::nullopt;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      failure_ = Failure::Refused;
      return std::nullopt;
    }
    wl_proxy_marshal(offer, kOfferReceive, mime.c_str(), fds[1]);
    ::close(fds[1]);
    wl_display_flush(display_);
    std::string data;
    const auto changedAt = clearedCount_;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > cap) {
          if (!cut) {
            failure_ = Failure::TooLarge;
            break;
          }
          data.resize(cap);
          // Whole characters only: a UTF-8 sequence cut in two is dropped.
          size_t end = data.size();
          size_t start = end;
          while (start > 0 && (static_cast<unsigned char>(data[start - 1]) & 0xC0) == 0x80 && end - start < 3) --start;
          if (start > 0) {
            unsigned char lead = static_cast<unsigned char>(data[start - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (need > 1 && end - (start - 1) < need) data.resize(start - 1);
          }
          if (cutOff) *cutOff = true;
          ::close(fds[0]);
          return data;
        }
        continue;
      }
      if (n == 0) {
        ::close(fds[0]);
        return data;
      }
      if (errno != EAGAIN && errno != EINTR) {
        failure_ = Failure::Refused;
        break;
      }
      if (Clock::now() >= deadline) {
        failure_ = Failure::TimedOut;
        break;
      }
      if (!pump(fds[0], deadline)) {
        failure_ = Failure::OwnerGone;
        break;
      }
      if (clearedCount_ != changedAt || retired(offer)) {
        failure_ = Failure::OwnerGone;
        break;
      }
    }
    ::close(fds[0]);
    return std::nullopt;
  }

  // The clipboard as it is now, type by type. `answered` is false when an
  // owner exists but did not answer in time.
  Saved saveNow(bool& answered) {
    answered = true;
    Saved saved;
    if (!selection_) return saved;
    // Still serving an earlier restore: what we serve is the saved clipboard.
    if (serving_ && source_) return *serving_;
    const auto deadline = Clock::now() + limits_.saveTime;
    for (const auto& mime : currentTypes()) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto value = receive(selection_, mime, Clock::now() + std::min<Clock::duration>(left, limits_.targetTime),
                           limits_.textCap, false, nullptr);
      if (value) {
        saved.push_back({mime, std::move(*value)});
      } else if (failure_ == Failure::TimedOut || failure_ == Failure::OwnerGone) {
        if (saved.empty()) answered = false;
        break;  // one silent answer is enough: the rest would only add waiting
      }
    }
    return saved;
  }

  // The text of an offer. An empty answer tries the next text type: GTK 3
  // answers the first request after setting its primary selection with
  // nothing.
  std::optional<std::string> readText(wl_proxy* offer, const std::vector<std::string>& offered, bool* cutOff) {
    std::optional<std::string> empty;
    for (const char* mime : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"}) {
      if (std::find(offered.begin(), offered.end(), mime) == offered.end()) continue;
      if (auto value = receive(offer, mime, Clock::now() + limits_.readTime, limits_.textCap, true, cutOff)) {
        if (!value->empty()) return value;
        empty = std::move(value);
        continue;
      }
      if (failure_ == Failure::TimedOut || failure_ == Failure::OwnerGone) break;
    }
    return empty;
  }

  std::optional<std::string> readLink(const std::vector<std::string>& offered) {
    for (const char* mime : kClipLinkTargets) {
      if (std::find(offered.begin(), offered.end(), mime) == offered.end()) continue;
      auto value = receive(selection_, mime, Clock::now() + limits_.readTime, 64 * 1024, false, nullptr);
      if (!value) {
        if (failure_ == Failure::TimedOut || failure_ == Failure::OwnerGone) break;
        continue;
      }
      std::string line = firstLine(decodeLinkTarget(*value), std::string_view(mime) == "text/uri-list");
      if (!line.empty()) return line;
    }
    return std::nullopt;
  }

  // ---- the copy keystroke

  uint32_t nowMs() const {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }

  Result<void> pressCopyNow() {
    if (!keyboard_) return fail("the compositor offers no virtual keyboard");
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
    if (wl_display_flush(display_) < 0) return fail("the Wayland compositor closed the connection");
    return ok();
  }

  CopyResult copyNow(const FrontAppSnapshot& app) {
    CopyResult result;
    if (!device_ || !keyboard_) return result;
    // The selection as the compositor has it now, before anything is saved.
    sync();
    // The user switched windows meanwhile: copying there would clip the wrong thing.
    if (app.window != 0 && frontAppNow().window != app.window) return result;
    if (isTerminalClass(app.appId)) {
      // Ctrl+C in a terminal interrupts; its selection is already the primary one.
      // A primary selection replaced while it was read is read again, a few times.
      for (int attempt = 0; attempt < 3 && primary_ && !(result.text && !result.text->empty()); ++attempt) {
        wl_proxy* offer = primary_;
        result.text = readText(offer, offeredBy(offer), &result.truncated);
        if (!retired(offer)) break;
      }
      return result;
    }
    bool previousOwnerAnswered = true;
    auto saved = saveNow(previousOwnerAnswered);
    const auto before = changeCount_;
    const auto copyDeadline = Clock::now() + limits_.copyWait;
    if (!pressCopyNow()) return result;
    bool changed = waitFor([&] { return changeCount_ != before; }, copyDeadline);
    if (!changed) return result;
    auto offered = currentTypes();
    wl_proxy* copied = selection_;
    if (!copied) {
      result.problem = CopyProblem::OwnerGone;
      restoreNow(std::move(saved), previousOwnerAnswered);
      return result;
    }
    result.text = readText(copied, offered, &result.truncated);
    if (!result.text) {
      result.problem = failure_ == Failure::OwnerGone   ? CopyProblem::OwnerGone
                       : failure_ == Failure::TimedOut ? CopyProblem::OwnerSilent
                                                        : CopyProblem::Ok;
    }
    if (result.problem == CopyProblem::Ok) {
      auto has = [&](const char* m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
      if (has("text/html"))
        if (auto html = receive(copied, "text/html", Clock::now() + limits_.readTime, limits_.textCap, false, nullptr))
          result.html = decodeLinkTarget(*html);
      for (const char* rtf : {"text/rtf", "application/rtf"}) {
        if (!has(rtf)) continue;
        if (auto value = receive(copied, rtf, Clock::now() + limits_.readTime, limits_.textCap, false, nullptr))
          result.rtf = std::move(*value);
        break;
      }
      result.pasteboardLink = readLink(offered);
    }
    restoreNow(std::move(saved), previousOwnerAnswered);
    return result;
  }

  static constexpr size_t kMaxTransfers = 64;

  wl_display* display_;
  WaylandSelectionLimits limits_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  void* extManager_ = nullptr;
  void* wlrManager_ = nullptr;
  void* manager_ = nullptr;  // one of the two
  Flavour flavour_ = Flavour::None;
  wl_proxy* device_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevelManager_ = nullptr;
  std::vector<std::unique_ptr<Toplevel>> toplevels_;
  uint64_t toplevelIds_ = 0;
  xkb_keymap* keymap_ = nullptr;
  uint32_t controlKey_ = 0, cKey_ = 0, controlMask_ = 0;
  // Thread only, from here to the mutex (and start(), before the thread).
  std::vector<std::pair<wl_proxy*, std::vector<std::string>>> offers_;
  std::vector<wl_proxy*> retired_;
  wl_proxy* selection_ = nullptr;
  wl_proxy* primary_ = nullptr;
  wl_proxy* source_ = nullptr;
  std::shared_ptr<const Saved> serving_;
  std::vector<Transfer> transfers_;
  int ownSelectionsPending_ = 0;
  uint64_t changeCount_ = 0;
  uint64_t clearedCount_ = 0;
  bool finished_ = false;
  bool broken_ = false;
  Failure failure_ = Failure::Ok;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::function<void()>> jobs_;
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<WaylandClipboard>> openWaylandClipboard(std::string display, WaylandSelectionLimits limits) {
  wl_display* d = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (!d) return fail("cannot connect to the Wayland compositor");
  auto connection = std::make_shared<WaylandConnection>(d, limits);
  if (auto started = connection->start(); !started) return fail(started.error());
  return std::shared_ptr<WaylandClipboard>(connection);
}

Result<std::shared_ptr<SelectionSource>> makeWaylandSelectionSource(std::string display,
                                                                    WaylandSelectionLimits limits) {
  auto opened = openWaylandClipboard(std::move(display), limits);
  if (!opened) return fail(opened.error());
  if (auto problem = waylandCopyPathProblem(**opened); !problem.empty()) return fail(problem);
  return std::shared_ptr<SelectionSource>(std::dynamic_pointer_cast<WaylandConnection>(*opened));
}

std::string waylandCopyPathProblem(const WaylandClipboard& clipboard) {
  const bool data = !clipboard.dataControl().empty(), keys = clipboard.hasVirtualKeyboard();
  if (data && keys) return {};
  if (!data && !keys) return "the compositor offers neither a clipboard manager protocol nor a virtual keyboard";
  return data ? "the compositor offers no virtual keyboard" : "the compositor offers no clipboard manager protocol";
}

bool takeSyntheticKey(uint32_t evdevKey, bool pressed) {
  std::lock_guard lock(syntheticMutex);
  if (syntheticKeys.empty() || syntheticKeys.front() != std::make_pair(evdevKey, pressed)) return false;
  syntheticKeys.pop_front();
  return true;
}

}  // namespace corvane::platform
