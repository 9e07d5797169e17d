#pragma once
// Shared between the files that implement the portal input service; not for
// other callers.
#include <gio/gio.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/portal/portal_input_service.h"

namespace corvane::platform::portal_detail {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* kRegistryIface = "org.freedesktop.host.portal.Registry";
inline constexpr const char* kSessionToken = "corvane_shortcuts";
inline constexpr int kCallTimeoutMs = 25000;
inline constexpr const char* kNotOnWayland = "not available on Wayland";

// D-Bus helpers (portal_dbus.cpp).

// "hotkey-<id>", and back.
std::string shortcutIdFor(int id);
std::optional<int> hotkeyIdFor(std::string_view shortcutId);
// The message of a D-Bus error without GIO's "GDBus.Error:name: " prefix;
// frees the error.
std::string errorText(GError* error);
// The error says the service, object, interface or method is not there.
bool isMissingError(GError* error);

struct VariantRef {
  GVariant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* value) : v(value) {}
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  VariantRef(VariantRef&& o) noexcept : v(o.v) { o.v = nullptr; }
  VariantRef& operator=(VariantRef&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

// A text entry of a vardict; object paths count (newer portals send the
// session handle as one).
std::optional<std::string> stringEntry(GVariant* dict, const char* key);

// Tasks posted to a GLib main context; dropped unrun once the context no
// longer runs (so runSync never waits for a stopped thread).
class ContextQueue final : public TaskQueue {
 public:
  ContextQueue(GMainContext* context, std::string label) : context_(context), label_(std::move(label)) {}

  // A new run drops what the last one left attached.
  void setRunning(bool running, std::thread::id thread);
  bool current(uint64_t generation) const;

  void post(Task task) override;
  TaskHandle postDelayed(Duration delay, Task task) override;
  bool runsTasksInCurrentSequence() const override;
  const std::string& label() const override { return label_; }

 private:
  struct Pending {
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
    const ContextQueue* owner;
    uint64_t generation;
  };

  bool attach(guint delayMs, Task task, std::shared_ptr<std::atomic<bool>> cancelled);

  GMainContext* context_;
  std::string label_;
  mutable std::mutex mutex_;
  bool running_ = false;
  uint64_t generation_ = 0;
  std::thread::id thread_;
};

struct Wanted {
  std::string trigger;
  std::string description;
};

// The service. Its callers' side is in portal_input_service.cpp; the event
// thread's session with the portal in portal_session.cpp; the portal's
// signals and the presses they become in portal_shortcut_signals.cpp.
class PortalService final : public PortalInputService {
 public:
  explicit PortalService(PortalOptions options);
  ~PortalService() override;

  Result<void> start() override;
  void stop() override;
  bool running() const override { return running_.load(); }
  bool trusted() const override;
  void setEventHandler(EventHandler handler) override;
  void setHotkeyHandler(HotkeyHandler handler) override;
  Result<void> registerHotkey(int id, uint16_t keyCode, uint32_t modifiers) override;
  void unregisterHotkey(int id) override;
  void setDecidedButtons(std::vector<int64_t> buttons) override;
  Result<void> grabKeyboard() override { return fail(kNotOnWayland); }
  void ungrabKeyboard() override {}
  Result<void> sendKey(uint16_t, uint32_t) override { return fail(kNotOnWayland); }
  TaskQueue& queue() override { return queue_; }
  PortalStatus status() const override;
  Result<void> configureShortcuts() override;
  void expireHeldShortcuts() override;
  bool settle(Duration limit) override;

 private:
  // ---- the event thread ----

  void run(std::promise<std::string>& connected);
  std::string connect();
  void note(const std::string& line);
  void setProblem(const std::string& problem);
  void scheduleSetup(Duration gather = std::chrono::milliseconds(60));
  void setup();
  void syncWithPortal();
  bool sessionOpen();
  GVariant* shortcutsVariant(const std::map<int, Wanted>& wanted);
  bool openSession(bool probeOnly);
  std::optional<uint32_t> findPortal();
  bool createSession(uint32_t version);
  void registerAppId();
  void listShortcuts();
  void bindShortcuts(const std::map<int, Wanted>& wanted);
  void replaceBound(GVariant* list, const std::map<int, Wanted>* asked);
  void markPortal(bool found, uint32_t version);
  std::string nextToken() { return "corvane" + std::to_string(++tokenCounter_); }
  // What a request on the open session starts with: the session's path, a
  // fresh request token, and the options naming it (a floating variant, for
  // the request's parameters to take).
  struct SessionRequest {
    std::string session, token;
    GVariant* options = nullptr;
  };
  SessionRequest sessionRequest();
  std::string requestPathFor(const std::string& token) const {
    return std::string(kPortalPath) + "/request/" + escapedSender_ + "/" + token;
  }
  std::string sessionPathFor(const std::string& token) const {
    return std::string(kPortalPath) + "/session/" + escapedSender_ + "/" + token;
  }

  struct Waiting {
    bool done = false;
    uint32_t code = 2;
    VariantRef results;
  };

  static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data);
  Result<std::pair<uint32_t, VariantRef>> request(const char* method, GVariant* parameters, const std::string& token);
  void closeSession();
  void sessionLost(const std::string& why);

  static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data);
  static void onSessionClosed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                              gpointer data);
  static void onShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                               GVariant* parameters, gpointer data);
  bool isOurSession(const char* session);
  void pressed(int id);
  void released(int id);
  void releaseAllHeld();
  void deliver(int id, bool down);

  PortalOptions options_;
  const Clock* clock_;
  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  ContextQueue queue_;
  std::mutex startMutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  EventHandler eventHandler_;
  HotkeyHandler hotkeyHandler_;
  std::map<int, Wanted> wanted_;
  std::map<std::string, std::string> bound_;     // shortcut id → trigger description
  std::map<std::string, std::string> askedFor_;  // shortcut id → trigger it was bound on our asking
  PortalStatus status_;
  std::string sessionPath_;
  bool setupQueued_ = false;
  TaskHandle setupTimer_;

  // Event thread only.
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  std::string sender_, escapedSender_, registeredOwner_;
  uint64_t tokenCounter_ = 0;
  std::atomic<uint64_t> portalGeneration_{0};
  std::atomic<bool> busy_{false};
  bool again_ = false;
  std::map<std::string, std::string> lastBindAttempt_;
  std::map<int, MonoTime> held_;
  std::map<int, TaskHandle> releaseTimers_;
};

}  // namespace corvane::platform::portal_detail
