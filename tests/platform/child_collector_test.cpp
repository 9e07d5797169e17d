/*
 * Drives a ChildCollector on a FakeScheduler queue with an injected exit check that counts each
 * question per process id and answers from the exited set. This makes polling visible and lets
 * time advance by whole poll intervals. The last test launches a real program and must reap it
 * itself, since the injected check never collects anything.
 */
#include "platform/child_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <set>

#include "testing/fake_scheduler.h"

namespace corvane::platform {
namespace {

struct ChildCollectorTest : ::testing::Test {
  testing::FakeScheduler scheduler;
  std::set<pid_t> exited;
  std::map<pid_t, int> asked;
  // Counts every question per pid, and reports a child as gone only once its pid is in exited.
  ChildCollector collector{scheduler.createQueue("test.launch"), [this](pid_t pid) {
                             ++asked[pid];
                             return exited.count(pid) > 0;
                           }};
};

TEST_F(ChildCollectorTest, PollsUntilEachChildIsGoneAndNeverAsksAboutACollectedOne) {
  collector.watch(11);
  collector.watch(12);
  scheduler.runUntilIdle();
  EXPECT_EQ(scheduler.pendingTaskCount(), 1u) << "one poll for all running children";

  exited.insert(11);
  scheduler.fastForwardBy(ChildCollector::kPollInterval);
  scheduler.fastForwardBy(ChildCollector::kPollInterval);
  // Its id may be reused by another child of ours once it is collected.
  EXPECT_EQ(asked[11], 3);
  EXPECT_EQ(asked[12], 3);

  exited.insert(12);
  scheduler.fastForwardBy(ChildCollector::kPollInterval);
  EXPECT_EQ(asked[12], 4);
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u) << "nothing left to poll";
  // With both children gone, ten more intervals must not ask about either pid again.
  scheduler.fastForwardBy(ChildCollector::kPollInterval * 10);
  EXPECT_EQ(asked[11], 3);
  EXPECT_EQ(asked[12], 4);
}

TEST_F(ChildCollectorTest, AChildAlreadyGoneIsCollectedWithoutAPoll) {
  exited.insert(7);
  collector.watch(7);
  scheduler.runUntilIdle();
  EXPECT_EQ(asked[7], 1);
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST_F(ChildCollectorTest, ALaunchIsHandedToTheCollectorOnlyWhenItStarted) {
  // An empty argument list and a program that cannot be started both return false and hand nothing
  // over, so the exit check is never called.
  EXPECT_FALSE(launchDetached({}, collector));
  EXPECT_FALSE(launchDetached({"corvane-no-such-program"}, collector));
  scheduler.runUntilIdle();
  EXPECT_TRUE(asked.empty());
  ASSERT_TRUE(launchDetached({"true"}, collector));
  scheduler.runUntilIdle();
  ASSERT_EQ(asked.size(), 1u);
  // The stand-in collected nothing; the real child is ours to collect.
  int status = 0;
  // waitpid returns the child's own pid only if the child is still unreaped here, so this also
  // keeps the test from leaving it behind.
  EXPECT_EQ(::waitpid(asked.begin()->first, &status, 0), asked.begin()->first);
}

}  // namespace
}  // namespace corvane::platform
