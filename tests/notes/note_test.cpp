/*
 * Tests how a Note becomes JSON and back, how ageOfNow turns the clock into an age, and how
 * activeNoteStore picks a notes folder. The Note tests check the exact key order of the output,
 * and check that decoding takes in bad input without failing. The ageOfNow tests change the
 * process-wide TZ variable through the TimeZone guard and read a FakeScheduler clock. The store
 * tests run inside a TempHome, so dataDirectory() points at a scratch folder. rootOf compares
 * stores by the folder they write to.
 */
#include "notes/note.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/json.h"
#include "core/paths.h"
#include "testing/fake_scheduler.h"
#include "notes/file_store.h"
#include "notes/note_store.h"
#include "records/settings.h"
#include "testing/temp_home.h"

namespace corvane::notes {
namespace {

TEST(NoteJson, WritesAllNineKeysInFieldOrder) {
  Note note;
  note.id = "x";
  note.name = "N";
  note.age = -42;
  note.images = {"a.png"};
  note.bodyHydrated = true;
  // The compact dump must have all nine keys in this exact order, defaults included, so any change
  // to noteToJson's key order or key set fails here.
  EXPECT_EQ(dumpCompact(noteToJson(note)),
            R"({"id":"x","name":"N","preview":"","pinned":false,"age":-42,"images":["a.png"],)"
            R"("previewHTML":"","bodyHydrated":true,"nativeAttachmentsHydrated":false})");
  // A round trip through JSON must give back an equal Note.
  EXPECT_EQ(noteFromJson(noteToJson(note)), note);
}

TEST(NoteJson, DecodingIsTolerant) {
  // An older cache without the newer keys, and values of the wrong type.
  auto json = parseJson(R"({"id":"a","name":7,"age":12.9,"images":["x",3,"y"],"pinned":"yes"})");
  ASSERT_TRUE(json.has_value());
  Note note = noteFromJson(*json);
  EXPECT_EQ(note.id, "a");
  EXPECT_EQ(note.name, "");
  // 12.9 becomes 12 because the fraction is cut off, not rounded.
  EXPECT_EQ(note.age, 12);
  // The non-string element 3 is dropped, and the strings around it keep their order.
  EXPECT_EQ(note.images, (std::vector<std::string>{"x", "y"}));
  // The string "yes" is not a bool, so pinned keeps its default of false.
  EXPECT_FALSE(note.pinned);
  EXPECT_EQ(note.previewHTML, "");
  EXPECT_FALSE(note.bodyHydrated);
  EXPECT_FALSE(note.nativeAttachmentsHydrated);

  // A JSON value that is not an object gives a default Note.
  EXPECT_EQ(noteFromJson(Json::array()), Note{});
  auto list = parseJson(R"([{"id":"a"},5,{"id":"b"}])");
  ASSERT_TRUE(list.has_value());
  // The 5 in the middle is not an object, so it is skipped: three elements give two notes.
  auto notes = notesFromJson(*list);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].id, "b");
}

TEST(SetBodyOutcomeJson, HasOneKey) {
  EXPECT_EQ(dumpCompact(setBodyOutcomeToJson(SetBodyOutcome{3})), R"({"nativeAttachmentsBackedUp":3})");
}

// Sets TZ for one scope and calls tzset so local-time conversions use the new zone. The destructor
// puts back the old value, or unsets TZ if there was none.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // This flag tells an unset TZ apart from an empty one, so the destructor can unset TZ instead
    // of setting it to "".
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(AgeOfNow, IsNegatedLocalSecondsOnTheInjectedClock) {
  testing::FakeScheduler clock(fromUnixSeconds(1000000.75));
  {
    TimeZone utc("UTC0");
    // At 1000000.75 s in UTC, the fraction is dropped and the sign flipped, which gives -1000000.
    EXPECT_EQ(ageOfNow(clock), -1000000);
  }
  {
    // Central Europe: +1 h in winter, +2 h in summer; the offset of the moment counts.
    TimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    // Mid-January is winter time, so CET adds 3600 s to UTC before the sign is flipped.
    EXPECT_EQ(ageOfNow(clock), -(1000000 + 3600));  // 12 January 1970
    clock.setWallTime(fromUnixSeconds(1751328000.5));  // 1 July 2025
    // In July, summer time is in force and the offset is 7200 s.
    EXPECT_EQ(ageOfNow(clock), -(1751328000LL + 7200));
  }
  {
    TimeZone west("XYZ5");  // UTC-5
    clock.setWallTime(fromUnixSeconds(1751328000.5));
    // In POSIX notation, "XYZ5" is 5 hours west of UTC, so local seconds are UTC minus 18000.
    EXPECT_EQ(ageOfNow(clock), -(1751328000LL - 18000));
  }
}

TEST(AgeOfNow, AFreshNoteSortsBeforeEveryFolderNote) {
  testing::FakeScheduler clock;
  EXPECT_LT(ageOfNow(clock), 0);
}

// A store that is not a FileStore gets a placeholder path that matches no expected root, so the
// comparison fails.
std::filesystem::path rootOf(const std::shared_ptr<NoteStore>& store) {
  auto* files = dynamic_cast<FileStore*>(store.get());
  return files ? files->root() : std::filesystem::path("<not a folder store>");
}

TEST(ActiveNoteStore, UsesTheVaultOnlyForAUsableObsidianSource) {
  testing::TempHome home;
  const auto builtIn = dataDirectory() / "Notes";
  struct Case {
    std::string source, vault;
    std::filesystem::path root;
  };
  // Only the source "obsidian" with a non-empty vault path gives the vault; an empty path, no
  // source or another source falls back to the built-in Notes folder.
  const std::vector<Case> cases = {
      {"obsidian", "/vault/path", "/vault/path"},
      {"obsidian", "", builtIn},
      {"", "/vault/path", builtIn},
      {"applenotes", "/vault/path", builtIn},
      {"something-else", "", builtIn},
  };
  for (const auto& c : cases) EXPECT_EQ(rootOf(activeNoteStore(c.source, c.vault)), c.root) << c.source;
}

TEST(ActiveNoteStore, BuiltInFolderIsCreatedPrivateOnFirstUse) {
  testing::TempHome home;
  auto store = activeNoteStore("applenotes", "");
  ASSERT_TRUE(store->listNotes(0).has_value());
  // The first listNotes creates the folder with owner-only access (0700), and each note file is
  // created 0600.
  EXPECT_EQ(testing::modeOf(dataDirectory() / "Notes"), 0700u);
  auto id = store->createNote("First", "<div>x</div>");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(testing::modeOf(dataDirectory() / "Notes" / (*id + ".md")), 0600u);
}

// Each call reads the settings again: clearing the vault path returns the built-in folder even
// though the source stays "obsidian".
TEST(ActiveNoteStore, FollowsTheSettingsAtEveryCall) {
  testing::TempHome home;
  testing::FakeScheduler scheduler;
  auto settings = std::make_shared<records::SettingsStore>(scheduler.createQueue("com.corvane.settings"));
  const auto vault = home.path() / "Vault";

  EXPECT_EQ(rootOf(activeNoteStore(settings)), dataDirectory() / "Notes");
  ASSERT_TRUE(settings->update([&](records::Settings& s) {
    s.noteSource = "obsidian";
    s.obsidianVaultPath = vault.string();
  }).has_value());
  EXPECT_EQ(rootOf(activeNoteStore(settings)), vault);
  ASSERT_TRUE(settings->update([&](records::Settings& s) { s.obsidianVaultPath.reset(); }).has_value());
  EXPECT_EQ(rootOf(activeNoteStore(settings)), dataDirectory() / "Notes");
}

}  // namespace
}  // namespace corvane::notes
