/*
 * Tests the bridge between the web page and the native command router. parseBridgeMessage
 * validates incoming bodies, replyScript and eventScript turn results into calls to
 * window.__cvResolve and window.__cvEmit, and chooseQueue sends each command to the command queue,
 * the build queue, or one of kWriteLaneCount write lanes keyed by note. A Bridge takes a body with
 * its frame origin, drops anything not from the app's main frame, runs the router handler on the
 * chosen queue, and posts the reply script to the main queue for the web view. Tests run on a
 * FakeScheduler drained by runUntilIdle, then on real threads, then with the application's own
 * router and day log.
 */
#include "bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <optional>
#include <map>
#include <mutex>
#include <thread>

#include "app/command_router.h"
#include "bridge/bootstrap_script.h"
#include "bridge/shell_hooks.h"
#include "records/app_log.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using corvane::testing::FakeScheduler;

// Main frame, scheme "app", host "local": the one origin the bridge accepts.
const FrameOrigin kApp{true, "app", "local"};

// Keeps every evaluated script in order so tests can inspect the replies. The mutex guards the
// list because the RealQueuesTest cases run handlers on background queues.
class RecordingView final : public BridgeWebView {
 public:
  void evaluateScript(const std::string& script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
  }
  void startWindowDrag() override { ++drags; }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return scripts_.size();
  }
  // Counts startWindowDrag calls; the tests only touch it on the thread that drives the bridge.
  int drags = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
};

// ---- Pure pieces: intake, encodings, queue choice

TEST(BridgeIntake, DropsMessagesWithoutAUsableCallIdOrCommand) {
  // Each body lacks a numeric callId or a string cmd, is not a JSON object, or has text after the
  // object. Any of these drops the message entirely.
  for (const char* body : {"", "not json", "null", "[1]", "\"text\"", R"({"cmd":"get_settings"})",
                           R"({"callId":"7","cmd":"get_settings"})", R"({"callId":true,"cmd":"get_settings"})",
                           R"({"callId":null,"cmd":"get_settings"})", R"({"callId":1})", R"({"callId":1,"cmd":5})",
                           R"({"callId":1,"cmd":null})", R"({"callId":1,"cmd":"x"} trailing)"})
    EXPECT_FALSE(parseBridgeMessage(body).has_value()) << body;
}

// Only JSON numbers are accepted. They are truncated toward zero and clamped to the int64 range,
// so 4.9 gives 4, -0.5 gives 0, and 1e30 gives INT64_MAX.
TEST(BridgeIntake, ReadsCallIdAsSigned64BitDroppingTheFraction) {
  struct Case {
    const char* callId;
    int64_t expected;
  } cases[] = {{"7", 7},
               {"4.9", 4},
               {"-3.7", -3},
               {"-0.5", 0},
               {"1e30", INT64_MAX},
               {"-1e30", INT64_MIN},
               {"18446744073709551615", INT64_MAX},
               {"123456789012345678901234567890", INT64_MAX}};
  for (const auto& c : cases) {
    auto message = parseBridgeMessage(std::string(R"({"callId":)") + c.callId + R"(,"cmd":"x"})");
    ASSERT_TRUE(message.has_value()) << c.callId;
    EXPECT_EQ(message->callId, c.expected) << c.callId;
  }
}

TEST(BridgeIntake, ArgumentsThatAreNotAnObjectBecomeEmpty) {
  // A non-object args is replaced by an empty object rather than rejecting the call.
  for (const char* args : {"[1,2]", "\"s\"", "3", "null"}) {
    auto message = parseBridgeMessage(std::string(R"({"callId":1,"cmd":"c","args":)") + args + "}");
    ASSERT_TRUE(message.has_value()) << args;
    EXPECT_EQ(message->args, Json::object()) << args;
  }
  auto message = parseBridgeMessage(R"({"cmd":"c","args":{"id":"a\u2028"},"callId":2})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->cmd, "c");
  EXPECT_EQ(message->args, (Json{{"id", "a\xE2\x80\xA8"}}));
}

TEST(BridgeEncoding, RepliesAndEvents) {
  // A success payload is already JSON text and is inserted as-is; an empty payload becomes null.
  // Failure text is emitted as a JSON string literal.
  EXPECT_EQ(replyScript(7, std::string("null")), "window.__cvResolve(7, true, null);");
  EXPECT_EQ(replyScript(-2, std::string("12")), "window.__cvResolve(-2, true, 12);");
  EXPECT_EQ(replyScript(3, fail("invalid count")), R"(window.__cvResolve(3, false, "invalid count");)");
  // Quote, backslash, newline and U+2028 come back as exactly that text.
  EXPECT_EQ(replyScript(4, fail("a\"b\\c\nd\xE2\x80\xA8" "e")),
            R"(window.__cvResolve(4, false, "a\"b\\c\nd\u2028e");)");
  // A success payload keeps U+2029 as data, escaped for the script parser.
  EXPECT_EQ(replyScript(5, std::string("{\"html\":\"x\xE2\x80\xA9y\"}")),
            R"(window.__cvResolve(5, true, {"html":"x\u2029y"});)");
  // Failure text that is not valid UTF-8 becomes an empty string instead of producing a broken
  // script.
  EXPECT_EQ(replyScript(6, fail("bad \xff byte")), R"(window.__cvResolve(6, false, "");)");
  EXPECT_EQ(replyScript(8, std::string()), "window.__cvResolve(8, true, null);");

  // The event name is quoted, and the payload is inserted with U+2028 escaped.
  EXPECT_EQ(eventScript("notes:updated", "[1,2]"), R"(window.__cvEmit("notes:updated", [1,2]);)");
  EXPECT_EQ(eventScript("a:\"b", "\"\xE2\x80\xA8\""), R"(window.__cvEmit("a:\"b", "\u2028");)");
}

TEST(BridgeQueueChoice, WritesGoToTheLaneOfTheirNote) {
  // Computes the same hash and modulo that chooseQueue applies to the note key, so the tests can
  // name the exact lane.
  auto lane = [](const Json& key) { return std::hash<std::string_view>{}(key.get<std::string>()) % kWriteLaneCount; };
  EXPECT_EQ(chooseQueue("set_note_body", {{"id", "n1"}, {"html", "x"}}),
            (QueueChoice{QueueKind::WriteLane, lane("n1")}));
  EXPECT_EQ(chooseQueue("create_note", {{"name", "Todo"}}), (QueueChoice{QueueKind::WriteLane, lane("Todo")}));
  // id wins over name; a non-text id falls back to name; nothing gives the empty key.
  EXPECT_EQ(chooseQueue("rename_note", {{"id", "n1"}, {"name", "Todo"}}), chooseQueue("delete_note", {{"id", "n1"}}));
  EXPECT_EQ(chooseQueue("append_note", {{"id", 5}, {"name", "Todo"}}), chooseQueue("create_note", {{"name", "Todo"}}));
  EXPECT_EQ(chooseQueue("delete_note", Json::object()), (QueueChoice{QueueKind::WriteLane, lane("")}));

  // These commands always use the build queue, whatever their arguments.
  for (auto cmd : {"run_ai", "import_file", "test_ai_provider", "choose_folder", "deep_search_notes", "get_note_body",
                   "list_notes", "sign_in_google", "sign_in_apple", "sign_in_email", "refresh_account"})
    EXPECT_EQ(chooseQueue(cmd, {{"id", "n1"}}).kind, QueueKind::Build) << cmd;
  // Anything else, unknown commands included, goes to the command queue.
  for (auto cmd : {"get_settings", "search_notes", "persist_pasted_image", "log_client_event", "unknown"})
    EXPECT_EQ(chooseQueue(cmd, {{"id", "n1"}}).kind, QueueKind::Command) << cmd;
}

TEST(BridgeBootstrap, KeepsItsContract) {
  std::string_view s = kBootstrapScript;
  // A size cap plus the fragments the bridge relies on: an early-return guard, the two global
  // entry points, and the postMessage shape with args defaulting to {}.
  EXPECT_LT(s.size(), 2500u);
  for (auto piece : {"if (window.__TAURI__) return;", "window.__cvResolve = function (id, ok, payload)",
                     "window.__cvEmit = function (name, payload)", "{ payload: payload }",
                     "window.webkit.messageHandlers.corvane.postMessage({ callId: id, cmd: cmd, args: args || {} })",
                     "reject(String(e))", "console.error(e)"})
    EXPECT_NE(s.find(piece), std::string_view::npos) << piece;
}

// ---- The bridge on a fake scheduler

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts calls and keeps the last args so tests can tell whether the handler ran.
    router.add(HandlerGroup::Settings, "count_notes", [this](const Json& args) {
      ++handled;
      lastArgs = args;
      return replyJson(12);
    });
    router.add(HandlerGroup::Notes, "get_note_body",
               [](const Json& args) { return replyJson({{"html", "a\xE2\x80\xA9" "b"}}); });
    // The failure text contains a quote, a backslash, a newline and U+2028, so the reply and log
    // tests can check escaping.
    router.add(HandlerGroup::Notes, "rename_note",
               [](const Json&) -> CommandResult { return fail("bad \"name\"\\\n\xE2\x80\xA8"); });
    router.add(HandlerGroup::Settings, "log_client_event", [](const Json&) -> CommandResult { return fail("nope"); });
    // Always replies null; the "invalid count" failures below are produced before this handler is
    // reached.
    router.add(HandlerGroup::Settings, "set_grid_count", [](const Json&) { return replyNull(); });
    // The log callback collects (command, message) pairs for the logging assertions.
    bridge = Bridge::create(
        router, [this](std::string_view cmd, std::string_view msg) { logged.emplace_back(cmd, msg); }, queues());
    bridge->setWebView(view);
  }
  // The event hook is process-wide, so it is cleared to keep a dead bridge from receiving later
  // tests' events.
  void TearDown() override { updateShellHooks([](ShellHooks& h) { h.emitEvent = nullptr; }); }

  BridgeQueues queues() {
    BridgeQueues q;
    q.command = scheduler.createQueue("com.corvane.bridge");
    q.build = scheduler.createQueue("com.corvane.ai");
    for (size_t i = 0; i < kWriteLaneCount; ++i) q.writeLanes[i] = scheduler.createQueue("com.corvane.write");
    // A raw pointer into the member main. bridge is declared after main, so it is destroyed first.
    q.main = main.get();
    return q;
  }
  // Drains every queue, then returns only the scripts added since this call began.
  std::vector<std::string> send(const std::string& body, const FrameOrigin& origin = kApp) {
    size_t before = view->count();
    bridge->receive(body, origin);
    scheduler.runUntilIdle();
    auto all = view->scripts();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  FakeScheduler scheduler;
  std::shared_ptr<TaskQueue> main = scheduler.createQueue("main");
  Router router;
  int handled = 0;
  Json lastArgs;
  std::vector<std::pair<std::string, std::string>> logged;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  std::shared_ptr<Bridge> bridge;
};

// The scheme and host are compared case-insensitively, so "APP"/"Local" is accepted while
// "localhost", another scheme, or an iframe is dropped.
TEST_F(BridgeTest, AcceptsOnlyTheMainFrameOfAppLocal) {
  const std::string body = R"({"callId":1,"cmd":"count_notes"})";
  EXPECT_THAT(send(body, {false, "app", "local"}), IsEmpty()) << "iframe";
  EXPECT_THAT(send(body, {true, "https", "local"}), IsEmpty());
  EXPECT_THAT(send(body, {true, "app", "localhost"}), IsEmpty());
  EXPECT_THAT(send(body, {true, "", ""}), IsEmpty());
  EXPECT_EQ(handled, 0);
  EXPECT_THAT(logged, IsEmpty());
  EXPECT_THAT(send(body, {true, "APP", "Local"}), ElementsAre("window.__cvResolve(1, true, 12);"));
}

TEST_F(BridgeTest, MalformedMessagesGetNoReplyAndRunNothing) {
  for (const char* body : {R"({"callId":"7","cmd":"count_notes"})", R"({"cmd":"count_notes"})",
                           R"({"callId":7,"cmd":["count_notes"]})", "[]", "{"}) {
    EXPECT_THAT(send(body), IsEmpty()) << body;
  }
  // Rejected input never reaches a queue, so no task is scheduled and nothing is logged.
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
  EXPECT_EQ(handled, 0);
  EXPECT_THAT(logged, IsEmpty());
}

TEST_F(BridgeTest, RunsWithEmptyArgumentsWhenArgsIsNotAnObject) {
  EXPECT_THAT(send(R"({"callId":3,"cmd":"count_notes","args":[1,2]})"),
              ElementsAre("window.__cvResolve(3, true, 12);"));
  EXPECT_EQ(lastArgs, Json::object());
}

TEST_F(BridgeTest, RepliesCarryPayloadsAndFailuresExactly) {
  EXPECT_THAT(send(R"({"callId":4,"cmd":"get_note_body","args":{"id":"n"}})"),
              ElementsAre(R"(window.__cvResolve(4, true, {"html":"a\u2029b"});)"));
  EXPECT_THAT(send(R"({"callId":5,"cmd":"rename_note","args":{"id":"n","name":"x"}})"),
              ElementsAre(R"(window.__cvResolve(5, false, "bad \"name\"\\\n\u2028");)"));
  EXPECT_THAT(send(R"({"callId":6,"cmd":"set_grid_count","args":{"count":9.5}})"),
              ElementsAre(R"(window.__cvResolve(6, false, "invalid count");)"));
  EXPECT_THAT(send(R"({"callId":7,"cmd":"no_such_command"})"),
              ElementsAre(R"(window.__cvResolve(7, false, "unknown command");)"));
  EXPECT_THAT(send(R"({"callId":8,"cmd":"list_hidden"})"),
              ElementsAre(R"(window.__cvResolve(8, false, "unknown command: list_hidden");)"));
}

// Handler failures and argument rejections are both logged, with their raw, unescaped text.
// log_client_event failures of either kind are not logged, and successes never are.
TEST_F(BridgeTest, FailuresAreLoggedExceptThoseOfLogClientEvent) {
  send(R"({"callId":1,"cmd":"rename_note","args":{"id":"n","name":"x"}})");
  send(R"({"callId":2,"cmd":"set_grid_count","args":{"count":true}})");
  EXPECT_THAT(send(R"({"callId":3,"cmd":"log_client_event","args":{"message":"m"}})"),
              ElementsAre(R"(window.__cvResolve(3, false, "nope");)"));
  EXPECT_THAT(send(R"({"callId":4,"cmd":"log_client_event","args":{"message":""}})"),
              ElementsAre(R"(window.__cvResolve(4, false, "invalid message");)"));
  send(R"({"callId":5,"cmd":"count_notes"})");
  EXPECT_THAT(logged, ElementsAre(Pair("rename_note", "bad \"name\"\\\n\xE2\x80\xA8"),
                                  Pair("set_grid_count", "invalid count")));
}

// start_window_drag replies inside receive with nothing queued. Any argument is refused without
// starting a drag.
TEST_F(BridgeTest, WindowDragIsAnsweredAtOnceOnTheMainThread) {
  // No queue runs: the reply is evaluated inside receive.
  bridge->receive(R"({"callId":9,"cmd":"start_window_drag"})", kApp);
  EXPECT_THAT(view->scripts(), ElementsAre("window.__cvResolve(9, true, null);"));
  EXPECT_EQ(view->drags, 1);
  bridge->receive(R"({"callId":10,"cmd":"start_window_drag","args":{"x":1}})", kApp);
  EXPECT_EQ(view->scripts().back(), R"(window.__cvResolve(10, false, "unexpected argument");)");
  EXPECT_EQ(view->drags, 1);
  EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
  EXPECT_EQ(bridge->callsInFlight(), 0u);
}

TEST_F(BridgeTest, EveryAcceptedCallGetsExactlyOneReply) {
  // Ids with id % 6 == 3 are window drags: 10 of the 60, answered synchronously, which leaves 50
  // in flight until the queues drain.
  const char* bodies[] = {R"({"callId":%d,"cmd":"count_notes"})", R"({"callId":%d,"cmd":"rename_note"})",
                          R"({"callId":%d,"cmd":"get_note_body","args":{"id":"n"}})",
                          R"({"callId":%d,"cmd":"start_window_drag"})", R"({"callId":%d,"cmd":"zzz"})",
                          R"({"callId":%d,"cmd":"set_grid_count","args":{"count":1}})"};
  for (int id = 0; id < 60; ++id) {
    char body[128];
    std::snprintf(body, sizeof body, bodies[id % 6], id);
    bridge->receive(body, kApp);
  }
  EXPECT_EQ(bridge->callsInFlight(), 50u);
  scheduler.runUntilIdle();
  EXPECT_EQ(bridge->callsInFlight(), 0u);
  std::map<int, int> replies;
  for (const auto& s : view->scripts()) {
    int id = -1;
    ASSERT_EQ(std::sscanf(s.c_str(), "window.__cvResolve(%d,", &id), 1) << s;
    ++replies[id];
  }
  ASSERT_EQ(replies.size(), 60u);
  for (auto [id, n] : replies) EXPECT_EQ(n, 1) << id;
}

// Work queued before the bridge is released produces no script afterwards.
TEST_F(BridgeTest, NoReplyOnceTheBridgeIsGone) {
  bridge->receive(R"({"callId":1,"cmd":"count_notes"})", kApp);
  bridge.reset();
  scheduler.runUntilIdle();
  EXPECT_THAT(view->scripts(), IsEmpty());
}

// Without a web view the handler still runs and the call is still counted as finished; only the
// script is dropped.
TEST_F(BridgeTest, NoWebViewMeansScriptsAreDropped) {
  bridge->setWebView({});
  send(R"({"callId":1,"cmd":"count_notes"})");
  EXPECT_EQ(handled, 1);
  EXPECT_THAT(view->scripts(), IsEmpty());
  EXPECT_EQ(bridge->callsInFlight(), 0u);
}

TEST_F(BridgeTest, EventsReachThePageThroughTheShellHook) {
  // Without the hook installed by installEventHook, emitEvent has nowhere to deliver.
  emitEvent("notes:updated", "[]");  // no hook yet: dropped
  bridge->installEventHook();
  emitEvent("notes:updated", "{\"n\":\"\xE2\x80\xA8\"}");
  EXPECT_THAT(view->scripts(), IsEmpty()) << "off the main thread the script waits for it";
  scheduler.runUntilIdle();
  // Called from a main-queue task, the event is queued behind the earlier one, so both arrive in
  // emit order.
  main->post([] { emitEvent("stat:milestone", "null"); });
  scheduler.runUntilIdle();
  EXPECT_THAT(view->scripts(), ElementsAre(R"(window.__cvEmit("notes:updated", {"n":"\u2028"});)",
                                           R"(window.__cvEmit("stat:milestone", null);)"));
  bridge.reset();
  // Once the bridge is gone the hook delivers nothing, and the count stays at 2.
  emitEvent("notes:updated", "[]");
  scheduler.runUntilIdle();
  EXPECT_EQ(view->scripts().size(), 2u);
}

// ---- Real queues: lanes serialise one note's writes and let others run

class RealQueuesTest : public ::testing::Test {
 protected:
  // Binds the main queue to the test thread, so runReady executes reply scripts here.
  void SetUp() override { mainQueue.bindToCurrentThread(); }
  // Serves the main queue until `n` scripts arrived (or a generous deadline passed).
  void pumpUntil(size_t n) {
    // The deadline turns a lost reply into an assertion failure instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (view->count() < n && std::chrono::steady_clock::now() < deadline) {
      mainQueue.runReady();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::shared_ptr<Bridge> makeBridge() {
    auto q = BridgeQueues::standard();
    q.main = &mainQueue;
    auto b = Bridge::create(router, nullptr, std::move(q));
    b->setWebView(view);
    return b;
  }

  MainQueue mainQueue{"test.main"};
  Router router;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

TEST_F(RealQueuesTest, WritesToOneNoteCompleteInPostOrder) {
  std::mutex m;
  std::vector<int> order;
  // Write 0 sleeps 30 ms. If the note's writes ran in parallel, later ones would overtake it and
  // break the sorted order.
  router.add(HandlerGroup::Notes, "set_note_body", [&](const Json& args) {
    int seq = std::stoi(args["html"].get<std::string>());
    if (seq == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard lock(m);
    order.push_back(seq);
    return replyNull();
  });
  auto bridge = makeBridge();
  for (int i = 0; i < 20; ++i)
    bridge->receive(R"({"callId":)" + std::to_string(i) + R"(,"cmd":"set_note_body","args":{"id":"same","html":")" +
                        std::to_string(i) + "\"}}",
                    kApp);
  pumpUntil(20);
  ASSERT_EQ(order.size(), 20u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(RealQueuesTest, WritesToNotesInDifferentLanesOverlap) {
  std::string first = "note-a", second;
  // Searches "note-0", "note-1", and so on until one hashes to a different lane than "note-a".
  for (int i = 0; second.empty(); ++i) {
    std::string candidate = "note-" + std::to_string(i);
    if (chooseQueue("set_note_body", {{"id", candidate}}) != chooseQueue("set_note_body", {{"id", first}}))
      second = candidate;
  }
  std::mutex m;
  std::condition_variable cv;
  bool secondStarted = false;
  bool overlapped = false;
  router.add(HandlerGroup::Notes, "set_note_body", [&](const Json& args) {
    std::unique_lock lock(m);
    // The wait succeeds only if the second write starts while the first still blocks its own lane;
    // otherwise it times out after 10 s and overlapped stays false.
    if (args["id"] == first) {
      // Holds its lane until the other note's write has started in its own lane.
      overlapped = cv.wait_for(lock, std::chrono::seconds(10), [&] { return secondStarted; });
    } else {
      secondStarted = true;
      cv.notify_all();
    }
    return replyNull();
  });
  auto bridge = makeBridge();
  bridge->receive(R"({"callId":1,"cmd":"set_note_body","args":{"id":")" + first + R"(","html":"x"}})", kApp);
  bridge->receive(R"({"callId":2,"cmd":"set_note_body","args":{"id":")" + second + R"(","html":"x"}})", kApp);
  pumpUntil(2);
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(view->count(), 2u);
}

// ---- Through the application's router and log

TEST(BridgeWithApplication, FailedCommandsAreInTheApplicationLog) {
  corvane::testing::TempHome home;
  FakeScheduler scheduler;
  auto main = scheduler.createQueue("main");
  auto log = std::make_shared<records::AppLog>(scheduler, scheduler.createQueue("com.corvane.applog"));
  // Held in an optional so the installed log can be removed explicitly after the bridge is
  // released.
  std::optional<records::ScopedAppLog> installed(std::in_place, log);
  BridgeQueues q;
  q.command = scheduler.createQueue("com.corvane.bridge");
  q.build = scheduler.createQueue("com.corvane.ai");
  for (auto& lane : q.writeLanes) lane = scheduler.createQueue("com.corvane.write");
  q.main = main.get();
  const Router router = app::makeCommandRouter(*app::makeServices());
  // logCommandFailure writes failures into the application's day log instead of a test vector.
  auto bridge = Bridge::create(router, records::logCommandFailure, std::move(q));
  auto view = std::make_shared<RecordingView>();
  bridge->setWebView(view);

  bridge->receive(R"({"callId":7,"cmd":"set_grid_count","args":{"count":9.5}})", kApp);
  bridge->receive(R"({"callId":8,"cmd":"log_client_event","args":{"message":""}})", kApp);
  scheduler.runUntilIdle();
  // Log writes are queued, so the log is flushed before the file is read.
  records::flushAppLog();
  EXPECT_THAT(view->scripts(), ElementsAre(R"(window.__cvResolve(7, false, "invalid count");)",
                                           R"(window.__cvResolve(8, false, "invalid message");)"));
  // The day file is named from the fake scheduler's clock, under the temporary home.
  std::ifstream in(home.path() / ".local/share/Corvane/logs" / records::dayFileName(scheduler.now()));
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(parseJson(line).value());
  // Only set_grid_count's failure is written, because log_client_event failures are excluded from
  // logging.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["activity"], "set_grid_count");
  EXPECT_EQ(lines[0]["message"], "invalid count");
  // The bridge is released first, then the installed log.
  bridge.reset();
  installed.reset();
}

}  // namespace
}  // namespace corvane::bridge
