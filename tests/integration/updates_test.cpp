/*
 * Tests the update service: fetching and listing release history, status defaults, scheduled and
 * user-started checks, the relaunch gate, and the real HTTP feed fetcher's refusal of insecure
 * feeds. UpdateService gets its feed address, version, user defaults and fetcher through Options;
 * ScriptedFetcher returns a preset FetchOutcome and records each URL and time limit. Scheduled
 * checks run on a FakeScheduler queue, so time is advanced by hand and each check report is
 * collected. RelaunchGate holds a relaunch while a run is active, shows one notice, and polls only
 * after that notice is dismissed.
 */
#include <gtest/gtest.h>

#include "core/http.h"
#include "integration/feed_fetcher.h"
#include "integration/updates.h"
#include "platform/fake/memory_user_defaults.h"
#include "testing/fake_scheduler.h"

namespace corvane::integration {
namespace {

struct ScriptedFetcher : FeedFetcher {
  FetchOutcome next;
  std::vector<std::string> urls;
  std::chrono::milliseconds lastLimit{0};
  // The size argument is ignored; each call returns whatever next holds.
  FetchOutcome get(const std::string& url, std::chrono::milliseconds limit, size_t) override {
    urls.push_back(url);
    lastLimit = limit;
    return next;
  }
};

// The first item has build 300 and short version 3.0; the second has only build 0.1.
constexpr const char* kFeed =
    "<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
    "<item><title>Three</title><sparkle:version>300</sparkle:version><sparkle:shortVersionString>3.0"
    "</sparkle:shortVersionString><link>https://x.test/3</link></item>"
    "<item><title>Old</title><sparkle:version>0.1</sparkle:version></item></channel></rss>";

struct Fixture : ::testing::Test {
  std::shared_ptr<platform::UserDefaults> defaults = platform::makeMemoryUserDefaults();
  std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>();
  UpdateService make(std::optional<Json> feedURL = Json("https://updates.test/feed.xml")) {
    UpdateService::Options o;
    o.config.feedURL = std::move(feedURL);
    o.version = Json("1.0");
    o.defaults = defaults.get();
    o.fetcher = fetcher;
    return UpdateService(std::move(o));
  }
};

TEST_F(Fixture, HistoryFailuresHaveTheirExactTexts) {
  // No address, a number, an empty string, a non-URL and a file: URL are all rejected as no feed
  // before any fetch.
  for (auto address : {std::optional<Json>(), std::optional<Json>(Json(42)), std::optional<Json>(Json("")),
                       std::optional<Json>(Json("not a url")), std::optional<Json>(Json("file:///etc/passwd"))}) {
    auto s = make(address);
    EXPECT_EQ(s.history().error(), kNoFeed);
  }
  EXPECT_TRUE(fetcher->urls.empty());

  auto s = make();
  // FetchOutcome is built as timed-out flag, body, numeric code, then error text.
  fetcher->next = FetchOutcome{true, std::nullopt, 0, ""};
  EXPECT_EQ(s.history().error(), kTimedOut);
  // History fetches are given a 10000 ms limit.
  EXPECT_EQ(fetcher->lastLimit, std::chrono::milliseconds(10000));
  // A 404 counts as unreachable even though it has a body.
  fetcher->next = FetchOutcome{false, std::string("<html>Not Found</html>"), 404, ""};
  EXPECT_EQ(s.history().error(), kUnreachable);
  fetcher->next = FetchOutcome{false, std::nullopt, 0, "Could not resolve host: updates.test"};
  EXPECT_EQ(s.history().error(), "Could not resolve host: updates.test");
  // With no body and no error text, the failure falls back to kUnreachable.
  fetcher->next = FetchOutcome{false, std::nullopt, 0, ""};
  EXPECT_EQ(s.history().error(), kUnreachable);
}

TEST_F(Fixture, HistoryListsTheFeedAndMalformedContentIsNoFailure) {
  auto s = make();
  fetcher->next = FetchOutcome{false, std::string(kFeed), 200, ""};
  auto h = s.history();
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ(h->size(), 2u);
  // shortVersion is preferred, and the version is used when it is absent.
  EXPECT_EQ((*h)[0]["version"], "3.0");
  EXPECT_EQ((*h)[1]["version"], "0.1");
  fetcher->next = FetchOutcome{false, std::string("garbage"), 200, ""};
  // A 200 reply that is not a feed gives an empty list, not an error.
  EXPECT_EQ(dumpCompact(*s.history()), "[]");
  // The user's own address wins over the build's.
  ASSERT_TRUE(defaults->set(kFeedUrlKey, "http://127.0.0.1:1/other.xml"));
  (void)s.history();
  EXPECT_EQ(fetcher->urls.back(), "http://127.0.0.1:1/other.xml");
}

TEST_F(Fixture, StatusDefaultsAndTheAutomaticSwitch) {
  UpdateService::Options o;
  o.defaults = defaults.get();
  o.fetcher = fetcher;
  o.config.checkIntervalSeconds = Json("daily");
  UpdateService bare(o);
  const Json st = bare.status().toJson();
  // Without a configured version, version and build show an em dash.
  EXPECT_EQ(st["version"], "\u2014");
  EXPECT_EQ(st["build"], "\u2014");
  // The non-numeric "daily" interval yields 86400 seconds.
  EXPECT_EQ(st["checkIntervalSeconds"], 86400);
  EXPECT_EQ(st["automaticChecks"], true);
  o.config.checkIntervalSeconds = Json(3600.7);
  o.version = Json("2.1");
  UpdateService configured(o);
  // A fractional interval of 3600.7 is truncated to 3600.
  EXPECT_EQ(configured.status().checkIntervalSeconds, 3600);
  EXPECT_EQ(configured.status().version, "2.1");
  configured.setAutomaticChecks(false);
  EXPECT_FALSE(configured.status().automaticChecks);
  configured.setAutomaticChecks(true);
  EXPECT_TRUE(configured.status().automaticChecks);
}

TEST_F(Fixture, ChecksAnnounceOnlyNewerReleasesAndStopWhenSwitchedOff) {
  testing::FakeScheduler clock;
  auto queue = clock.createQueue("updates");
  auto s = make();
  fetcher->next = FetchOutcome{false, std::string(kFeed), 200, ""};
  std::vector<UpdateService::CheckReport> reports;
  s.startScheduler(queue, [&](const UpdateService::CheckReport& r) { reports.push_back(r); });
  // The first automatic check waits a full 86400 s interval; nothing runs at 86399 s.
  clock.fastForwardBy(std::chrono::seconds(86399));
  EXPECT_TRUE(reports.empty());
  clock.fastForwardBy(std::chrono::seconds(1));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].newer);
  // 3.0 is newer than the configured 1.0, so it is announced with its link.
  EXPECT_EQ(reports[0].newer->version, "3.0");
  EXPECT_EQ(reports[0].newer->link, "https://x.test/3");
  EXPECT_FALSE(reports[0].userInitiated);

  s.setAutomaticChecks(false);
  // Once switched off, three more intervals pass without a check.
  clock.fastForwardBy(std::chrono::seconds(86400 * 3));
  EXPECT_EQ(reports.size(), 1u);

  // Only the feed's first release counts: a later item numbered by build is not "newer".
  fetcher->next = FetchOutcome{false, std::string("<rss xmlns:s=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
                                                  "<item><s:shortVersionString>0.9</s:shortVersionString></item>"
                                                  "<item><s:version>200</s:version></item></rss>"), 200, ""};
  // checkNow still runs while automatic checks are off; 0.9 is not newer than 1.0, so the later
  // build 200 does not count.
  s.checkNow();
  clock.runUntilIdle();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].newer);
  // Dropped so the next report lands at index 1 again.
  reports.pop_back();

  // A user check reports "nothing newer" and failures too.
  fetcher->next = FetchOutcome{false, std::string("<rss/>"), 200, ""};
  s.checkNow();
  clock.runUntilIdle();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].userInitiated);
  EXPECT_FALSE(reports[1].newer);
  EXPECT_FALSE(reports[1].failure);
  // A timed-out user check is reported with kTimedOut as its failure.
  fetcher->next = FetchOutcome{true, std::nullopt, 0, ""};
  s.checkNow();
  clock.runUntilIdle();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].failure, std::string(kTimedOut));
}

TEST(RelaunchGate, ProceedsAtOnceWhenNoRunIsActive) {
  testing::FakeScheduler clock;
  auto main = clock.createQueue("main");
  int notices = 0;
  RelaunchGate gate(*main, {[] { return false; }, [&](std::function<void()>) { ++notices; }});
  // Returning false means the caller proceeds now, and no notice is shown.
  EXPECT_FALSE(gate.shouldPostpone([] {}));
  clock.runUntilIdle();
  EXPECT_EQ(notices, 0);
}

TEST(RelaunchGate, WaitsForTheWholeRunThenRelaunchesOnce) {
  testing::FakeScheduler clock;
  auto main = clock.createQueue("main");
  bool active = true;
  int notices = 0;
  std::function<void()> dismiss;
  RelaunchGate gate(*main, {[&] { return active; }, [&](std::function<void()> d) {
                              ++notices;
                              dismiss = std::move(d);
                            }});
  int first = 0, second = 0;
  EXPECT_TRUE(gate.shouldPostpone([&] { ++first; }));
  // Only the newest held action is kept, so first never runs.
  EXPECT_TRUE(gate.shouldPostpone([&] { ++second; }));  // replaces the held action
  clock.runUntilIdle();
  EXPECT_EQ(notices, 1);
  // Until the notice is dismissed nothing polls, even when the run ends.
  active = false;
  clock.fastForwardBy(std::chrono::seconds(10));
  EXPECT_EQ(second, 0);
  active = true;
  dismiss();
  // After dismissal the gate polls, but keeps waiting while the run stays active.
  clock.fastForwardBy(std::chrono::seconds(20));
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(gate.waiting());
  active = false;
  clock.fastForwardBy(std::chrono::milliseconds(1999));
  clock.fastForwardBy(std::chrono::milliseconds(1));
  // Within two seconds of the run ending the held action runs, once.
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 0);
  EXPECT_FALSE(gate.waiting());
  // Once run, the action is not repeated.
  clock.fastForwardBy(std::chrono::seconds(10));
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace corvane::integration

namespace corvane::integration {
namespace {

// The real fetcher goes through the one HTTP client: a plain-http feed on
// another host is refused before anything is sent.
TEST(FeedFetcherTest, APlainHttpFeedElsewhereIsRefusedUnsent) {
  // The global request counter shows whether any request was started.
  const uint64_t before = httpRequestsStarted();
  const FetchOutcome out = makeHttpFeedFetcher()->get("http://updates.example.com/feed.xml",
                                                      std::chrono::milliseconds(2000), 1 << 20);
  EXPECT_FALSE(out.body);
  EXPECT_FALSE(out.timedOut);
  // The error is kHttpInsecure and the unchanged counter shows no request was sent.
  EXPECT_EQ(out.error, kHttpInsecure);
  EXPECT_EQ(httpRequestsStarted(), before);
}

}  // namespace
}  // namespace corvane::integration
