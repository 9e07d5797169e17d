#include "platform/linux/portal/portal_input_service.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRegistryIface = "org.freedesktop.host.portal.Registry";
constexpr const char* kSessionToken = "corvane_shortcuts";
constexpr int kCallTimeoutMs = 25000;
constexpr const char* kNotOnWayland = "not available on Wayland";

std::string shortcutIdFor(int id) { return "hotkey-" + std::to_string(id); }

std::optional<int> hotkeyIdFor(std::string_view shortcutId) {
  constexpr std::string_view prefix = "hotkey-";
  if (shortcutId.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto digits = shortcutId.substr(prefix.size());
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  int id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

// The message of a D-Bus error without GIO's "GDBus.Error:name: " prefix.
std::string errorText(GError* error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

bool isMissingError(GError* error) {
  if (!error) return false;
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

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
std::optional<std::string> stringEntry(GVariant* dict, const char* key) {
  if (!dict) return std::nullopt;
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (!value) return std::nullopt;
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

// Tasks posted to a GLib main context; dropped unrun once the context no
// longer runs (so runSync never waits for a stopped thread).
class ContextQueue final : public TaskQueue {
 public:
  ContextQueue(GMainContext* context, std::string label) : context_(context), label_(std::move(label)) {}

  // A new run drops what the last one left attached.
  void setRunning(bool running, std::thread::id thread) {
    std::lock_guard lock(mutex_);
    running_ = running;
    thread_ = thread;
    if (running) ++generation_;
  }

  bool current(uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return running_ && generation == generation_;
  }

  void post(Task task) override { (void)attach(0, std::move(task), nullptr); }

  TaskHandle postDelayed(Duration delay, Task task) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    (void)attach(ms < 0 ? 0 : static_cast<guint>(ms), std::move(task), cancelled);
    return TaskHandle(cancelled);
  }

  bool runsTasksInCurrentSequence() const override {
    std::lock_guard lock(mutex_);
    return running_ && std::this_thread::get_id() == thread_;
  }
  const std::string& label() const override { return label_; }

 private:
  struct Pending {
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
    const ContextQueue* owner;
    uint64_t generation;
  };

  bool attach(guint delayMs, Task task, std::shared_ptr<std::atomic<bool>> cancelled) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;  // the task (and any waiter it holds) is released here
    GSource* source = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          if ((!pending->cancelled || !pending->cancelled->load()) && pending->owner->current(pending->generation))
            pending->task();
          return G_SOURCE_REMOVE;
        },
        new Pending{std::move(task), std::move(cancelled), this, generation_}, [](gpointer data) { delete static_cast<Pending*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
    return true;
  }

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

class PortalService final : public PortalInputService {
 public:
  explicit PortalService(PortalOptions options)
      : options_(std::move(options)),
        clock_(options_.clock ? options_.clock : &systemClock()),
        context_(g_main_context_new()),
        queue_(context_, "com.corvane.portal") {}

  ~PortalService() override {
    stop();
    g_main_context_unref(context_);
  }

  Result<void> start() override {
    std::lock_guard startLock(startMutex_);
    if (thread_.joinable()) return ok();
    stopping_ = false;
    std::promise<std::string> connected;
    auto answer = connected.get_future();
    thread_ = std::thread([this, &connected] { run(connected); });
    std::string failure = answer.get();
    if (!failure.empty()) {
      thread_.join();
      thread_ = std::thread();
      return fail(failure);
    }
    {
      std::lock_guard lock(mutex_);
      setupQueued_ = false;
    }
    scheduleSetup(Duration(0));
    return ok();
  }

  void stop() override {
    std::lock_guard startLock(startMutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    queue_.post([this] { g_main_loop_quit(loop_); });
    g_main_context_wakeup(context_);
    thread_.join();
    thread_ = std::thread();
  }

  bool running() const override { return running_.load(); }

  bool trusted() const override {
    std::lock_guard lock(mutex_);
    if (!running_ || !status_.sessionOpen || wanted_.empty()) return false;
    for (const auto& [id, want] : wanted_) {
      auto it = bound_.find(shortcutIdFor(id));
      if (it == bound_.end()) return false;
    }
    return true;
  }

  void setEventHandler(EventHandler handler) override {
    std::lock_guard lock(mutex_);
    eventHandler_ = std::move(handler);
  }
  void setHotkeyHandler(HotkeyHandler handler) override {
    std::lock_guard lock(mutex_);
    hotkeyHandler_ = std::move(handler);
  }

  Result<void> registerHotkey(int id, uint16_t keyCode, uint32_t modifiers) override {
    std::optional<std::string> trigger;
    if (options_.triggerFor) trigger = options_.triggerFor(keyCode, modifiers);
    if (!trigger) return fail("this key has no name the desktop portal understands");
    std::string description = options_.describe ? options_.describe(id) : shortcutIdFor(id);
    {
      std::lock_guard lock(mutex_);
      auto& slot = wanted_[id];
      if (slot.trigger == *trigger && slot.description == description) return ok();
      slot = {*trigger, description};
    }
    scheduleSetup();
    return ok();
  }

  void unregisterHotkey(int id) override {
    // The portal has no call to drop one shortcut: it stays bound and its
    // presses are no longer passed on.
    std::lock_guard lock(mutex_);
    wanted_.erase(id);
  }

  void setDecidedButtons(std::vector<int64_t> buttons) override {
    // Pointer buttons cannot be decided on Wayland; the list is kept empty.
    (void)buttons;
  }

  Result<void> grabKeyboard() override { return fail(kNotOnWayland); }
  void ungrabKeyboard() override {}
  Result<void> sendKey(uint16_t, uint32_t) override { return fail(kNotOnWayland); }
  TaskQueue& queue() override { return queue_; }

  PortalStatus status() const override {
    std::lock_guard lock(mutex_);
    PortalStatus copy = status_;
    copy.shortcuts.clear();
    for (const auto& [id, want] : wanted_) {
      PortalShortcut s;
      s.id = id;
      s.shortcutId = shortcutIdFor(id);
      s.preferredTrigger = want.trigger;
      auto it = bound_.find(s.shortcutId);
      if (it != bound_.end()) {
        s.bound = true;
        s.boundTrigger = it->second;
      }
      copy.shortcuts.push_back(std::move(s));
    }
    return copy;
  }

  Result<void> configureShortcuts() override {
    if (!running_) return fail("global shortcuts are not running");
    Result<void> outcome = fail("global shortcuts stopped");
    queue_.runSync([this, &outcome] {
      uint32_t version;
      std::string session;
      {
        std::lock_guard lock(mutex_);
        version = status_.version;
        session = status_.sessionOpen ? sessionPath_ : std::string();
      }
      if (version < 2) {
        outcome = fail(
            "This desktop's portal cannot open its shortcut settings; change the keys in the desktop's own keyboard "
            "settings.");
        return;
      }
      if (session.empty()) {
        outcome = fail("The desktop portal has no shortcuts session for Corvane yet.");
        return;
      }
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, kPortalName, kPortalPath, kShortcutsIface, "ConfigureShortcuts",
          g_variant_new("(so@a{sv})", "", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
          nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
      if (!reply) {
        outcome = fail("The desktop portal did not open its shortcut settings: " + errorText(error));
        return;
      }
      g_variant_unref(reply);
      outcome = ok();
    });
    return outcome;
  }

  void expireHeldShortcuts() override {
    if (!queue_.runsTasksInCurrentSequence()) {
      queue_.runSync([this] { expireHeldShortcuts(); });
      return;
    }
    const MonoTime now = clock_->monotonicNow();
    std::vector<int> expired;
    for (auto it = held_.begin(); it != held_.end();) {
      if (now - it->second >= options_.releaseTimeout) {
        expired.push_back(it->first);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    for (int id : expired) {
      note("no release came for " + shortcutIdFor(id) + "; released after the time-out");
      deliver(id, false);
    }
  }

  bool settle(Duration limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running_) return true;
      bool idle = false;
      queue_.runSync([this, &idle] {
        std::lock_guard lock(mutex_);
        idle = !busy_ && !setupQueued_;
      });
      if (idle) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  // ---- the event thread ----

  void run(std::promise<std::string>& connected) {
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    std::string failure = connect();
    if (!failure.empty()) {
      g_main_loop_unref(loop_);
      loop_ = nullptr;
      g_main_context_pop_thread_default(context_);
      connected.set_value(failure);
      return;
    }
    queue_.setRunning(true, std::this_thread::get_id());
    running_ = true;
    connected.set_value({});
    g_main_loop_run(loop_);
    running_ = false;
    closeSession();
    releaseAllHeld();
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    subscriptions_.clear();
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
    {
      std::lock_guard lock(mutex_);
      status_ = PortalStatus{};
      bound_.clear();
      sessionPath_.clear();
    }
    queue_.setRunning(false, {});
    // Tasks still attached are dropped with the iteration below.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_pop_thread_default(context_);
  }

  std::string connect() {
    GError* error = nullptr;
    std::string address = options_.busAddress;
    if (address.empty()) {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!found) return "no session bus: " + errorText(error);
      address = found;
      g_free(found);
    }
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) return "no session bus: " + errorText(error);
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    sender_ = g_dbus_connection_get_unique_name(bus_);
    // The unique name ":1.42" appears in request and session paths as "1_42".
    std::string escaped = sender_.substr(sender_.rfind(':') == 0 ? 1 : 0);
    for (auto& c : escaped)
      if (c == '.') c = '_';
    escapedSender_ = escaped;
    {
      std::lock_guard lock(mutex_);
      status_.connected = true;
    }
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kPortalName,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalService::onOwnerChanged, this, nullptr));
    // Only the portal's own signals count: any client may send a signal.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kPortalName, kShortcutsIface, nullptr, kPortalPath,
                                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &PortalService::onShortcutSignal, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kPortalName, "org.freedesktop.portal.Session",
                                                                "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &PortalService::onSessionClosed, this, nullptr));
    return {};
  }

  void note(const std::string& line) {
    if (options_.log) options_.log(line);
  }

  void setProblem(const std::string& problem) {
    {
      std::lock_guard lock(mutex_);
      if (status_.problem == problem) return;
      status_.problem = problem;
    }
    if (!problem.empty()) note(problem);
  }

  // Registrations come one after another: they are gathered for a moment so
  // the portal is asked once for all of them.
  void scheduleSetup(Duration gather = std::chrono::milliseconds(60)) {
    std::lock_guard lock(mutex_);
    if (setupQueued_ || !running_) return;
    setupQueued_ = true;
    setupTimer_ = queue_.postDelayed(gather, [this] { setup(); });
  }

  // Brings the session and the bound shortcuts in line with what is wanted.
  // Portal requests wait for their Response inside, so signals and tasks keep
  // flowing; a setup asked for meanwhile runs once this one is done.
  void setup() {
    {
      std::lock_guard lock(mutex_);
      setupQueued_ = false;
    }
    if (busy_) {
      again_ = true;
      return;
    }
    busy_ = true;
    do {
      again_ = false;
      syncWithPortal();
      {
        std::lock_guard lock(mutex_);
        setupQueued_ = false;
      }
    } while (again_ && !stopping_);
    busy_ = false;
  }

  void syncWithPortal() {
    if (stopping_) return;
    std::map<int, Wanted> wanted;
    {
      std::lock_guard lock(mutex_);
      wanted = wanted_;
    }
    if (!sessionOpen()) {
      // With nothing to bind yet only the portal is looked for: version 1
      // binds what CreateSession names, so the session waits for the keys.
      if (!openSession(wanted.empty())) return;
      std::lock_guard lock(mutex_);
      wanted = wanted_;
    }
    if (wanted.empty()) return;
    bool allBound = true;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, want] : wanted) {
        auto sid = shortcutIdFor(id);
        auto asked = askedFor_.find(sid);
        // Bound already, and not since asked for with another trigger.
        if (!bound_.count(sid) || (asked != askedFor_.end() && asked->second != want.trigger)) allBound = false;
      }
    }
    if (allBound) {
      setProblem({});
      return;
    }
    // One attempt per set of wishes: a dialog the user cancelled, or a
    // portal that binds only some, is not asked again until they change.
    std::map<std::string, std::string> wishes;
    for (const auto& [id, want] : wanted) wishes[shortcutIdFor(id)] = want.trigger;
    if (wishes == lastBindAttempt_) return;
    lastBindAttempt_ = wishes;
    bindShortcuts(wanted);
  }

  bool sessionOpen() {
    std::lock_guard lock(mutex_);
    return status_.sessionOpen;
  }

  GVariant* shortcutsVariant(const std::map<int, Wanted>& wanted) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, want] : wanted) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(want.description.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(want.trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", shortcutIdFor(id).c_str(), g_variant_builder_end(&props));
    }
    return g_variant_builder_end(&list);
  }

  bool openSession(bool probeOnly) {
    GError* error = nullptr;
    GVariant* owner = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!owner) {
      g_clear_error(&error);
      markPortal(false, 0);
      setProblem("No desktop portal is on the session bus.");
      return false;
    }
    const gchar* ownerName = nullptr;
    g_variant_get(owner, "(&s)", &ownerName);
    // Identity first, once for each portal process.
    if (registeredOwner_ != ownerName) {
      registeredOwner_ = ownerName;
      registerAppId();
    }
    g_variant_unref(owner);

    GVariant* versionReply = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsIface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (!versionReply) {
      std::string why = errorText(error);
      markPortal(false, 0);
      setProblem("The desktop portal offers no global shortcuts (" + why + ").");
      return false;
    }
    GVariant* boxed = nullptr;
    g_variant_get(versionReply, "(v)", &boxed);
    uint32_t version = g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(boxed) : 1;
    g_variant_unref(boxed);
    g_variant_unref(versionReply);
    markPortal(true, version);
    if (probeOnly) return false;

    std::map<int, Wanted> wanted;
    {
      std::lock_guard lock(mutex_);
      wanted = wanted_;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    const std::string token = nextToken();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
    // Version 1 binds what CreateSession names; later versions list first.
    const bool shortcutsInCreate = version == 1 && !wanted.empty();
    if (shortcutsInCreate) g_variant_builder_add(&options, "{sv}", "shortcuts", shortcutsVariant(wanted));
    auto reply = request("CreateSession", g_variant_new("(@a{sv})", g_variant_builder_end(&options)), token);
    if (!reply) {
      setProblem("The desktop portal refused global shortcuts: " + reply.error());
      return false;
    }
    auto& [code, results] = *reply;
    if (code != 0) {
      setProblem(code == 1 ? "The desktop's shortcut dialog was cancelled; Corvane's shortcuts are not bound."
                           : "The desktop portal could not open a shortcuts session.");
      return false;
    }
    std::string session = stringEntry(results.v, "session_handle").value_or(sessionPathFor(kSessionToken));
    {
      std::lock_guard lock(mutex_);
      sessionPath_ = session;
      status_.sessionOpen = true;
      bound_.clear();
      askedFor_.clear();
    }
    lastBindAttempt_.clear();
    note("global shortcuts session open (portal version " + std::to_string(version) + ")");
    if (shortcutsInCreate) {
      GVariant* bound = g_variant_lookup_value(results.v, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
      if (bound) {
        replaceBound(bound, &wanted);
        g_variant_unref(bound);
      }
      // What CreateSession was asked for counts as asked, bound or not.
      std::map<std::string, std::string> wishes;
      for (const auto& [id, want] : wanted) wishes[shortcutIdFor(id)] = want.trigger;
      std::lock_guard lock(mutex_);
      for (const auto& [sid, trigger] : wishes)
        if (bound_.count(sid)) askedFor_[sid] = trigger;
    } else if (version >= 2) {
      listShortcuts();
    }
    return true;
  }

  void registerAppId() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, kRegistryIface, "Register",
        g_variant_new("(s@a{sv})", options_.appId.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      note("registered with the desktop portal as " + options_.appId);
      return;
    }
    if (isMissingError(error)) {
      g_error_free(error);
      return;  // a portal without the host registry takes the id from elsewhere
    }
    note("the desktop portal did not register " + options_.appId + ": " + errorText(error));
  }

  void listShortcuts() {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = sessionPath_;
    }
    const std::string token = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto reply =
        request("ListShortcuts", g_variant_new("(o@a{sv})", session.c_str(), g_variant_builder_end(&options)), token);
    if (!reply || reply->first != 0) return;
    GVariant* list = g_variant_lookup_value(reply->second.v, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (list) {
      replaceBound(list, nullptr);
      g_variant_unref(list);
    }
  }

  void bindShortcuts(const std::map<int, Wanted>& wanted) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = sessionPath_;
    }
    const std::string token = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto reply = request("BindShortcuts",
                         g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), shortcutsVariant(wanted), "",
                                       g_variant_builder_end(&options)),
                         token);
    if (!reply) {
      setProblem("The desktop portal did not bind Corvane's shortcuts: " + reply.error());
      return;
    }
    if (reply->first == 1) {
      setProblem("The desktop's shortcut dialog was cancelled; Corvane's shortcuts are not bound.");
      return;
    }
    if (reply->first != 0) {
      setProblem("The desktop portal did not bind Corvane's shortcuts.");
      return;
    }
    GVariant* list = g_variant_lookup_value(reply->second.v, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (list) {
      replaceBound(list, &wanted);
      g_variant_unref(list);
    }
    std::vector<std::string> missing;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, want] : wanted)
        if (!bound_.count(shortcutIdFor(id))) missing.push_back(want.description);
    }
    if (missing.empty()) {
      setProblem({});
      note("global shortcuts bound through the desktop portal");
    } else {
      std::string joined;
      for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
      setProblem("The desktop did not bind: " + joined + ".");
    }
  }

  // A full list from the portal: what it holds is bound, with its trigger.
  // `asked` marks the ones bound on our request with the trigger we asked.
  void replaceBound(GVariant* list, const std::map<int, Wanted>* asked) {
    std::map<std::string, std::string> bound;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* sid = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_loop(&iter, "(&s@a{sv})", &sid, &props))
      bound[sid] = stringEntry(props, "trigger_description").value_or("");
    std::lock_guard lock(mutex_);
    bound_ = std::move(bound);
    if (asked)
      for (const auto& [id, want] : *asked) {
        auto key = shortcutIdFor(id);
        if (bound_.count(key)) askedFor_[key] = want.trigger;
      }
  }

  void markPortal(bool found, uint32_t version) {
    std::lock_guard lock(mutex_);
    status_.portalFound = found;
    status_.version = version;
  }

  std::string nextToken() { return "corvane" + std::to_string(++tokenCounter_); }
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
                         GVariant* parameters, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &waiting->code, &results);
    waiting->results = VariantRef(results);
    waiting->done = true;
  }

  // One portal request: the Response is subscribed to before the call, at the
  // path the portal will use, so an answer sent before the call returns is kept.
  Result<std::pair<uint32_t, VariantRef>> request(const char* method, GVariant* parameters, const std::string& token) {
    Waiting waiting;
    std::string path = requestPathFor(token);
    auto subscribe = [&](const std::string& at) {
      return g_dbus_connection_signal_subscribe(bus_, kPortalName, "org.freedesktop.portal.Request", "Response",
                                                at.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                &PortalService::onResponse, &waiting, nullptr);
    };
    guint subscription = subscribe(path);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, kShortcutsIface, method, parameters,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription);
      return fail(errorText(error));
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (handle && path != handle && !waiting.done) {
      // An older portal chose its own path.
      g_dbus_connection_signal_unsubscribe(bus_, subscription);
      path = handle;
      subscription = subscribe(path);
    }
    g_variant_unref(reply);
    const uint64_t generation = portalGeneration_;
    while (!waiting.done && !stopping_ && generation == portalGeneration_) g_main_context_iteration(context_, TRUE);
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    if (!waiting.done) return fail("the desktop portal went away before answering");
    return std::make_pair(waiting.code, std::move(waiting.results));
  }

  void closeSession() {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = status_.sessionOpen ? sessionPath_ : std::string();
      status_.sessionOpen = false;
    }
    if (session.empty() || !bus_) return;
    g_dbus_connection_call(bus_, kPortalName, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }

  void sessionLost(const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      status_.sessionOpen = false;
      sessionPath_.clear();
      bound_.clear();
      askedFor_.clear();
    }
    lastBindAttempt_.clear();
    releaseAllHeld();
    note(why);
  }

  static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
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

  static void onSessionClosed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                              gpointer data) {
    auto* self = static_cast<PortalService*>(data);
    {
      std::lock_guard lock(self->mutex_);
      if (!self->status_.sessionOpen || self->sessionPath_ != path) return;
    }
    self->sessionLost("the desktop portal closed the shortcuts session; opening a new one");
    if (!self->stopping_) self->scheduleSetup();
  }

  static void onShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                               GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalService*>(data);
    const std::string_view signal = member;
    if (signal == "ShortcutsChanged") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
      const gchar* session = nullptr;
      GVariant* list = nullptr;
      g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
      if (self->isOurSession(session)) {
        self->replaceBound(list, nullptr);
        self->note("the desktop changed Corvane's shortcuts");
      }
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
    auto id = hotkeyIdFor(shortcut);
    if (!id) return;
    if (signal == "Activated")
      self->pressed(*id);
    else
      self->released(*id);
  }

  bool isOurSession(const char* session) {
    std::lock_guard lock(mutex_);
    return session && status_.sessionOpen && sessionPath_ == session;
  }

  void pressed(int id) {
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

  void released(int id) {
    if (!held_.erase(id)) return;
    releaseTimers_.erase(id);
    deliver(id, false);
  }

  void releaseAllHeld() {
    auto held = std::move(held_);
    held_.clear();
    releaseTimers_.clear();
    for (const auto& [id, since] : held) deliver(id, false);
  }

  void deliver(int id, bool down) {
    HotkeyHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = hotkeyHandler_;
    }
    if (handler) handler(id, down);
  }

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

}  // namespace

std::shared_ptr<PortalInputService> makePortalInputService(PortalOptions options) {
  return std::make_shared<PortalService>(std::move(options));
}

}  // namespace corvane::platform
