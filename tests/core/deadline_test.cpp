#include "core/deadline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/fake_scheduler.h"

namespace corvane {
namespace {

using corvane::testing::FakeScheduler;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Refuses every task: the closure is destroyed unrun, as by a queue shutting down.
class DroppingQueue final : public TaskQueue {
 public:
  void post(Task) override {}
  TaskHandle postDelayed(Duration, Task) override { return TaskHandle(); }
  bool runsTasksInCurrentSequence() const override { return false; }
  const std::string& label() const override { return label_; }

 private:
  std::string label_ = "test.dropping";
};

// The calls run on real threads; only the deadline is on the fake clock.
class DeadlineTest : public ::testing::Test {
 protected:
  FakeScheduler scheduler;
  std::shared_ptr<TaskQueue> timer = scheduler.createQueue("test.timer");
  ConcurrentQueue work{"test.work"};
};

TEST_F(DeadlineTest, ACallThatReturnsInTimeGivesItsResultWithoutTheClockMoving) {
  auto answer = runWithDeadline<std::string>(work, *timer, seconds(5), [] { return std::string("done"); });
  EXPECT_EQ(answer, "done");
  // The deadline was cancelled with the wait: moving past it runs nothing.
  scheduler.fastForwardBy(seconds(10));
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST_F(DeadlineTest, ABlockedCallIsGivenUpAtTheDeadlineAndFinishesLaterIntoItsOwnState) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::optional<int> answer = 0;  // the caller's thread writes it
  std::thread caller([&] {
    answer = runWithDeadline<int>(work, *timer, seconds(5), [gate, finished] {
      gate.wait();
      finished->store(true);
      return 1;
    });
  });
  // The caller has armed its deadline once a task is pending on the fake clock.
  while (scheduler.pendingTaskCount() == 0) std::this_thread::yield();
  scheduler.fastForwardBy(seconds(5) - milliseconds(1));
  EXPECT_EQ(scheduler.pendingTaskCount(), 1u) << "the deadline ran early";
  scheduler.fastForwardBy(milliseconds(1));
  caller.join();
  EXPECT_EQ(answer, std::nullopt);
  // Nobody waits any more; the call still runs to its end without the caller's frame.
  release.set_value();
  work.waitIdle();
  EXPECT_TRUE(finished->load());
}

TEST_F(DeadlineTest, ATaskTheQueueDropsEndsTheWaitAtOnce) {
  DroppingQueue dropping;
  bool ran = false;
  // The clock never moves: without the drop being noticed this would wait for ever.
  auto answer = runWithDeadline<int>(dropping, *timer, seconds(5), [&ran] {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(answer.has_value());
  EXPECT_FALSE(ran);
}

TEST(DeadlineTimer, EndsARealWaitOnABlockedCall) {
  ConcurrentQueue work("test.work");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto answer = runWithDeadline<int>(work, deadlineTimer(), milliseconds(1), [gate] {
    gate.wait();
    return 1;
  });
  EXPECT_FALSE(answer.has_value());
  release.set_value();
  work.waitIdle();
}

}  // namespace
}  // namespace corvane
