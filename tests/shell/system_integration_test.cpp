#include "shell/system_integration.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_owner_auth.h"
#include "testing/fake_scheduler.h"

namespace corvane::shell {
namespace {

// PAM may sleep for seconds after a wrong password: the check must never run
// on the caller's (the main) thread, and the dialog hears the answer only on it.
TEST(UnlockCheck, RunsOnTheCheckQueueAndAnswersOnTheMainQueue) {
  const std::vector<std::pair<std::string, bool>> cases = {{"secret", true}, {"guess", false}};
  for (const auto& [typed, expected] : cases) {
    testing::FakeScheduler scheduler;
    auto checks = scheduler.createQueue("test.unlock");
    auto main = scheduler.createQueue("test.main");
    auto auth = std::make_shared<platform::FakeOwnerAuthenticator>("secret");
    std::optional<bool> answer;
    verifyPassword(*checks, *main, auth, typed, [&](bool ok) {
      EXPECT_TRUE(main->runsTasksInCurrentSequence()) << typed;
      answer = ok;
    });
    EXPECT_EQ(auth->attempts.load(), 0) << "checked on the caller's thread: " << typed;
    scheduler.runUntilIdle();
    EXPECT_EQ(auth->attempts.load(), 1) << typed;
    EXPECT_EQ(answer, expected) << typed;
  }
}

}  // namespace
}  // namespace corvane::shell
