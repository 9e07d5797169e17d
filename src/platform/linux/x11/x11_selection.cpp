#include "platform/linux/x11/x11_selection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/clip_targets.h"
#include "platform/linux/connection_jobs.h"
#include "platform/linux/copy_path.h"
#include "platform/linux/x11/x11_display.h"

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One value of the clipboard we serve: the target it answers and the bytes
// as the owner gave them (format 32 as longs).
struct SavedTarget {
  Atom target = None;
  ClipboardValue value;
};

class X11Selection final : public SelectionSource, private CopyTransport {
 public:
  X11Selection(Display* display, int fixesEvent, X11SelectionLimits limits)
      : display_(display), fixesEvent_(fixesEvent), limits_(limits) {
    quietX11Errors(display_, true);
    root_ = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    auto atom = [&](const char* name) { return atomNamed(name); };
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    multiple_ = atom("MULTIPLE");
    timestamp_ = atom("TIMESTAMP");
    atomPair_ = atom("ATOM_PAIR");
    incr_ = atom("INCR");
    property_ = atom("CORVANE_SELECTION");
    timeProperty_ = atom("CORVANE_TIME");
    for (const auto& name : kRules.textTypes) atom(name.c_str());
    for (const char* name : {"text/html", "text/rtf", "application/rtf"}) atom(name);
    for (const char* name : kClipLinkTargets) atom(name);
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
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Selection() override {
    jobs_.stop();
    jobs_.wake();
    if (thread_.joinable()) thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    quietX11Errors(display_, false);
  }

  FrontAppSnapshot frontApp() override {
    return jobs_.run<FrontAppSnapshot>([this] { return appInFront(); });
  }

  std::optional<std::string> readSelection(const FrontAppSnapshot&) override { return std::nullopt; }

  CopyResult copySelection(const FrontAppSnapshot& app) override {
    return jobs_.run<CopyResult>(
        [this, app] { return copyThroughClipboard(*this, app, kRules, copyPathLimits(limits_)); });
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
      std::vector<ConnectionJobs::Job> jobs;
      if (!jobs_.take(jobs)) return;
      for (auto& job : jobs) job();
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        handleCommon(event);
      }
      dropStalledTransfers();
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {jobs_.wakeFd(), POLLIN, 0}};
      ::poll(fds, 2, pollTimeout(1000));
      if (fds[1].revents & POLLIN) jobs_.drainWake();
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
  static size_t wireBytes(const ClipboardValue& v) { return v.data.size() / storedUnit(v.format) * (v.format / 8); }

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
      if ((*serving_)[i].target != target) continue;
      const auto& saved = (*serving_)[i].value;
      if (wireBytes(saved) <= maxPiece_) {
        putProperty(requestor, property, static_cast<Atom>(saved.encoding), saved.format, saved.data.data(),
                    saved.data.size());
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
    const auto& value = (*it->values)[it->index].value;
    const size_t unit = storedUnit(value.format);
    const size_t piece = std::max<size_t>(1, maxPiece_ / (value.format / 8)) * unit;
    const size_t n = std::min(piece, value.data.size() - it->offset);
    // The last piece is empty: it tells the requestor the value is complete.
    putProperty(requestor, property, static_cast<Atom>(value.encoding), value.format, value.data.data() + it->offset,
                n);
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
  std::optional<ClipboardValue> takeProperty(size_t cap, bool* more = nullptr) {
    ClipboardValue out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property_, 0, static_cast<long>(cap / 4 + 1), True, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success)
      return std::nullopt;
    out.encoding = type;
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
  std::optional<ClipboardValue> convert(Atom selection, Atom target, Clock::time_point deadline, size_t cap,
                                        bool cut = false, bool* cutOff = nullptr) {
    failure_ = ReadFailure::Ok;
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
      failure_ = ReadFailure::TimedOut;
      return std::nullopt;
    }
    if (refused || ownerGone()) {
      failure_ = refused ? ReadFailure::Refused : ReadFailure::OwnerGone;
      return std::nullopt;
    }
    bool more = false;
    auto value = takeProperty(cap, &more);
    if (!value) {
      failure_ = ReadFailure::Refused;
      return std::nullopt;
    }
    if (value->encoding != incr_) {
      if (more || value->data.size() > cap) {
        if (!cut) {
          failure_ = ReadFailure::TooLarge;
          return std::nullopt;
        }
        cutText(value->data, cap);
        if (cutOff) *cutOff = true;
      }
      return value;
    }
    // INCR: the owner sends pieces, each after we deleted the previous one.
    ClipboardValue whole;
    XFlush(display_);
    for (;;) {
      if (!waitFor(
              [&](XEvent& e) {
                if (ownerGone()) return true;
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                       e.xproperty.state == PropertyNewValue;
              },
              deadline)) {
        failure_ = ReadFailure::TimedOut;
        return std::nullopt;
      }
      if (ownerGone()) {
        failure_ = ReadFailure::OwnerGone;
        return std::nullopt;
      }
      auto chunk = takeProperty(cap);
      XFlush(display_);
      if (!chunk) {
        failure_ = ReadFailure::Refused;
        return std::nullopt;
      }
      if (chunk->data.empty()) break;
      whole.encoding = chunk->encoding;
      whole.format = chunk->format;
      if (whole.data.size() + chunk->data.size() > cap) {
        if (!cut) {
          failure_ = ReadFailure::TooLarge;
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

  std::vector<Atom> targetList(Atom selection, Clock::time_point deadline) {
    std::vector<Atom> atoms;
    auto value = convert(selection, targets_, deadline, 64 * 1024);
    if (!value || value->format != 32) return atoms;
    const auto* list = reinterpret_cast<const long*>(value->data.data());
    for (size_t i = 0; i < value->data.size() / sizeof(long); ++i) atoms.push_back(static_cast<Atom>(list[i]));
    return atoms;
  }

  // ---- atoms and their names (remembered both ways: the copy path names
  // targets, serving compares atoms)

  Atom atomNamed(const std::string& name) {
    if (auto it = atomsByName_.find(name); it != atomsByName_.end()) return it->second;
    Atom atom = XInternAtom(display_, name.c_str(), False);
    remember(atom, name);
    return atom;
  }

  void remember(Atom atom, const std::string& name) {
    atomsByName_.emplace(name, atom);
    namesByAtom_.emplace(atom, name);
  }

  // The names of `atoms`, those not yet known asked for in one request. An
  // atom the server cannot name keeps a name of its own, so it is still read.
  std::vector<std::string> namesOf(const std::vector<Atom>& atoms) {
    std::vector<Atom> unknown;
    for (Atom atom : atoms)
      if (!namesByAtom_.count(atom) && std::find(unknown.begin(), unknown.end(), atom) == unknown.end())
        unknown.push_back(atom);
    if (!unknown.empty()) {
      std::vector<char*> names(unknown.size(), nullptr);
      XGetAtomNames(display_, unknown.data(), static_cast<int>(unknown.size()), names.data());
      for (size_t i = 0; i < unknown.size(); ++i) {
        remember(unknown[i], names[i] ? names[i] : "#atom " + std::to_string(unknown[i]));
        if (names[i]) XFree(names[i]);
      }
    }
    std::vector<std::string> out;
    for (Atom atom : atoms) out.push_back(namesByAtom_.at(atom));
    return out;
  }

  // ---- the copy path's transport

  static inline const CopyPathRules kRules{{"UTF8_STRING", "text/plain;charset=utf-8", "STRING"},
                                           /*emptyTextTriesNext=*/false,
                                           /*copyKeyTwice=*/true};

  SelectionId currentClipboard() override {
    return XGetSelectionOwner(display_, clipboard_) == None ? 0 : clipboard_;
  }
  SelectionId currentPrimary() override { return XGetSelectionOwner(display_, XA_PRIMARY) == None ? 0 : XA_PRIMARY; }

  TypeList listTypes(SelectionId selection, MonoTime deadline) override {
    // A terminal's PRIMARY is not asked for its targets: every text target is tried.
    if (selection != clipboard_) return {};
    auto atoms = targetList(clipboard_, deadline);
    if (atoms.empty()) return {};
    return {namesOf(atoms), true};
  }

  bool worthSaving(const std::string& type) override {
    return std::find(skipped_.begin(), skipped_.end(), atomNamed(type)) == skipped_.end();
  }

  std::optional<ClipboardValue> readType(SelectionId selection, const std::string& type, MonoTime deadline,
                                         size_t cap, bool cut, bool* cutOff) override {
    if (!selection) {
      failure_ = ReadFailure::Refused;
      return std::nullopt;
    }
    auto value = convert(static_cast<Atom>(selection), atomNamed(type), deadline, cap, cut, cutOff);
    if (value) value->type = type;
    return value;
  }

  ReadFailure lastFailure() const override { return failure_; }

  CopyProblem copyProblem() override {
    auto problem = copyProblemOf(failure_);
    if (problem != CopyProblem::OwnerGone && XGetSelectionOwner(display_, clipboard_) == None)
      return CopyProblem::OwnerGone;
    return problem;
  }

  std::optional<std::vector<ClipboardValue>> stillServing() override {
    if (!serving_ || XGetSelectionOwner(display_, clipboard_) != window_) return std::nullopt;
    std::vector<ClipboardValue> values;
    for (const auto& saved : *serving_) values.push_back(saved.value);
    return values;
  }

  // Drains notifications first, so only the copy's own owner change counts.
  uint64_t clipboardChanges() override {
    waitFor([](XEvent&) { return false; }, Clock::now());
    return changeCount_;
  }

  bool waitForChange(uint64_t before, MonoTime deadline) override {
    return waitFor([&](XEvent&) { return changeCount_ != before; }, deadline);
  }

  FrontAppSnapshot appInFront() override { return x11FrontApp(display_, netActiveWindow_, netWmPid_); }

  // The trigger's modifiers or its key still down.
  bool modifiersHeld() override { return x11KeysHeld(display_); }

  bool sendCopyKey() override {
    KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    KeyCode c = XKeysymToKeycode(display_, XK_c);
    XTestFakeKeyEvent(display_, control, True, CurrentTime);
    XTestFakeKeyEvent(display_, c, True, CurrentTime);
    XTestFakeKeyEvent(display_, c, False, CurrentTime);
    XTestFakeKeyEvent(display_, control, False, CurrentTime);
    XFlush(display_);
    return true;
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

  // Takes CLIPBOARD back with what it held before the copy (nothing: no owner).
  void serveBack(std::vector<ClipboardValue> values) override {
    if (values.empty()) {
      XSetSelectionOwner(display_, clipboard_, None, CurrentTime);
      serving_.reset();
    } else {
      auto saved = std::make_shared<Saved>();
      for (auto& value : values) saved->push_back({atomNamed(value.type), std::move(value)});
      serving_ = std::move(saved);
      ownedAt_ = serverTime();
      XSetSelectionOwner(display_, clipboard_, window_, ownedAt_);
      if (XGetSelectionOwner(display_, clipboard_) != window_) serving_.reset();
    }
    XFlush(display_);
  }

  static constexpr size_t kMaxTransfers = 64;

  Display* display_;
  int fixesEvent_;
  X11SelectionLimits limits_;
  size_t maxPiece_ = 0;
  Window root_ = None, window_ = None;
  Atom clipboard_, targets_, multiple_, timestamp_, atomPair_, incr_, property_, timeProperty_, netActiveWindow_,
      netWmPid_;
  std::vector<Atom> skipped_;
  std::map<std::string, Atom> atomsByName_;
  std::map<Atom, std::string> namesByAtom_;
  // Thread only, from here to the mutex.
  std::shared_ptr<const Saved> serving_;
  Time ownedAt_ = CurrentTime;
  std::vector<Transfer> transfers_;
  uint64_t changeCount_ = 0;
  uint64_t ownerGoneCount_ = 0;
  ReadFailure failure_ = ReadFailure::Ok;  // of the last convert()
  ConnectionJobs jobs_;
  std::thread thread_;
};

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
