#include "platform/linux/x11/x11_selection.h"

#include "platform/linux/clip_targets.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kModifierWait = 400ms;

struct SavedTarget {
  Atom target = None;
  Atom type = None;
  int format = 8;
  std::string data;  // raw bytes as the owner gave them (format 32 as longs)
};

// Xlib's error handler is process-wide. Errors on our connection are expected
// (a requestor's window may vanish while we answer it) and must not end the
// program; every other display's errors go to whoever was installed before.
// Never destroyed: a selection held by a static owner closes after exit has
// begun destroying this file's statics.
std::mutex& errorMutex = *new std::mutex;
std::set<Display*>& quietDisplays = *new std::set<Display*>;
XErrorHandler previousErrorHandler = nullptr;
bool errorHandlerInstalled = false;

int onXError(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(errorMutex);
    if (quietDisplays.count(display)) return 0;
  }
  return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

void quietErrors(Display* display, bool on) {
  std::lock_guard lock(errorMutex);
  if (on) {
    if (!errorHandlerInstalled) {
      previousErrorHandler = XSetErrorHandler(onXError);
      errorHandlerInstalled = true;
    }
    quietDisplays.insert(display);
  } else {
    quietDisplays.erase(display);
  }
}

class X11Selection final : public SelectionSource {
 public:
  X11Selection(Display* display, int fixesEvent, X11SelectionLimits limits)
      : display_(display), fixesEvent_(fixesEvent), limits_(limits) {
    quietErrors(display_, true);
    root_ = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    multiple_ = atom("MULTIPLE");
    timestamp_ = atom("TIMESTAMP");
    atomPair_ = atom("ATOM_PAIR");
    incr_ = atom("INCR");
    property_ = atom("CORVANE_SELECTION");
    timeProperty_ = atom("CORVANE_TIME");
    utf8_ = atom("UTF8_STRING");
    html_ = atom("text/html");
    rtf_ = atom("text/rtf");
    applicationRtf_ = atom("application/rtf");
    textPlainUtf8_ = atom("text/plain;charset=utf-8");
    mozUrlPriv_ = atom("text/x-moz-url-priv");
    chromiumSourceUrl_ = atom("chromium/x-source-url");
    mozUrl_ = atom("text/x-moz-url");
    uriList_ = atom("text/uri-list");
    netActiveWindow_ = atom("_NET_ACTIVE_WINDOW");
    netWmPid_ = atom("_NET_WM_PID");
    for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INCR"})
      skipped_.push_back(atom(name));
    XFixesSelectSelectionInput(display_, root_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Larger values go out in INCR pieces of this size (the wire size of one request).
    maxPiece_ = static_cast<size_t>(XMaxRequestSize(display_)) * 4 - 100;
    if (limits_.maxPieceBytes > 0) maxPiece_ = std::min(maxPiece_, limits_.maxPieceBytes);
    XFlush(display_);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Selection() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    quietErrors(display_, false);
    if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
  }

  FrontAppSnapshot frontApp() override {
    return onThread<FrontAppSnapshot>([this] { return frontAppNow(); });
  }

  std::optional<std::string> readSelection(const FrontAppSnapshot&) override { return std::nullopt; }

  CopyResult copySelection(const FrontAppSnapshot& app) override {
    return onThread<CopyResult>([this, app] { return copyNow(app); });
  }

 private:
  using Saved = std::vector<SavedTarget>;

  // An INCR transfer of one saved value to one requestor, advanced each time
  // the requestor deletes the property; dropped when it stops reading.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    std::shared_ptr<const Saved> values;  // keeps the value alive after the clipboard moved on
    size_t index = 0;
    size_t offset = 0;  // bytes of the stored value already sent
    Clock::time_point deadline;
  };

  enum class Failure { Ok, Refused, TimedOut, OwnerGone, TooLarge };

  // Runs `job` on the connection's thread and waits for its answer.
  template <typename T>
  T onThread(std::function<T()> job) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return T{};
      jobs_.push_back([task] { (*task)(); });
    }
    wake();
    try {
      return future.get();
    } catch (const std::future_error&) {
      return T{};  // stopped before the job ran: answered as a stopped selection is
    }
  }

  void wake() {
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
    }
  }

  // Milliseconds until the first transfer times out, capped at `cap`.
  int pollTimeout(int cap) {
    auto next = Clock::time_point::max();
    for (const auto& t : transfers_) next = std::min(next, t.deadline);
    if (next == Clock::time_point::max()) return cap;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, cap));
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
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        handleCommon(event);
      }
      dropStalledTransfers();
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, wake_[0] >= 0 ? 2 : 1, pollTimeout(1000));
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  // Events that need an answer whatever we are waiting for.
  void handleCommon(XEvent& event) {
    if (event.type == SelectionRequest) {
      serve(event.xselectionrequest);
    } else if (event.type == SelectionClear) {
      if (event.xselectionclear.selection == clipboard_) serving_.reset();
    } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete &&
               event.xproperty.window != window_) {
      advanceTransfer(event.xproperty.window, event.xproperty.atom);
    } else if (event.type == DestroyNotify) {
      Window gone = event.xdestroywindow.window;
      std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == gone; });
    } else if (event.type == fixesEvent_ + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
      if (n->selection != clipboard_) return;
      if (n->subtype == XFixesSetSelectionOwnerNotify) {
        if (n->owner != window_) ++changeCount_;
      } else {
        ++ownerGoneCount_;
      }
    }
  }

  // Wire size of a stored value (format 32 is stored as longs, sent as 4 bytes).
  static size_t storedUnit(int format) { return format == 32 ? sizeof(long) : format == 16 ? 2 : 1; }
  static size_t wireBytes(const SavedTarget& v) { return v.data.size() / storedUnit(v.format) * (v.format / 8); }

  void putProperty(Window requestor, Atom property, Atom type, int format, const char* data, size_t bytes) {
    XChangeProperty(display_, requestor, property, type, format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data), static_cast<int>(bytes / storedUnit(format)));
  }

  // Writes one answer into the requestor's property; false refuses it.
  bool answer(Window requestor, Atom target, Atom property) {
    if (!serving_) return false;
    if (target == targets_) {
      std::vector<long> atoms{static_cast<long>(targets_), static_cast<long>(multiple_),
                              static_cast<long>(timestamp_)};
      for (const auto& saved : *serving_)
        if (std::find(atoms.begin(), atoms.end(), static_cast<long>(saved.target)) == atoms.end())
          atoms.push_back(static_cast<long>(saved.target));
      putProperty(requestor, property, XA_ATOM, 32, reinterpret_cast<const char*>(atoms.data()),
                  atoms.size() * sizeof(long));
      return true;
    }
    if (target == timestamp_) {
      long time = static_cast<long>(ownedAt_);
      putProperty(requestor, property, XA_INTEGER, 32, reinterpret_cast<const char*>(&time), sizeof time);
      return true;
    }
    for (size_t i = 0; i < serving_->size(); ++i) {
      const auto& saved = (*serving_)[i];
      if (saved.target != target) continue;
      if (wireBytes(saved) <= maxPiece_) {
        putProperty(requestor, property, saved.type, saved.format, saved.data.data(), saved.data.size());
        return true;
      }
      // Too large for one request: announce INCR; the pieces follow as the
      // requestor deletes the property.
      if (transfers_.size() >= kMaxTransfers) return false;
      std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
      XSelectInput(display_, requestor, PropertyChangeMask | StructureNotifyMask);
      long size = static_cast<long>(std::min<size_t>(wireBytes(saved), 0x7fffffff));
      putProperty(requestor, property, incr_, 32, reinterpret_cast<const char*>(&size), sizeof size);
      transfers_.push_back({requestor, property, serving_, i, 0, Clock::now() + limits_.transferIdle});
      return true;
    }
    return false;
  }

  // Answers a paste from the saved clipboard while we hold it.
  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // An old requestor names no property: the target's name is used.
    Atom property = request.property == None ? request.target : request.property;
    const bool ours = request.selection == clipboard_ && serving_ &&
                      (request.time == CurrentTime || ownedAt_ == CurrentTime || request.time >= ownedAt_);
    if (ours && request.target == multiple_) {
      if (request.property != None && answerMultiple(request.requestor, request.property))
        reply.property = request.property;
    } else if (ours && answer(request.requestor, request.target, property)) {
      reply.property = property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  // MULTIPLE: the property holds (target, property) pairs; each is answered
  // on its own and a refused pair gets None in place of its property.
  bool answerMultiple(Window requestor, Atom property) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, requestor, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
      return false;
    std::vector<long> pairs;
    if (data) {
      if (format == 32) pairs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
      XFree(data);
    }
    if (format != 32 || pairs.size() < 2) return false;
    pairs.resize(pairs.size() / 2 * 2);
    for (size_t i = 0; i < pairs.size(); i += 2) {
      Atom target = static_cast<Atom>(pairs[i]), into = static_cast<Atom>(pairs[i + 1]);
      if (into == None || target == multiple_ || !answer(requestor, target, into)) pairs[i + 1] = None;
    }
    putProperty(requestor, property, type == None ? atomPair_ : type, 32, reinterpret_cast<const char*>(pairs.data()),
                pairs.size() * sizeof(long));
    return true;
  }

  void advanceTransfer(Window requestor, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    if (it == transfers_.end()) return;
    const auto& value = (*it->values)[it->index];
    const size_t unit = storedUnit(value.format);
    const size_t piece = std::max<size_t>(1, maxPiece_ / (value.format / 8)) * unit;
    const size_t n = std::min(piece, value.data.size() - it->offset);
    // The last piece is empty: it tells the requestor the value is complete.
    putProperty(requestor, property, value.type, value.format, value.data.data() + it->offset, n);
    XFlush(display_);
    if (n == 0) {
      transfers_.erase(it);
      forgetRequestor(requestor);
      return;
    }
    it->offset += n;
    it->deadline = Clock::now() + limits_.transferIdle;
  }

  // A requestor that stopped reading holds nothing of ours for longer than the idle limit.
  void dropStalledTransfers() {
    const auto now = Clock::now();
    std::vector<Window> dropped;
    std::erase_if(transfers_, [&](const Transfer& t) {
      if (t.deadline > now) return false;
      dropped.push_back(t.requestor);
      return true;
    });
    for (Window w : dropped) forgetRequestor(w);
    if (!dropped.empty()) XFlush(display_);
  }

  void forgetRequestor(Window requestor) {
    if (std::none_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; }))
      XSelectInput(display_, requestor, NoEventMask);
  }

  // Processes events until `done` says so or the deadline passes.
  bool waitFor(const std::function<bool(XEvent&)>& done, Clock::time_point deadline) {
    for (;;) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        handleCommon(event);
        if (done(event)) return true;
      }
      dropStalledTransfers();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, pollTimeout(static_cast<int>(left)));
    }
  }

  // Reads and deletes our property; nullopt when it is missing. A value over
  // `cap` bytes is read only up to about the cap (the caller decides).
  std::optional<SavedTarget> takeProperty(size_t cap, bool* more = nullptr) {
    SavedTarget out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property_, 0, static_cast<long>(cap / 4 + 1), True, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success)
      return std::nullopt;
    out.type = type;
    out.format = format;
    if (data) {
      out.data.assign(reinterpret_cast<char*>(data), count * storedUnit(format));
      XFree(data);
    }
    if (more) *more = after > 0;
    if (after > 0) XDeleteProperty(display_, window_, property_);  // a partial read leaves it behind
    if (type == None) return std::nullopt;
    return out;
  }

  // Cuts text to at most `cap` bytes at a character boundary.
  static void cutText(std::string& s, size_t cap) {
    if (s.size() <= cap) return;
    size_t at = cap;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    s.resize(at);
  }

  // One conversion of `selection` to `target`, INCR included; nullopt on
  // refusal, time-out, the owner going away, or a value over the size cap
  // (unless `cut`: then the value keeps its first `cap` bytes and `*cutOff` is set).
  std::optional<SavedTarget> convert(Atom selection, Atom target, Clock::duration limit, size_t cap,
                                     bool cut = false, bool* cutOff = nullptr) {
    const auto deadline = Clock::now() + limit;
    failure_ = Failure::Ok;
    const auto goneBefore = ownerGoneCount_;
    // (Only CLIPBOARD's owner is watched; a PRIMARY read waits for its answer.)
    auto ownerGone = [&] { return selection == clipboard_ && ownerGoneCount_ != goneBefore; };
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, selection, target, property_, window_, CurrentTime);
    XFlush(display_);
    bool refused = false;
    if (!waitFor(
            [&](XEvent& e) {
              if (ownerGone()) return true;
              if (e.type != SelectionNotify || e.xselection.requestor != window_ ||
                  e.xselection.selection != selection)
                return false;
              refused = e.xselection.property == None;
              return true;
            },
            deadline)) {
      failure_ = Failure::TimedOut;
      return std::nullopt;
    }
    if (refused || ownerGone()) {
      failure_ = refused ? Failure::Refused : Failure::OwnerGone;
      return std::nullopt;
    }
    bool more = false;
    auto value = takeProperty(cap, &more);
    if (!value) {
      failure_ = Failure::Refused;
      return std::nullopt;
    }
    if (value->type != incr_) {
      if (more || value->data.size() > cap) {
        if (!cut) {
          failure_ = Failure::TooLarge;
          return std::nullopt;
        }
        cutText(value->data, cap);
        if (cutOff) *cutOff = true;
      }
      value->target = target;
      return value;
    }
    // INCR: the owner sends pieces, each after we deleted the previous one.
    SavedTarget whole;
    whole.target = target;
    XFlush(display_);
    for (;;) {
      if (!waitFor(
              [&](XEvent& e) {
                if (ownerGone()) return true;
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                       e.xproperty.state == PropertyNewValue;
              },
              deadline)) {
        failure_ = Failure::TimedOut;
        return std::nullopt;
      }
      if (ownerGone()) {
        failure_ = Failure::OwnerGone;
        return std::nullopt;
      }
      auto chunk = takeProperty(cap);
      XFlush(display_);
      if (!chunk) {
        failure_ = Failure::Refused;
        return std::nullopt;
      }
      if (chunk->data.empty()) break;
      whole.type = chunk->type;
      whole.format = chunk->format;
      if (whole.data.size() + chunk->data.size() > cap) {
        if (!cut) {
          failure_ = Failure::TooLarge;
          return std::nullopt;
        }
        // Enough: the owner's side of the transfer times out on its own.
        whole.data += chunk->data;
        cutText(whole.data, cap);
        if (cutOff) *cutOff = true;
        XDeleteProperty(display_, window_, property_);
        return whole;
      }
      whole.data += chunk->data;
    }
    return whole;
  }

  std::vector<Atom> targetList(Atom selection, Clock::duration limit) {
    std::vector<Atom> atoms;
    auto value = convert(selection, targets_, limit, 64 * 1024);
    if (!value || value->format != 32) return atoms;
    const auto* list = reinterpret_cast<const long*>(value->data.data());
    for (size_t i = 0; i < value->data.size() / sizeof(long); ++i) atoms.push_back(static_cast<Atom>(list[i]));
    return atoms;
  }

  // The clipboard as it is now, target by target. `answered` is false when an
  // owner exists but did not answer in time.
  Saved saveClipboard(bool& answered) {
    answered = true;
    Saved saved;
    Window owner = XGetSelectionOwner(display_, clipboard_);
    if (owner == None) return saved;
    // Still serving an earlier restore: what we serve is the saved clipboard.
    if (owner == window_ && serving_) return *serving_;
    const auto deadline = Clock::now() + limits_.saveTime;
    auto targets = targetList(clipboard_, limits_.targetTime);
    if (targets.empty() && failure_ == Failure::TimedOut) answered = false;
    for (Atom target : targets) {
      if (std::find(skipped_.begin(), skipped_.end(), target) != skipped_.end()) continue;
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      if (auto value = convert(clipboard_, target, std::min<Clock::duration>(left, limits_.targetTime), limits_.textCap))
        saved.push_back(std::move(*value));
      else if (failure_ == Failure::TimedOut || failure_ == Failure::OwnerGone)
        break;  // one silent answer is enough: the rest would only add waiting
    }
    return saved;
  }

  std::optional<std::string> readText(Atom selection, const std::vector<Atom>& offered, bool* cutOff) {
    for (Atom target : {utf8_, textPlainUtf8_, XA_STRING}) {
      if (!offered.empty() && std::find(offered.begin(), offered.end(), target) == offered.end()) continue;
      if (auto value = convert(selection, target, limits_.readTime, limits_.textCap, true, cutOff))
        return value->data;
      if (failure_ == Failure::TimedOut || failure_ == Failure::OwnerGone) break;
    }
    return std::nullopt;
  }

  std::optional<std::string> readLink(const std::vector<Atom>& offered) {
    auto has = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
    for (Atom target : {mozUrlPriv_, chromiumSourceUrl_, mozUrl_, uriList_}) {
      if (!has(target)) continue;
      auto value = convert(clipboard_, target, limits_.readTime, 64 * 1024);
      if (!value) {
        if (failure_ == Failure::TimedOut || failure_ == Failure::OwnerGone) break;
        continue;
      }
      std::string text = decodeLinkTarget(value->data);
      std::string line = firstLine(text, target == uriList_);
      if (!line.empty()) return line;
    }
    return std::nullopt;
  }

  std::string windowClass(Window window, std::string* instance) {
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint)) return {};
    std::string cls = hint.res_class ? hint.res_class : "";
    if (instance) *instance = hint.res_name ? hint.res_name : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return cls;
  }

  Window activeWindow() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window window = None;
    if (XGetWindowProperty(display_, root_, netActiveWindow_, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      if (count == 1) window = *reinterpret_cast<Window*>(data);
      XFree(data);
    }
    if (window == None) {
      // No window manager: the focus window, walked up to a client window.
      int revert;
      XGetInputFocus(display_, &window, &revert);
      if (window == PointerRoot || window == None || window == root_) {
        // Focus follows the pointer: the top-level window under it.
        Window r, child = None;
        int rx, ry, wx, wy;
        unsigned mask;
        window = XQueryPointer(display_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask) ? child : None;
      }
      for (int depth = 0; window != None && window != root_ && depth < 16; ++depth) {
        if (!windowClass(window, nullptr).empty()) break;
        Window rootReturn, parent;
        Window* children = nullptr;
        unsigned n;
        if (!XQueryTree(display_, window, &rootReturn, &parent, &children, &n)) break;
        if (children) XFree(children);
        window = parent;
      }
      if (window == root_) window = None;
    }
    return window;
  }

  FrontAppSnapshot frontAppNow() {
    FrontAppSnapshot app;
    Window window = activeWindow();
    if (window == None) return app;
    app.window = window;
    app.name = windowClass(window, &app.appId);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, netWmPid_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      if (count == 1) app.pid = static_cast<int64_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return app;
  }

  bool modifiersHeld() {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask);
    if (mask & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) return true;
    // The trigger key itself: while it is down its passive grab is active and
    // our Ctrl+C would go to the grabbing client, not the application.
    char keys[32];
    XQueryKeymap(display_, keys);
    return std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; });
  }

  void pressCopy() {
    KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    KeyCode c = XKeysymToKeycode(display_, XK_c);
    XTestFakeKeyEvent(display_, control, True, CurrentTime);
    XTestFakeKeyEvent(display_, c, True, CurrentTime);
    XTestFakeKeyEvent(display_, c, False, CurrentTime);
    XTestFakeKeyEvent(display_, control, False, CurrentTime);
    XFlush(display_);
  }

  // The server's time now (a zero-length append to our own window), for
  // taking ownership with a real timestamp as requestors expect.
  Time serverTime() {
    XChangeProperty(display_, window_, timeProperty_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XFlush(display_);
    Time time = CurrentTime;
    waitFor(
        [&](XEvent& e) {
          if (e.type != PropertyNotify || e.xproperty.window != window_ || e.xproperty.atom != timeProperty_)
            return false;
          time = e.xproperty.time;
          return true;
        },
        Clock::now() + 200ms);
    return time;
  }

  // Takes CLIPBOARD back with what it held before the copy.
  void restore(Saved saved, bool previousOwnerAnswered) {
    if (saved.empty()) {
      // An owner that never answered left nothing to give back; the copy stays
      // rather than an empty clipboard.
      if (!previousOwnerAnswered) return;
      // Nothing was there before: the copied text does not stay behind.
      XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
      serving_.reset();
    } else {
      serving_ = std::make_shared<const Saved>(std::move(saved));
      ownedAt_ = serverTime();
      XSetSelectionOwner(display_, clipboard_, window_, ownedAt_);
      if (XGetSelectionOwner(display_, clipboard_) != window_) serving_.reset();
    }
    XFlush(display_);
  }

  CopyResult copyNow(const FrontAppSnapshot& app) {
    CopyResult result;
    // The trigger's own modifiers would turn Ctrl+C into another shortcut, and
    // its key still down would steer Ctrl+C to the hotkey's grab.
    const auto modifierDeadline = Clock::now() + kModifierWait;
    while (modifiersHeld() && Clock::now() < modifierDeadline) std::this_thread::sleep_for(15ms);
    // The user switched applications meanwhile: copying there would clip the wrong thing.
    if (app.window != 0) {
      auto now = frontAppNow();
      bool same = app.pid > 0 && now.pid > 0 ? now.pid == app.pid : now.window == app.window;
      if (!same) return result;
    }

    if (isTerminalClass(app.name) || isTerminalClass(app.appId)) {
      // Ctrl+C in a terminal interrupts; its selection is already PRIMARY.
      if (XGetSelectionOwner(display_, XA_PRIMARY) != None)
        result.text = readText(XA_PRIMARY, {}, &result.truncated);
      return result;
    }

    bool previousOwnerAnswered = true;
    auto saved = saveClipboard(previousOwnerAnswered);
    // Drain notifications so only the copy's own owner change counts.
    waitFor([](XEvent&) { return false; }, Clock::now());
    const auto before = changeCount_;
    pressCopy();
    const auto copyDeadline = Clock::now() + limits_.copyWait;
    bool changed = waitFor([&](XEvent&) { return changeCount_ != before; }, Clock::now() + limits_.copyWait / 2);
    if (!changed) {
      // A keystroke that arrived while the trigger's own grab was still active
      // went to the grabbing client, not the application: once more.
      pressCopy();
      changed = waitFor([&](XEvent&) { return changeCount_ != before; }, copyDeadline);
    }
    if (!changed) return result;
    auto problem = [&] {
      if (failure_ == Failure::OwnerGone || XGetSelectionOwner(display_, clipboard_) == None)
        return CopyProblem::OwnerGone;
      return failure_ == Failure::TimedOut ? CopyProblem::OwnerSilent : CopyProblem::Ok;
    };
    auto offered = targetList(clipboard_, limits_.readTime);
    if (offered.empty() && (result.problem = problem()) != CopyProblem::Ok) {
      restore(std::move(saved), previousOwnerAnswered);
      return result;
    }
    result.text = readText(clipboard_, offered, &result.truncated);
    if (!result.text) result.problem = problem();
    if (result.problem == CopyProblem::Ok) {
      if (std::find(offered.begin(), offered.end(), html_) != offered.end())
        if (auto html = convert(clipboard_, html_, limits_.readTime, limits_.textCap)) result.html = decodeLinkTarget(html->data);
      for (Atom target : {rtf_, applicationRtf_}) {
        if (std::find(offered.begin(), offered.end(), target) == offered.end()) continue;
        if (auto rtf = convert(clipboard_, target, limits_.readTime, limits_.textCap)) result.rtf = std::move(rtf->data);
        break;
      }
      result.pasteboardLink = readLink(offered);
    }
    restore(std::move(saved), previousOwnerAnswered);
    return result;
  }

  static constexpr size_t kMaxTransfers = 64;

  Display* display_;
  int fixesEvent_;
  X11SelectionLimits limits_;
  size_t maxPiece_ = 0;
  Window root_ = None, window_ = None;
  Atom clipboard_, targets_, multiple_, timestamp_, atomPair_, incr_, property_, timeProperty_, utf8_, html_,
      rtf_, applicationRtf_, textPlainUtf8_;
  Atom mozUrlPriv_, chromiumSourceUrl_, mozUrl_, uriList_, netActiveWindow_, netWmPid_;
  std::vector<Atom> skipped_;
  // Thread only, from here to the mutex.
  std::shared_ptr<const Saved> serving_;
  Time ownedAt_ = CurrentTime;
  std::vector<Transfer> transfers_;
  uint64_t changeCount_ = 0;
  uint64_t ownerGoneCount_ = 0;
  Failure failure_ = Failure::Ok;  // of the last convert()
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::function<void()>> jobs_;
  std::thread thread_;
};

// The XWAYLAND extension (newer servers), else the input devices every
// XWayland names after itself.
bool isXWayland(Display* d) {
  int opcode, event, error;
  if (XQueryExtension(d, "XWAYLAND", &opcode, &event, &error)) return true;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  bool found = false;
  for (int i = 0; devices && i < count && !found; ++i)
    found = devices[i].name && std::strncmp(devices[i].name, "xwayland-", 9) == 0;
  if (devices) XFreeDeviceList(devices);
  return found;
}

}  // namespace

Result<std::shared_ptr<SelectionSource>> makeX11SelectionSource(std::string display, X11SelectionLimits limits) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) return fail("cannot open the X display");
  int fixesEvent = 0, fixesError = 0, xtestEvent, xtestError, major, minor;
  if (!XFixesQueryExtension(d, &fixesEvent, &fixesError)) {
    XCloseDisplay(d);
    return fail("the X server has no XFIXES");
  }
  if (!XTestQueryExtension(d, &xtestEvent, &xtestError, &major, &minor)) {
    XCloseDisplay(d);
    return fail("the X server has no XTEST");
  }
  // XWayland: our keystrokes and selection owners reach X11 windows only, so
  // with a native Wayland window in front the copy would silently miss.
  if (isXWayland(d)) {
    XCloseDisplay(d);
    return fail("the X server is XWayland: a simulated copy reaches X11 windows only");
  }
  return std::shared_ptr<SelectionSource>(std::make_shared<X11Selection>(d, fixesEvent, limits));
}

}  // namespace corvane::platform
