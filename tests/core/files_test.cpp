/*
 * Exercises the file and path helpers, giving each test its own temporary folder. The atomic
 * writers (plain, via a named temporary, checked and exchanged) must produce exactly the requested
 * mode, leave no temporary behind, and keep the old content when they fail. The readers must
 * refuse oversized files, folders and FIFOs, using either the system's message or a fixed one.
 * Many checks end by listing the folder with namesIn, so a stray temporary or aside copy shows up
 * as an extra name. The path tests set HOME, USERPROFILE, the XDG variables and the resource
 * override, and check which one wins.
 */
#include "core/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/paths.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane {
namespace {

using corvane::testing::FailedWith;
using corvane::testing::HasValue;
using corvane::testing::IsOk;
using corvane::testing::modeOf;
using corvane::testing::TempDir;

// Lists only the direct entries of the folder, sorted so ElementsAre can compare them whatever
// order directory_iterator yields. Hidden names such as leftover temporaries are included, which
// is what lets the tests see them.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The umask of 077 would turn a plain create into 0600, so getting 0644 shows the mode is set
// explicitly rather than masked. The second write passes no mode and yields 0600, so each write
// applies its own mode instead of keeping the file's old one.
TEST(WriteFileAtomic, WritesExactlyTheModeAskedDespiteTheUmask) {
  TempDir dir;
  mode_t saved = ::umask(077);
  EXPECT_THAT(writeFileAtomic(dir.path() / "a.json", "one", 0644), IsOk());
  ::umask(saved);
  EXPECT_EQ(modeOf(dir.path() / "a.json"), 0644u);
  EXPECT_THAT(writeFileAtomic(dir.path() / "a.json", "two"), IsOk());
  EXPECT_EQ(modeOf(dir.path() / "a.json"), 0600u);
  EXPECT_THAT(readFile(dir.path() / "a.json"), HasValue(std::string("two")));
  EXPECT_THAT(namesIn(dir.path()), ::testing::ElementsAre("a.json")) << "no temporary is left behind";
}

TEST(WriteFileAtomic, FailsWithTheSystemMessageAndChangesNothing) {
  TempDir dir;
  // The parent folder does not exist, so the failure text is the system's message for a missing
  // path.
  EXPECT_THAT(writeFileAtomic(dir.path() / "missing" / "a.json", "x"), FailedWith("No such file or directory"));
  // Replacing a folder fails; the folder stays and no temporary remains.
  fs::create_directory(dir.path() / "folder");
  // Renaming over a directory fails. The listing below then proves the failed write removed its
  // own temporary.
  EXPECT_FALSE(writeFileAtomic(dir.path() / "folder", "x").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_THAT(namesIn(dir.path()), ::testing::ElementsAre("folder"));
}

TEST(WriteFileAtomicVia, UsesTheNamedTemporaryAndKeepsTheOldContentOnFailure) {
  TempDir dir;
  const auto target = dir.path() / "pending.jsonl", temp = dir.path() / "pending.jsonl.tmp";
  // A stale temporary from a crash is simply overwritten.
  std::ofstream(temp) << "stale stale stale";
  // The new content is shorter than the stale temporary, so the read-back would show the stale
  // tail if the temporary were reused without truncation.
  EXPECT_THAT(writeFileAtomicVia(target, temp, "new\n"), IsOk());
  EXPECT_THAT(readFile(target), HasValue(std::string("new\n")));
  // After success the temporary name is gone, because it was renamed onto the target.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(modeOf(target), 0600u);

  fs::create_directory(temp);  // the temporary cannot be opened
  // Failing to open the temporary must leave the target holding the previous successful write.
  EXPECT_FALSE(writeFileAtomicVia(target, temp, "newer\n").has_value());
  EXPECT_THAT(readFile(target), HasValue(std::string("new\n")));
}

TEST(Files, ReadingAndFolders) {
  TempDir dir;
  std::ofstream(dir.path() / "big") << std::string(100, 'x');
  // The limit is inclusive: 100 bytes fail at a limit of 99 and pass at exactly 100.
  EXPECT_THAT(readFileLimited(dir.path() / "big", 99), FailedWith("file too large"));
  EXPECT_THAT(readFileLimited(dir.path() / "big", 100), HasValue(std::string(100, 'x')));
  EXPECT_THAT(readFile(dir.path()), FailedWith("Is a directory"));
  EXPECT_THAT(readFile(dir.path() / "none"), FailedWith("No such file or directory"));

  // The missing intermediate folder 'a' is created as well; only the leaf's mode is checked.
  EXPECT_THAT(ensureDirectory(dir.path() / "a" / "b", 0700), IsOk());
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
  EXPECT_THAT(ensureDirectory(dir.path() / "a" / "b", 0755), IsOk());
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u) << "an existing folder keeps its mode";
  // The first append creates the file and the second adds to its end; the new file gets mode 0600.
  EXPECT_THAT(appendToFile(dir.path() / "log", "a"), IsOk());
  EXPECT_THAT(appendToFile(dir.path() / "log", "b"), IsOk());
  EXPECT_THAT(readFile(dir.path() / "log"), HasValue(std::string("ab")));
  EXPECT_EQ(modeOf(dir.path() / "log"), 0600u);
}

// Each step changes one variable and checks the fallback chain. A non-empty XDG variable wins over
// HOME, an empty one counts as unset, an empty HOME falls through to USERPROFILE, and with neither
// set the relative folder '.' is used.
TEST(Paths, FollowHomeAndTheXdgVariables) {
  corvane::testing::TempHome home;
  EXPECT_EQ(dataDirectory(), home.path() / "Corvane");
  EXPECT_EQ(applicationSupportDirectory(), home.path() / ".local/share/Corvane");
  EXPECT_EQ(configDirectory(), home.path() / ".config/corvane");
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);  // empty counts as unset
  // The application folder name is appended to XDG_DATA_HOME as it stands, replacing
  // home/.local/share.
  EXPECT_EQ(applicationSupportDirectory(), fs::path("/xdg/data/Corvane"));
  EXPECT_EQ(configDirectory(), home.path() / ".config/corvane");
  ::setenv("HOME", "", 1);
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(dataDirectory(), fs::path("/profile/Corvane"));
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(dataDirectory(), fs::path("./Corvane"));
}

TEST(Paths, OnlyTheBundledResourceFolderFollowsTheOverride) {
  // Finds the running test binary through /proc/self/exe; the expected resource folder is
  // ../share/corvane beside it, normalised so '..' is folded away.
  fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  fs::path besideBin = (bin.parent_path() / "share/corvane").lexically_normal();
  // The value is copied into a string because the setenv calls that follow may invalidate the
  // pointer getenv returned.
  const char* saved = std::getenv("CORVANE_RESOURCE_DIR");
  std::string savedValue = saved ? saved : "";
  ::setenv("CORVANE_RESOURCE_DIR", "/elsewhere/res", 1);
  EXPECT_EQ(bundledResourceDirectory(), fs::path("/elsewhere/res"));
  // The interface files and update.json stay with the build.
  EXPECT_EQ(executableResourceDirectory(), besideBin);
  ::setenv("CORVANE_RESOURCE_DIR", "", 1);  // empty counts as unset
  EXPECT_EQ(bundledResourceDirectory(), besideBin);
  // Restores the caller's value, or its absence, so other tests in the process see the environment
  // unchanged.
  if (saved) ::setenv("CORVANE_RESOURCE_DIR", savedValue.c_str(), 1);
  else ::unsetenv("CORVANE_RESOURCE_DIR");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Opening a FIFO for reading normally waits for a writer, so all three calls must notice the
// non-regular type and fail with a fixed message instead of hanging the test.
TEST(Files, AFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir.path() / "state.json";
  // ASSERT, because without the FIFO the following checks would only exercise a missing file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes into it or reads from it: a blocking open would never return.
  EXPECT_THAT(readFile(fifo), FailedWith("not a regular file"));
  EXPECT_THAT(readFileLimited(fifo, 100), FailedWith("not a regular file"));
  EXPECT_THAT(appendToFile(fifo, "line\n"), FailedWith("not a regular file"));
}

TEST(WriteFileAtomicExchanged, KeepsOrUndoesAfterLookingAtWhatWasDisplaced) {
  TempDir dir;
  const auto file = dir.path() / "note.md";
  std::ofstream(file) << "old";
  fs::path seen;
  // Kept: the new text is in place, the displaced file is gone.
  auto kept = writeFileAtomicExchanged(file, "new", 0600, {}, [&](const fs::path& displaced) {
    seen = displaced;
    return readFile(displaced).value_or("") == "old";
  });
  EXPECT_THAT(kept, HasValue(true));
  EXPECT_THAT(readFile(file), HasValue(std::string("new")));
  // The displaced path uses the same temporary naming that the sweep recognises.
  EXPECT_TRUE(isAtomicWriteTemporaryName(seen.filename().string())) << seen;
  EXPECT_THAT(namesIn(dir.path()), ::testing::ElementsAre("note.md"));

  // Undone: the displaced file is put back, nothing else remains.
  auto undone = writeFileAtomicExchanged(file, "newer", 0600, {}, [](const fs::path&) { return false; });
  EXPECT_THAT(undone, HasValue(false));
  EXPECT_THAT(readFile(file), HasValue(std::string("new")));
  EXPECT_THAT(namesIn(dir.path()), ::testing::ElementsAre("note.md"));

  // Given up before the exchange.
  EXPECT_THAT(writeFileAtomicExchanged(file, "x", 0600, [](int) { return false; }, {}), HasValue(false));
  EXPECT_THAT(readFile(file), HasValue(std::string("new")));

  // No file yet: created, and only where none is.
  EXPECT_THAT(writeFileAtomicExchanged(dir.path() / "fresh.md", "first", 0600, {}, {}), HasValue(true));
  EXPECT_THAT(readFile(dir.path() / "fresh.md"), HasValue(std::string("first")));
  EXPECT_THAT(namesIn(dir.path()), ::testing::ElementsAre("fresh.md", "note.md"));
}

// The name is 255 bytes, the usual per-name limit. The temporary pattern shown in the sweep test
// adds a leading dot, a dot, twelve characters and '.tmp', so each writer must still manage a
// temporary here and leave only the target.
TEST(Files, AtomicWritesWorkForNamesOfTheLongestLength) {
  TempDir dir;
  const auto file = dir.path() / (std::string(252, 'n') + ".md");  // 255 bytes
  EXPECT_THAT(writeFileAtomic(file, "one"), IsOk());
  EXPECT_THAT(writeFileAtomicChecked(file, "two", 0600, [](int) { return true; }), HasValue(true));
  EXPECT_THAT(writeFileAtomicExchanged(file, "three", 0600, {}, {}), HasValue(true));
  EXPECT_THAT(readFile(file), HasValue(std::string("three")));
  EXPECT_THAT(namesIn(dir.path()), ::testing::ElementsAre(file.filename().string()));
}

TEST(Files, SweepRemovesOnlyOldTemporariesOfOurOwnNames) {
  TempDir dir;
  // Creates a one-byte file and back-dates it by ageSeconds, so age is controlled without
  // sleeping.
  auto put = [&](const std::string& name, int ageSeconds) {
    std::ofstream(dir.path() / name) << "x";
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= ageSeconds;
    // In utimensat times[0] is the access time and times[1] the modification time; both are set to
    // the same back-dated moment.
    times[1] = times[0];
    ::utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0);
  };
  put(".note.md.0123456789ab.tmp", 3600);     // ours, old: removed
  put(".settings.json.abcdef012345.tmp", 120);  // ours, old: removed
  put(".note.md.0123456789ab.tmp2", 3600);    // not our name
  put(".note.md.0123456789AB.tmp", 3600);     // not our name (upper-case digits)
  put("note.md.0123456789ab.tmp", 3600);      // not hidden: not ours
  put("..0123456789ab.tmp", 3600);            // no file name in it
  put(".fresh.md.0123456789ab.tmp", 10);      // ours but recent: may still be written
  put("keep.md", 3600);
  // With a 60-second threshold only the two old names of the form '.' + name + '.' + twelve
  // lower-case hex characters + '.tmp' qualify, and the return value counts removals.
  EXPECT_EQ(sweepAtomicWriteTemporaries(dir.path(), 60), 2u);
  EXPECT_THAT(namesIn(dir.path()),
              ::testing::ElementsAre("..0123456789ab.tmp", ".fresh.md.0123456789ab.tmp", ".note.md.0123456789AB.tmp",
                                     ".note.md.0123456789ab.tmp2", "keep.md", "note.md.0123456789ab.tmp"));
  // A missing folder gives a count of zero rather than an error.
  EXPECT_EQ(sweepAtomicWriteTemporaries(dir.path() / "missing", 60), 0u);
}

// Each pass writes fresh damage under the same name and moves it aside. The first copy is named
// '.corrupt', and later ones '.corrupt.N' where N is the pass number.
TEST(Files, DamagedFilesAreMovedAsideWithoutErasingEarlierCopies) {
  TempDir dir;
  const auto file = dir.path() / "stats.json";
  for (int i = 1; i <= 12; ++i) {
    std::ofstream(file) << "damage " << i;
    auto aside = moveAsideCorrupt(file);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_FALSE(fs::exists(file));
    // Names are pinned only for the first ten passes. After that the test checks just that the
    // moved copy holds this pass's text.
    if (i <= 10) {
      EXPECT_EQ(aside->filename().string(), i == 1 ? "stats.json.corrupt" : "stats.json.corrupt." + std::to_string(i));
    }
    EXPECT_THAT(readFile(*aside), HasValue("damage " + std::to_string(i)));
  }
  // Ten copies at most; the first damage was replaced only once all ten were there.
  EXPECT_EQ(namesIn(dir.path()).size(), 10u);
  // Moving aside a missing file fails with the system's message.
  EXPECT_THAT(moveAsideCorrupt(dir.path() / "none.json"), FailedWith("No such file or directory"));
}

// F_GETFD returns -1 for a number that is not an open descriptor in this process, which tells
// whether UniqueFd has closed it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor is closed exactly once, whether by leaving scope or by reset;
// an empty holder closes nothing.
TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
  int kept = -1;
  {
    UniqueFd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    kept = f.fd;
    ASSERT_TRUE(isOpen(kept));
  }
  // Leaving the scope ran the destructor, which closed the descriptor.
  EXPECT_FALSE(isOpen(kept));

  UniqueFd g(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  kept = g.fd;
  // reset closes the descriptor and marks the holder empty with -1.
  g.reset();
  EXPECT_EQ(g.fd, -1);
  EXPECT_FALSE(isOpen(kept));
  g.reset();  // nothing left to close

  { UniqueFd empty; EXPECT_EQ(empty.fd, -1); }
  { UniqueFd failedOpen(::open("/nonexistent/x", O_RDONLY)); EXPECT_EQ(failedOpen.fd, -1); }
}

// The two ways of looking differ on relative folders, files that may not be
// run and folders that carry the name; both skip empty entries.
TEST(FindOnPath, StrictAndLenientSearches) {
  TempDir dir;
  const fs::path root = dir.path();
  // Four candidate folders: one without a tool, one holding a 0644 file, one holding a 0755 file,
  // and one where 'tool' is itself a folder.
  for (const char* sub : {"none", "plain", "exec", "folder"}) fs::create_directories(root / sub);
  ASSERT_THAT(writeFileAtomic(root / "plain/tool", "x", 0644), IsOk());
  ASSERT_THAT(writeFileAtomic(root / "exec/tool", "x", 0755), IsOk());
  fs::create_directories(root / "folder/tool");
  const std::string a = root.string();
  // A relative spelling of the same root, asserted to be relative, so the cases can show how each
  // search treats relative entries.
  const std::string rel = fs::relative(root, fs::current_path()).string();
  ASSERT_NE(rel.front(), '/');

  struct Case {
    std::string list;
    std::optional<std::string> strict, lenient;
  };
  // Both searches skip the folder without a tool and pass over the 0644 file. A folder named tool
  // stops only the lenient search. A relative entry is skipped by the strict search but returned
  // as written by the lenient one. Empty entries are skipped, and an empty list finds nothing.
  const Case cases[] = {
      {a + "/none:" + a + "/exec", a + "/exec/tool", a + "/exec/tool"},
      {a + "/plain:" + a + "/exec", a + "/exec/tool", a + "/exec/tool"},
      {a + "/folder:" + a + "/exec", a + "/exec/tool", a + "/folder/tool"},
      {rel + "/exec:" + a + "/exec", a + "/exec/tool", rel + "/exec/tool"},
      {"::" + a + "/exec:", a + "/exec/tool", a + "/exec/tool"},
      {rel + "/exec", std::nullopt, rel + "/exec/tool"},
      {a + "/plain", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(findOnPath(c.list, "tool"), c.strict);
    EXPECT_EQ(findOnPath(c.list, "tool", {.anyFolder = true, .anyExecutable = true}), c.lenient);
  }
}

}  // namespace
}  // namespace corvane
