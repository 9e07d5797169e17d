// The Wayland copy path against a real compositor. wayland_e2e.sh starts a
// headless sway as an unprivileged user and runs this program as that user
// with WAYLAND_DISPLAY and CORVANE_FIXTURE (the GTK fixture) set; the fixture
// runs as a native Wayland client, and a second clipboard connection of the
// test plays the previous clipboard owner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/atspi/atspi_access.h"
#include "platform/linux/wayland/wayland_selection.h"
#include "platform/linux/x11/x11_selection.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// The GTK fixture as a native Wayland window (it takes the focus when mapped;
// keys reach it once it logs "focus-in").
class Fixture {
 public:
  explicit Fixture(std::vector<std::string> args) {
    log_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/fixture-" + std::to_string(++count_) + ".log";
    std::remove(log_.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setenv("GDK_BACKEND", "wayland", 1);
      std::vector<std::string> all{std::getenv("CORVANE_FIXTURE"), "--log", log_};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Fixture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (countLines(log(), line) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string log() const { return readFile(log_); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::string log_;
};

std::string bigText(size_t bytes) {
  std::string s;
  s.reserve(bytes);
  for (size_t i = 0; s.size() < bytes; ++i) s += "line " + std::to_string(i) + " of the saved clipboard\n";
  s.resize(bytes);
  return s;
}

// What wl-paste (another data-control client) reads for a type.
std::string pasted(const std::string& mime, bool primary = false) {
  std::string out;
  FILE* p = ::popen(("wl-paste --no-newline " + std::string(primary ? "--primary " : "") + "--type '" + mime +
                     "' 2>/dev/null")
                        .c_str(),
                    "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class WaylandSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run through wayland_e2e.sh";
    ASSERT_NE(std::getenv("CORVANE_FIXTURE"), nullptr) << "run through wayland_e2e.sh";
    auto owner = openWaylandClipboard();
    ASSERT_TRUE(owner) << owner.error();
    previousOwner_ = *owner;
    ASSERT_EQ(previousOwner_->dataControl(), "zwlr_data_control_manager_v1");
  }

  // A fresh source each time: its virtual keyboard has never typed before.
  std::shared_ptr<SelectionSource> freshSource() {
    auto made = makeWaylandSelectionSource();
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  std::shared_ptr<WaylandClipboard> previousOwner_;
};

TEST_F(WaylandSelectionTest, CopyGivesTextAndPageAddressAndRestoresEveryPreviousType) {
  const std::string saved = bigText(3u << 20);
  previousOwner_->restore({{"text/plain;charset=utf-8", "before the clip"},
                           {"text/plain", "before the clip"},
                           {"application/x-corvane-test", saved}});
  ASSERT_EQ(pasted("text/plain"), "before the clip");

  Fixture app({"--copy-text", "Selected words from the page", "--copy-html", "<b>Selected</b> words",
               "--copy-link", "https://example.org/article?id=7"});
  ASSERT_TRUE(app.waitFor("focus-in"));
  auto source = freshSource();
  ASSERT_TRUE(source);
  const auto front = source->frontApp();
  EXPECT_EQ(front.appId, "corvane-fixture");
  EXPECT_NE(front.window, 0u);
  auto result = source->copySelection(front);

  EXPECT_EQ(result.text, "Selected words from the page");
  EXPECT_EQ(result.pasteboardLink, "https://example.org/article?id=7");
  EXPECT_EQ(result.html, "<b>Selected</b> words");
  EXPECT_EQ(result.problem, CopyProblem::Ok);
  // The first Ctrl+C of a keyboard the compositor had never seen was not lost:
  // one keystroke, one copy.
  const auto log = app.log();
  EXPECT_EQ(countLines(log, "copied"), 1) << log;
  EXPECT_EQ(countLines(log, "key-press c state=4"), 1) << log;

  // Every previous type is served back, to us and to another client.
  auto reader = openWaylandClipboard();
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_THAT((*reader)->offeredTypes(),
              ::testing::UnorderedElementsAre("text/plain;charset=utf-8", "text/plain", "application/x-corvane-test"));
  auto big = (*reader)->read("application/x-corvane-test");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), saved.size());
  EXPECT_TRUE(*big == saved);
  EXPECT_EQ(pasted("text/plain"), "before the clip");
  EXPECT_EQ(pasted("application/x-corvane-test").size(), saved.size());
}

TEST_F(WaylandSelectionTest, TextViewSelectionIsCopiedAndAnEmptyClipboardStaysEmpty) {
  previousOwner_->restore({});  // no clipboard before the clip
  Fixture app({});
  ASSERT_TRUE(app.waitFor("focus-in"));
  auto source = freshSource();
  ASSERT_TRUE(source);
  auto result = source->copySelection(source->frontApp());
  EXPECT_EQ(result.text, "quick brown fox");
  EXPECT_EQ(result.pasteboardLink, std::nullopt);
  // Nothing was there before: the copied text does not stay behind.
  auto reader = openWaylandClipboard();
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_THAT((*reader)->offeredTypes(), ::testing::IsEmpty());
}

TEST_F(WaylandSelectionTest, CopyOfNothingLeavesTheClipboardAlone) {
  previousOwner_->restore({{"text/plain", "kept as it was"}});
  auto reader = openWaylandClipboard();
  ASSERT_TRUE(reader) << reader.error();
  const auto changes = (*reader)->changeCount();

  Fixture app({"--copy-none", "1"});
  ASSERT_TRUE(app.waitFor("focus-in"));
  auto source = freshSource();
  ASSERT_TRUE(source);
  auto result = source->copySelection(source->frontApp());
  EXPECT_EQ(result.text, std::nullopt);
  EXPECT_EQ(result.problem, CopyProblem::Ok);
  EXPECT_TRUE(app.waitFor("copy ignored", 1s)) << app.log();
  // The previous owner still holds it: nothing was taken or put back.
  EXPECT_EQ((*reader)->changeCount(), changes);
  EXPECT_EQ(pasted("text/plain"), "kept as it was");
}

TEST_F(WaylandSelectionTest, RepeatedClipsEachCopyOnceAndKeepTheFirstClipboard) {
  previousOwner_->restore({{"text/plain", "the user's own clipboard"}});
  Fixture app({"--copy-text", "again and again"});
  ASSERT_TRUE(app.waitFor("focus-in"));
  auto source = freshSource();
  ASSERT_TRUE(source);
  for (int i = 0; i < 3; ++i) {
    auto result = source->copySelection(source->frontApp());
    EXPECT_EQ(result.text, "again and again") << "clip " << i;
  }
  EXPECT_EQ(countLines(app.log(), "copied"), 3) << app.log();
  // Each copy's keys are on record as ours, in order (Control 29, C 46), for
  // an input service that sees them come back.
  EXPECT_FALSE(takeSyntheticKey(46, false));  // not the next one
  int copies = 0;
  while (takeSyntheticKey(29, true)) {
    EXPECT_TRUE(takeSyntheticKey(46, true));
    EXPECT_TRUE(takeSyntheticKey(46, false));
    EXPECT_TRUE(takeSyntheticKey(29, false));
    ++copies;
  }
  EXPECT_GE(copies, 3);
  EXPECT_FALSE(takeSyntheticKey(29, false));
  // Restoring from our own served copy still gives back the user's clipboard.
  EXPECT_EQ(pasted("text/plain"), "the user's own clipboard");
}

// Ctrl+C in a terminal interrupts its program: the terminal's own selection
// (the primary one) is read instead and no key is typed.
TEST_F(WaylandSelectionTest, TerminalGetsNoCtrlCAndItsPrimarySelectionIsRead) {
  previousOwner_->restore({{"text/plain", "clipboard untouched"}});
  Fixture app({"--class", "foot", "--primary", "ls -la ~/notes"});
  ASSERT_TRUE(app.waitFor("primary set"));
  // The fixture logs before its request reaches the compositor.
  const auto deadline = Clock::now() + 5s;
  while (pasted("text/plain", true) != "ls -la ~/notes" && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto source = freshSource();
  ASSERT_TRUE(source);
  const auto front = source->frontApp();
  ASSERT_EQ(front.appId, "foot");
  auto result = source->copySelection(front);
  EXPECT_EQ(result.text, "ls -la ~/notes");
  EXPECT_EQ(countLines(app.log(), "key-press c state=4"), 0) << app.log();
  EXPECT_EQ(pasted("text/plain"), "clipboard untouched");
}

// Another window came to the front between the trigger and the copy: nothing
// is typed into it.
TEST_F(WaylandSelectionTest, WindowSwitchedAfterTheTriggerIsNotCopied) {
  Fixture first({"--copy-text", "first window"});
  ASSERT_TRUE(first.waitFor("focus-in"));
  auto source = freshSource();
  ASSERT_TRUE(source);
  const auto front = source->frontApp();
  Fixture second({"--copy-text", "second window", "--class", "corvane-other"});
  ASSERT_TRUE(second.waitFor("focus-in"));
  auto result = source->copySelection(front);
  EXPECT_EQ(result.text, std::nullopt);
  EXPECT_EQ(countLines(second.log(), "key-press c state=4"), 0) << second.log();
}

// Accessibility first, as on X11: with no process id on Wayland the
// application is the one whose window is active.
TEST_F(WaylandSelectionTest, AccessibilityReadsTheSelectionOfTheWindowInFront) {
  Fixture app({"--class", "corvane-fixture"});
  ASSERT_TRUE(app.waitFor("focus-in"));
  auto source = freshSource();
  ASSERT_TRUE(source);
  auto access = makeAtspiAccess(std::chrono::milliseconds(3000));
  ASSERT_TRUE(access) << lastAccessibilityProblem().value_or("");
  const auto front = source->frontApp();
  ASSERT_EQ(front.pid, 0);
  ASSERT_EQ(front.appId, "corvane-fixture");
  // The fixture's accessible tree registers shortly after its window shows.
  std::optional<std::string> text;
  const auto deadline = Clock::now() + 10s;
  while (!(text = access->selectedText(front)) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(text, "quick brown fox");
  auto withAccess = withAccessibility(source, access);
  EXPECT_EQ(withAccess->readSelection(front), "quick brown fox");
}

// The compositor going away mid-session: every call answers (nothing) instead
// of waiting for a connection that is gone. A second headless sway of the
// test's own is started and ended for it.
TEST_F(WaylandSelectionTest, CompositorGoneAnswersEveryCallWithNothing) {
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string config = runtime + "/second-sway.config";
  std::ofstream(config) << "xwayland disable\n";
  auto sockets = [&] {
    std::vector<std::string> names;
    FILE* ls = ::popen(("ls '" + runtime + "'").c_str(), "r");
    char line[256];
    while (ls && std::fgets(line, sizeof line, ls)) {
      std::string name(line);
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) names.push_back(name);
    }
    if (ls) ::pclose(ls);
    return names;
  };
  const auto before = sockets();
  pid_t sway = ::fork();
  if (sway == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::freopen("/dev/null", "w", stderr);
    ::execlp("sway", "sway", "--config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string socket;
  for (auto deadline = Clock::now() + 10s; socket.empty() && Clock::now() < deadline;) {
    for (const auto& name : sockets())
      if (std::find(before.begin(), before.end(), name) == before.end()) socket = name;
    if (socket.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(socket.empty()) << "the second sway did not start";
  std::shared_ptr<SelectionSource> source;
  auto opened = openWaylandClipboard(socket);
  ASSERT_TRUE(opened) << opened.error();
  auto clipboard = *opened;
  source = std::dynamic_pointer_cast<SelectionSource>(clipboard);
  ASSERT_TRUE(source);
  ::kill(sway, SIGKILL);
  ::waitpid(sway, nullptr, 0);
  auto result = source->copySelection(source->frontApp());
  EXPECT_EQ(result.text, std::nullopt);
  EXPECT_THAT(clipboard->save(), ::testing::IsEmpty());
  EXPECT_FALSE(clipboard->pressCopy());
}

// XWayland only reaches X11 windows: with a native Wayland window in front,
// the X11 copy path says it cannot work instead of typing into nothing.
TEST_F(WaylandSelectionTest, X11PathOnXWaylandReportsItselfUnavailable) {
  const char* displayFile = std::getenv("CORVANE_XWAYLAND_DISPLAY_FILE");
  ASSERT_NE(displayFile, nullptr);
  std::string display = readFile(displayFile);
  while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
  ASSERT_FALSE(display.empty()) << "sway started no XWayland";
  Fixture app({"--copy-text", "native window"});
  ASSERT_TRUE(app.waitFor("focus-in"));
  auto x11 = makeX11SelectionSource(display);
  ASSERT_FALSE(x11);
  EXPECT_THAT(x11.error(), HasSubstr("XWayland"));
  EXPECT_EQ(countLines(app.log(), "copied"), 0);
}

}  // namespace
}  // namespace corvane::platform
