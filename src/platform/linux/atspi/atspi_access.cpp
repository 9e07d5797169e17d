/*
 * Reads the selected text and document address of the application in front through AT-SPI, but
 * only after a probe shows that an accessibility bus answers, because libatspi ends the process
 * when none does. The probe tries the environment, then the X root window property, then
 * org.a11y.Bus on the session bus. Each step uses a private libdbus connection with a bounded
 * wait, and the answer is kept for the log. Access owns one worker thread that runs the probe and
 * atspi_init, then runs queued jobs in order. Public calls wrap their work in a packaged_task,
 * queue it and wait at most a limit.
 */
#include "platform/linux/atspi/atspi_access.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/text.h"

namespace corvane::platform {

namespace {

// Finds the accessibility bus the way libatspi will (AT_SPI_BUS_ADDRESS, the
// AT_SPI_BUS property of the X root window, then org.a11y.Bus on the session
// bus) and connects to it once, with short time-outs. libatspi treats a
// missing bus as fatal (g_error, SIGTRAP) on its first call, so nothing may
// call into it before this has answered.
constexpr int kBusProbeTimeoutMs = 1500;

// Returns empty when there is no X display or when a Wayland display is set, so under Wayland the
// root window is never read. XInternAtom with only_if_exists True gives None when no client
// created the atom, and the property read is then skipped.
std::string addressFromX11() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!display || !*display || (wayland && *wayland)) return {};
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};
  std::string address;
  Atom atom = XInternAtom(dpy, "AT_SPI_BUS", True);
  if (atom != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 4096 32-bit units of the property without deleting it; any other type or
    // format leaves the address empty.
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 4096, False, XA_STRING, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
      // With format 8, items counts bytes, so the string takes exactly the property's bytes and
      // does not rely on a terminating zero.
      if (type == XA_STRING && format == 8) address.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
  }
  XCloseDisplay(dpy);
  return address;
}

// A private connection, so closing it never disturbs a shared one.
struct Connection {
  DBusConnection* c = nullptr;
  // A private connection must be closed before its last reference is dropped, hence close and then
  // unref.
  ~Connection() {
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
};

// Asks org.a11y.Bus for the bus address. On any failure it returns empty and leaves the reason in
// `why`, which findAccessibilityBusProblem reports.
std::string addressFromSessionBus(std::string& why) {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without an address libdbus would try to start a bus of its own.
  if (!session || !*session) {
    why = "no session bus";
    return {};
  }
  DBusError error;
  dbus_error_init(&error);
  Connection bus{dbus_connection_open_private(session, &error)};
  if (!bus.c) {
    why = std::string("session bus: ") + (error.message ? error.message : "cannot connect");
    dbus_error_free(&error);
    return {};
  }
  // Keeps a dropped connection from ending the process.
  dbus_connection_set_exit_on_disconnect(bus.c, FALSE);
  // A raw connection must say Hello to the bus daemon before its other method calls are routed.
  DBusMessage* hello = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "Hello");
  DBusMessage* helloReply =
      hello ? dbus_connection_send_with_reply_and_block(bus.c, hello, kBusProbeTimeoutMs, &error) : nullptr;
  if (hello) dbus_message_unref(hello);
  if (!helloReply) {
    why = std::string("session bus: ") + (error.message ? error.message : "no answer");
    dbus_error_free(&error);
    return {};
  }
  dbus_message_unref(helloReply);
  DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  DBusMessage* reply = call ? dbus_connection_send_with_reply_and_block(bus.c, call, kBusProbeTimeoutMs, &error) : nullptr;
  if (call) dbus_message_unref(call);
  if (!reply) {
    why = std::string("org.a11y.Bus: ") + (error.message ? error.message : "no answer");
    dbus_error_free(&error);
    return {};
  }
  const char* address = nullptr;
  std::string out;
  // get_args fails on a reply with another signature. The error is freed either way, and an empty
  // string counts as no address.
  if (dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address) out = address;
  dbus_error_free(&error);
  dbus_message_unref(reply);
  if (out.empty()) why = "org.a11y.Bus gave no address";
  return out;
}

// Connects to `address` and says hello, as libatspi will.
bool busAnswers(const std::string& address, std::string& why) {
  DBusError error;
  dbus_error_init(&error);
  // Opening the found address and saying Hello repeats libatspi's first step, so an address that
  // no longer answers fails here rather than inside libatspi.
  Connection bus{dbus_connection_open_private(address.c_str(), &error)};
  if (!bus.c) {
    why = "accessibility bus " + address + ": " + (error.message ? error.message : "cannot connect");
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus.c, FALSE);
  DBusMessage* hello = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "Hello");
  DBusMessage* reply = hello ? dbus_connection_send_with_reply_and_block(bus.c, hello, kBusProbeTimeoutMs, &error) : nullptr;
  if (hello) dbus_message_unref(hello);
  if (!reply) {
    why = "accessibility bus " + address + ": " + (error.message ? error.message : "no answer");
    dbus_error_free(&error);
    return false;
  }
  dbus_message_unref(reply);
  return true;
}

}  // namespace

// Declared static with internal linkage so that accessibilityBusProblem, defined before it, can
// call it without it joining the public interface.
static std::optional<std::string> findAccessibilityBusProblem();

namespace {
// Function-local statics give the last answer and its lock a defined initialisation on first use
// from any thread.
std::mutex& problemMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& lastProblem() {
  static std::optional<std::string> problem;
  return problem;
}
}  // namespace

// Returns a copy taken under the lock, so a caller never reads the value while
// accessibilityBusProblem is replacing it.
std::optional<std::string> lastAccessibilityProblem() {
  std::lock_guard lock(problemMutex());
  return lastProblem();
}

// The probe runs outside the lock, so lastAccessibilityProblem never waits behind D-Bus time-outs.
// Only the store is locked, and when probes overlap the one that finishes last is kept.
std::optional<std::string> accessibilityBusProblem() {
  auto problem = findAccessibilityBusProblem();
  std::lock_guard lock(problemMutex());
  lastProblem() = problem;
  return problem;
}

static std::optional<std::string> findAccessibilityBusProblem() {
  std::string why;
  std::string address;
  // Each later source is asked only when the earlier ones gave nothing. Only the session-bus step
  // fills `why`, so an empty address with an empty `why` is reported as "no accessibility bus".
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) address = env;
  if (address.empty()) address = addressFromX11();
  if (address.empty()) address = addressFromSessionBus(why);
  if (address.empty()) return why.empty() ? std::string("no accessibility bus") : why;
  if (!busAnswers(address, why)) return why;
  return std::nullopt;
}

namespace {

// Per-call D-Bus time-out handed to libatspi once it is ready. atspi_set_timeout's second
// argument, three times this, is its start-up allowance.
constexpr int kCallTimeoutMs = 300;
// The number of ancestors documentURLNow climbs above the focused element while looking for a
// document address.
constexpr int kMaxParents = 14;
// Caps on the elements visited and the tree depth in each walk, so a huge or very deep tree costs
// a bounded number of calls.
constexpr int kMaxVisited = 3000;
constexpr int kMaxDepth = 64;
constexpr int kMaxWindows = 64;  // top-level windows looked at per application

// A reference-counted accessible, released on scope exit.
struct Ref {
  // Owns one reference to p. Moves transfer it and empty the source, and no copy is declared, so
  // each reference is released exactly once.
  AtspiAccessible* p = nullptr;
  Ref() = default;
  explicit Ref(AtspiAccessible* a) : p(a) {}
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p) g_object_unref(p);
    p = nullptr;
  }
  explicit operator bool() const { return p != nullptr; }
};

// Frees and nulls the error so the same GError* can be passed to the next call, since GLib expects
// a null error on entry.
void clear(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

// Fetching a state set is a call of its own; a null set reads as not having the state.
bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

// A failed call's error is dropped: it gives no children.
int childCount(AtspiAccessible* a) {
  GError* error = nullptr;
  // A negative count leaves the callers' `i < n` loops empty.
  int n = atspi_accessible_get_child_count(a, &error);
  clear(error);
  return n;
}

Ref childAt(AtspiAccessible* a, int index) {
  GError* error = nullptr;
  Ref child(atspi_accessible_get_child_at_index(a, index, &error));
  clear(error);
  return child;
}

// Every libatspi call goes through run, which queues it for the worker thread started in the
// constructor. ready_ and problem_ are written only by that thread before it takes its first job,
// so jobs read them without a lock.
class Access final : public AtspiAccess {
 public:
  // The thread starts in the body, after every member it touches has been constructed.
  explicit Access(std::chrono::milliseconds limit) : limit_(limit) {
    thread_ = std::thread([this] { loop(); });
  }
  // Setting stopping_ under the lock and then notifying makes the worker leave at its next wait;
  // jobs still queued are not run.
  ~Access() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    // A call stuck in D-Bus ends at its own time-out.
    if (thread_.joinable()) thread_.join();
  }

  // The bus probe may start the bus launcher: it gets longer than one call.
  bool started() {
    // The first job waits behind the probe and atspi_init in loop, so its answer tells whether
    // start-up succeeded. It may wait 2 × 1500 + 1000 = 4000 ms, and no answer in that time counts
    // as not started.
    return run<bool>([this] { return ready_; }, std::chrono::milliseconds(2 * kBusProbeTimeoutMs + 1000))
        .value_or(false);
  }

  // A Wayland session names the window in front by its application id only
  // (no process id): the application with the active window is asked then.
  std::optional<std::string> selectedText(const FrontAppSnapshot& app) override {
    // With neither a pid nor an app id no application could be matched, so no job is queued.
    if (app.pid <= 0 && app.appId.empty()) return std::nullopt;
    // The job captures a copy of app because it may still run after this call has timed out and
    // returned.
    return run<std::optional<std::string>>([this, app] { return selectedTextNow(app); }).value_or(std::nullopt);
  }

  // No URL in time, or none found, leaves accessibilityURL empty. permissionDenied is then set
  // only for a listed browser; for example, app.name "Firefox" lowercases to a match.
  SourceLookupResult lookUp(const FrontAppSnapshot& app) override {
    SourceLookupResult result;
    if (app.pid > 0 || !app.appId.empty())
      if (auto url = run<std::optional<std::string>>([this, app] { return documentURLNow(app); }))
        result.accessibilityURL = *url;
    // A browser whose page we cannot see needs its own accessibility switched on.
    result.permissionDenied =
        !result.accessibilityURL && (isBrowserClass(app.name) || isBrowserClass(app.appId));
    return result;
  }

 private:
  // Gives nothing when stopping, or when the job has not finished within `wait` (limit_ by
  // default). A late job still runs afterwards, kept alive by the queued lambda's shared task, and
  // its answer is dropped.
  template <typename T>
  std::optional<T> run(std::function<T()> job, std::optional<std::chrono::milliseconds> wait = std::nullopt) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::nullopt;
      jobs_.push_back([task] { (*task)(); });
    }
    cv_.notify_all();
    if (future.wait_for(wait.value_or(limit_)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Start-up runs on the worker, so libatspi is initialised and used on this one thread.
  void loop() {
    // No bus means no accessibility: libatspi is never called, so its fatal
    // "Couldn't connect to accessibility bus" can never end the process.
    problem_ = accessibilityBusProblem();
    if (!problem_) {
      // 2 means it found no bus after all (1: already set up).
      int init = atspi_init();
      ready_ = init == 0 || init == 1;
    }
    // Set only after a successful init, so libatspi is never called without a bus.
    if (ready_) atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs * 3);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // stopping_ is checked before the queue, so any jobs still queued are abandoned once the
        // destructor asks.
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so callers can keep queuing while a slow D-Bus call is in progress.
      job();
    }
  }

  // Scans the desktop's children, one per registered application, for a matching process id. The
  // first match wins, and a missing desktop or no match gives an empty Ref.
  Ref application(int64_t pid) {
    GError* error = nullptr;
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return {};
    int n = childCount(desktop.p);
    for (int i = 0; i < n; ++i) {
      Ref app = childAt(desktop.p, i);
      if (!app) continue;
      guint appPid = atspi_accessible_get_process_id(app.p, &error);
      clear(error);
      if (static_cast<int64_t>(appPid) == pid) return app;
    }
    return {};
  }

  // Depth first for the element with STATE_FOCUSED (or, with `role`, the
  // first element of that role), visiting a bounded number of elements.
  Ref find(AtspiAccessible* root, std::optional<AtspiRole> role) {
    // visited is shared by the whole recursion, so kMaxVisited caps all nodes together rather than
    // each branch. The root is counted but never tested as a match.
    int visited = 0;
    std::function<Ref(AtspiAccessible*, int)> walk = [&](AtspiAccessible* node, int depth) -> Ref {
      if (++visited > kMaxVisited || depth > kMaxDepth) return {};
      GError* error = nullptr;
      int n = childCount(node);
      for (int i = 0; i < n && visited <= kMaxVisited; ++i) {
        Ref child = childAt(node, i);
        if (!child) continue;
        bool match = role ? atspi_accessible_get_role(child.p, &error) == *role : hasState(child.p, ATSPI_STATE_FOCUSED);
        clear(error);
        if (match) return child;
        // A focus search skips subtrees that are not showing; a role search descends into every
        // child.
        if (!role && !hasState(child.p, ATSPI_STATE_SHOWING)) continue;
        if (Ref found = walk(child.p, depth + 1)) return found;
      }
      return {};
    };
    return walk(root, 0);
  }

  // The application with an active window, the one named `appId` first.
  Ref activeApplication(const std::string& appId) {
    GError* error = nullptr;
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return {};
    Ref found;
    int n = childCount(desktop.p);
    for (int i = 0; i < n; ++i) {
      Ref app = childAt(desktop.p, i);
      if (!app) continue;
      bool active = false;
      int windows = childCount(app.p);
      // Only the first kMaxWindows children of each application are checked for an active window.
      // An application with none is passed over.
      for (int w = 0; w < windows && w < kMaxWindows && !active; ++w) {
        Ref window = childAt(app.p, w);
        active = window && hasState(window.p, ATSPI_STATE_ACTIVE);
      }
      if (!active) continue;
      gchar* name = atspi_accessible_get_name(app.p, &error);
      clear(error);
      // The match ignores ASCII case, so app id "Firefox" matches name "firefox". Without a named
      // match, the first active application found is returned.
      const bool named = name && g_ascii_strcasecmp(name, appId.c_str()) == 0;
      g_free(name);
      if (named) return app;
      if (!found) found = std::move(app);
    }
    return found;
  }

  // A positive pid is matched exactly; otherwise the application with an active window is searched
  // for by app id.
  Ref applicationOf(const FrontAppSnapshot& front) {
    return front.pid > 0 ? application(front.pid) : activeApplication(front.appId);
  }

  std::optional<std::string> selectedTextNow(const FrontAppSnapshot& front) {
    // ready_ false means libatspi was never initialised, so nothing here may call it.
    if (!ready_) return std::nullopt;
    Ref app = applicationOf(front);
    if (!app) return std::nullopt;
    Ref focused = find(app.p, std::nullopt);
    // Once a focused element is found, its selection is the answer, even when it has none. The
    // walk below runs only when nothing reports focus.
    if (focused) return selectionOf(focused.p);
    // A window that is not active reports no focused element (no window
    // manager, or focus just moving): the first selection showing in it.
    int visited = 0;
    // Unlike find, this walk tests every node it visits, the application itself included, and
    // descends only into children that are showing.
    std::function<std::optional<std::string>(AtspiAccessible*, int)> walk =
        [&](AtspiAccessible* node, int depth) -> std::optional<std::string> {
      if (++visited > kMaxVisited || depth > kMaxDepth) return std::nullopt;
      if (auto text = selectionOf(node)) return text;
      int n = childCount(node);
      for (int i = 0; i < n && visited <= kMaxVisited; ++i) {
        Ref child = childAt(node, i);
        if (!child || !hasState(child.p, ATSPI_STATE_SHOWING)) continue;
        if (auto text = walk(child.p, depth + 1)) return text;
      }
      return std::nullopt;
    };
    return walk(app.p, 0);
  }

  // Reads only the first selection range; an empty or reversed range gives nothing. The text
  // interface, range and characters returned by libatspi are freed here.
  static std::optional<std::string> selectionOf(AtspiAccessible* node) {
    AtspiText* text = atspi_accessible_get_text_iface(node);
    if (!text) return std::nullopt;
    GError* error = nullptr;
    std::optional<std::string> out;
    if (atspi_text_get_n_selections(text, &error) > 0) {
      clear(error);
      if (AtspiRange* range = atspi_text_get_selection(text, 0, &error)) {
        if (range->end_offset > range->start_offset) {
          gchar* chars = atspi_text_get_text(text, range->start_offset, range->end_offset, &error);
          if (chars) {
            out = std::string(chars);
            g_free(chars);
          }
        }
        g_free(range);
      }
    }
    clear(error);
    g_object_unref(text);
    return out;
  }

  // DocURL is tried before URI and the first non-empty value wins; an element without a document
  // interface gives nothing.
  static std::optional<std::string> documentAddress(AtspiAccessible* a) {
    AtspiDocument* doc = atspi_accessible_get_document_iface(a);
    if (!doc) return std::nullopt;
    std::optional<std::string> out;
    for (const char* name : {"DocURL", "URI"}) {
      GError* error = nullptr;
      gchar* value = atspi_document_get_document_attribute_value(doc, const_cast<gchar*>(name), &error);
      clear(error);
      if (value) {
        std::string v = value;
        g_free(value);
        if (!v.empty()) {
          out = v;
          break;
        }
      }
    }
    g_object_unref(doc);
    return out;
  }

  std::optional<std::string> documentURLNow(const FrontAppSnapshot& front) {
    if (!ready_) return std::nullopt;
    Ref app = applicationOf(front);
    if (!app) return std::nullopt;
    Ref node = find(app.p, std::nullopt);
    // Checks the focused element and up to 14 of its ancestors (i runs from 0 to kMaxParents),
    // stopping early at the root, where the parent is null.
    for (int i = 0; node && i <= kMaxParents; ++i) {
      if (auto url = documentAddress(node.p)) return url;
      GError* error = nullptr;
      Ref parent(atspi_accessible_get_parent(node.p, &error));
      clear(error);
      node = std::move(parent);
    }
    // With no focus, or no address on that path, the first web document in depth-first order is
    // used.
    if (Ref doc = find(app.p, ATSPI_ROLE_DOCUMENT_WEB)) return documentAddress(doc.p);
    return std::nullopt;
  }

  std::chrono::milliseconds limit_;
  bool ready_ = false;  // thread only
  std::optional<std::string> problem_;  // thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  // stopping_ and jobs_ are guarded by mutex_, and cv_ wakes the worker for either.
  bool stopping_ = false;
  std::thread thread_;
};

// Reads the selection through accessibility only; the front application and the copy come from the
// fallback, and a null side gives an empty answer.
class AccessibleSelection final : public SelectionSource {
 public:
  AccessibleSelection(std::shared_ptr<SelectionSource> fallback, std::shared_ptr<AtspiAccess> access)
      : fallback_(std::move(fallback)), access_(std::move(access)) {}
  FrontAppSnapshot frontApp() override { return fallback_ ? fallback_->frontApp() : FrontAppSnapshot{}; }
  std::optional<std::string> readSelection(const FrontAppSnapshot& app) override {
    return access_ ? access_->selectedText(app) : std::nullopt;
  }
  CopyResult copySelection(const FrontAppSnapshot& app) override {
    return fallback_ ? fallback_->copySelection(app) : CopyResult{};
  }

 private:
  std::shared_ptr<SelectionSource> fallback_;
  std::shared_ptr<AtspiAccess> access_;
};

}  // namespace

// Exact match after ASCII lowercasing, so "Firefox" matches but "firefox-nightly" does not.
bool isBrowserClass(const std::string& windowClass) {
  static const char* const kBrowsers[] = {"firefox",  "firefox-esr", "navigator",    "chromium", "chromium-browser",
                                          "google-chrome", "brave-browser", "microsoft-edge", "vivaldi-stable",
                                          "opera",    "librewolf",   "waterfox",     "epiphany", "org.gnome.epiphany"};
  const std::string c = toLowerAscii(windowClass);
  return std::any_of(std::begin(kBrowsers), std::end(kBrowsers), [&](const char* b) { return c == b; });
}

// started() may block for up to four seconds. When it fails, the Access is released here, and its
// destructor stops and joins the thread.
std::shared_ptr<AtspiAccess> makeAtspiAccess(std::chrono::milliseconds limit) {
  auto access = std::make_shared<Access>(limit);
  if (!access->started()) return nullptr;
  return access;
}

std::shared_ptr<SelectionSource> withAccessibility(std::shared_ptr<SelectionSource> fallback,
                                                   std::shared_ptr<AtspiAccess> access) {
  return std::make_shared<AccessibleSelection>(std::move(fallback), std::move(access));
}

}  // namespace corvane::platform
