// The portal's signals: its owner leaving or coming back, our session
// closed, the shortcuts changed, and Activated/Deactivated as hotkey presses
// and releases (a press with no release is released after a time-out).
#include <gio/gio.h>

#include <mutex>
#include <string_view>

#include "platform/linux/portal/portal_internal.h"

namespace corvane::platform::portal_detail {

// Called only for NameOwnerChanged of kPortalName. The generation bump ends any request waiting in
// request(). An empty old owner means the name was just taken, and an empty new owner means it was
// released. A handover carries both, so the session is dropped and a new setup is scheduled in the
// same call.
void PortalService::onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  auto* self = static_cast<PortalService*>(data);
  const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  ++self->portalGeneration_;
  if (oldOwner && *oldOwner) self->sessionLost("the desktop portal left the bus; its shortcuts session is gone");
  if (newOwner && *newOwner) {
    self->note("the desktop portal is on the bus again; opening a new shortcuts session");
    self->scheduleSetup();
  }
}

// Only a Closed for the session currently open counts. After closeSession has marked the session
// closed, the portal's Closed for it is ignored.
void PortalService::onSessionClosed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                            gpointer data) {
  auto* self = static_cast<PortalService*>(data);
  {
    std::lock_guard lock(self->mutex_);
    if (!self->status_.sessionOpen || self->sessionPath_ != path) return;
  }
  self->sessionLost("the desktop portal closed the shortcuts session; opening a new one");
  // No new session is asked for while stopping.
  if (!self->stopping_) self->scheduleSetup();
}

void PortalService::onShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                             GVariant* parameters, gpointer data) {
  auto* self = static_cast<PortalService*>(data);
  const std::string_view signal = member;
  // ShortcutsChanged carries the full new list for a session. It replaces bound_ only for our open
  // session and leaves askedFor_ as it is.
  if (signal == "ShortcutsChanged") {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    const gchar* session = nullptr;
    GVariant* list = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
    if (self->isOurSession(session)) {
      self->replaceBound(list, nullptr);
      self->note("the desktop changed Corvane's shortcuts");
    }
    // The list taken with '@' is owned here and is freed whether or not it was used.
    g_variant_unref(list);
    return;
  }
  if (signal != "Activated" && signal != "Deactivated") return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
  const gchar *session = nullptr, *shortcut = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&o&st@a{sv})", &session, &shortcut, &timestamp, &options);
  g_variant_unref(options);
  // Timing is ours: the portal's timestamp has no common origin with our clock.
  (void)timestamp;
  if (!self->isOurSession(session)) return;
  // Shortcut ids that hotkeyIdFor does not map are dropped.
  auto id = hotkeyIdFor(shortcut);
  if (!id) return;
  if (signal == "Activated")
    self->pressed(*id);
  else
    self->released(*id);
}

bool PortalService::isOurSession(const char* session) {
  std::lock_guard lock(mutex_);
  return session && status_.sessionOpen && sessionPath_ == session;
}

// Ignores ids that are no longer wanted and repeats while held. Records when the key went down and
// posts a timer 50 ms after options_.releaseTimeout (for example at 550 ms for a 500 ms timeout)
// that runs expireHeldShortcuts, then sends the key-down.
void PortalService::pressed(int id) {
  {
    std::lock_guard lock(mutex_);
    if (!wanted_.count(id)) return;
  }
  if (held_.count(id)) return;  // a repeat while held
  held_[id] = clock_->monotonicNow();
  releaseTimers_[id] = queue_.postDelayed(options_.releaseTimeout + std::chrono::milliseconds(50),
                                          [this] { expireHeldShortcuts(); });
  deliver(id, true);
}

void PortalService::released(int id) {
  // Only a held id gives a key-up, so a Deactivated with no matching Activated is dropped.
  if (!held_.erase(id)) return;
  releaseTimers_.erase(id);
  deliver(id, false);
}

void PortalService::releaseAllHeld() {
  // held_ is taken before delivering, so it and releaseTimers_ are empty while the handlers run.
  auto held = std::move(held_);
  held_.clear();
  releaseTimers_.clear();
  for (const auto& [id, since] : held) deliver(id, false);
}

// The handler is copied under the mutex and called without it, so a handler may call back into
// methods that lock mutex_.
void PortalService::deliver(int id, bool down) {
  HotkeyHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = hotkeyHandler_;
  }
  if (handler) handler(id, down);
}

}  // namespace corvane::platform::portal_detail
