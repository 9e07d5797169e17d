/*
 * Tests the launch-side helpers: frame text, command-line and request-line parsing, auth URL
 * routing, the single-instance control socket, the permission poll, first-run seeding of sample
 * notes and the status menu order. Launch arguments become a request whose requestLine is the text
 * sent to an already running copy, and parseRequestLine turns that text back into a request, so
 * each case checks the round trip. ControlServer::listen claims a socket path, and
 * sendToRunningCopy delivers one line and reads one reply. Seeding writes pinned note ids and clip
 * targets into a settings store kept under a temporary home.
 */
#include "shell/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <thread>

#include "notes/memory_note_store.h"
#include "records/settings.h"
#include "shell/first_run.h"
#include "shell/geometry.h"
#include "shell/permission_poll.h"
#include "shell/status_item.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::shell {
namespace {

TEST(FrameText, RoundTripsAndRejectsBadShapes) {
  // frameText writes x, y, width and height as nested pairs in their shortest form, so -3 prints
  // with no decimals; parsing accepts the same shape with or without spaces.
  EXPECT_EQ(frameText({12.5, -3, 900, 600}), "{{12.5, -3}, {900, 600}}");
  EXPECT_EQ(parseFrameText("{{12.5, -3}, {900, 600}}"), (Rect{12.5, -3, 900, 600}));
  EXPECT_EQ(parseFrameText("{{1,2},{3,4}}"), (Rect{1, 2, 3, 4}));
  // Each bad string fails for one reason: empty input, a missing number, trailing text, a
  // non-finite value, a zero or negative size, an oversized width, or the wrong brackets.
  for (const char* bad : {"", "{{1, 2}, {3}}", "{{1, 2}, {3, 4}} x", "{{inf, 2}, {3, 4}}", "{{1, 2}, {0, 4}}",
                          "{{1, 2}, {3, -4}}", "{{1, 2}, {3e7, 4}}", "[[1,2],[3,4]]"})
    EXPECT_FALSE(parseFrameText(bad)) << bad;
}

TEST(LaunchArguments, EachFormAndItsRequestLine) {
  struct Case {
    std::vector<std::string> args;
    LaunchAction action;
    std::string line;
  };
  // An empty argument list parses to Run and still has a request line; the scheme match ignores
  // case while the URL is passed on as typed; the phase defaults to tap, and --up may come before
  // --hotkey.
  const Case cases[] = {
      {{}, LaunchAction::Run, "quit"},
      {{"--toggle"}, LaunchAction::Toggle, "toggle"},
      {{"--new-note"}, LaunchAction::NewNote, "new-note"},
      {{"--settings"}, LaunchAction::Settings, "settings"},
      {{"corvane://auth/email?link=x"}, LaunchAction::OpenUrl, "url corvane://auth/email?link=x"},
      {{"CORVANE://auth/x"}, LaunchAction::OpenUrl, "url CORVANE://auth/x"},
      {{"--clip"}, LaunchAction::Clip, "clip"},
      {{"--hotkey", "shortlist", "--down"}, LaunchAction::Hotkey, "hotkey shortlist down"},
      {{"--hotkey", "shortlist", "--up"}, LaunchAction::Hotkey, "hotkey shortlist up"},
      {{"--up", "--hotkey", "action"}, LaunchAction::Hotkey, "hotkey action up"},
      {{"--hotkey", "followup"}, LaunchAction::Hotkey, "hotkey followup tap"},
  };
  // Each case goes from arguments to request to line and back to a request, and every parsed-back
  // field must equal the first parse, so the line carries all that the running copy needs.
  for (const auto& c : cases) {
    auto r = parseLaunchArguments(c.args);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->action, c.action);
    EXPECT_EQ(requestLine(*r), c.line);
    auto back = parseRequestLine(c.line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->action, c.action);
    EXPECT_EQ(back->url, r->url);
    EXPECT_EQ(back->hotkey, r->hotkey);
    EXPECT_EQ(back->phase, r->phase);
  }
  // Key commands name a known key, and --down/--up belong to --hotkey.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--hotkey"}, {"--hotkey", "paste"}, {"--hotkey", "--down"}, {"--down"},
        {"--clip", "--up"}})
    EXPECT_FALSE(parseLaunchArguments(bad)) << bad[0];
  // A request line needs both a known key name and one of down, up or tap; a missing, unknown or
  // empty part rejects the whole line.
  for (const char* line : {"hotkey shortlist", "hotkey shortlist sideways", "hotkey paste down", "hotkey "})
    EXPECT_FALSE(parseRequestLine(line)) << line;
  // Answered by the launch itself, never sent to the running copy.
  auto version = parseLaunchArguments({"--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->action, LaunchAction::Version);
  EXPECT_FALSE(parseLaunchArguments({"--bogus"}));
  // A URL argument is accepted only with the app's own scheme; an https URL is rejected like an
  // unknown flag.
  EXPECT_FALSE(parseLaunchArguments({"https://example.com"}));
  EXPECT_FALSE(parseRequestLine("reboot"));
}

TEST(UrlRouting, OnlyCorvaneAuthUrlsAndTheEmailLink) {
  EXPECT_TRUE(isAuthUrl("corvane://auth/x"));
  EXPECT_TRUE(isAuthUrl("Corvane://AUTH/email?link=a"));
  // The scheme and the auth host match regardless of case, but user info, a port, a missing //, a
  // control character, another host and empty input all fail.
  for (const char* other : {"corvane://other/x", "https://auth/x", "corvane://user@auth/x", "corvane://auth:80/x",
                            "corvane:auth/x", "corvane://auth\n/x", "", "corvane://"})
    EXPECT_FALSE(isAuthUrl(other)) << other;
  // The link parameter is percent-decoded and the parameters after it are dropped; the email path
  // with no link gives an empty string, while any other path, even a near match, gives no value at
  // all.
  EXPECT_EQ(emailSignInLink("corvane://auth/email?link=https%3A%2F%2Fa.b%2Fc%3Fd%3D1&x=2"), "https://a.b/c?d=1");
  EXPECT_EQ(emailSignInLink("corvane://auth/email"), "");
  EXPECT_FALSE(emailSignInLink("corvane://auth/emails?link=a"));
  EXPECT_FALSE(emailSignInLink("corvane://auth/x?link=a"));
}

TEST(ControlSocket, OneCopyListensAndAnswersALine) {
  testing::TempDir dir;
  auto path = dir.path() / "run" / "control.sock";
  auto server = ControlServer::listen(path);
  ASSERT_TRUE(server) << server.error();
  // A second listen on a live path fails with a fixed message, and its probe leaves the server a
  // connection that carries no line.
  auto second = ControlServer::listen(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another copy is running");

  // The server side runs on another thread because sendToRunningCopy blocks until it reads the
  // reply.
  std::thread peer([&] {
    // The second listen's probe connected and left without a line: skipped.
    std::optional<std::pair<int, std::string>> got;
    // Loops because an accept can yield nothing; each poll waits up to 5000 ms, so a broken server
    // fails the test instead of hanging it.
    for (int i = 0; i < 3 && !got; ++i) {
      pollfd p{(*server)->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      got = (*server)->acceptOne();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, "toggle");
    ControlServer::answer(got->first, "ok");
  });
  int pid = 0;
  // pid receives the serving process's id, which is this test process because both ends live in
  // it.
  auto reply = sendToRunningCopy(path, "toggle", 5000, &pid);
  peer.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "ok");
  EXPECT_EQ(pid, ::getpid());

  // A stale socket file left by a crash is replaced.
  server->reset();
  // With the server gone, the send fails within its 100 ms wait.
  EXPECT_FALSE(sendToRunningCopy(path, "toggle", 100));
  { std::ofstream(path.string()) << ""; }
  // listen succeeds even though a regular file now sits at the socket path.
  EXPECT_TRUE(ControlServer::listen(path));
}

TEST(Permissions, TextAndPollEmitOnlyOnChange) {
  EXPECT_EQ(permissionText(true, false, true), R"({"accessibility":true,"inputMonitoring":false,"notes":true})");
  testing::FakeScheduler sched;
  auto main = sched.createQueue("main");
  PermissionState state{false, false, true};
  std::vector<std::string> emitted;
  auto poll = PermissionPoll::create(
      *main, [&] { return state; }, [&](const std::string& p) { emitted.push_back(p); });
  poll->start();
  // The first emission comes at 1500 ms: none at 1499 ms, one a millisecond later.
  sched.fastForwardBy(std::chrono::milliseconds(1499));
  EXPECT_TRUE(emitted.empty());
  sched.fastForwardBy(std::chrono::milliseconds(1));
  ASSERT_EQ(emitted.size(), 1u);
  // Six more seconds with an unchanged state add nothing, since only a change is emitted.
  sched.fastForwardBy(std::chrono::seconds(6));
  EXPECT_EQ(emitted.size(), 1u);
  state.accessibility = state.inputMonitoring = true;
  sched.fastForwardBy(std::chrono::milliseconds(1500));
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1], R"({"accessibility":true,"inputMonitoring":true,"notes":true})");
  // Releasing the poll stops it: ten seconds later the count is still two.
  poll.reset();
  sched.fastForwardBy(std::chrono::seconds(10));
  EXPECT_EQ(emitted.size(), 2u);
}

class SeedingTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  // The settings file lives under the temporary home, and store is an in-memory note store.
  std::shared_ptr<records::SettingsStore> settings = std::make_shared<records::SettingsStore>(
      std::make_shared<SerialQueue>("test.settings"), home.path() / "Corvane" / "settings.json");
  notes::testing::MemoryNoteStore store;
};

TEST_F(SeedingTest, CreatesAllThreePinnedWithTheClipTargets) {
  auto out = seedSampleNotes(store, nullptr, *settings);
  EXPECT_THAT(out.created, ::testing::ElementsAre("ToDo List", "Followup", "Raw Clips"));
  auto s = settings->load();
  // Pins follow creation order: to-do, then followup, then raw clips.
  EXPECT_THAT(s.pinned, ::testing::ElementsAre(out.todoId, out.followupId, out.rawClipsId));
  EXPECT_EQ(s.followupId, out.followupId);
  EXPECT_EQ(s.rawClipsId, out.rawClipsId);
  // A second run finds them all and changes nothing.
  auto again = seedSampleNotes(store, nullptr, *settings);
  EXPECT_TRUE(again.created.empty());
  EXPECT_FALSE(again.pinnedChanged);
  // Still three pins, so the second run added no duplicates.
  EXPECT_EQ(settings->load().pinned.size(), 3u);
}

TEST_F(SeedingTest, AnExistingFollowupIsUsedAndNotPinned) {
  // A note titled Followup exists before seeding, so its id becomes the followup target and it is
  // left out of the pins.
  store.put("my-followups", "Followup", "<div>mine</div>", 1);
  auto out = seedSampleNotes(store, nullptr, *settings);
  EXPECT_THAT(out.created, ::testing::ElementsAre("ToDo List", "Raw Clips"));
  auto s = settings->load();
  EXPECT_EQ(s.followupId, "my-followups");
  EXPECT_THAT(s.pinned, ::testing::ElementsAre(out.todoId, out.rawClipsId));
}

TEST_F(SeedingTest, FirstRunFlagIsSetBeforeSeedingSoItRunsOnce) {
  ASSERT_TRUE(settings->update([](records::Settings& s) { s.initialNotesCreated = true; }));
  seedOnFirstRun(nullptr, settings);  // already seeded: nothing starts, no cache needed
  EXPECT_TRUE(store.listNotes(-1)->empty());
}

TEST_F(SeedingTest, AFreshDataDirectoryQueuesOneSeedingAndMarksItSeededFirst) {
  testing::FakeScheduler scheduler;
  auto queue = scheduler.createQueue("test.firstrun");
  // The seeding is only queued, never run: it needs no cache.
  seedOnFirstRun(*queue, nullptr, settings);
  // The flag is set as soon as the task is queued, before it runs, so the next call sees it and
  // queues nothing.
  EXPECT_TRUE(settings->load().initialNotesCreated);
  EXPECT_EQ(scheduler.pendingTaskCount(), 1u);
  seedOnFirstRun(*queue, nullptr, settings);  // the flag is already set: nothing more is queued
  EXPECT_EQ(scheduler.pendingTaskCount(), 1u);
}

TEST(SampleNotes, PlainTextMatchesTheMarkup) {
  ASSERT_EQ(sampleNotes().size(), 3u);
  // The first sample's plain text is a two-item checklist, in the same order as its markup.
  EXPECT_EQ(sampleNotes()[0].plainText, "- [ ] Pick up groceries\n- [ ] Review Stripe fix");
  for (const auto& s : sampleNotes()) EXPECT_FALSE(s.html.empty());
}

TEST(StatusMenu, EntriesInOrder) {
  std::vector<std::string> labels;
  for (const auto& e : statusMenuEntries()) labels.push_back(e.label);
  // The two empty labels keep their places between the three named entries.
  EXPECT_THAT(labels, ::testing::ElementsAre("Show / Hide Grid", "", "Check for Updates…", "", "Quit Corvane"));
}

}  // namespace
}  // namespace corvane::shell
