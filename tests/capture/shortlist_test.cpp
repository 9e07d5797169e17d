// The shortlist gesture and picker state on a fake scheduler.
#include "capture/shortlist.h"

#include "capture/shortlist_controller.h"
#include "capture/shortlist_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_scheduler.h"

namespace corvane::capture {

// gtest finds this overload by argument-dependent lookup and uses it to print destinations in
// failure messages: the id or "-" when there is none, the quoted name, and ", new" for a create
// row, so {"ideas","Ideas",false} prints as {ideas, "Ideas"}.
void PrintTo(const ShortlistDestination& d, std::ostream* os) {
  *os << "{" << (d.id ? *d.id : "-") << ", \"" << d.name << "\"" << (d.createsNew ? ", new" : "") << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using K = ShortlistKey::Kind;

// Builds a note with only id and name set, which is all the destination ordering reads in the test
// below.
notes::Note note(std::string id, std::string name) { return notes::Note{.id = std::move(id), .name = std::move(name)}; }

// Traced: the frequent list names "gone" (9), "raw" (8) and "b" (3). "gone" is dropped because no
// known note has that id. "raw" is not repeated because it already fills the first row. That
// leaves Beta, then Followup, then the create row. "a" and "e" are known but not frequent, and
// they appear nowhere.
TEST(ShortlistDestinations, RawClipsFirstThenFrequentThenFollowupThenCacheOrder) {
  records::Settings s;
  s.rawClipsId = "raw";
  s.followupId = "fu";
  std::vector<notes::Note> known = {note("raw", "My Raw"), note("a", "Alpha"), note("b", "Beta"), note("fu", "Followup"),
                                    note("e", "")};
  // "gone" is not known to the cache; "raw" is already the first row.
  auto rows = shortlistDestinations(s, known, {{"gone", "Gone", 9}, {"raw", "My Raw", 8}, {"b", "Beta", 3}});
  // The raw-clips row carries the known name "My Raw" but no id, so it stays the default target
  // and is not a Note target.
  EXPECT_THAT(rows, ElementsAre(ShortlistDestination{std::nullopt, "My Raw", false},
                                ShortlistDestination{"b", "Beta", false}, ShortlistDestination{"fu", "Followup", false},
                                ShortlistDestination{std::nullopt, kCreateRowName, true}));
  // Nothing known: "Raw Clips" and the create row.
  EXPECT_THAT(shortlistDestinations({}, {}, {}),
              ElementsAre(ShortlistDestination{std::nullopt, "Raw Clips", false},
                          ShortlistDestination{std::nullopt, kCreateRowName, true}));
  // The kind depends on the row alone: no id and not createsNew gives DefaultNote, an id gives
  // Note, and createsNew gives NewNote whatever the name.
  EXPECT_EQ(clipTargetFor({std::nullopt, "", false}).kind, ClipTargetKind::DefaultNote);
  EXPECT_EQ(clipTargetFor({"b", "Beta", false}).kind, ClipTargetKind::Note);
  EXPECT_EQ(clipTargetFor({std::nullopt, "Xmas", true}).kind, ClipTargetKind::NewNote);
}

// Wires the gesture to a fixed three-row list and records what it reports: clips as destinations,
// and events as "name payload" strings. A tutorial flag lets a test switch onboarding on.
class ShortlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gesture.onClip = [this](const ShortlistDestination& d) { clips.push_back(d); };
    gesture.destinations = [] {
      return std::vector<ShortlistDestination>{{std::nullopt, "Raw Clips", false},
                                               {"ideas", "Ideas", false},
                                               {std::nullopt, kCreateRowName, true}};
    };
    gesture.tutorialRunning = [this] { return tutorial; };
    gesture.emitEvent = [this](std::string_view n, std::string_view p) { events.emplace_back(std::string(n) + " " + std::string(p)); };
  }
  // 600ms on the fake clock is past the hold threshold (a 590ms tap stays below it). The ASSERT
  // returns only from this helper, so the calling test keeps running after a failed hold.
  void hold() {
    gesture.pressed();
    scheduler.fastForwardBy(600ms);
    ASSERT_EQ(gesture.state(), ShortlistGesture::State::Picking);
  }
  // The braces fill ShortlistKey in declaration order (kind, trigger, held, command, text).
  // Reordering the struct's fields would silently swap these flags.
  bool key(K kind, std::string text = {}, bool trigger = false, bool held = false, bool cmd = false) {
    return gesture.handleKey({kind, trigger, held, cmd, std::move(text)});
  }

  corvane::testing::FakeScheduler scheduler;
  std::shared_ptr<TaskQueue> main = scheduler.createQueue("main");
  ShortlistPicker picker;
  // Members initialise in declaration order, so scheduler, main and picker must come before
  // gesture, which binds to *main and picker.
  ShortlistGesture gesture{*main, picker};
  std::vector<ShortlistDestination> clips;
  std::vector<std::string> events;
  bool tutorial = false;
};

// Released before the threshold, the press is a tap. It never opens the picker and clips to the
// default row, which has no id and an empty name.
TEST_F(ShortlistTest, TapClipsToRawClipsWithoutAPicker) {
  gesture.pressed();
  scheduler.fastForwardBy(590ms);
  gesture.released();
  scheduler.fastForwardBy(1s);
  EXPECT_FALSE(picker.isOpen());
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{std::nullopt, "", false}));
}

// Row 0 is the raw-clips row marked with a star, and row 2 is the create row with its placeholder.
// Only a release after some interaction, here Down to row 1, picks a row.
TEST_F(ShortlistTest, HoldOpensThePickerAndDownThenReleasePicksTheSecondRow) {
  hold();
  EXPECT_EQ(picker.rowLabel(0), "★ Raw Clips");
  EXPECT_EQ(picker.rowLabel(2), "＋ Type to create a note…");
  gesture.released();
  EXPECT_TRUE(picker.isOpen()) << "a release without interaction keeps the picker";
  gesture.pressed();  // ignored while picking
  EXPECT_TRUE(key(K::Down));
  gesture.released();
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{"ideas", "Ideas", false}));
  EXPECT_FALSE(picker.isOpen());
  EXPECT_EQ(gesture.state(), ShortlistGesture::State::Idle);
}

// The held-trigger auto-repeat is swallowed, while the trigger pressed again without holding types
// "X". Traced draft: X, m, a, z, Backspace, s gives "Xmas". The command-modified "c" returns
// false, so it goes to the application and stays out of the draft.
TEST_F(ShortlistTest, TypingCreatesANoteAndTheTriggerLetterIsTypedOnceReleased) {
  hold();
  EXPECT_TRUE(key(K::Other, "x", true, true)) << "an auto-repeat of the held shortcut is swallowed";
  EXPECT_EQ(picker.draftName(), "");
  EXPECT_TRUE(key(K::Other, "X", true, false));
  EXPECT_TRUE(key(K::Other, "m"));
  EXPECT_TRUE(key(K::Other, "a"));
  EXPECT_TRUE(key(K::Other, "z"));
  EXPECT_TRUE(key(K::Backspace));
  EXPECT_TRUE(key(K::Other, "s"));
  EXPECT_FALSE(key(K::Other, "c", false, false, true)) << "Ctrl+letter is not typed";
  EXPECT_EQ(picker.rowLabel(2), "＋ Xmas▌");
  EXPECT_TRUE(key(K::Return));
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{std::nullopt, "Xmas", true}));
}

// Up from row 0 wraps to row 2. Return on an empty create row does nothing. A 100-character paste
// is cut to kDraftNameLimit. Escape closes without a clip, and keys then return false.
TEST_F(ShortlistTest, EmptyCreateRowWrapAroundLimitEscapeClickAndTutorial) {
  hold();
  EXPECT_TRUE(key(K::Up));
  EXPECT_EQ(picker.selected(), 2u) << "Up on the first row wraps to the create row";
  EXPECT_TRUE(key(K::Return));
  EXPECT_TRUE(picker.isOpen()) << "Return with nothing typed keeps the picker open";
  EXPECT_TRUE(clips.empty());
  EXPECT_TRUE(key(K::Other, std::string(100, 'a')));
  EXPECT_EQ(picker.draftName().size(), kDraftNameLimit);
  EXPECT_TRUE(key(K::Escape));
  EXPECT_FALSE(picker.isOpen());
  EXPECT_FALSE(key(K::Other, "q")) << "after Escape keys reach the application";
  EXPECT_TRUE(clips.empty());

  // A click picks a row directly, without Return or release, and leaves the gesture Idle.
  hold();
  picker.rowClicked(1);
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{"ideas", "Ideas", false}));
  EXPECT_EQ(gesture.state(), ShortlistGesture::State::Idle);

  // With the tutorial running, Return does not clip: clips stays at the one entry from the click,
  // and a single onboarding event with source "hold" is emitted instead.
  tutorial = true;
  hold();
  EXPECT_TRUE(key(K::Return));
  EXPECT_EQ(clips.size(), 1u);
  EXPECT_THAT(events, ElementsAre(R"(onboard:followup {"source":"hold"})"));
}

// Checks key classification against the "Option+X" trigger. The table maps 36 and 76 to Return, 51
// to Backspace, 53 to Escape, 125 to Down, 126 to Up and 7 to the trigger letter. The trigger
// counts as held when Option is still down or when the event is an auto-repeat. Shift makes it a
// typed letter, and Control or Command sets commandOrControl.
TEST(ShortlistKeyFor, ReadsGrabbedKeysAgainstTheTrigger) {
  using platform::kFlagCommand, platform::kFlagControl, platform::kFlagOption, platform::kFlagShift;
  const auto trigger = parseAccelerator("Option+X");
  static const struct {
    uint16_t code;
    uint32_t flags;
    bool repeat;
    K kind;
    bool isTrigger, held, commandOrControl;
  } cases[] = {
      {36, 0, false, K::Return, false, false, false},
      {76, 0, false, K::Return, false, false, false},
      {51, kFlagOption, false, K::Backspace, false, false, false},
      {53, 0, false, K::Escape, false, false, false},
      {125, kFlagOption, false, K::Down, false, false, false},
      {126, 0, false, K::Up, false, false, false},
      {7, kFlagOption, false, K::Other, true, true, false},               // Option+X again, Option held
      {7, 0, true, K::Other, true, true, false},                          // a repeat after Option went up
      {7, kFlagShift, false, K::Other, true, false, false},               // "X" typed
      {7, kFlagControl, false, K::Other, true, false, true},
      {8, kFlagCommand | kFlagOption, false, K::Other, false, false, true},
      {platform::kNoKeyCode, 0, false, K::Other, false, false, false},
  };
  // Every event carries the text "t", and the key must pass it through unchanged whatever its
  // kind.
  for (const auto& c : cases) {
    platform::InputEvent e;
    e.keyCode = c.code;
    e.flags = c.flags;
    e.autoRepeat = c.repeat;
    e.text = "t";
    auto key = shortlistKeyFor(e, trigger);
    // Tags each failing expectation with the key code of the table row it came from.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(key.kind, c.kind);
    EXPECT_EQ(key.isTrigger, c.isTrigger);
    EXPECT_EQ(key.triggerHeld, c.held);
    EXPECT_EQ(key.commandOrControl, c.commandOrControl);
    EXPECT_EQ(key.text, "t");
  }
  platform::InputEvent x;
  x.keyCode = 7;
  // With no parsed accelerator, no key can be the trigger, not even code 7.
  EXPECT_FALSE(shortlistKeyFor(x, std::nullopt).isTrigger) << "no trigger when the accelerator does not parse";
}

// The controller holds the keyboard exactly while the picker is open.
class ShortlistControllerTest : public ::testing::Test {
 public:  // the table of exits below reaches in
  // grabKeys counts calls and returns grabWorks, so a test can make the keyboard grab fail.
  // releaseKeys counts releases, so each exit can be checked for giving the keyboard back exactly
  // once.
  ShortlistController::Services services() {
    ShortlistController::Services s;
    s.destinations = [] {
      return std::vector<ShortlistDestination>{{std::nullopt, "Raw Clips", false}, {"ideas", "Ideas", false},
                                               {std::nullopt, kCreateRowName, true}};
    };
    s.clip = [this](const ShortlistDestination& d) { clips.push_back(d); };
    s.trigger = [] { return parseAccelerator("Option+X"); };
    s.grabKeys = [this] {
      ++grabs;
      return grabWorks;
    };
    s.releaseKeys = [this] { ++releases; };
    s.logWarning = [this](std::string_view m) { warnings.emplace_back(m); };
    return s;
  }
  // No assertion here, unlike the gesture fixture, because the refused-grab test holds without
  // reaching a state where the keyboard is held.
  void hold() {
    controller.pressed();
    scheduler.fastForwardBy(600ms);
  }
  // Only the key code and text are set; modifiers and auto-repeat keep their defaults, so no key
  // sent through here is the held trigger.
  void key(uint16_t code, std::string text = {}) {
    platform::InputEvent e;
    e.keyCode = code;
    e.text = std::move(text);
    controller.key(e);
  }

  corvane::testing::FakeScheduler scheduler;
  std::shared_ptr<TaskQueue> main = scheduler.createQueue("main");
  std::vector<ShortlistDestination> clips;
  std::vector<std::string> warnings;
  int grabs = 0, releases = 0, draws = 0;
  bool grabWorks = true;
  // Declared last, because its initialiser reads *main and runs services(), whose lambdas capture
  // this and later touch the counters above.
  ShortlistController controller{*main, services()};
};

// Each exit starts from a fresh hold. It must close the picker, release the keyboard exactly once
// and return the gesture to Idle. clipsAfter is cumulative: Escape and cancel add nothing, and
// each of the other four adds one clip.
TEST_F(ShortlistControllerTest, EveryWayOutGivesTheKeyboardBack) {
  controller.setView([this](ShortlistPicker&) { ++draws; });
  static const struct {
    const char* name;
    // A std::function taking the fixture, so each exit can call its key helper and the controller;
    // this is why the members are public.
    std::function<void(ShortlistControllerTest&)> exit;
    size_t clipsAfter;
  } exits[] = {
      {"Escape", [](ShortlistControllerTest& t) { t.key(53); }, 0},
      {"Down and Return", [](ShortlistControllerTest& t) { t.key(125); t.key(36); }, 1},
      {"typed name and Return", [](ShortlistControllerTest& t) { t.key(46, "m"); t.key(36); }, 2},
      {"row click", [](ShortlistControllerTest& t) { t.controller.picker().rowClicked(1); }, 3},
      {"Down and release", [](ShortlistControllerTest& t) { t.key(125); t.controller.released(); }, 4},
      {"capture stops", [](ShortlistControllerTest& t) { t.controller.cancel(); }, 4},
  };
  for (const auto& e : exits) {
    SCOPED_TRACE(e.name);
    const int grabsBefore = grabs, releasesBefore = releases;
    hold();
    EXPECT_TRUE(controller.holdsKeyboard());
    EXPECT_EQ(grabs, grabsBefore + 1);
    // Up wraps to the create row and Down wraps back to row 0, so each exit starts on the first
    // row; this is why Down then Return lands on Ideas.
    key(126);  // moving (up and back down) does not grab again
    key(125);
    EXPECT_EQ(grabs, grabsBefore + 1);
    e.exit(*this);
    EXPECT_FALSE(controller.picker().isOpen());
    EXPECT_FALSE(controller.holdsKeyboard());
    EXPECT_EQ(releases, releasesBefore + 1);
    EXPECT_EQ(clips.size(), e.clipsAfter);
    EXPECT_EQ(controller.gesture().state(), ShortlistGesture::State::Idle);
  }
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{"ideas", "Ideas", false},
                                 ShortlistDestination{std::nullopt, "m", true},
                                 ShortlistDestination{"ideas", "Ideas", false},
                                 ShortlistDestination{"ideas", "Ideas", false}));
  EXPECT_GT(draws, 0);
  // With the picker closed, an Escape neither clips nor fails.
  key(53);  // keys after the picker closed do nothing
  EXPECT_EQ(clips.size(), 4u);
}

// Here the names come from knownNotes rather than from the destination rows, which hold no "mn".
// The picker reads them once, and typing then searches them.
TEST(ShortlistControllerNames, TheNamesAreReadRightAfterThePickerOpensAndTypingFindsThem) {
  corvane::testing::FakeScheduler scheduler;
  auto main = scheduler.createQueue("main");
  int reads = 0;
  std::vector<ShortlistDestination> clips;
  ShortlistController::Services s;
  s.destinations = [] {
    return std::vector<ShortlistDestination>{{std::nullopt, "Raw Clips", false}, {std::nullopt, kCreateRowName, true}};
  };
  s.knownNotes = [&reads] {
    ++reads;
    return std::vector<notes::Note>{notes::Note{.id = "mn", .name = "Meeting notes"}};
  };
  s.clip = [&clips](const ShortlistDestination& d) { clips.push_back(d); };
  s.trigger = [] { return parseAccelerator("Option+X"); };
  s.grabKeys = [] { return true; };
  s.releaseKeys = [] {};
  ShortlistController controller(*main, s);
  controller.pressed();
  scheduler.fastForwardBy(600ms);
  ASSERT_TRUE(controller.picker().isOpen());
  // Drains the work queued when the picker opened; the single read happens here, before any key is
  // sent.
  scheduler.runUntilIdle();
  EXPECT_EQ(reads, 1) << "read right after opening, before any key";
  for (const char* c : {"m", "e", "e", "t"}) {
    platform::InputEvent e;
    e.keyCode = 46;
    e.text = c;
    controller.key(e);
  }
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(controller.picker().rowLabel(0), "Meeting notes");
  platform::InputEvent ret;
  ret.keyCode = 36;
  controller.key(ret);
  // The matched note is clipped with its id as an existing note, not created anew.
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{"mn", "Meeting notes", false}));
}

// When the grab is refused, one warning is logged and the release acts as a tap to the default
// row. releaseKeys is never called because nothing was held, and the next hold tries the grab
// again.
TEST_F(ShortlistControllerTest, RefusedGrabTurnsTheHoldIntoATap) {
  grabWorks = false;
  hold();
  EXPECT_FALSE(controller.holdsKeyboard());
  ASSERT_EQ(warnings.size(), 1u);
  controller.released();
  EXPECT_FALSE(controller.picker().isOpen()) << "no panel left open without a way to close it";
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{std::nullopt, "", false}));
  EXPECT_EQ(releases, 0);
  grabWorks = true;
  hold();
  EXPECT_TRUE(controller.holdsKeyboard()) << "the shortcut works again";
}

}  // namespace
}  // namespace corvane::capture

namespace corvane::capture {
namespace {

// Same as note, plus an age value that the index uses when ranking.
notes::Note aged(std::string id, std::string name, int64_t age) {
  return notes::Note{.id = std::move(id), .name = std::move(name), .age = age};
}

// Seven notes go in. The blank name and the second "mn" are dropped, which leaves five, and the
// first "mn" keeps its name. Matching ignores case, accents, extra spaces and word order, and it
// stops at the limit. hasName needs the whole name: "meeting" alone is not enough.
TEST(ShortlistNameIndex, FindsEveryNoteByNameBestFirstIgnoringCaseAndAccents) {
  ShortlistNameIndex index({aged("team", "Team meeting", -50), aged("mn", "Meeting notes", -10),
                            aged("old", "Meeting notes (old)", -1), aged("cafe", "Café MENU", -5),
                            aged("cm", "Comet", -99), aged("blank", "  ", -100), aged("mn", "Duplicate id", -200)});
  auto names = [](const std::vector<ShortlistDestination>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  };
  // A name starting with the text beats a later word; among equals the more
  // recently changed note comes first; "Comet" holds "met" but not "meet".
  EXPECT_THAT(names(index.best("meet", 5)), ElementsAre("Meeting notes", "Meeting notes (old)", "Team meeting"));
  EXPECT_THAT(names(index.best("  MEETING   Notes ", 5)), ElementsAre("Meeting notes", "Meeting notes (old)"));
  EXPECT_THAT(names(index.best("notes meeting", 5)), ElementsAre("Meeting notes", "Meeting notes (old)"));
  EXPECT_THAT(names(index.best("cafe menu", 5)), ElementsAre("Café MENU"));
  EXPECT_THAT(names(index.best("meet", 1)), ElementsAre("Meeting notes"));
  EXPECT_TRUE(index.best("", 5).empty());
  EXPECT_TRUE(index.best("zebra", 5).empty());
  EXPECT_EQ(index.best("meeting notes", 1).front().id, "mn");
  EXPECT_TRUE(index.hasName("meeting NOTES"));
  EXPECT_TRUE(index.hasName("cafe menu"));
  EXPECT_FALSE(index.hasName("meeting"));
  EXPECT_EQ(index.size(), 5u) << "blank names and repeated ids are left out";
}

// loadNames counts its calls, which checks that the names are loaded once per opening rather than
// on every key.
TEST_F(ShortlistTest, TypingFindsExistingNotesAboveTheCreateRow) {
  int loads = 0;
  picker.loadNames = [&loads] {
    ++loads;
    return std::make_shared<const ShortlistNameIndex>(std::vector<notes::Note>{
        aged("mn", "Meeting notes", -10), aged("team", "Team meeting", -5), aged("ideas", "Ideas", -1)});
  };
  hold();
  for (const char* c : {"m", "e", "e", "t"}) EXPECT_TRUE(key(K::Other, c));
  EXPECT_EQ(loads, 1) << "names are read once per opening";
  ASSERT_EQ(picker.items().size(), 3u);
  EXPECT_EQ(picker.rowLabel(0), "Meeting notes");
  EXPECT_EQ(picker.rowLabel(1), "Team meeting");
  // The create row stays below the matches while no note has exactly the typed name.
  EXPECT_EQ(picker.rowLabel(2), "＋ meet▌");
  EXPECT_EQ(picker.selected(), 0u) << "the best existing note is the choice, not a new one";
  EXPECT_TRUE(key(K::Return));
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{"mn", "Meeting notes", false}));

  // The exact name of a note: no create row, so no duplicate by accident.
  hold();
  // "IDÉAS" equals "Ideas" once case and accents are ignored, so the create row is left out and
  // the existing note is the only row.
  for (const char* c : {"I", "D", "É", "A", "S"}) EXPECT_TRUE(key(K::Other, c));
  EXPECT_EQ(loads, 2);
  ASSERT_EQ(picker.items().size(), 1u);
  EXPECT_EQ(picker.rowLabel(0), "Ideas");
  // Nothing matches: the create row alone, chosen.
  EXPECT_TRUE(key(K::Other, "x"));
  ASSERT_EQ(picker.items().size(), 1u);
  EXPECT_EQ(picker.rowLabel(0), "＋ IDÉASx▌");
  // Back to empty: the rows the picker opened with, the create row chosen.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(key(K::Backspace));
  EXPECT_EQ(picker.items().size(), 3u);
  EXPECT_EQ(picker.rowLabel(0), "★ Raw Clips");
  EXPECT_EQ(picker.selected(), 2u);
  EXPECT_TRUE(key(K::Other, "z"));
  EXPECT_TRUE(key(K::Return));
  EXPECT_THAT(clips, ElementsAre(ShortlistDestination{"mn", "Meeting notes", false},
                                 ShortlistDestination{std::nullopt, "z", true}));
}

}  // namespace
}  // namespace corvane::capture
