/*
 * Gives one Wayland connection as clipboard access and as a selection source for the copy path.
 * start() binds the globals, prefers ext data control over the wlr variant, creates the data
 * device, virtual keyboard and window list, and then starts a thread. Every public call becomes a
 * job that the thread runs through ConnectionJobs, so all Wayland state is touched only there.
 * Between jobs the thread pumps events, tracks offers and their types, retires replaced offers,
 * and serves pastes of a restored clipboard over non-blocking pipes. Reads pipe an offer's data in
 * while events keep being dispatched.
 */
#include "platform/linux/wayland/wayland_selection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include "ext-data-control-v1-client-protocol.h"
#include "platform/linux/connection_jobs.h"
#include "platform/linux/wayland/wayland_desktop.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The two clipboard-manager protocols have the same messages under different
// names; this is the one the compositor offered, reached through the generic
// proxy calls with the opcodes both share.
enum class Flavour { None, Ext, Wlr };

// Request opcodes shared by both protocols; the static_assert stops the build if either protocol's
// generated constants ever differ.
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

// Interfaces for proxies created through the generic marshal calls, chosen by flavour.
struct Interfaces {
  const wl_interface* manager;
  const wl_interface* device;
  const wl_interface* source;
  const wl_interface* offer;
};

// Anything but Ext, None included, yields the wlr interfaces; callers only reach this once
// manager_ is set.
Interfaces interfacesOf(Flavour f) {
  if (f == Flavour::Ext)
    return {&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
            &ext_data_control_source_v1_interface, &ext_data_control_offer_v1_interface};
  return {&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
          &zwlr_data_control_source_v1_interface, &zwlr_data_control_offer_v1_interface};
}

wl_proxy* asProxy(void* p) { return static_cast<wl_proxy*>(p); }

class WaylandConnection final : public WaylandClipboard, public SelectionSource, private CopyTransport {
 public:
  // Only stores its arguments; start() must succeed before any other member is used.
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
    // This round trip delivers the registry's globals, so global() has bound all of them before
    // the seat check.
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor closed the connection");
    if (!seat_) return fail("the Wayland compositor offers no seat");
    // When both managers exist, the ext one is used and the wlr proxy is only kept until
    // destruction.
    if (extManager_) {
      flavour_ = Flavour::Ext;
      manager_ = extManager_;
    } else if (wlrManager_) {
      flavour_ = Flavour::Wlr;
      manager_ = wlrManager_;
    }
    if (manager_) {
      auto ifaces = interfacesOf(flavour_);
      // The null argument holds the place of the new device id, and the seat follows it.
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
    // create may return null, and then hasVirtualKeyboard() reports false.
    if (keyboardManager_) keyboard_ = CopyKeyboard::create(keyboardManager_, seat_);
    if (toplevelManager_) windows_ = std::make_unique<WindowList>(toplevelManager_);
    // The first selection event, and the keymap reaching the compositor.
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor closed the connection");
    // A failure here returns before the thread exists; the destructor still cleans up and
    // disconnects.
    if (jobs_.wakeFd() < 0) return fail("cannot make a wake-up pipe");
    thread_ = std::thread([this] { loop(); });
    return ok();
  }

  // Order matters. Jobs stop and the thread is woken and joined first, so the proxies below are
  // destroyed with no concurrent dispatch. Each object goes before the manager that made it, and
  // the final flush sends the destroy requests before the disconnect.
  ~WaylandConnection() override {
    jobs_.stop();
    jobs_.wake();
    if (thread_.joinable()) thread_.join();
    for (auto& t : transfers_) ::close(t.fd);
    // The comma operator sends the protocol destroy request and then frees the client-side proxy.
    for (auto& [offer, types] : offers_) wl_proxy_marshal(offer, kOfferDestroy), wl_proxy_destroy(offer);
    destroyRetired();
    if (source_) wl_proxy_marshal(source_, kSourceDestroy), wl_proxy_destroy(source_);
    if (device_) wl_proxy_marshal(device_, kDeviceDestroy), wl_proxy_destroy(device_);
    keyboard_.reset();
    if (keyboardManager_) wl_proxy_destroy(asProxy(keyboardManager_));
    windows_.reset();
    if (toplevelManager_) wl_proxy_destroy(asProxy(toplevelManager_));
    if (extManager_) wl_proxy_destroy(asProxy(extManager_));
    if (wlrManager_) wl_proxy_destroy(asProxy(wlrManager_));
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }

  // ---- WaylandClipboard

  std::string dataControl() const override {
    // An empty name means no data-control protocol, and waylandCopyPathProblem depends on that.
    return flavour_ == Flavour::Ext   ? "ext_data_control_manager_v1"
           : flavour_ == Flavour::Wlr ? "zwlr_data_control_manager_v1"
                                      : "";
  }
  bool hasVirtualKeyboard() const override { return keyboard_ != nullptr; }
  uint64_t changeCount() override {
    // Each call blocks until the thread has run the job. sync() first makes the count include
    // every event the compositor had sent.
    return jobs_.run<uint64_t>([this] {
      sync();
      return changeCount_;
    });
  }
  std::vector<std::string> offeredTypes() override {
    return jobs_.run<std::vector<std::string>>([this] {
      sync();
      return currentTypes();
    });
  }
  std::optional<std::string> read(const std::string& mime) override {
    return jobs_.run<std::optional<std::string>>([this, mime]() -> std::optional<std::string> {
      sync();
      // cut is false, so a value longer than textCap fails as TooLarge and yields nullopt.
      auto value = receive(selection_, mime, Clock::now() + limits_.readTime, limits_.textCap, false, nullptr);
      if (!value) return std::nullopt;
      return std::move(*value);
    });
  }
  std::vector<ClipboardValue> save() override {
    return jobs_.run<std::vector<ClipboardValue>>([this] {
      sync();
      return saveClipboard(*this, copyPathLimits(limits_)).values;
    });
  }
  void restore(std::vector<ClipboardValue> values) override {
    // The bool is a dummy result so the caller waits until serveBack has run.
    jobs_.run<bool>([this, values = std::move(values)]() mutable {
      serveBack(std::move(values));
      return true;
    });
  }
  Result<void> pressCopy() override {
    return jobs_.run<Result<void>>([this] { return pressCopyNow(); },
                                  fail("the Wayland compositor closed the connection"));
  }

  // ---- SelectionSource

  // The activated window as the compositor's window list has it (wlroots
  // desktops); elsewhere a Wayland client cannot see which window is in front.
  FrontAppSnapshot frontApp() override {
    return jobs_.run<FrontAppSnapshot>([this] {
      sync();
      return appInFront();
    });
  }
  // Never reads the selection directly; copySelection, through the clipboard, is the only route.
  std::optional<std::string> readSelection(const FrontAppSnapshot&) override { return std::nullopt; }
  CopyResult copySelection(const FrontAppSnapshot& app) override {
    return jobs_.run<CopyResult>([this, app] {
      // Without a data device or virtual keyboard no copy can be made, so an empty result is
      // returned.
      if (!device_ || !keyboard_) return CopyResult{};
      // The selection as the compositor has it now, before anything is saved.
      sync();
      return copyThroughClipboard(*this, app, kRules, copyPathLimits(limits_));
    });
  }

 private:
  using Saved = std::vector<ClipboardValue>;

  // A paste from our restored clipboard, written as the reader takes it.
  struct Transfer {
    // The write end of the pipe the compositor passed for one paste, owned here until closed.
    int fd = -1;
    std::shared_ptr<const Saved> values;  // alive after the clipboard moved on
    // index selects the value in *values, and offset counts the bytes of it already written.
    size_t index = 0;
    size_t offset = 0;
    // Pushed forward by transferIdle after each successful write.
    Clock::time_point deadline;
  };

  // Only the first seat is bound. The wlr manager is bound at up to version 2, the version whose
  // device has the primary_selection event the listener's fourth entry handles.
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

  // Empty when the compositor has no foreign-toplevel manager.
  FrontAppSnapshot appInFront() override { return windows_ ? windows_->front() : FrontAppSnapshot{}; }

  // ---- offers

  void newOffer(wl_proxy* offer) {
    // The compositor announces an offer before its types and before the selection event that uses
    // it. The listener below appends each type to the entry added here.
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
    // Null offers and offers not tracked in offers_ are ignored. Moving the proxy to retired_
    // keeps it valid while receive() and replaced() treat it as gone.
    if (!offer) return;
    auto it = std::find_if(offers_.begin(), offers_.end(), [&](auto& o) { return o.first == offer; });
    if (it == offers_.end()) return;
    offers_.erase(it);
    retired_.push_back(offer);
  }

  bool retired(wl_proxy* offer) const { return std::find(retired_.begin(), retired_.end(), offer) != retired_.end(); }

  // Runs after each batch of jobs and in the destructor, so no job is ever left holding a
  // destroyed offer.
  void destroyRetired() {
    for (wl_proxy* offer : retired_) wl_proxy_marshal(offer, kOfferDestroy), wl_proxy_destroy(offer);
    retired_.clear();
  }

  // A null offer means the clipboard is now empty. Changes by this client are absorbed by
  // ownSelectionsPending_. For example, serveBack raises it to 1 and the selection event for our
  // own source brings it back to 0 without counting a change.
  void selection(wl_proxy* offer) {
    if (selection_ != offer) dropOffer(selection_);
    selection_ = offer;
    if (ownSelectionsPending_ > 0) {
      // The offer for the source we just set: not a change by someone else.
      --ownSelectionsPending_;
    } else {
      ++changeCount_;
      // clearedCount_ lets a read in progress notice that the clipboard was emptied under it.
      if (!offer) ++clearedCount_;
    }
  }

  // Tracked only so replaced offers are retired; primary changes are not counted.
  void primarySelection(wl_proxy* offer) {
    if (primary_ != offer) dropOffer(primary_);
    primary_ = offer;
  }

  // Returns a copy of the announced types, or an empty list for a null or unknown offer.
  std::vector<std::string> offeredBy(wl_proxy* offer) {
    for (auto& [o, types] : offers_)
      if (o == offer && offer) return types;
    return {};
  }
  std::vector<std::string> currentTypes() { return offeredBy(selection_); }

  // ---- the thread

  void loop() {
    for (;;) {
      std::vector<ConnectionJobs::Job> jobs;
      // take() returns false once jobs are stopped, which ends the thread.
      if (!jobs_.take(jobs)) return;
      for (auto& job : jobs) job();
      destroyRetired();
      // Waits at most a second, and the wake pipe cuts the wait short when a new job arrives.
      if (!pump(-1, Clock::now() + 1s)) {
        // The compositor went away: later calls are answered as "nothing" at
        // once, and the ones already queued run against the broken connection
        // (each gives up at its first read) so no caller waits forever.
        for (auto& job : jobs_.stop()) job();
        return;
      }
    }
  }

  // One round of events: waits until the display, the wake pipe, a transfer
  // or `extraFd` (readable) is ready, or `until`. False when the connection broke.
  bool pump(int extraFd, Clock::time_point until, bool* extraReady = nullptr) {
    // Once broken, every later pump fails at once.
    if (broken_) return false;
    // libwayland's read protocol: queued events must be dispatched until prepare_read succeeds,
    // and that must be followed by exactly one read_events or cancel_read.
    while (wl_display_prepare_read(display_) != 0)
      if (wl_display_dispatch_pending(display_) < 0) return !(broken_ = true);
    wl_display_flush(display_);
    // Layout: display first, wake pipe second, then the optional extra fd, then one entry per
    // transfer in transfers_ order. advanceTransfers relies on that order.
    std::vector<pollfd> fds{{wl_display_get_fd(display_), POLLIN, 0}, {jobs_.wakeFd(), POLLIN, 0}};
    const size_t extraAt = fds.size();
    if (extraFd >= 0) fds.push_back({extraFd, POLLIN, 0});
    const size_t transfersAt = fds.size();
    for (auto& t : transfers_) fds.push_back({t.fd, POLLOUT, 0});
    auto next = until;
    for (auto& t : transfers_) next = std::min(next, t.deadline);
    // The extra millisecond keeps poll from returning just before the deadline. For example, 2.5
    // ms left gives a wait of 3, and a passed deadline gives 0.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      if (wl_display_read_events(display_) < 0) return !(broken_ = true);
    } else {
      wl_display_cancel_read(display_);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return !(broken_ = true);
    // send() callbacks run here, after fds was built, so transfers they add have no poll entry in
    // this round.
    if (wl_display_dispatch_pending(display_) < 0) return !(broken_ = true);
    // Drained so the next poll is not woken again by the same signal.
    if (fds[1].revents & POLLIN) jobs_.drainWake();
    // A hangup counts as ready so that a writer closing the pipe wakes the reader.
    if (extraReady) *extraReady = extraFd >= 0 && (fds[extraAt].revents & (POLLIN | POLLHUP | POLLERR));
    advanceTransfers(fds, transfersAt);
    return true;
  }

  // Every event the compositor sent before now has been handled (a paste
  // being served meanwhile waits for one round trip).
  void sync() {
    // broken_ is sticky, and a failed round trip sets it.
    if (!broken_ && wl_display_roundtrip(display_) < 0) broken_ = true;
  }

  // Checks done before the deadline. Returns false on timeout or when the connection breaks.
  bool waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (!pump(-1, deadline)) return false;
    }
    return true;
  }

  // ---- serving the saved clipboard

  void advanceTransfers(const std::vector<pollfd>& fds, size_t at) {
    // Rebuilds the list, closing finished transfers; closing the fd is what tells the reader the
    // value has ended.
    const auto now = Clock::now();
    std::vector<Transfer> kept;
    for (size_t i = 0; i < transfers_.size(); ++i) {
      Transfer& t = transfers_[i];
      bool done = false;
      // Transfers added during this round's dispatch lie beyond fds and count as not ready; they
      // are kept until their deadline.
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
            // EAGAIN and EINTR just end this round; any other error drops the transfer.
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

  // The descriptor is ours either way. It is closed right away when the source is stale, nothing
  // is being served, 64 transfers are already running, or the type was not saved.
  void send(wl_proxy* source, const char* mime, int fd) {
    if (source != source_ || !serving_ || transfers_.size() >= kMaxTransfers) {
      ::close(fd);
      return;
    }
    for (size_t i = 0; i < serving_->size(); ++i) {
      if ((*serving_)[i].type != mime) continue;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      // Non-blocking so a slow reader cannot stall the thread. The transfer shares serving_, so a
      // later restore does not free data still being written.
      transfers_.push_back({fd, serving_, i, 0, Clock::now() + limits_.transferIdle});
      return;
    }
    ::close(fd);
  }

  // Our source was replaced. Its proxy is destroyed, and if it was the current one, serving stops;
  // transfers already running keep their own reference.
  void cancelled(wl_proxy* source) {
    wl_proxy_marshal(source, kSourceDestroy);
    wl_proxy_destroy(source);
    if (source == source_) {
      source_ = nullptr;
      serving_.reset();
    }
  }

  void setSource(wl_proxy* source) {
    // Raised before the request so the resulting selection event is not counted as a foreign
    // change.
    ++ownSelectionsPending_;
    wl_proxy_marshal(device_, kDeviceSetSelection, source);
    // The compositor's answer (our own offer, or a cancel) before anything else.
    sync();
  }

  // An empty list clears the clipboard with a null source. Otherwise every type is offered before
  // set_selection, so the compositor's new offer carries them all.
  void serveBack(Saved saved) override {
    if (!device_) return;
    if (saved.empty()) {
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
    for (const auto& value : saved) wl_proxy_marshal(source, kSourceOffer, value.type.c_str());
    source_ = source;  // the previous one is cancelled by the compositor
    serving_ = std::make_shared<const Saved>(std::move(saved));
    setSource(source);
  }

  // ---- reading

  // One type of `offer`; `cut` keeps the first `cap` bytes of a longer value.
  std::optional<std::string> receive(wl_proxy* offer, const std::string& mime, Clock::time_point deadline, size_t cap,
                                     bool cut, bool* cutOff) {
    // A null offer fails as Refused and a retired one as OwnerGone, before any pipe is made.
    failure_ = ReadFailure::Ok;
    if (!offer || retired(offer)) {
      failure_ = offer ? ReadFailure::OwnerGone : ReadFailure::Refused;
      return std::nullopt;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      failure_ = ReadFailure::Refused;
      return std::nullopt;
    }
    // Our copy of the write end is closed after the request is queued, so end-of-file arrives once
    // the owner closes its own copy. The flush sends the request now.
    wl_proxy_marshal(offer, kOfferReceive, mime.c_str(), fds[1]);
    ::close(fds[1]);
    wl_display_flush(display_);
    std::string data;
    // A clear of the clipboard during the read is detected by comparing against this snapshot.
    const auto changedAt = clearedCount_;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > cap) {
          if (!cut) {
            failure_ = ReadFailure::TooLarge;
            break;
          }
          // The UTF-8 trimming below steps back over at most three continuation bytes to the lead
          // byte. For example, cap 6 on "abcd\xE2\x82\xAC" gives "abcd\xE2\x82", the lead 0xE2
          // needs 3 bytes but only 2 remain, and the result is "abcd".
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
      // End of file returns whatever arrived, which may be empty.
      if (n == 0) {
        ::close(fds[0]);
        return data;
      }
      if (errno != EAGAIN && errno != EINTR) {
        failure_ = ReadFailure::Refused;
        break;
      }
      if (Clock::now() >= deadline) {
        failure_ = ReadFailure::TimedOut;
        break;
      }
      // Pumps with the pipe as the extra fd, so the loop resumes when data arrives while pastes
      // and events are still served.
      if (!pump(fds[0], deadline)) {
        failure_ = ReadFailure::OwnerGone;
        break;
      }
      // Gives up when the clipboard was cleared or this offer was replaced during the read.
      if (clearedCount_ != changedAt || retired(offer)) {
        failure_ = ReadFailure::OwnerGone;
        break;
      }
    }
    ::close(fds[0]);
    return std::nullopt;
  }

  // ---- the copy path's transport

  static inline const CopyPathRules kRules{{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"},
                                           /*emptyTextTriesNext=*/true,
                                           /*copyKeyTwice=*/false};

  // Ids are the proxy addresses, so 0 means no selection.
  static SelectionId idOf(wl_proxy* offer) { return reinterpret_cast<uintptr_t>(offer); }
  static wl_proxy* offerOf(SelectionId id) { return reinterpret_cast<wl_proxy*>(static_cast<uintptr_t>(id)); }

  SelectionId currentClipboard() override { return idOf(selection_); }
  SelectionId currentPrimary() override { return idOf(primary_); }
  // True only while the offer waits in retired_, which lasts until the current batch of jobs ends.
  bool replaced(SelectionId selection) override { return retired(offerOf(selection)); }
  // The compositor announced the types; the owner has not been asked anything.
  TypeList listTypes(SelectionId selection, MonoTime) override { return {offeredBy(offerOf(selection)), false}; }
  std::optional<ClipboardValue> readType(SelectionId selection, const std::string& type, MonoTime deadline,
                                         size_t cap, bool cut, bool* cutOff) override {
    auto value = receive(offerOf(selection), type, deadline, cap, cut, cutOff);
    if (!value) return std::nullopt;
    return ClipboardValue{type, std::move(*value)};
  }
  ReadFailure lastFailure() const override { return failure_; }
  // A copy of the saved values, for as long as our source still owns the clipboard.
  std::optional<std::vector<ClipboardValue>> stillServing() override {
    if (serving_ && source_) return *serving_;
    return std::nullopt;
  }
  uint64_t clipboardChanges() override { return changeCount_; }
  bool sendCopyKey() override { return static_cast<bool>(pressCopyNow()); }
  // Only foreign changes move changeCount_, so our own restores never satisfy this wait.
  bool waitForChange(uint64_t before, MonoTime deadline) override {
    return waitFor([&] { return changeCount_ != before; }, deadline);
  }

  // ---- the copy keystroke

  Result<void> pressCopyNow() {
    if (!keyboard_) return fail("the compositor offers no virtual keyboard");
    keyboard_->pressCopy();
    // A failed flush means the connection is gone.
    if (wl_display_flush(display_) < 0) return fail("the Wayland compositor closed the connection");
    return ok();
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
  std::unique_ptr<CopyKeyboard> keyboard_;
  zwlr_foreign_toplevel_manager_v1* toplevelManager_ = nullptr;
  std::unique_ptr<WindowList> windows_;
  // Thread only, from here to the mutex (and start(), before the thread).
  std::vector<std::pair<wl_proxy*, std::vector<std::string>>> offers_;
  std::vector<wl_proxy*> retired_;
  wl_proxy* selection_ = nullptr;
  wl_proxy* primary_ = nullptr;
  wl_proxy* source_ = nullptr;
  std::shared_ptr<const Saved> serving_;
  std::vector<Transfer> transfers_;
  // Own set_selection requests whose selection event has not arrived yet.
  int ownSelectionsPending_ = 0;
  uint64_t changeCount_ = 0;
  uint64_t clearedCount_ = 0;
  bool finished_ = false;
  bool broken_ = false;
  ReadFailure failure_ = ReadFailure::Ok;
  ConnectionJobs jobs_;
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<WaylandClipboard>> openWaylandClipboard(std::string display, WaylandSelectionLimits limits) {
  // An empty name passes null, so libwayland picks the display from the environment. If start()
  // fails, dropping `connection` runs the destructor, which disconnects.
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
  // A connection missing either the data control or the virtual keyboard is refused, with the
  // reason as the error.
  if (auto problem = waylandCopyPathProblem(**opened); !problem.empty()) return fail(problem);
  // Casts back to the concrete class to reach its SelectionSource base; the pointer always holds a
  // WaylandConnection.
  return std::shared_ptr<SelectionSource>(std::dynamic_pointer_cast<WaylandConnection>(*opened));
}

std::string waylandCopyPathProblem(const WaylandClipboard& clipboard) {
  // Both parts are required; each message names only what is missing.
  const bool data = !clipboard.dataControl().empty(), keys = clipboard.hasVirtualKeyboard();
  if (data && keys) return {};
  if (!data && !keys) return "the compositor offers neither a clipboard manager protocol nor a virtual keyboard";
  return data ? "the compositor offers no virtual keyboard" : "the compositor offers no clipboard manager protocol";
}

}  // namespace corvane::platform
