/*
 * Tests the helpers that keep the app's data private: directories made or tightened to 0700, files
 * written or set to 0600, a check of whether a path lies inside the data directory, and
 * hardenDataDirectory(), which walks the data directory at start-up. The walk changes modes only
 * where they are wrong, and it changes neither symbolic links, files with a second hard link
 * outside, nor anything they point at. It also deletes old temporaries left by interrupted writes.
 * The fixture sets the umask to 022, so new files would otherwise be group- and world-readable,
 * and restores the previous umask afterwards.
 */
#include "records/private_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <vector>

#include "core/paths.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::records {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailedWith;
using corvane::testing::IsOk;
using corvane::testing::modeOf;

class PrivateFilesTest : public ::testing::Test {
 protected:
  // Umask 022 would give new folders 0755, so a 0700 result shows the helpers set the mode
  // themselves.
  void SetUp() override { previousUmask_ = ::umask(022); }
  void TearDown() override { ::umask(previousUmask_); }
  testing::TempHome home;
  mode_t previousUmask_ = 0;
};

TEST_F(PrivateFilesTest, EnsurePrivateDirectoryCreatesEveryMissingLevelPrivate) {
  // Three missing levels, all created at 0700.
  fs::path deep = dataDirectory() / "Media" / "thumb";
  ASSERT_THAT(ensurePrivateDirectory(deep), IsOk());
  EXPECT_EQ(modeOf(dataDirectory()), 0700u);
  EXPECT_EQ(modeOf(dataDirectory() / "Media"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  // The existing home is not touched.
  fs::permissions(home.path(), fs::perms(0755));
  // Only the levels from the data directory down are made private.
  ASSERT_THAT(ensurePrivateDirectory(dataDirectory() / "Other"), IsOk());
  EXPECT_EQ(modeOf(home.path()), 0755u);
}

TEST_F(PrivateFilesTest, EnsurePrivateDirectoryTightensAnExistingFolder) {
  fs::create_directories(dataDirectory());
  fs::permissions(dataDirectory(), fs::perms(0777));
  ASSERT_THAT(ensurePrivateDirectory(dataDirectory()), IsOk());
  EXPECT_EQ(modeOf(dataDirectory()), 0700u);
  // A trailing slash on an already private folder also succeeds.
  ASSERT_THAT(ensurePrivateDirectory(dataDirectory().string() + "/"), IsOk());
}

TEST_F(PrivateFilesTest, EnsurePrivateDirectoryOverAFileFails) {
  // A plain file sits where the data directory belongs, so both it and a folder below it fail.
  home.write("Corvane", "x");
  EXPECT_THAT(ensurePrivateDirectory(dataDirectory()), FailedWith("Not a directory"));
  EXPECT_THAT(ensurePrivateDirectory(dataDirectory() / "Media"), FailedWith("Not a directory"));
}

TEST_F(PrivateFilesTest, WritePrivateFileReplacesAWideFile) {
  fs::path file = dataDirectory() / "notifications.json";
  home.write("Corvane/notifications.json", "old");
  fs::permissions(file, fs::perms(0666));
  fs::permissions(dataDirectory(), fs::perms(0755));
  // Writing tightens both the 0666 file and its 0755 parent folder.
  ASSERT_THAT(writePrivateFile("new", file), IsOk());
  EXPECT_EQ(home.read("Corvane/notifications.json"), "new");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dataDirectory()), 0700u);
}

TEST_F(PrivateFilesTest, MakeFilePrivate) {
  home.write("Corvane/REQUEST.md", "x");
  fs::permissions(dataDirectory() / "REQUEST.md", fs::perms(0644));
  ASSERT_THAT(makeFilePrivate(dataDirectory() / "REQUEST.md"), IsOk());
  EXPECT_EQ(modeOf(dataDirectory() / "REQUEST.md"), 0600u);
  // The failure carries the system's message for a missing file.
  EXPECT_THAT(makeFilePrivate(dataDirectory() / "missing"), FailedWith("No such file or directory"));
}

TEST_F(PrivateFilesTest, IsInsideDataDirectory) {
  const fs::path h = home.path();
  struct Case {
    fs::path location;
    bool inside;
  } cases[] = {
      {h / "Corvane", true},
      {h / "Corvane/", true},
      {h / "Corvane" / "runs" / "Plan", true},
      {h / "Corvane" / "." / "runs" / ".." / "x", true},
      {h / "Corvane" / ".." / "Documents", false},
      {h / "CorvaneOther" / "x", false},  // a shared text prefix is not enough
      {h / "Corv", false},
      {h, false},
      {"/", false},
      {"", false},
  };
  // The check works on whole path components after lexical normalization: "Corvane/./runs/../x"
  // stays inside, while "Corvane/../Documents", the home itself, "/" and the empty path do not.
  for (const auto& c : cases) EXPECT_EQ(isInsideDataDirectory(c.location), c.inside) << c.location;
}

TEST_F(PrivateFilesTest, HardeningWalkSkipsSymbolicLinks) {
  // A folder outside the home, used as the target of the links below.
  testing::TempDir outside;
  fs::path outsideFile = outside.path() / "shared.txt";
  { std::ofstream(outsideFile) << "x"; }
  fs::permissions(outsideFile, fs::perms(0644));
  fs::permissions(outside.path(), fs::perms(0755));

  fs::path data = dataDirectory();
  home.write("Corvane/settings.json", "{}");
  home.write("Corvane/Media/abc.png", "png");
  home.write("Corvane/runs/Plan/deep/RESULT.md", "r");
  fs::create_directories(data / "locked");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "settings.json", fs::perms(0644));
  // An executable 0755 file becomes 0600, losing its execute bits.
  fs::permissions(data / "Media" / "abc.png", fs::perms(0755));
  fs::permissions(data / "runs" / "Plan" / "deep" / "RESULT.md", fs::perms(0666));
  fs::permissions(data / "runs" / "Plan", fs::perms(0775));
  fs::create_directory_symlink(outside.path(), data / "linked-folder");
  fs::create_symlink(outsideFile, data / "linked-file");
  home.write("Corvane/locked/inner.txt", "i");
  fs::permissions(data / "locked" / "inner.txt", fs::perms(0644));
  // With mode 0 the folder cannot be read until it is tightened, yet the walk still reaches
  // inner.txt.
  fs::permissions(data / "locked", fs::perms(0));

  hardenDataDirectory();

  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data / "settings.json"), 0600u);
  EXPECT_EQ(modeOf(data / "Media"), 0700u);
  EXPECT_EQ(modeOf(data / "Media" / "abc.png"), 0600u);
  EXPECT_EQ(modeOf(data / "runs" / "Plan"), 0700u);
  EXPECT_EQ(modeOf(data / "runs" / "Plan" / "deep" / "RESULT.md"), 0600u);
  EXPECT_EQ(modeOf(data / "locked"), 0700u);
  EXPECT_EQ(modeOf(data / "locked" / "inner.txt"), 0600u);
  // What the links point to is not ours to change.
  EXPECT_EQ(modeOf(outside.path()), 0755u);
  EXPECT_EQ(modeOf(outsideFile), 0644u);
}

TEST_F(PrivateFilesTest, HardeningChangesOnlyWrongModesOfFilesThatAreOursAlone) {
  testing::TempDir outside;
  const fs::path data = dataDirectory();
  home.write("Corvane/Notes/right.md", "r");
  home.write("Corvane/Notes/wrong.md", "w");
  home.write("Corvane/Notes/unreadable.md", "u");
  fs::permissions(data / "Notes" / "right.md", fs::perms(0600));
  fs::permissions(data / "Notes" / "wrong.md", fs::perms(0644));
  fs::permissions(data / "Notes" / "unreadable.md", fs::perms(0));
  // A second hard link to a file outside: the same file, not ours to change.
  const fs::path shared = outside.path() / "shared.md";
  { std::ofstream(shared) << "s"; }
  fs::permissions(shared, fs::perms(0644));
  // The note now has two links, one of them outside the data directory.
  fs::create_hard_link(shared, data / "Notes" / "linked.md");
  // A link to a note file outside the data directory.
  const fs::path elsewhere = outside.path() / "elsewhere.md";
  { std::ofstream(elsewhere) << "e"; }
  fs::permissions(elsewhere, fs::perms(0664));
  fs::create_symlink(elsewhere, data / "Notes" / "symlinked.md");
  // A file whose mode is right keeps its change time: nothing is written.
  struct stat before {};
  // Records the change time, which any chmod would update.
  ASSERT_EQ(::lstat((data / "Notes" / "right.md").c_str(), &before), 0);

  hardenDataDirectory();

  EXPECT_EQ(modeOf(data / "Notes"), 0700u);
  EXPECT_EQ(modeOf(data / "Notes" / "wrong.md"), 0600u);
  // A mode-0 file becomes 0600, so the owner can read it again.
  EXPECT_EQ(modeOf(data / "Notes" / "unreadable.md"), 0600u);
  EXPECT_EQ(modeOf(shared), 0644u);
  EXPECT_EQ(modeOf(elsewhere), 0664u);
  struct stat after {};
  ASSERT_EQ(::lstat((data / "Notes" / "right.md").c_str(), &after), 0);
  // An unchanged change time shows the walk never wrote a mode to the file that was already right.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(PrivateFilesTest, StartUpRemovesOnlyOurOwnOldTemporaries) {
  // Left by interrupted writes of a note, the settings and the log upload
  // file: removed once older than a minute. Anything else stays.
  auto age = [](const fs::path& p, int seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  const fs::path data = dataDirectory(), support = applicationSupportDirectory();
  // Each swept name is a dot, the original name, twelve hex digits and ".tmp".
  const std::vector<fs::path> swept = {data / "Notes" / ".raw-clips.md.0a1b2c3d4e5f.tmp",
                                       data / ".settings.json.ffeeddccbbaa.tmp",
                                       support / "logs" / ".pending-upload.jsonl.00112233aabb.tmp"};
  // Kept: an extra ".keep" suffix, a name without that pattern, a matching temporary only 5 s old,
  // and a day file.
  const std::vector<fs::path> kept = {data / "Notes" / ".raw-clips.md.0a1b2c3d4e5f.tmp.keep",
                                      data / "Notes" / "notes.tmp", data / ".recent.md.0a1b2c3d4e5f.tmp",
                                      support / "logs" / "2026-01-01.jsonl"};
  for (const auto& p : swept) home.write(fs::relative(p, home.path()), std::string(1000, 'x'));
  for (const auto& p : kept) home.write(fs::relative(p, home.path()), "x");
  for (const auto& p : swept) age(p, 3600);
  // The one recent temporary is 5 s old, under the one-minute threshold.
  for (const auto& p : kept) age(p, p.filename() == ".recent.md.0a1b2c3d4e5f.tmp" ? 5 : 3600);

  hardenDataDirectory();

  for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(PrivateFilesTest, HardeningWithoutADataDirectoryCreatesNothing) {
  hardenDataDirectory();
  // With no data directory, hardening does not create one.
  EXPECT_FALSE(fs::exists(dataDirectory()));
}

}  // namespace
}  // namespace corvane::records
