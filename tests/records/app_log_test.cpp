/*
 * Tests the app log: entries written from any thread go through a serial queue into one compact
 * JSON line per entry in a day file named by the UTC date, and warn and error entries also go to a
 * pending-upload file. A FakeScheduler supplies wall and monotonic time and runs queued tasks, so
 * flush() or runUntilIdle() is what makes writes and pruning happen. Maintenance prunes old day
 * files and drives an upload timer, and the pending file is read and rewritten through a
 * temporary. Free functions log to whichever AppLog a ScopedAppLog installed, else to standard
 * error, and a bridge command records web-side events.
 */
#include "records/app_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "core/json.h"
#include "core/paths.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::records {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using corvane::testing::FailedWith;
using corvane::testing::FakeScheduler;
using corvane::testing::IsOk;
using corvane::testing::TempHome;
using std::chrono::milliseconds;
using std::chrono::seconds;

// sys_days counts days from the epoch in UTC, so the local zone never enters; utc(2026, 1, 15, 12)
// is the fixture's starting noon.
WallTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
  auto day = std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m),
                                                               std::chrono::day(d)});
  return WallTime(day) + std::chrono::hours(hh) + std::chrono::minutes(mm) + seconds(ss) + milliseconds(ms);
}

// An unparsable line fails the test but is skipped, so the remaining lines still compare; a
// missing file yields an empty vector.
std::vector<Json> readLines(const std::filesystem::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = parseJson(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

class AppLogTest : public ::testing::Test {
 protected:
  // The folder the log is expected to use under the temporary home; tests inspect it directly
  // rather than through the AppLog.
  std::filesystem::path logs() const { return home.path() / ".local/share/Corvane/logs"; }

  TempHome home;
  // Starting at noon puts entries from tests that never set the time into the 2026-01-15 day file.
  FakeScheduler scheduler{utc(2026, 1, 15, 12)};
  // Built on the fake scheduler's queue, so its work runs only when the scheduler runs tasks; held
  // by unique_ptr so later tests can move it into shared ownership.
  std::unique_ptr<AppLog> log = std::make_unique<AppLog>(scheduler, scheduler.createQueue("com.corvane.applog"));
};

TEST_F(AppLogTest, WritesOneCompactLinePerEntryIntoThePrivateDayFile) {
  scheduler.setWallTime(utc(2026, 1, 15, 12, 0, 0, 7));
  log->write(LogLevel::Info, "app", "started \"quoted\"\nline");
  EXPECT_FALSE(std::filesystem::exists(logs())) << "nothing is written before the queue runs";
  log->flush();

  auto lines = readLines(logs() / "2026-01-15.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  // ts is Unix milliseconds: noon that day is 1768478400 seconds, plus the 7 ms set above. The
  // quote and newline come back JSON-escaped, and the keys stay in the order ts, level, activity,
  // message.
  EXPECT_EQ(dumpCompact(lines[0]),
            R"({"ts":1768478400007,"level":"info","activity":"app","message":"started \"quoted\"\nline"})");
  // The folder is 0700 and the day file 0600.
  EXPECT_EQ(corvane::testing::modeOf(logs()), 0700u);
  EXPECT_EQ(corvane::testing::modeOf(logs() / "2026-01-15.jsonl"), 0600u);
  // An info entry never reaches the pending-upload file.
  EXPECT_FALSE(std::filesystem::exists(logs() / "pending-upload.jsonl"));
}

TEST_F(AppLogTest, DayFilesFollowUtcMidnightWhateverTheLocalZone) {
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: local date differs all day
  ::tzset();
  // One millisecond before UTC midnight, 1768521599999 ms; in the UTC+14 zone both this entry and
  // the next fall on the same local date.
  scheduler.setWallTime(utc(2026, 1, 15, 23, 59, 59, 999));
  log->write(LogLevel::Info, "app", "last of the day");
  // Advancing wall time by 1 ms lands exactly on midnight, 1768521600000, so the second entry
  // opens the next UTC day file.
  scheduler.fastForwardBy(milliseconds(1));
  log->write(LogLevel::Info, "app", "first of the next");
  log->flush();
  ::unsetenv("TZ");
  ::tzset();

  auto first = readLines(logs() / "2026-01-15.jsonl");
  auto second = readLines(logs() / "2026-01-16.jsonl");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0]["message"], "last of the day");
  EXPECT_EQ(first[0]["ts"], 1768521599999);
  EXPECT_EQ(second[0]["ts"], 1768521600000);
}

TEST_F(AppLogTest, OnlyWarnAndErrorEntriesArePendingForUpload) {
  // One entry at each level, written in order from the lowest.
  log->write(LogLevel::Debug, "a", "debug");
  log->write(LogLevel::Info, "a", "info");
  log->write(LogLevel::Warn, "a", "warn");
  log->write(LogLevel::Error, "a", "error");
  log->flush();

  EXPECT_EQ(readLines(logs() / "2026-01-15.jsonl").size(), 4u);
  auto pending = readLines(logs() / "pending-upload.jsonl");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["level"], "warn");
  EXPECT_EQ(pending[1]["level"], "error");
}

TEST_F(AppLogTest, CutsActivityAndMessageOnCharactersNotBytes) {
  std::string message;
  // 5000 two-byte characters make 10000 bytes; the log keeps 4096 whole characters (8192 bytes),
  // and the 60-character activity keeps 48.
  for (int i = 0; i < 5000; ++i) message += "é";
  std::string activity(60, 'x');
  log->write(LogLevel::Info, activity, message);
  // Invalid UTF-8 is kept (with replacement characters), not dropped.
  log->write(LogLevel::Info, "bad\xff", "path \xc3(");
  log->flush();

  auto lines = readLines(logs() / "2026-01-15.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["activity"].get<std::string>(), std::string(48, 'x'));
  std::string expected;
  for (int i = 0; i < 4096; ++i) expected += "é";
  EXPECT_EQ(lines[0]["message"].get<std::string>(), expected);
  EXPECT_EQ(lines[1]["activity"], "bad\xEF\xBF\xBD");
  EXPECT_EQ(lines[1]["message"], "path \xEF\xBF\xBD(");
}

TEST_F(AppLogTest, PruningRemovesOnlyDayFilesMoreThanFourteenDaysOld) {
  // Midnight, so 2026-01-01 is exactly fourteen days old.
  scheduler.setWallTime(utc(2026, 1, 15));  // midnight
  // Besides real day files, this list holds names that only look like them: a thirteenth month,
  // February 30, the pending file, a .txt.
  for (const char* name : {"2026-01-01.jsonl", "2025-12-31.jsonl", "2026-01-02.jsonl", "notes.jsonl",
                           "2026-13-01.jsonl", "2025-02-30.jsonl", "pending-upload.jsonl", "2020-01-01.txt"})
    home.write(std::filesystem::path(".local/share/Corvane/logs") / name, "{}\n");
  std::filesystem::create_directories(logs() / "2019-01-01.jsonl");  // a folder is not a day file

  // Maintenance only queues the pruning; runUntilIdle runs it.
  log->startMaintenance();
  scheduler.runUntilIdle();
  // Exactly fourteen days old at midnight: kept; older: removed.
  EXPECT_TRUE(std::filesystem::exists(logs() / "2026-01-01.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(logs() / "2025-12-31.jsonl"));

  // One second past midnight, 2026-01-01 is now more than fourteen days old.
  scheduler.setWallTime(utc(2026, 1, 15, 0, 0, 1));
  log->startMaintenance();
  scheduler.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(logs() / "2026-01-01.jsonl"));
  for (const char* kept : {"2026-01-02.jsonl", "notes.jsonl", "2026-13-01.jsonl", "2025-02-30.jsonl",
                           "pending-upload.jsonl", "2020-01-01.txt", "2019-01-01.jsonl"})
    EXPECT_TRUE(std::filesystem::exists(logs() / kept)) << kept;
}

TEST_F(AppLogTest, PruningWithoutALogFolderDoesNothing) {
  log->startMaintenance();
  scheduler.runUntilIdle();
  // Pruning never creates the log folder.
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST_F(AppLogTest, RewritingThePendingFileGoesThroughTheTemporary) {
  for (int i = 0; i < 3; ++i) log->write(LogLevel::Error, "a", "e" + std::to_string(i));
  log->flush();
  auto lines = log->readPendingLines();
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 3u);

  // Keeps the last two lines and drops the first.
  ASSERT_THAT(log->rewritePendingFile({(*lines)[1], (*lines)[2]}), IsOk());
  // Each kept line is written followed by a newline.
  EXPECT_EQ(home.read(".local/share/Corvane/logs/pending-upload.jsonl"), (*lines)[1] + "\n" + (*lines)[2] + "\n");
  // The temporary is gone after a successful rewrite, and the result still has mode 0600.
  EXPECT_FALSE(std::filesystem::exists(logs() / "pending-upload.jsonl.tmp"));
  EXPECT_EQ(corvane::testing::modeOf(logs() / "pending-upload.jsonl"), 0600u);

  // An empty list leaves an empty pending file rather than none.
  ASSERT_THAT(log->rewritePendingFile({}), IsOk());
  EXPECT_EQ(home.read(".local/share/Corvane/logs/pending-upload.jsonl"), "");
  EXPECT_THAT(log->readPendingLines().value(), IsEmpty());
}

TEST_F(AppLogTest, AFailedRewriteKeepsThePendingFile) {
  log->write(LogLevel::Warn, "a", "kept");
  log->flush();
  std::string before = home.read(".local/share/Corvane/logs/pending-upload.jsonl");
  // A folder in the temporary's place makes the write fail (even for root).
  std::filesystem::create_directories(logs() / "pending-upload.jsonl.tmp");
  EXPECT_FALSE(log->rewritePendingFile({}).has_value());
  // The original pending file is replaced only after the temporary is written, so the failure
  // leaves it byte for byte.
  EXPECT_EQ(home.read(".local/share/Corvane/logs/pending-upload.jsonl"), before);
}

TEST_F(AppLogTest, ReadingPendingLinesDropsEmptyLines) {
  // The last line lacks a trailing newline and is still read.
  home.write(".local/share/Corvane/logs/pending-upload.jsonl", "a\n\n\nb\nc");
  EXPECT_THAT(log->readPendingLines().value(), ElementsAre("a", "b", "c"));
}

TEST_F(AppLogTest, UploadTimerFiresAfterTwentySecondsThenEveryHalfHour) {
  std::vector<MonoTime> firings;
  // The attempt runs on the log's own queue and records each firing's monotonic time.
  log->setUploadAttempt([&](AppLog& l) {
    EXPECT_TRUE(l.queue().runsTasksInCurrentSequence());
    firings.push_back(scheduler.monotonicNow());
  });
  MonoTime start = scheduler.monotonicNow();
  log->startMaintenance();
  // At 19 s nothing has fired; the first attempt is due at 20 s.
  scheduler.fastForwardBy(seconds(19));
  EXPECT_THAT(firings, IsEmpty());
  scheduler.fastForwardBy(seconds(1));
  ASSERT_EQ(firings.size(), 1u);
  // A second start replaces the timer rather than adding one.
  log->startMaintenance();
  // The restart at 20 s schedules firings at 40 s and then at 40 + 1800 = 1840 s. Running to 3639
  // s stops one second before the next one at 3640 s, so exactly three firings.
  scheduler.fastForwardBy(seconds(3619));
  ASSERT_EQ(firings.size(), 3u);
  EXPECT_EQ(firings[0] - start, seconds(20));
  EXPECT_EQ(firings[1] - start, seconds(40));
  EXPECT_EQ(firings[2] - start, seconds(40 + 1800));
}

TEST_F(AppLogTest, EntriesFromManyThreadsAreAllWrittenWhole) {
  // The real clock and a real serial queue, so flush() must see writes from the threads below
  // through to the file.
  auto real = std::make_unique<AppLog>(systemClock(), std::make_shared<SerialQueue>("com.corvane.applog"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) real->write(LogLevel::Warn, "thread", std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  real->flush();
  auto pending = readLines(logs() / "pending-upload.jsonl");
  // 4 threads × 50 warnings = 200 lines, each of which parsed as JSON, so no two entries were
  // interleaved.
  EXPECT_EQ(pending.size(), 200u);
}

TEST_F(AppLogTest, TheFreeFunctionsWriteToTheInstalledLogElseToStandardError) {
  // ScopedAppLog takes a shared_ptr, so the fixture's log is moved into shared ownership.
  std::shared_ptr<AppLog> outer(std::move(log));
  ::testing::internal::CaptureStderr();
  appLog(LogLevel::Warn, "early", "nothing installed");
  // With nothing installed the entry goes to standard error as "corvane [level] activity:
  // message".
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "corvane [warn] early: nothing installed\n");
  {
    ScopedAppLog installed(outer);
    {
      // The third argument chooses the log folder, so this log writes under home/inner.
      auto inner = std::make_shared<AppLog>(scheduler, scheduler.createQueue("inner"),
                                            [this] { return home.path() / "inner"; });
      ScopedAppLog nested(inner);
      appLog(LogLevel::Info, "inner", "to the nested log");
      flushAppLog();
      EXPECT_EQ(readLines(home.path() / "inner" / "2026-01-15.jsonl").size(), 1u);
    }
    // The nested scope put the outer log back.
    appLog(LogLevel::Info, "outer", "to the outer log");
    flushAppLog();
  }
  auto lines = readLines(logs() / "2026-01-15.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["activity"], "outer");
  // Once both scopes end, no log is installed.
  EXPECT_EQ(installedAppLog(), nullptr);
}

// Installs the fixture's log and registers its bridge commands on a router before each test;
// TearDown ends the installation so no test leaves a log installed.
class LogClientEventTest : public AppLogTest {
 protected:
  void SetUp() override {
    installed.emplace(shared);
    installAppLogCommands(router, shared);
  }
  void TearDown() override { installed.reset(); }
  // The base fixture's log is already built when this member initializes, so the move takes a live
  // log.
  std::shared_ptr<AppLog> shared{std::move(log)};
  std::optional<ScopedAppLog> installed;
  bridge::Router router;
};

// Only the exact level "warn" is recorded as warn; "info", "WARN" and a missing level all become
// error, and each call answers JSON null.
TEST_F(LogClientEventTest, RecordsWarnOnlyWhenAskedElseError) {
  struct Case {
    Json args;
    const char* level;
  } cases[] = {
      {{{"level", "warn"}, {"message", "w"}}, "warn"},
      {{{"level", "info"}, {"message", "i"}}, "error"},
      {{{"level", "WARN"}, {"message", "u"}}, "error"},
      {{{"message", "m"}}, "error"},
  };
  for (const auto& c : cases) ASSERT_THAT(router.route("log_client_event", c.args), corvane::testing::HasValue(std::string("null")));
  flushAppLog();
  auto lines = readLines(logs() / "2026-01-15.jsonl");
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i]["level"], cases[i].level) << i;
    EXPECT_EQ(lines[i]["activity"], "web");
    EXPECT_EQ(lines[i]["message"], cases[i].args["message"]);
  }
  // "warning!!" is refused with "invalid level", while "info" and "WARN" above were accepted.
  EXPECT_THAT(router.route("log_client_event", {{"level", "warning!!"}, {"message", "x"}}), FailedWith("invalid level"));
}

}  // namespace
}  // namespace corvane::records
