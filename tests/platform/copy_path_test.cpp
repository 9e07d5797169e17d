/*
 * Runs copyThroughClipboard against FakeTransport, an in-memory display server whose reads and
 * waits move a FakeScheduler's clock, so deadlines and the save time play out without real
 * waiting. Each case sets the clipboard before and after a simulated Ctrl+C, the primary selection
 * and the window in front. It then checks which text and rich kinds were read, the problem
 * reported, whether the text was cut, how many copy keys were pressed and which types were given
 * back. The X11 and Wayland rules differ in the order of text types and in two flags.
 */
#include "platform/linux/copy_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "testing/fake_scheduler.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// One answer of a selection's owner: the bytes, or why there are none, after `takes`.
struct Answer {
  std::optional<std::string> data;
  ReadFailure failure = ReadFailure::Ok;
  // Time the owner needs to send the bytes; readType fails the read as timed out when now plus
  // this passes the deadline.
  Duration takes = 10ms;
};

struct Selection {
  std::optional<std::vector<std::string>> types;  // nullopt: not known
  std::map<std::string, Answer> answers;
  // Reported alongside the type list; the case where the owner listed types but sent none sets it
  // to get an emptied clipboard instead of an untouched one.
  bool listedByOwner = false;
};

Answer text(std::string s, Duration takes = 10ms) { return {std::move(s), ReadFailure::Ok, takes}; }
// An owner that never replies: the read fails as timed out, and readType first moves the clock to
// the deadline, as a real wait would.
Answer silent() { return {std::nullopt, ReadFailure::TimedOut, 0ms}; }

// The type list follows the map's key order, not the order the types were written in; the
// save-time case relies on a to e sorting as written.
Selection offering(std::map<std::string, Answer> answers) {
  Selection s;
  s.types.emplace();
  for (const auto& [type, answer] : answers) s.types->push_back(type);
  s.answers = std::move(answers);
  return s;
}

// A display server in memory: the clipboard before and after the copy (ids 1
// and 2, 0 when there is none), the primary selection (id 10 and up) and
// time on the test's clock.
class FakeTransport final : public CopyTransport {
 public:
  explicit FakeTransport(testing::FakeScheduler& clock) : clock_(clock) {}

  std::map<SelectionId, Selection> selections;
  SelectionId clipboard = 1;
  // 0 means there is no primary; each replacement in replaced() increments it, so 10 becomes 11.
  SelectionId primary = 0;
  SelectionId copyBecomes = 2;  // the clipboard once the application copied
  int copiesOnPress = 1;        // which Ctrl+C the application answers (0: none)
  int primaryReplacements = 0;  // reads of the primary that a newer one replaces
  // Callers start with a copy of this snapshot as the app the copy was asked for; changing only
  // the window here makes the two differ.
  FrontAppSnapshot front{0, "Editor", "editor", 7};
  // When set, stillServing reports these values, and they are given back instead of the clipboard
  // read before the copy.
  std::optional<std::vector<ClipboardValue>> serving;

  int presses = 0;
  std::optional<std::vector<std::string>> servedBack;  // the types given back; nullopt: never

  FrontAppSnapshot appInFront() override { return front; }
  SelectionId currentClipboard() override { return clipboard; }
  SelectionId currentPrimary() override { return primary; }
  // Only primaries, ids 10 and up, are ever replaced; each call that finds replacements left uses
  // one and moves to the next id, so the reader must read again.
  bool replaced(SelectionId selection) override {
    if (selection < 10 || primaryReplacements == 0) return false;
    --primaryReplacements;
    ++primary;
    return true;
  }
  // Clears the failure so a listing never carries over an earlier read's failure; indexing
  // selections inserts an empty selection, with unknown types, for an id never set up.
  TypeList listTypes(SelectionId selection, MonoTime) override {
    const auto& s = selections[selection];
    failure_ = ReadFailure::Ok;
    return {s.types, s.listedByOwner};
  }
  // Keeps the TARGETS list out of the save, so the first case gives back only its text type.
  bool worthSaving(const std::string& type) override { return type != "TARGETS"; }
  // Fails as Refused for a type the owner lacks, with the answer's own failure for a failing
  // answer, and as TimedOut when the answer would come after the deadline; otherwise it advances
  // the clock by the answer's time. Text longer than cap is TooLarge unless cut is asked for, in
  // which case it is shortened to cap and flagged through cutOff.
  std::optional<ClipboardValue> readType(SelectionId selection, const std::string& type, MonoTime deadline,
                                         size_t cap, bool cut, bool* cutOff) override {
    auto& answers = selections[selection].answers;
    auto it = answers.find(type);
    if (it == answers.end()) return refuse(ReadFailure::Refused);
    const Answer& answer = it->second;
    if (answer.failure != ReadFailure::Ok) {
      if (answer.failure == ReadFailure::TimedOut) advanceTo(deadline);
      return refuse(answer.failure);
    }
    // E.g. at 900ms, a 250ms answer with a 1000ms deadline would arrive at 1150ms, so the clock
    // jumps to 1000ms and the read times out.
    if (clock_.monotonicNow() + answer.takes > deadline) {
      advanceTo(deadline);
      return refuse(ReadFailure::TimedOut);
    }
    clock_.fastForwardBy(answer.takes);
    failure_ = ReadFailure::Ok;
    std::string data = *answer.data;
    if (data.size() > cap) {
      if (!cut) return refuse(ReadFailure::TooLarge);
      data.resize(cap);
      *cutOff = true;
    }
    return ClipboardValue{type, data};
  }
  ReadFailure lastFailure() const override { return failure_; }
  std::optional<std::vector<ClipboardValue>> stillServing() override { return serving; }
  uint64_t clipboardChanges() override { return changes_; }
  // Only the press whose count equals copiesOnPress switches the clipboard to copyBecomes and
  // counts a change; with copiesOnPress 0 no press matches, so the application never answers.
  bool sendCopyKey() override {
    if (++presses == copiesOnPress) {
      clipboard = copyBecomes;
      ++changes_;
    }
    return true;
  }
  // A wait that sees no change uses up the whole wait on the clock before it reports failure, so
  // later deadlines are measured from there.
  bool waitForChange(uint64_t before, MonoTime deadline) override {
    if (changes_ != before) return true;
    advanceTo(deadline);
    return false;
  }
  // Keeps only the types, so an empty vector means an empty give-back and nullopt means none
  // happened.
  void serveBack(std::vector<ClipboardValue> values) override {
    servedBack.emplace();
    for (const auto& v : values) servedBack->push_back(v.type);
  }

 private:
  std::nullopt_t refuse(ReadFailure f) {
    failure_ = f;
    return std::nullopt;
  }
  // Never moves the clock backwards; a deadline already past leaves it unchanged.
  void advanceTo(MonoTime t) {
    if (t > clock_.monotonicNow()) clock_.fastForwardBy(t - clock_.monotonicNow());
  }

  testing::FakeScheduler& clock_;
  ReadFailure failure_ = ReadFailure::Ok;
  uint64_t changes_ = 0;
};

// The text types in the order each session tries them; the two flags after them are what the
// empty-text and second Ctrl+C cases show differing between the sessions.
const CopyPathRules kX11Rules{{"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}, false, true};
const CopyPathRules kWaylandRules{{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}, true, false};

// The defaults describe a run that reads nothing, reports no problem, presses once and gives
// nothing back.
struct Expected {
  std::optional<std::string> text;
  std::optional<std::string> html, rtf, link;
  CopyProblem problem = CopyProblem::Ok;
  bool truncated = false;
  int presses = 1;
  std::optional<std::vector<std::string>> servedBack;
};

struct Case {
  const char* name;
  const CopyPathRules& rules;
  std::function<void(FakeTransport&, FrontAppSnapshot&)> setUp;
  Expected expected;
};

using Types = std::vector<std::string>;

TEST(CopyPath, RunsTheStepsInOrderAndGivesTheClipboardBack) {
  const Case cases[] = {
      {"reads every kind of the copy and gives the old clipboard back", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.selections[1] = offering({{"text/plain;charset=utf-8", text("old")}, {"TARGETS", text("")}});
         t.selections[2] = offering({{"UTF8_STRING", text("new")},
                                     {"text/html", text("<b>new</b>")},
                                     {"application/rtf", text("{\\rtf1 new}")},
                                     {"text/uri-list", text("# comment\nhttps://a.example/page\n")}});
       },
       {"new", "<b>new</b>", "{\\rtf1 new}", "https://a.example/page", CopyProblem::Ok, false, 1,
        Types{"text/plain;charset=utf-8"}}},
      {"a terminal's primary selection is read; no Ctrl+C, nothing saved", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot& app) {
         // Setting both snapshots keeps the app in front the same one the copy was asked for.
         app = t.front = {0, "XTerm", "xterm", 7};
         t.primary = 10;
         t.selections[10].answers = {{"STRING", text("ls -l")}};  // types not known: every text type tried
       },
       {"ls -l", {}, {}, {}, CopyProblem::Ok, false, 0, std::nullopt}},
      {"a primary selection replaced while it was read is read again", kWaylandRules,
       [](FakeTransport& t, FrontAppSnapshot& app) {
         app = t.front = {0, "foot", "foot", 7};
         t.primary = 10;
         t.primaryReplacements = 1;
         t.selections[10] = offering({{"text/plain", text("")}});
         t.selections[11] = offering({{"text/plain", text("make")}});
       },
       {"make", {}, {}, {}, CopyProblem::Ok, false, 0, std::nullopt}},
      {"another application in front by now: nothing is copied", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) { t.front.window = 8; },
       {{}, {}, {}, {}, CopyProblem::Ok, false, 0, std::nullopt}},
      {"no change after both Ctrl+C: the clipboard is left alone", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.selections[1] = offering({{"UTF8_STRING", text("old")}});
         // No press is answered, so both Ctrl+C are sent, and with no new copy nothing is given
         // back.
         t.copiesOnPress = 0;
       },
       {{}, {}, {}, {}, CopyProblem::Ok, false, 2, std::nullopt}},
      {"the second Ctrl+C is answered", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         // With no earlier clipboard, the give-back happens but is empty rather than absent.
         t.clipboard = 0;
         t.copiesOnPress = 2;
         t.selections[2] = offering({{"UTF8_STRING", text("late")}});
       },
       {"late", {}, {}, {}, CopyProblem::Ok, false, 2, Types{}}},
      {"one Ctrl+C only where it cannot be lost", kWaylandRules,
       [](FakeTransport& t, FrontAppSnapshot&) { t.copiesOnPress = 2; },
       {{}, {}, {}, {}, CopyProblem::Ok, false, 1, std::nullopt}},
      {"the copy's owner never answers: said so, and the clipboard is still given back", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.selections[1] = offering({{"UTF8_STRING", text("old")}});
         t.selections[2] = offering({{"UTF8_STRING", silent()}, {"text/html", text("<p>x</p>")}});
       },
       {{}, {}, {}, {}, CopyProblem::OwnerSilent, false, 1, Types{"UTF8_STRING"}}},
      {"the copy is gone before it is read", kWaylandRules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.selections[1] = offering({{"text/plain", text("old")}});
         // After the press the clipboard becomes id 0, so there is no owner left to read the copy
         // from.
         t.copyBecomes = 0;
       },
       {{}, {}, {}, {}, CopyProblem::OwnerGone, false, 1, Types{"text/plain"}}},
      {"an earlier owner that never answered: the copy stays", kWaylandRules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         // The earlier clipboard could not be saved, so nothing is given back and the new copy is
         // left in place.
         t.selections[1] = offering({{"text/plain", silent()}});
         t.selections[2] = offering({{"text/plain", text("new")}});
       },
       {"new", {}, {}, {}, CopyProblem::Ok, false, 1, std::nullopt}},
      {"an owner that listed its types but sent none: the clipboard is emptied", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.selections[1] = offering({{"UTF8_STRING", silent()}});
         t.selections[1].listedByOwner = true;
         t.selections[2] = offering({{"UTF8_STRING", text("new")}});
       },
       {"new", {}, {}, {}, CopyProblem::Ok, false, 1, Types{}}},
      {"still serving an earlier give-back: that is what is given back", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.serving = std::vector<ClipboardValue>{{"text/html", "<i>kept</i>"}};
         t.selections[2] = offering({{"UTF8_STRING", text("new")}});
       },
       {"new", {}, {}, {}, CopyProblem::Ok, false, 1, Types{"text/html"}}},
      {"saving stops at the save time", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.selections[1] = offering({{"a", text("1", 250ms)},
                                     {"b", text("2", 250ms)},
                                     {"c", text("3", 250ms)},
                                     {"d", text("4", 250ms)},
                                     {"e", text("5", 250ms)}});
         t.selections[2] = offering({{"UTF8_STRING", text("new")}});
       },
       {"new", {}, {}, {}, CopyProblem::Ok, false, 1, Types{"a", "b", "c", "d"}}},
      {"an empty text goes on to the next type where the rules say so", kWaylandRules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.clipboard = 0;
         t.selections[2] = offering({{"text/plain;charset=utf-8", text("")}, {"UTF8_STRING", text("full")}});
       },
       {"full", {}, {}, {}, CopyProblem::Ok, false, 1, Types{}}},
      {"an empty text is the answer elsewhere", kX11Rules,
       [](FakeTransport& t, FrontAppSnapshot&) {
         t.clipboard = 0;
         t.selections[2] = offering({{"UTF8_STRING", text("")}, {"text/plain;charset=utf-8", text("full")}});
       },
       {"", {}, {}, {}, CopyProblem::Ok, false, 1, Types{}}},
  };
  // Each case gets its own clock and transport; app starts as the transport's front snapshot, so a
  // setUp can make them differ by changing only the transport's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeScheduler clock;
    FakeTransport transport(clock);
    FrontAppSnapshot app = transport.front;
    c.setUp(transport, app);
    // The default limits apply to every case here; only the cap test below changes one.
    auto result = copyThroughClipboard(transport, app, c.rules, CopyPathLimits{}, clock);
    EXPECT_EQ(result.text, c.expected.text);
    EXPECT_EQ(result.html, c.expected.html);
    EXPECT_EQ(result.rtf, c.expected.rtf);
    EXPECT_EQ(result.pasteboardLink, c.expected.link);
    EXPECT_EQ(result.problem, c.expected.problem);
    EXPECT_EQ(result.truncated, c.expected.truncated);
    EXPECT_EQ(transport.presses, c.expected.presses);
    EXPECT_EQ(transport.servedBack, c.expected.servedBack);
  }
}

// With a cap of 5 the eight-byte text comes back as abcde, marked truncated; the read must have
// allowed cutting, since the transport refuses too-large text otherwise.
TEST(CopyPath, ALongTextIsCutAtTheCapAndSaidToBe) {
  testing::FakeScheduler clock;
  FakeTransport transport(clock);
  transport.clipboard = 0;
  transport.selections[2] = offering({{"UTF8_STRING", text("abcdefgh")}});
  CopyPathLimits limits;
  limits.textCap = 5;
  auto result = copyThroughClipboard(transport, transport.front, kX11Rules, limits, clock);
  EXPECT_EQ(result.text, "abcde");
  EXPECT_TRUE(result.truncated);
}

}  // namespace
}  // namespace corvane::platform
