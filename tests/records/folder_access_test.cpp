/*
 * Tests the folder access broker, which turns a chosen folder path into a one-time handle. grant()
 * refuses anything that is not an existing folder, resolves links to the canonical path and
 * records a lower-case UUID handle with an expiry from the FakeScheduler clock. resolve() gives
 * the path back once and fails the same way for expired, unknown or already used handles. Expired
 * entries are swept only at the next grant(), and concurrent resolves must still hand out each
 * handle once.
 */
#include "bridge/folder_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/regex.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::FailedWith;
using corvane::testing::HasValue;

class FolderAccessTest : public ::testing::Test {
 protected:
  testing::FakeScheduler clock;
  // The broker reads time from the fake clock, so expiry can be stepped exactly.
  FolderAccessBroker broker{clock};
  testing::TempDir dir;
  // TempDir may itself sit below a link (/tmp on some systems).
  fs::path real() const { return fs::canonical(dir.path()); }
};

TEST_F(FolderAccessTest, HandleIsALowerCaseUuidAndResolvesOnce) {
  auto grant = broker.grant(dir.path().string());
  ASSERT_TRUE(grant.has_value()) << grant.error();
  // Only the shape and lower case are checked, not the version or variant digits.
  static const Regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  EXPECT_TRUE(kUuid.matches(grant->folderHandle)) << grant->folderHandle;
  EXPECT_EQ(grant->displayPath, real().string());
  // The JSON keeps the key order folderHandle, then displayPath.
  EXPECT_EQ(dumpCompact(grant->toJson()),
            R"({"folderHandle":")" + grant->folderHandle + R"(","displayPath":")" + real().string() + R"("})");

  EXPECT_THAT(broker.resolve(grant->folderHandle), HasValue(real().string()));
  // A second resolve of the same handle fails as if it had expired.
  EXPECT_THAT(broker.resolve(grant->folderHandle), FailedWith("folder authorization expired"));
}

TEST_F(FolderAccessTest, LifetimeIsSixHundredSeconds) {
  auto early = broker.grant(dir.path().string());
  auto late = broker.grant(dir.path().string());
  ASSERT_TRUE(early && late);
  // Two grants of the same folder get distinct handles.
  EXPECT_NE(early->folderHandle, late->folderHandle);
  // At 599 s the handle is still valid.
  clock.fastForwardBy(599s);
  EXPECT_THAT(broker.resolve(early->folderHandle), HasValue(real().string()));
  clock.fastForwardBy(1s);  // exactly at the expiry: no longer later than now
  EXPECT_THAT(broker.resolve(late->folderHandle), FailedWith("folder authorization expired"));

  auto third = broker.grant(dir.path().string());
  ASSERT_TRUE(third);
  // The third grant was made at 600 s and is checked at 1201 s, past its expiry.
  clock.fastForwardBy(601s);
  EXPECT_THAT(broker.resolve(third->folderHandle), FailedWith("folder authorization expired"));
}

TEST_F(FolderAccessTest, ExpiredEntriesGoAtTheNextGrant) {
  ASSERT_TRUE(broker.grant(dir.path().string()));
  ASSERT_TRUE(broker.grant(dir.path().string()));
  clock.fastForwardBy(700s);
  EXPECT_EQ(broker.entryCount(), 2u);  // not before
  ASSERT_TRUE(broker.grant(dir.path().string()));
  // The third grant sweeps both expired entries, leaving only its own.
  EXPECT_EQ(broker.entryCount(), 1u);
}

TEST_F(FolderAccessTest, UnknownHandlesFail) {
  EXPECT_THAT(broker.resolve(""), FailedWith("folder authorization expired"));
  // A well-formed handle that was never granted.
  EXPECT_THAT(broker.resolve("00000000-0000-4000-8000-000000000000"), FailedWith("folder authorization expired"));
  auto grant = broker.grant(dir.path().string());
  ASSERT_TRUE(grant);
  std::string upper = grant->folderHandle;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // Handles compare case-sensitively, so the upper-case form is unknown.
  EXPECT_THAT(broker.resolve(upper), FailedWith("folder authorization expired"));
}

TEST_F(FolderAccessTest, SymbolicLinksAreResolved) {
  fs::create_directories(dir.path() / "real" / "vault");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  fs::path expected = real() / "real" / "vault";

  auto viaLink = broker.grant((dir.path() / "link" / "vault").string());
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error();
  EXPECT_EQ(viaLink->displayPath, expected.string());
  EXPECT_THAT(broker.resolve(viaLink->folderHandle), HasValue(expected.string()));

  // The ".." and the trailing empty component are both normalized away.
  auto dotted = broker.grant((dir.path() / "link" / "vault" / ".." / "vault" / "").string());
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(dotted->displayPath, expected.string());
}

TEST_F(FolderAccessTest, OnlyExistingFoldersAreGranted) {
  { std::ofstream(dir.path() / "file.txt") << "x"; }
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "file.txt", dir.path() / "to-file");
  for (const std::string& path : {(dir.path() / "missing").string(), (dir.path() / "file.txt").string(),
                                  (dir.path() / "dangling").string(), (dir.path() / "to-file").string(),
                                  std::string(), std::string("a\0b", 3)}) {
    EXPECT_THAT(broker.grant(path), FailedWith("selected folder is unavailable")) << path;
  }
  // Failed grants record nothing.
  EXPECT_EQ(broker.entryCount(), 0u);
}

TEST_F(FolderAccessTest, ConcurrentResolvesHandOutEachHandleOnce) {
  std::vector<std::string> handles;
  for (int i = 0; i < 50; ++i) handles.push_back(broker.grant(dir.path().string())->folderHandle);
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const auto& h : handles) {
        if (broker.resolve(h)) ++successes;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads try each of the 50 handles, 200 attempts in all, and exactly 50 succeed.
  EXPECT_EQ(successes.load(), 50);
}

}  // namespace
}  // namespace corvane::bridge
