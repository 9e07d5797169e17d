/*
 * Tests the notification log, a JSON array of entries kept in a private file in the data
 * directory, and the notices that write to it. add() appends or replaces an entry by id, stamps
 * the scheduler's time and answers the id; entries are pruned by age and by count, and any
 * malformed file reads as an empty log. Notices run on a queue set for testing: they log first,
 * then post through the installed user notifier or fall back to the installed status panel. SetUp
 * installs the queue and panel, and TearDown removes them along with any notifier, so each test
 * starts with no notifier.
 */
#include "records/notification_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/command.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/fake/fake_notifications.h"
#include "records/notices.h"
#include "records/private_files.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::records {
namespace {

using ::testing::ElementsAre;

// An upper-case copy, used to show that a generated id contains no lower-case letters.
std::string toUpperCopy(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class NotificationLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory's file, where notices write too.
    log = std::make_shared<NotificationLog>(home.path() / "Corvane" / "notifications.json", scheduler);
    setNoticeQueueForTesting(scheduler.createQueue("com.corvane.notices"));
    // The panel records each text with its failure flag.
    installStatusPanel([this](const std::string& text, bool failure) { panel.emplace_back(text, failure); });
  }
  void TearDown() override {
    installStatusPanel(nullptr);
    platform::installUserNotifier(nullptr);
    setNoticeQueueForTesting(nullptr);
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& e : log->read()) out.push_back(e.text);
    return out;
  }

  testing::TempHome home;
  testing::FakeScheduler scheduler;
  std::shared_ptr<NotificationLog> log;
  std::vector<std::pair<std::string, bool>> panel;
};

TEST_F(NotificationLogTest, SameIdReplacesAndFileIsPrivate) {
  std::string id = log->add(std::nullopt, "first", "info");
  // Without an id, add() generates a 36-character UUID in upper case.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, toUpperCopy(id));
  scheduler.fastForwardBy(std::chrono::seconds(1));
  log->add("page-1", "from page", "custom-kind");
  scheduler.fastForwardBy(std::chrono::seconds(1));
  // Reusing an id replaces that entry and moves it to the end with the current time, so "page-1"
  // becomes the first entry.
  log->add(id, "first, again", "info");
  auto entries = log->read();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "custom-kind");
  EXPECT_EQ(entries[1].id, id);
  EXPECT_EQ(entries[1].text, "first, again");
  // ts is Unix milliseconds held as a double.
  EXPECT_EQ(entries[1].ts, static_cast<double>(unixMillis(scheduler.now())));
  EXPECT_EQ(testing::modeOf(log->filePath()), 0600u);
  // The file keeps the keys in order.
  EXPECT_THAT(readFile(log->filePath()).value(), ::testing::StartsWith("[{\"id\":\"page-1\",\"text\":\"from page\",\"kind\""));
  // Empty text logs nothing but answers an id.
  EXPECT_EQ(log->add("x", "", "info"), "x");
  EXPECT_EQ(log->read().size(), 2u);
}

TEST_F(NotificationLogTest, PrunesByAgeAndCount) {
  log->add("old", "old one", "info");
  // After 31 days the entry is pruned.
  scheduler.fastForwardBy(std::chrono::hours(24 * 31));
  EXPECT_TRUE(log->read().empty());
  // 500 entries on file, then one more add.
  std::vector<NotificationLogEntry> full;
  double now = static_cast<double>(unixMillis(scheduler.now()));
  // 500 entries spaced 1 ms apart, the newest at now − 1; one more add goes past the limit, so n0
  // is dropped and n1 becomes the oldest.
  for (int i = 0; i < 500; ++i) full.push_back({"id" + std::to_string(i), "n" + std::to_string(i), "info", now - 500 + i});
  ASSERT_TRUE(writePrivateFile(dumpCompact(encodeNotificationLog(full)), log->filePath()));
  log->add(std::nullopt, "n500", "info");
  auto entries = log->read();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().text, "n1");
  EXPECT_EQ(entries.back().text, "n500");
}

TEST_F(NotificationLogTest, CorruptFileIsAnEmptyLog) {
  // Not JSON, an object, an entry with a non-string id, and an array of non-objects.
  for (const char* text : {"not json", "{}", "[{\"id\":1}]", "[1,2]"}) {
    ASSERT_TRUE(writePrivateFile(text, log->filePath()));
    EXPECT_TRUE(log->read().empty()) << text;
  }
  // An add over a corrupt file starts a fresh log.
  log->add(std::nullopt, "fresh", "info");
  EXPECT_THAT(texts(), ElementsAre("fresh"));
}

TEST_F(NotificationLogTest, Commands) {
  bridge::Router router;
  installNotificationLogCommands(router, log);
  auto id = router.route("log_notification", Json{{"text", "hello"}});
  ASSERT_TRUE(id);
  // 36 characters plus the two quotes.
  EXPECT_EQ(id->size(), 38u);  // a quoted UUID
  ASSERT_TRUE(router.route("log_notification", Json{{"id", "k"}, {"text", "t"}, {"kind", "warning"}}));
  // A null kind defaults to info, just like a missing one.
  ASSERT_TRUE(router.route("log_notification", Json{{"id", "n"}, {"text", "u"}, {"kind", nullptr}}));
  auto listed = router.route("get_notification_log", Json::object());
  ASSERT_TRUE(listed);
  auto parsed = parseJson(*listed).value();
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0]["kind"], "info");
  EXPECT_EQ(parsed[1]["kind"], "warning");
  EXPECT_EQ(parsed[2]["kind"], "info");
}

TEST_F(NotificationLogTest, NoticesLogThenPostOrFallBack) {
  using platform::NotificationAuthorization;
  // No notification service: the status panel, as a failure for "fail".
  postUserNotice("Export failed", "disk full");
  // No notifier is installed yet, so this notice goes to the panel; the log text joins title and
  // body with " — ".
  scheduler.runUntilIdle();
  ASSERT_EQ(log->read().size(), 1u);
  EXPECT_EQ(log->read()[0].text, "Export failed — disk full");
  EXPECT_EQ(log->read()[0].kind, "error");
  EXPECT_THAT(panel, ElementsAre(std::pair<std::string, bool>{"Export failed", true}));

  auto notifier = std::make_shared<platform::FakeNotifier>(NotificationAuthorization::Authorized);
  platform::installUserNotifier(notifier);
  // The body keeps the first two lines joined by a space, and the log entry joins title and body.
  postRunNotice("Trip", true, "line one\nline two\nline three");
  scheduler.runUntilIdle();
  ASSERT_EQ(notifier->posted().size(), 1u);
  EXPECT_EQ(notifier->posted()[0].title, "✦ Trip — Corvane AI done");
  EXPECT_EQ(notifier->posted()[0].body, "line one line two");
  EXPECT_EQ(log->read().back().text, "✦ Trip — Corvane AI done — line one line two");
  EXPECT_EQ(log->read().back().kind, "info");

  // A failed run with no body gets a generic body and is logged as an error; a successful run with
  // no body gets its own text, checked below.
  postRunNotice("Trip", false, "");
  scheduler.runUntilIdle();
  EXPECT_EQ(notifier->posted().back().title, "✗ Trip — Corvane AI failed");
  EXPECT_EQ(notifier->posted().back().body, "See the note for details.");
  EXPECT_EQ(log->read().back().kind, "error");
  EXPECT_EQ(runNoticeBody(true, ""), "Your results are on the note.");

  // Posting fails: the panel, as a success.
  notifier->setPostFailure("server gone");
  postUserNotice("Saved", "");
  scheduler.runUntilIdle();
  // "Saved" is not a failure, so the panel shows it as a success.
  EXPECT_EQ(panel.back(), (std::pair<std::string, bool>{"Saved", false}));

  // Not yet determined: asked once; refused means the panel.
  auto undecided = std::make_shared<platform::FakeNotifier>(NotificationAuthorization::NotDetermined);
  undecided->setGrantOnRequest(false);
  platform::installUserNotifier(undecided);
  postUserNotice("✗ Clip", "");
  scheduler.runUntilIdle();
  EXPECT_EQ(undecided->authorizationRequests(), 1);
  EXPECT_TRUE(undecided->posted().empty());
  // The notifier was asked once, posted nothing, and a title beginning with ✗ shows as a failure.
  EXPECT_EQ(panel.back(), (std::pair<std::string, bool>{"✗ Clip", true}));

  // Denied: never posted.
  platform::installUserNotifier(std::make_shared<platform::FakeNotifier>(NotificationAuthorization::Denied));
  postUserNotice("Hello", "world");
  scheduler.runUntilIdle();
  // "Hello" goes to the panel as a success.
  EXPECT_EQ(panel.back(), (std::pair<std::string, bool>{"Hello", false}));
}

}  // namespace
}  // namespace corvane::records
