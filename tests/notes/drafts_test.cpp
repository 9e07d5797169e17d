/*
 * Tests DraftStore, which keeps unsaved note drafts in a JSON file, and the notes commands that
 * expose the store through the bridge router. Each test drives the store with a FakeScheduler
 * clock, so saves made after fastForwardBy get later timestamps. Tests often open a second
 * DraftStore on the same file, so the checks show what reached disk and not only what the first
 * store holds in memory.
 */
#include "notes/drafts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/command.h"
#include "core/files.h"
#include "core/json.h"
#include "notes/commands.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::notes {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailedWith;
using corvane::testing::HasValue;
using corvane::testing::IsOk;

// Every draft here has the same name and base "b1", and savedAt defaults to 0. The first test
// shows the store ignores that value and stamps the clock's time at save instead.
Draft draft(std::string id, std::string html, int64_t at = 0) {
  return Draft{.id = std::move(id), .name = "Quotes", .html = std::move(html), .base = "b1", .savedAt = at};
}

class DraftsTest : public ::testing::Test {
 protected:
  // Every store in a test opens this same path, so a later store reads whatever an earlier one
  // wrote.
  fs::path file() const { return home.path() / "Corvane" / "drafts.json"; }
  corvane::testing::TempHome home;
  corvane::testing::FakeScheduler clock;
};

// The saves land at 0s, 1s and 2s. The second save of "a" replaces the first, so "a" (now stamped
// 2s) lists before "b" (1s). The inner scope ends the first store before the file is reopened.
TEST_F(DraftsTest, KeptAcrossARestartNewestFirstAndClearedWhenTheSaveLands) {
  {
    DraftStore store(file(), clock);
    ASSERT_THAT(store.save(draft("a", "<div>Quotes</div><div>one</div>")), IsOk());
    clock.fastForwardBy(std::chrono::seconds(1));
    ASSERT_THAT(store.save(draft("b", "<div>B</div>")), IsOk());
    clock.fastForwardBy(std::chrono::seconds(1));
    // A newer draft of the same note replaces the older one.
    ASSERT_THAT(store.save(draft("a", "<div>Quotes</div><div>one two</div>")), IsOk());
  }
  // Masking with 0777 drops the file-type bits, so 0600 means only the owner can read and write
  // the file.
  EXPECT_EQ(corvane::testing::modeOf(file()) & 0777, 0600u);
  DraftStore again(file(), clock);
  auto list = again.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].html, "<div>Quotes</div><div>one two</div>");
  EXPECT_EQ(list[0].base, "b1");
  EXPECT_EQ(list[0].savedAt, unixMillis(clock.now()));
  EXPECT_EQ(list[1].id, "b");
  ASSERT_THAT(again.clear("a"), IsOk());
  ASSERT_THAT(again.clear("never kept"), IsOk());
  // A third store reads the file after the clears, so the check proves the removal of "a" was
  // written. The clear of an id that was never kept succeeds and changes nothing.
  EXPECT_EQ(DraftStore(file(), clock).list(), (std::vector<Draft>{list[1]}));
}

// The four inputs are a cut-off object, an array where an object belongs, a draft with no id, and
// raw bytes. Each is copied to drafts.json.damaged, reads as an empty list, and is replaced by the
// next save.
TEST_F(DraftsTest, ADamagedFileIsKeptAsideIgnoredAndReplacedByTheNextDraft) {
  for (const std::string& damaged : {std::string("{\"drafts\":[{\"id\":\"a\""), std::string("[1,2]"),
                                    std::string("{\"drafts\":[{\"html\":\"no id\",\"savedAt\":1}]}"),
                                    std::string("\xFF\xFE")}) {
    // Removing the last round's copy means the check below proves this round's store made the
    // copy.
    fs::remove(file().string() + ".damaged");
    home.write("Corvane/drafts.json", damaged);
    DraftStore store(file(), clock);
    EXPECT_TRUE(store.list().empty()) << damaged;
    EXPECT_EQ(home.read("Corvane/drafts.json.damaged"), damaged);
    ASSERT_THAT(store.save(draft("a", "<div>x</div>")), IsOk());
    EXPECT_EQ(DraftStore(file(), clock).list().size(), 1u);
    // The save rewrote drafts.json but left the damaged copy as it was.
    EXPECT_EQ(home.read("Corvane/drafts.json.damaged"), damaged);
  }
}

// The store's folder would have to be created beneath a regular file, so creating it fails for
// every user.
TEST_F(DraftsTest, AFailedWriteIsReportedAndLeavesNothingHalfKept) {
  // A file where the folder should be: every write fails, also for root.
  home.write("blocked", "a file");
  DraftStore store(home.path() / "blocked" / "drafts.json", clock);
  auto failed = store.save(draft("a", "<div>lost?</div>"));
  ASSERT_FALSE(failed.has_value());
  // Only the prefix is checked, since the text after it comes from the system error.
  EXPECT_THAT(failed.error(), ::testing::StartsWith("could not keep the draft: "));
  // Memory matches the file: the failed draft is not offered nor written later.
  EXPECT_TRUE(store.list().empty());
}

// Twenty-five saves one second apart: after reopening, only the twenty newest remain, n24 first
// and n5 last, so n0 to n4 are dropped.
TEST_F(DraftsTest, KeepsOnlyTheNewestTwenty) {
  DraftStore store(file(), clock);
  for (int i = 0; i < 25; ++i) {
    clock.fastForwardBy(std::chrono::seconds(1));
    ASSERT_THAT(store.save(draft("n" + std::to_string(i), "<div>x</div>")), IsOk());
  }
  auto list = DraftStore(file(), clock).list();
  ASSERT_EQ(list.size(), DraftStore::kMaxDrafts);
  EXPECT_EQ(list.front().id, "n24");
  EXPECT_EQ(list.back().id, "n5");
}

// Both save_draft and clear_draft answer JSON null. A null "base" comes back from list_drafts as
// an empty string. A save without html or name fails with "missing argument".
TEST_F(DraftsTest, TheCommandsAnswerThePage) {
  bridge::Router router;
  // Only the drafts' commands run here: no note cache, nothing is counted.
  records::SettingsServicesHub hub;
  // Only the draft store is given; every other service is null or an empty hub.
  installNotesCommands(router, nullptr, nullptr, hub, std::make_shared<DraftStore>(file(), clock), nullptr);
  EXPECT_THAT(router.route("save_draft", {{"id", "a"}, {"html", "<div>A</div><div>t</div>"}, {"name", "A"}, {"base", nullptr}}),
              HasValue(std::string("null")));
  auto listed = router.route("list_drafts", Json::object());
  ASSERT_TRUE(listed.has_value());
  auto parsed = parseJson(*listed);
  ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == 1);
  EXPECT_EQ((*parsed)[0]["html"], "<div>A</div><div>t</div>");
  EXPECT_EQ((*parsed)[0]["base"], "");
  EXPECT_THAT(router.route("clear_draft", {{"id", "a"}}), HasValue(std::string("null")));
  EXPECT_THAT(router.route("list_drafts", Json::object()), HasValue(std::string("[]")));
  EXPECT_THAT(router.route("save_draft", {{"id", "a"}}), FailedWith("missing argument"));
}

}  // namespace
}  // namespace corvane::notes
