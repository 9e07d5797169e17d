// The portal service's event thread: its own bus connection, the one
// shortcuts session (opened, re-opened when lost, closed on stop), and the
// portal requests that bind the wanted shortcuts.
#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/portal/portal_internal.h"

namespace corvane::platform::portal_detail {

// Runs on the service's own thread, with context_ as its thread-default context, so every
// subscription and call made from here dispatches on this thread. The promise gets an empty string
// once connected, or the failure text. On failure the loop is freed and the context popped before
// the promise is set. After g_main_loop_run returns, teardown goes in order: the portal session,
// then held keys, then signal subscriptions, then the bus, and last the shared status under the
// mutex.
void PortalService::run(std::promise<std::string>& connected) {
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
  // The queue learns its thread and running_ is set before the promise is fulfilled. The waiting
  // side therefore never sees success while scheduleSetup would still refuse work.
  queue_.setRunning(true, std::this_thread::get_id());
  running_ = true;
  connected.set_value({});
  g_main_loop_run(loop_);
  running_ = false;
  // Both steps need bus_ still open: closeSession sends Close over it, and releaseAllHeld delivers
  // a key-up for anything still down.
  closeSession();
  releaseAllHeld();
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
  subscriptions_.clear();
  // Flushes the Close that closeSession queued without waiting, before the last reference to the
  // connection is dropped.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  bus_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Status returns to its defaults, so after a stop the service reports neither a connection nor
    // a session.
    status_ = PortalStatus{};
    bound_.clear();
    sessionPath_.clear();
  }
  // The queue is marked stopped before context_ is drained below without blocking.
  queue_.setRunning(false, {});
  // Tasks still attached are dropped with the iteration below.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  // The loop is freed only after the drain, and the context is popped last, in reverse of the
  // setup at the top.
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  g_main_context_pop_thread_default(context_);
}

// Opens a connection of its own rather than the process-wide session bus, so its unique name and
// signal subscriptions belong to this service alone. When options_.busAddress is set it replaces
// the session bus address. Returns an empty string on success, otherwise the failure text for run.
std::string PortalService::connect() {
  GError* error = nullptr;
  std::string address = options_.busAddress;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!found) return "no session bus: " + errorText(error);
    address = found;
    g_free(found);
  }
  // MESSAGE_BUS_CONNECTION makes GLib register with the bus, which gives the unique name read
  // below.
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) return "no session bus: " + errorText(error);
  // Keeps a closed connection from exiting the process.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  sender_ = g_dbus_connection_get_unique_name(bus_);
  // The unique name ":1.42" appears in request and session paths as "1_42".
  std::string escaped = sender_.substr(sender_.rfind(':') == 0 ? 1 : 0);
  for (auto& c : escaped)
    if (c == '.') c = '_';
  escapedSender_ = escaped;
  {
    std::lock_guard lock(mutex_);
    // connected is set only here and is reset to the default at teardown in run.
    status_.connected = true;
  }
  // arg0 is kPortalName, so onOwnerChanged hears only about the portal's name gaining, losing or
  // changing its owner. Every id is kept in subscriptions_ for run to unsubscribe.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kPortalName,
      G_DBUS_SIGNAL_FLAGS_NONE, &PortalService::onOwnerChanged, this, nullptr));
  // Only the portal's own signals count: any client may send a signal.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kPortalName, kShortcutsIface, nullptr, kPortalPath,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &PortalService::onShortcutSignal, this, nullptr));
  // There is no path filter: Closed may come from any session object, and onSessionClosed compares
  // the path with sessionPath_.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kPortalName, "org.freedesktop.portal.Session",
                                                              "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &PortalService::onSessionClosed, this, nullptr));
  return {};
}

void PortalService::note(const std::string& line) {
  if (options_.log) options_.log(line);
}

// Stores the text under the mutex and logs it only when it differs from the current one. A problem
// met on every setup pass is therefore logged once, and an empty text clears the problem without
// logging.
void PortalService::setProblem(const std::string& problem) {
  {
    std::lock_guard lock(mutex_);
    if (status_.problem == problem) return;
    status_.problem = problem;
  }
  if (!problem.empty()) note(problem);
}

// Registrations come one after another: they are gathered for a moment so
// the portal is asked once for all of them.
void PortalService::scheduleSetup(Duration gather) {
  std::lock_guard lock(mutex_);
  // Only one timer is pending at a time, and calls made meanwhile fold into it. Nothing is posted
  // before run sets running_ or after it clears it.
  if (setupQueued_ || !running_) return;
  setupQueued_ = true;
  // After the gather delay, setup runs as a task on the event thread.
  setupTimer_ = queue_.postDelayed(gather, [this] { setup(); });
}

// Brings the session and the bound shortcuts in line with what is wanted.
// Portal requests wait for their Response inside, so signals and tasks keep
// flowing; a setup asked for meanwhile runs once this one is done.
void PortalService::setup() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the work starts, so a registration that arrives during this setup posts a
    // fresh timer.
    setupQueued_ = false;
  }
  // request() runs the main context while it waits, so a setup timer can fire inside
  // syncWithPortal. That nested call only records again_ and returns, and the outer loop then
  // repeats the sync.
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
      // Cleared after every pass as well, so a scheduleSetup that comes after this pass can post
      // its own timer.
      setupQueued_ = false;
    }
  } while (again_ && !stopping_);
  busy_ = false;
}

// Works from a copy of wanted_ taken under the mutex, because the portal calls below run the loop
// and registrations may change meanwhile. The copy is taken again once a session opens.
void PortalService::syncWithPortal() {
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
  // With no shortcuts wanted there is nothing to bind, even with a session open.
  if (wanted.empty()) return;
  bool allBound = true;
  {
    std::lock_guard lock(mutex_);
    // Example: an id wants "CTRL+M", its sid is in bound_ and askedFor_[sid] is "CTRL+M", so it
    // counts as bound. If askedFor_ holds "CTRL+N" instead, it is bound again. A sid in bound_
    // with no askedFor_ entry, as after ListShortcuts, counts as bound.
    for (const auto& [id, want] : wanted) {
      auto sid = shortcutIdFor(id);
      auto asked = askedFor_.find(sid);
      // Bound already, and not since asked for with another trigger.
      if (!bound_.count(sid) || (asked != askedFor_.end() && asked->second != want.trigger)) allBound = false;
    }
  }
  if (allBound) {
    // Everything wanted is bound, so any earlier problem is cleared.
    setProblem({});
    return;
  }
  // One attempt per set of wishes: a dialog the user cancelled, or a
  // portal that binds only some, is not asked again until they change.
  std::map<std::string, std::string> wishes;
  for (const auto& [id, want] : wanted) wishes[shortcutIdFor(id)] = want.trigger;
  // Example: the user cancels the dialog for a set of wishes. The next pass sees the same map and
  // returns, leaving the cancel problem in place, until an id or trigger changes or a new or lost
  // session clears lastBindAttempt_.
  if (wishes == lastBindAttempt_) return;
  lastBindAttempt_ = wishes;
  bindShortcuts(wanted);
}

bool PortalService::sessionOpen() {
  std::lock_guard lock(mutex_);
  return status_.sessionOpen;
}

// Builds the list keyed by shortcutIdFor(id), carrying each wish's description and
// preferred_trigger. The result is floating, and the '@' or "{sv}" argument of the caller's
// g_variant_new or builder call takes it over.
GVariant* PortalService::shortcutsVariant(const std::map<int, Wanted>& wanted) {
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

// A probe still runs findPortal, so the app is registered and status_ reflects the portal. It then
// returns false without creating a session.
bool PortalService::openSession(bool probeOnly) {
  const std::optional<uint32_t> version = findPortal();
  if (!version || probeOnly) return false;
  return createSession(*version);
}

// The portal's owner on the bus, registered with once per owner, and the
// version of its shortcuts interface; nullopt when there is none.
std::optional<uint32_t> PortalService::findPortal() {
  GError* error = nullptr;
  // GetNameOwner fails when no process owns kPortalName, which is the no-portal case.
  GVariant* owner = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!owner) {
    g_clear_error(&error);
    markPortal(false, 0);
    setProblem("No desktop portal is on the session bus.");
    return std::nullopt;
  }
  const gchar* ownerName = nullptr;
  // '&s' borrows the string from owner, so it is used before owner is freed below.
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
    return std::nullopt;
  }
  GVariant* boxed = nullptr;
  g_variant_get(versionReply, "(v)", &boxed);
  // A version that is not a uint32 is taken as 1.
  uint32_t version = g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(boxed) : 1;
  g_variant_unref(boxed);
  g_variant_unref(versionReply);
  markPortal(true, version);
  return version;
}

// CreateSession with the fixed token; version 1 names the shortcuts in it.
bool PortalService::createSession(uint32_t version) {
  std::map<int, Wanted> wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = wanted_;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // handle_token fixes the request path that request() listens on. The session token is constant,
  // so sessionPathFor(kSessionToken) can predict the session path.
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
    // Response code 0 is success and 1 means the user cancelled, per the portal Request interface.
    // Any other code is reported as a general failure.
    setProblem(code == 1 ? "The desktop's shortcut dialog was cancelled; Corvane's shortcuts are not bound."
                         : "The desktop portal could not open a shortcuts session.");
    return false;
  }
  // When the results carry no session_handle, the path is derived from the fixed token.
  std::string session = stringEntry(results.v, "session_handle").value_or(sessionPathFor(kSessionToken));
  {
    std::lock_guard lock(mutex_);
    sessionPath_ = session;
    status_.sessionOpen = true;
    // A new session starts with nothing bound and nothing asked. lastBindAttempt_ is cleared as
    // well, so the next sync may bind again.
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
    // For version 2 and later, the session's current bindings are read with ListShortcuts, so
    // syncWithPortal binds only what is missing or was asked with another trigger.
    listShortcuts();
  }
  return true;
}

// Calls Register on the host registry with options_.appId and empty options. A portal without that
// interface is passed over silently, and any other error is only noted. findPortal goes on either
// way.
void PortalService::registerAppId() {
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

// Packs what session-scoped requests need: the session path read under the mutex, a fresh token,
// and a floating options dict holding that token, which the caller's '@a{sv}' takes over.
PortalService::SessionRequest PortalService::sessionRequest() {
  SessionRequest r;
  {
    std::lock_guard lock(mutex_);
    r.session = sessionPath_;
  }
  r.token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(r.token.c_str()));
  r.options = g_variant_builder_end(&options);
  return r;
}

// A failed call or a non-zero code leaves bound_ untouched. A list in the reply is applied with no
// asked map, so askedFor_ is unchanged.
void PortalService::listShortcuts() {
  const SessionRequest r = sessionRequest();
  auto reply = request("ListShortcuts", g_variant_new("(o@a{sv})", r.session.c_str(), r.options), r.token);
  if (!reply || reply->first != 0) return;
  GVariant* list = g_variant_lookup_value(reply->second.v, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (list) {
    replaceBound(list, nullptr);
    g_variant_unref(list);
  }
}

// The empty string is the parent window argument of BindShortcuts. Success is judged by which
// wanted ids are in bound_ after the reply, not by the response code alone.
void PortalService::bindShortcuts(const std::map<int, Wanted>& wanted) {
  const SessionRequest r = sessionRequest();
  auto reply = request("BindShortcuts",
                       g_variant_new("(o@a(sa{sv})s@a{sv})", r.session.c_str(), shortcutsVariant(wanted), "",
                                     r.options),
                       r.token);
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
    // Every wanted shortcut with no bound_ entry after the reply is collected by its description,
    // whether the list lacked it or no list came.
    for (const auto& [id, want] : wanted)
      if (!bound_.count(shortcutIdFor(id))) missing.push_back(want.description);
  }
  if (missing.empty()) {
    setProblem({});
    note("global shortcuts bound through the desktop portal");
  } else {
    std::string joined;
    // Example: missing "Mute" and "Talk" give "The desktop did not bind: Mute, Talk."
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    setProblem("The desktop did not bind: " + joined + ".");
  }
}

// A full list from the portal: what it holds is bound, with its trigger.
// `asked` marks the ones bound on our request with the trigger we asked.
void PortalService::replaceBound(GVariant* list, const std::map<int, Wanted>* asked) {
  std::map<std::string, std::string> bound;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* sid = nullptr;
  GVariant* props = nullptr;
  // g_variant_iter_loop frees the previous props on each step. sid borrows from list, so list must
  // outlive the loop.
  while (g_variant_iter_loop(&iter, "(&s@a{sv})", &sid, &props))
    bound[sid] = stringEntry(props, "trigger_description").value_or("");
  std::lock_guard lock(mutex_);
  // bound_ is replaced, not merged, so a shortcut missing from the list is no longer bound.
  bound_ = std::move(bound);
  if (asked)
    for (const auto& [id, want] : *asked) {
      auto key = shortcutIdFor(id);
      if (bound_.count(key)) askedFor_[key] = want.trigger;
    }
}

void PortalService::markPortal(bool found, uint32_t version) {
  std::lock_guard lock(mutex_);
  status_.portalFound = found;
  status_.version = version;
}

// data points at the Waiting on request()'s stack. Parameters of any other type are ignored, which
// leaves waiting not done, so request keeps waiting.
void PortalService::onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &waiting->code, &results);
  // '@' yields a new reference, which is handed to VariantRef.
  waiting->results = VariantRef(results);
  waiting->done = true;
}

// One portal request: the Response is subscribed to before the call, at the
// path the portal will use, so an answer sent before the call returns is kept.
Result<std::pair<uint32_t, VariantRef>> PortalService::request(const char* method, GVariant* parameters, const std::string& token) {
  // waiting lives on this frame. The subscription that points at it is removed on every return
  // path below.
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
  // A handle at another path moves the subscription there, unless the Response has already
  // arrived.
  if (handle && path != handle && !waiting.done) {
    // An older portal chose its own path.
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    path = handle;
    subscription = subscribe(path);
  }
  g_variant_unref(reply);
  // onOwnerChanged increments portalGeneration_, so the wait below also ends when the portal's
  // owner changes, and stopping_ ends it on stop. Each iteration blocks and then dispatches any
  // ready source on context_, including tasks and signal handlers, which is why setup guards
  // against running twice.
  const uint64_t generation = portalGeneration_;
  while (!waiting.done && !stopping_ && generation == portalGeneration_) g_main_context_iteration(context_, TRUE);
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  // A wait ended by a stop or a portal change without a Response counts as a failure.
  if (!waiting.done) return fail("the desktop portal went away before answering");
  return std::make_pair(waiting.code, std::move(waiting.results));
}

// Marks the session closed under the mutex first, so isOurSession and onSessionClosed ignore it
// from then on. Close is sent without waiting, without a reply handler and without auto-starting
// the portal. Nothing is sent when no session was open or the bus is gone.
void PortalService::closeSession() {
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

// Forgets the session and everything bound or asked in it, and clears lastBindAttempt_ so the next
// session binds again. Every held hotkey gets its key-up. Nothing is sent to the portal.
void PortalService::sessionLost(const std::string& why) {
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

}  // namespace corvane::platform::portal_detail
