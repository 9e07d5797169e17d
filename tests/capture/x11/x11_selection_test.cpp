// The X11 copy path against a real X server: a private Xvfb started for this
// program, with a test "application" and a test "previous owner" on their own
// connections and threads, and a requestor on the test's thread. Skipped only
// when Xvfb is not installed.
// GoogleTest and our headers come before Xlib's, whose macros (None, Bool…)
// would rename their identifiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/clip_pipeline.h"
#include "platform/linux/x11/x11_selection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::IsSupersetOf;

// ---- A private X server for the whole program.

pid_t xvfbPid = 0;
std::string xDisplay;

bool startXvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  xvfbPid = ::fork();
  if (xvfbPid == 0) {
    // The server ends with this program, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The pipe took the lowest free numbers, so its write end is above 3 and
    // dup2 gives the server a copy without close-on-exec.
    ::dup2(fds[1], 3);
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (xvfbPid < 0) {
    ::close(fds[0]);
    xvfbPid = 0;
    return false;
  }
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return false;
  xDisplay = ":" + number;
  // The server is ready once it has written its number.
  Display* d = XOpenDisplay(xDisplay.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

void stopXvfb() {
  if (xvfbPid > 0) {
    ::kill(xvfbPid, SIGTERM);
    ::waitpid(xvfbPid, nullptr, 0);
    xvfbPid = 0;
  }
}

// Processes events of `d` until `done` accepts one or the deadline passes.
bool waitEvent(Display* d, Clock::time_point deadline, const std::function<bool(XEvent&)>& done) {
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (done(e)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

std::string bytesOf(unsigned char* data, unsigned long count, int format) {
  size_t unit = format == 32 ? sizeof(long) : format / 8;
  return data ? std::string(reinterpret_cast<char*>(data), count * unit) : std::string();
}

// ---- A clipboard owner of our own: serves its targets (INCR above `piece`
// bytes), or stays silent, or goes away when first asked.

class TestOwner {
 public:
  enum class OnCopy { Own, Ignore, OwnSilent, OwnThenExit };

  std::map<std::string, std::string> copyContent;  // what Ctrl+C offers (target name → bytes)
  OnCopy onCopy = OnCopy::Own;
  size_t piece = 64 * 1024;  // INCR above this
  std::atomic<bool> silent = false;

  explicit TestOwner(const char* windowClass) {
    d_ = XOpenDisplay(xDisplay.c_str());
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("testapp"), const_cast<char*>(windowClass)};
    XSetClassHint(d_, window_, &hint);
    long pid = ::getpid();
    XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSelectInput(d_, window_, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    incr_ = XInternAtom(d_, "INCR", False);
    keyC_ = XKeysymToKeycode(d_, XK_c);
    XSync(d_, False);
    ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
  }
  ~TestOwner() {
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
    ::close(wake_[0]), ::close(wake_[1]);
  }

  // Maps the window and gives it the keyboard focus: the front application.
  void focus() {
    XMapRaised(d_, window_);
    waitEvent(d_, Clock::now() + 2s, [](XEvent& e) { return e.type == MapNotify; });
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  FrontAppSnapshot snapshot() const { return {::getpid(), "testapp", "testapp", window_}; }

  // Takes CLIPBOARD now with `content` (the user's clipboard before the clip).
  void own(std::map<std::string, std::string> content) {
    offered_ = std::move(content);
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
  }
  void start() {
    thread_ = std::thread([this] { loop(); });
  }
  int requestsSeen() const { return requests_; }

 private:
  struct Sending {
    Window requestor;
    Atom property, type;
    std::string data;
    size_t offset = 0;
  };

  void loop() {
    while (!stop_ && d_) {
      while (d_ && XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        handle(e);
      }
      if (!d_) return;
      pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, 200);
    }
  }

  void handle(XEvent& e) {
    if (e.type == KeyPress && e.xkey.keycode == keyC_ && (e.xkey.state & ControlMask)) {
      if (onCopy == OnCopy::Ignore) return;
      offered_ = copyContent;
      if (onCopy == OnCopy::OwnSilent) silent = true;
      XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
      XFlush(d_);
    } else if (e.type == SelectionRequest) {
      ++requests_;
      if (onCopy == OnCopy::OwnThenExit && !offered_.empty() && offered_ == copyContent) {
        // The application quits while the copy is being read.
        XCloseDisplay(d_);
        d_ = nullptr;
        return;
      }
      if (silent) return;
      answer(e.xselectionrequest);
    } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      for (auto it = sending_.begin(); it != sending_.end(); ++it) {
        if (it->requestor != e.xproperty.window || it->property != e.xproperty.atom) continue;
        size_t n = std::min(piece, it->data.size() - it->offset);
        XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
        it->offset += n;
        if (n == 0) sending_.erase(it);
        XFlush(d_);
        break;
      }
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{SelectionNotify, 0, True, r.display, r.requestor, r.selection, r.target, None, r.time};
    if (r.target == targets_) {
      std::vector<long> atoms{static_cast<long>(targets_)};
      for (const auto& [name, _] : offered_) atoms.push_back(static_cast<long>(XInternAtom(d_, name.c_str(), False)));
      XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = r.property;
    } else {
      char* name = XGetAtomName(d_, r.target);
      auto it = offered_.find(name ? name : "");
      if (name) XFree(name);
      if (it != offered_.end()) {
        const std::string& data = it->second;
        if (data.size() > piece) {
          XSelectInput(d_, r.requestor, PropertyChangeMask);
          long size = static_cast<long>(data.size());
          XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          sending_.push_back({r.requestor, r.property, r.target, data});
        } else {
          XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        }
        reply.property = r.property;
      }
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  Display* d_ = nullptr;
  Window window_ = None;
  Atom clipboard_, targets_, incr_;
  KeyCode keyC_;
  std::map<std::string, std::string> offered_;
  std::vector<Sending> sending_;
  std::atomic<int> requests_ = 0;
  std::atomic<bool> stop_ = false;
  int wake_[2];
  std::thread thread_;
};

// ---- A requestor on the test's thread (INCR understood).

class Requestor {
 public:
  Requestor() {
    d_ = XOpenDisplay(xDisplay.c_str());
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
    property_ = atom("TEST_PROPERTY");
  }
  ~Requestor() { XCloseDisplay(d_); }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  Display* display() { return d_; }
  Window window() const { return window_; }

  // Asks for the conversion; the reply's property (None when refused) or nullopt on time-out.
  std::optional<Atom> ask(Atom target, Atom property, Clock::duration limit = 2s) {
    XConvertSelection(d_, atom("CLIPBOARD"), target, property, window_, CurrentTime);
    XFlush(d_);
    std::optional<Atom> answered;
    waitEvent(d_, Clock::now() + limit, [&](XEvent& e) {
      if (e.type != SelectionNotify || e.xselection.requestor != window_) return false;
      answered = e.xselection.property;
      return true;
    });
    return answered;
  }

  struct Value {
    Atom type = None;
    int format = 0;
    std::string data;
  };
  Value take(Atom property, bool remove = true) {
    Value v;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, window_, property, 0, 0x1fffffff, remove, AnyPropertyType, &v.type, &v.format, &count,
                       &after, &data);
    v.data = bytesOf(data, count, v.format);
    if (data) XFree(data);
    return v;
  }

  // The whole value of CLIPBOARD as `target` (INCR read piece by piece).
  std::optional<std::string> read(const char* target, int* pieces = nullptr) {
    auto answered = ask(atom(target), property_);
    if (!answered || *answered == None) return std::nullopt;
    auto first = take(property_);
    if (first.type != atom("INCR")) return first.data;
    std::string whole;
    for (int n = 0;; ++n) {
      bool got = waitEvent(d_, Clock::now() + 2s, [&](XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
      });
      if (!got) return std::nullopt;
      auto chunk = take(property_);
      if (chunk.data.empty()) {
        if (pieces) *pieces = n;
        return whole;
      }
      whole += chunk.data;
    }
  }

 private:
  Display* d_;
  Window window_;
  Atom property_;
};

// ---- The tests.

class X11SelectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XInitThreads();
    ready_ = startXvfb();
    if (!ready_) stopXvfb();
  }
  static void TearDownTestSuite() { stopXvfb(); }
  void SetUp() override {
    if (ready_) return;
    // Installed but unusable is a failure; only a missing server skips.
    if (::access("/usr/bin/Xvfb", X_OK) == 0) FAIL() << "Xvfb did not start";
    GTEST_SKIP() << "Xvfb is not installed: the X11 copy path needs an X server";
  }

  std::shared_ptr<SelectionSource> source(X11SelectionLimits limits = {}) {
    auto made = makeX11SelectionSource(xDisplay, limits);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  static inline bool ready_ = false;
};

std::string pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// The user's clipboard, larger than one request, survives a clip: read in
// INCR pieces before the copy, served back in INCR pieces after it, with
// TARGETS, TIMESTAMP and MULTIPLE answered as requestors expect.
TEST_F(X11SelectionTest, LargeClipboardIsReadAndServedBackInPieces) {
  const std::string big = pattern(3'000'000);
  TestOwner previous("previous");
  previous.own({{"UTF8_STRING", big}, {"text/html", "<b>before</b>"}});
  previous.start();
  TestOwner app("testapp");
  app.copyContent = {{"UTF8_STRING", "picked words"},
                     {"text/html", "<table><tr><td>picked</td></tr></table>"},
                     {"text/uri-list", "# comment\nhttps://example.com/page\n"}};
  app.focus();
  app.start();

  auto selection = source({.maxPieceBytes = 100'000});
  auto copied = selection->copySelection(app.snapshot());
  EXPECT_EQ(copied.text, "picked words");
  EXPECT_EQ(copied.html, "<table><tr><td>picked</td></tr></table>");
  EXPECT_EQ(copied.pasteboardLink, "https://example.com/page");
  EXPECT_EQ(copied.problem, CopyProblem::Ok);

  Requestor r;
  int pieces = 0;
  auto text = r.read("UTF8_STRING", &pieces);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), big.size());
  EXPECT_TRUE(*text == big) << "the restored clipboard differs from the saved one";
  EXPECT_EQ(pieces, 30) << "3,000,000 bytes in pieces of at most 100,000";
  EXPECT_EQ(r.read("text/html"), "<b>before</b>");

  // TARGETS: every saved target once, with the ones a selection owner answers itself.
  auto targetsProperty = r.atom("T");
  ASSERT_EQ(r.ask(r.atom("TARGETS"), targetsProperty), targetsProperty);
  auto list = r.take(targetsProperty);
  ASSERT_EQ(list.format, 32);
  std::vector<Atom> atoms(reinterpret_cast<const long*>(list.data.data()),
                          reinterpret_cast<const long*>(list.data.data()) + list.data.size() / sizeof(long));
  EXPECT_THAT(atoms, IsSupersetOf({r.atom("TARGETS"), r.atom("MULTIPLE"), r.atom("TIMESTAMP"),
                                   r.atom("UTF8_STRING"), r.atom("text/html")}));
  EXPECT_EQ(std::count(atoms.begin(), atoms.end(), r.atom("UTF8_STRING")), 1);

  auto stamp = r.atom("S");
  ASSERT_EQ(r.ask(r.atom("TIMESTAMP"), stamp), stamp);
  auto time = r.take(stamp);
  ASSERT_EQ(time.format, 32);
  EXPECT_NE(*reinterpret_cast<const long*>(time.data.data()), 0) << "ownership was taken with a real time";

  // MULTIPLE: each pair answered on its own, a refused one set to None.
  Atom p1 = r.atom("P1"), p2 = r.atom("P2"), p3 = r.atom("P3"), pairsProperty = r.atom("PAIRS");
  long pairs[] = {static_cast<long>(r.atom("text/html")), static_cast<long>(p1),
                  static_cast<long>(r.atom("image/png")), static_cast<long>(p2),
                  static_cast<long>(r.atom("TARGETS")), static_cast<long>(p3)};
  XChangeProperty(r.display(), r.window(), pairsProperty, r.atom("ATOM_PAIR"), 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(pairs), 6);
  ASSERT_EQ(r.ask(r.atom("MULTIPLE"), pairsProperty), pairsProperty);
  auto answered = r.take(pairsProperty);
  ASSERT_EQ(answered.data.size(), 6 * sizeof(long));
  const auto* back = reinterpret_cast<const long*>(answered.data.data());
  EXPECT_EQ(back[1], static_cast<long>(p1));
  EXPECT_EQ(back[3], static_cast<long>(None)) << "a target we do not have is refused within MULTIPLE";
  EXPECT_EQ(back[5], static_cast<long>(p3));
  EXPECT_EQ(r.take(p1).data, "<b>before</b>");
  EXPECT_EQ(r.take(p3).format, 32);

  // A property-less (old) requestor gets the target's name as the property.
  ASSERT_EQ(r.ask(r.atom("text/html"), None), r.atom("text/html"));
  EXPECT_EQ(r.take(r.atom("text/html")).data, "<b>before</b>");
}

// A requestor that starts an INCR transfer and never reads on is dropped
// after the idle limit; others are answered meanwhile and afterwards, also
// after requestors that went away.
TEST_F(X11SelectionTest, RequestorThatStopsReadingIsDropped) {
  const std::string big = pattern(500'000);
  TestOwner previous("previous");
  previous.own({{"UTF8_STRING", big}});
  previous.start();
  TestOwner app("testapp");
  app.copyContent = {{"UTF8_STRING", "x"}};
  app.focus();
  app.start();
  auto selection = source({.transferIdle = 300ms, .maxPieceBytes = 50'000});
  (void)selection->copySelection(app.snapshot());

  Requestor stalled;
  Atom property = stalled.atom("STALLED");
  ASSERT_EQ(stalled.ask(stalled.atom("UTF8_STRING"), property), property);
  EXPECT_EQ(stalled.take(property, /*remove=*/false).type, stalled.atom("INCR"));

  Requestor other;
  EXPECT_EQ(other.read("UTF8_STRING"), big) << "a stalled transfer holds up nobody else";

  std::this_thread::sleep_for(600ms);  // past the idle limit
  XDeleteProperty(stalled.display(), stalled.window(), property);
  XFlush(stalled.display());
  bool pieceCame = waitEvent(stalled.display(), Clock::now() + 400ms, [&](XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
  });
  EXPECT_FALSE(pieceCame) << "the dropped transfer went on";
  EXPECT_EQ(other.read("UTF8_STRING"), big);

  // Requests for a window that no longer exists (its client quit) are
  // answered into nothing: the errors they cause end neither the transfer
  // loop nor the program.
  {
    Requestor quitter;
    Atom quitProperty = quitter.atom("QUIT");
    ASSERT_EQ(quitter.ask(quitter.atom("UTF8_STRING"), quitProperty), quitProperty);
  }  // closed mid-transfer
  Window owner = XGetSelectionOwner(other.display(), other.atom("CLIPBOARD"));
  ASSERT_NE(owner, static_cast<Window>(None));
  for (const char* target : {"UTF8_STRING", "TARGETS", "MULTIPLE"}) {
    XEvent forged{};
    forged.xselectionrequest = {SelectionRequest, 0, True, other.display(), owner, 0x3fffff0,
                                other.atom("CLIPBOARD"), other.atom(target), other.atom("GONE"), CurrentTime};
    XSendEvent(other.display(), owner, False, NoEventMask, &forged);
  }
  XSync(other.display(), False);
  EXPECT_EQ(other.read("UTF8_STRING"), big);
}

// The hard copies: what the clip gets, the status it shows, and the user's
// clipboard afterwards.
TEST_F(X11SelectionTest, HardCopiesKeepTheClipOrSayWhyAndRestoreTheClipboard) {
  const std::string tenMegabytes = pattern(10u << 20);
  struct Case {
    const char* name;
    TestOwner::OnCopy onCopy;
    std::string copied;
    X11SelectionLimits limits;
    std::optional<std::string> text;  // what the copy gives
    CopyProblem problem;
    bool truncated = false;
  };
  const Case cases[] = {
      {"10 MB selection", TestOwner::OnCopy::Own, tenMegabytes, {.readTime = 5000ms}, tenMegabytes, CopyProblem::Ok},
      {"over the text cap", TestOwner::OnCopy::Own, pattern(300'000), {.readTime = 5000ms, .textCap = 200'000},
       pattern(200'000), CopyProblem::Ok, true},
      {"invalid UTF-8 and NUL", TestOwner::OnCopy::Own, std::string("a\xff\0b\xc3", 5), {},
       std::string("a\xff\0b\xc3", 5), CopyProblem::Ok},
      {"owner never answers", TestOwner::OnCopy::OwnSilent, "lost", {}, std::nullopt, CopyProblem::OwnerSilent},
      {"app exits mid-copy", TestOwner::OnCopy::OwnThenExit, "lost", {}, std::nullopt, CopyProblem::OwnerGone},
      {"app copies nothing", TestOwner::OnCopy::Ignore, "", {}, std::nullopt, CopyProblem::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOwner previous("previous");
    previous.own({{"UTF8_STRING", "the user's clipboard"}});
    previous.start();
    TestOwner app("testapp");
    app.onCopy = c.onCopy;
    app.copyContent = {{"UTF8_STRING", c.copied}};
    app.piece = 256 * 1024;
    app.focus();
    app.start();

    auto selection = source(c.limits);
    auto copied = selection->copySelection(app.snapshot());
    EXPECT_EQ(copied.text.has_value(), c.text.has_value());
    if (copied.text && c.text) {
      EXPECT_TRUE(*copied.text == *c.text) << copied.text->size() << " bytes";
    }
    EXPECT_EQ(copied.problem, c.problem);
    EXPECT_EQ(copied.truncated, c.truncated);
    Requestor r;
    EXPECT_EQ(r.read("UTF8_STRING"), "the user's clipboard");
  }
  // What the pipeline makes of the raw bytes: bad sequences replaced, NUL dropped.
  EXPECT_EQ(capture::normalizeClipText(std::string("a\xff\0b\xc3", 5)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// The user's clipboard owner never answers: the copy still clips, and the
// copied text stays rather than an emptied clipboard.
TEST_F(X11SelectionTest, SilentPreviousOwnerStillLetsTheClipThrough) {
  TestOwner previous("previous");
  previous.own({{"UTF8_STRING", "unreachable"}});
  previous.silent = true;
  previous.start();
  TestOwner app("testapp");
  app.copyContent = {{"UTF8_STRING", "fresh"}};
  app.focus();
  app.start();
  auto copied = source()->copySelection(app.snapshot());
  EXPECT_EQ(copied.text, "fresh");
  Requestor r;
  EXPECT_EQ(r.read("UTF8_STRING"), "fresh");
}

}  // namespace
}  // namespace corvane::platform
