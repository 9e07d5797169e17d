// The desktop Trash: a note's file moves there with its .trashinfo, as a file
// manager would read it, and comes back on restore.
#include "platform/trash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into one string so both the moved note's content and the .trashinfo text
// can be compared exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

WallTime noonUtc() { return std::chrono::system_clock::from_time_t(1765627200); }  // 2025-12-13 12:00 UTC

TEST(Trash, MovesTheFileWithItsInfoUnderAFreeNameAndRestoresIt) {
  corvane::testing::TempHome home;
  // The expected DeletionDate below reads 12:00:00 for the noon UTC instant, which holds only when
  // the local zone is UTC, so the zone is pinned first.
  setenv("TZ", "UTC", 1);
  tzset();
  home.write("Vault/Meeting notes.md", "Meeting notes\nfirst\n");
  // Same file name in another folder, so the second move into the Trash collides with the first.
  home.write("Other/Meeting notes.md", "another\n");
  const fs::path note = home.path() / "Vault" / "Meeting notes.md";

  auto first = moveToTrash(note, noonUtc());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(first->file.parent_path(), homeTrashDirectory() / "files");
  EXPECT_EQ(slurp(first->file), "Meeting notes\nfirst\n");
  // The Path line keeps the note's absolute original location, with the space in the file name
  // written as %20.
  EXPECT_EQ(slurp(first->info), "[Trash Info]\nPath=" + (home.path() / "Vault").string() +
                                    "/Meeting%20notes.md\nDeletionDate=2025-12-13T12:00:00\n");

  // A second file of the same name never replaces the first one in the Trash.
  auto second = moveToTrash(home.path() / "Other" / "Meeting notes.md", noonUtc());
  ASSERT_TRUE(second.has_value()) << second.error();
  // The free name puts ".2" before the extension, and the info file takes that same name plus
  // .trashinfo.
  EXPECT_EQ(second->file.filename(), "Meeting notes.2.md");
  EXPECT_EQ(second->info.filename(), "Meeting notes.2.md.trashinfo");
  // The first trashed copy is untouched by the collision.
  EXPECT_EQ(slurp(first->file), "Meeting notes\nfirst\n");

  // Restoring uses the returned file and info paths: the note returns to its old place and both
  // Trash entries go.
  ASSERT_TRUE(restoreFromTrash(*first).has_value());
  EXPECT_EQ(slurp(note), "Meeting notes\nfirst\n");
  EXPECT_FALSE(fs::exists(first->file));
  EXPECT_FALSE(fs::exists(first->info));

  // Restoring over a file that appeared meanwhile is refused; both stay.
  home.write("Other/Meeting notes.md", "new one\n");
  // The second copy came from Other/Meeting notes.md, which exists again by now.
  auto clash = restoreFromTrash(*second);
  ASSERT_FALSE(clash.has_value());
  EXPECT_THAT(clash.error(), ::testing::HasSubstr("exists again"));
  EXPECT_EQ(slurp(home.path() / "Other" / "Meeting notes.md"), "new one\n");
  EXPECT_TRUE(fs::exists(second->file));
}

TEST(Trash, FindsTheNewestTrashedCopyOfAPathForUndoAfterARestart) {
  corvane::testing::TempHome home;
  setenv("TZ", "UTC", 1);
  tzset();
  const fs::path note = home.path() / "Vault" / "a b.md";
  home.write("Vault/a b.md", "old\n");
  // Two copies of the same path an hour apart, then a copy of another path with the same name an
  // hour later still; the newest match for the note is the second, not the latest overall.
  ASSERT_TRUE(moveToTrash(note, noonUtc()).has_value());
  home.write("Vault/a b.md", "new\n");
  ASSERT_TRUE(moveToTrash(note, noonUtc() + std::chrono::hours(1)).has_value());
  home.write("Other/a b.md", "elsewhere\n");
  ASSERT_TRUE(moveToTrash(home.path() / "Other" / "a b.md", noonUtc() + std::chrono::hours(2)).has_value());

  auto found = findInTrash(note);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(slurp(found->file), "new\n");
  ASSERT_TRUE(restoreFromTrash(*found).has_value());
  EXPECT_EQ(slurp(note), "new\n");

  auto none = findInTrash(home.path() / "Vault" / "never.md");
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error(), ::testing::HasSubstr("not in the Trash"));
}

TEST(Trash, AMissingFileIsAFailureAndNothingIsWritten) {
  corvane::testing::TempHome home;
  auto r = moveToTrash(home.path() / "nope.md", noonUtc());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("nope.md"));
  // The refused move leaves no stray .trashinfo behind.
  EXPECT_FALSE(fs::exists(homeTrashDirectory() / "info" / "nope.md.trashinfo"));
}

}  // namespace
}  // namespace corvane::platform
