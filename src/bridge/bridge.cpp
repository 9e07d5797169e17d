#include "bridge/bridge.h"

#include "bridge/shell_hooks.h"
#include "bridge/validator.h"
#include "core/json.h"
#include "core/text.h"

namespace corvane::bridge {

namespace {

// A numeric call id as the page sent it, cut and saturated to int64.
int64_t toCallId(const Json& v) { return saturatedInteger(v).value_or(0); }

// A payload that is not JSON text at all would break the script (and leave the
// page's promise pending); it stands for "nothing".
std::string_view payloadOrNull(std::string_view payload) { return payload.empty() ? "null" : payload; }

// These note-changing commands go to write lanes. chooseQueue keys them by args.id, else
// args.name.
bool isWriteCommand(std::string_view cmd) {
  return cmd == "append_note" || cmd == "set_note_body" || cmd == "create_note" || cmd == "rename_note" ||
         cmd == "delete_note" || cmd == "restore_deleted_note";
}

// Commands in this list run on the concurrent build queue instead of the serial command queue. The
// lookup is a linear scan.
bool isLongCommand(std::string_view cmd) {
  static constexpr std::string_view kLong[] = {
      "run_ai",     "import_file",    "test_ai_provider", "choose_folder", "deep_search_notes", "get_note_body", "get_note_version",
      "list_notes", "sign_in_google", "sign_in_apple",    "sign_in_email", "refresh_account", "get_media_health"};
  for (auto name : kLong)
    if (cmd == name) return true;
  return false;
}

}  // namespace

// Returns nullopt unless the body is a JSON object with a numeric callId and a string cmd. args is
// taken only when it is an object; any other value leaves message.args at its default.
std::optional<BridgeMessage> parseBridgeMessage(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& object = *parsed;
  auto callId = object.find("callId");
  auto cmd = object.find("cmd");
  if (callId == object.end() || !callId->is_number()) return std::nullopt;
  if (cmd == object.end() || !cmd->is_string()) return std::nullopt;
  BridgeMessage message;
  message.callId = toCallId(*callId);
  // Moves the command text out of the parsed tree, which is discarded afterwards, instead of
  // copying it.
  message.cmd = std::move(cmd->get_ref<std::string&>());
  auto args = object.find("args");
  if (args != object.end() && args->is_object()) message.args = std::move(*args);
  return message;
}

bool isTrustedOrigin(const FrameOrigin& origin) {
  return origin.isMainFrame && equalsIgnoreCaseAscii(origin.protocol, "app") &&
         equalsIgnoreCaseAscii(origin.host, "local");
}

// For call 7, a success with text {"n":1} gives window.__cvResolve(7, true, {"n":1}); and an empty
// success text gives null. A failure message is turned into a JSON string literal, so boom gives
// window.__cvResolve(7, false, "boom");. Line separators are escaped in both cases.
std::string replyScript(int64_t callId, const CommandResult& outcome) {
  std::string payload = outcome.has_value() ? escapeLineSeparators(std::string(payloadOrNull(*outcome)))
                                            : escapeLineSeparators(jsonStringLiteral(outcome.error()));
  std::string script;
  script.reserve(payload.size() + 48);
  script += "window.__cvResolve(";
  script += std::to_string(callId);
  script += outcome.has_value() ? ", true, " : ", false, ";
  script += payload;
  script += ");";
  return script;
}

// The name goes in as a JSON string literal, while the payload is inserted as raw JSON text. For
// example, name saved with an empty payload gives window.__cvEmit("saved", null);.
std::string eventScript(std::string_view name, std::string_view payloadJson) {
  std::string payload = escapeLineSeparators(std::string(payloadOrNull(payloadJson)));
  std::string script;
  script.reserve(payload.size() + name.size() + 32);
  script += "window.__cvEmit(";
  script += jsonStringLiteral(name);
  script += ", ";
  script += payload;
  script += ");";
  return script;
}

// For a write command the lane key is args.id, else args.name, else the empty string. So
// create_note, which has only name, is keyed by its name, and two calls with id "a" land in the
// same lane. The modulo keeps the lane below kWriteLaneCount.
QueueChoice chooseQueue(std::string_view cmd, const Json& args) {
  if (isWriteCommand(cmd)) {
    std::string_view key;
    if (const Json* id = member(args, "id"); id && id->is_string()) key = id->get_ref<const std::string&>();
    else if (const Json* name = member(args, "name"); name && name->is_string())
      key = name->get_ref<const std::string&>();
    // Any hash that is stable within the run keeps one note's writes in one lane.
    return {QueueKind::WriteLane, std::hash<std::string_view>{}(key) % kWriteLaneCount};
  }
  if (isLongCommand(cmd)) return {QueueKind::Build};
  return {QueueKind::Command};
}

// The default queue set is one serial command queue, one concurrent build queue, kWriteLaneCount
// serial write lanes named by index, and the process main queue.
BridgeQueues BridgeQueues::standard() {
  BridgeQueues q;
  q.command = std::make_shared<SerialQueue>("com.corvane.bridge");
  q.build = std::make_shared<ConcurrentQueue>("com.corvane.ai");
  for (size_t i = 0; i < kWriteLaneCount; ++i)
    q.writeLanes[i] = std::make_shared<SerialQueue>("com.corvane.write." + std::to_string(i));
  q.main = &mainQueue();
  return q;
}

std::shared_ptr<Bridge> Bridge::create(const Router& router, CommandFailureLog logFailure, BridgeQueues queues) {
  return std::shared_ptr<Bridge>(new Bridge(router, std::move(logFailure), std::move(queues)));
}

// The failure log sits behind a shared_ptr, so each posted task shares it instead of copying the
// function. A missing main queue falls back to the process main queue, because every reply and
// event is delivered through queues_.main.
Bridge::Bridge(const Router& router, CommandFailureLog logFailure, BridgeQueues queues)
    : router_(router),
      logFailure_(std::make_shared<const CommandFailureLog>(std::move(logFailure))),
      queues_(std::move(queues)) {
  if (!queues_.main) queues_.main = &mainQueue();
}

Bridge::~Bridge() = default;

void Bridge::setWebView(std::weak_ptr<BridgeWebView> webView) { webView_ = std::move(webView); }

// The lane is reduced modulo kWriteLaneCount again, so a QueueChoice built elsewhere still picks
// an existing lane. Command falls through to the command queue.
TaskQueue& Bridge::queueFor(const QueueChoice& choice) const {
  switch (choice.kind) {
    case QueueKind::WriteLane: return *queues_.writeLanes[choice.lane % kWriteLaneCount];
    case QueueKind::Build: return *queues_.build;
    case QueueKind::Command: break;
  }
  return *queues_.command;
}

// Untrusted frames and unparsable bodies are dropped without any reply. start_window_drag is
// handled on the calling thread; every other command is routed on a worker queue.
void Bridge::receive(std::string_view body, const FrameOrigin& origin) {
  if (!isTrustedOrigin(origin)) return;
  auto parsed = parseBridgeMessage(body);
  if (!parsed) return;
  BridgeMessage message = std::move(*parsed);

  if (message.cmd == "start_window_drag") {
    windowDrag(message.callId, message.args);
    return;
  }

  TaskQueue& queue = queueFor(chooseQueue(message.cmd, message.args));
  // Counts calls whose reply is not yet delivered. The decrement happens on the main queue and is
  // skipped if the bridge is gone by then.
  ++inFlight_;
  // The task holds the bridge weakly: the command runs regardless, the reply
  // only reaches a bridge that still exists (checked on the main thread, so the
  // bridge is never released on one of its own queues).
  queue.post([weak = weak_from_this(), router = &router_, log = logFailure_, main = queues_.main,
              message = std::move(message)]() mutable {
    // route validates first, so the handler only sees arguments that passed the schema.
    CommandResult outcome = router->route(message.cmd, message.args);
    // Failures go to the failure log when one was given, except failures of log_client_event.
    if (!outcome.has_value() && message.cmd != "log_client_event" && *log) (*log)(message.cmd, outcome.error());
    std::string script = replyScript(message.callId, outcome);
    // Free the arguments (possibly megabytes of markup) before the hop.
    message.args = Json();
    main->post([weak = std::move(weak), script = std::move(script)] {
      if (auto self = weak.lock()) {
        --self->inFlight_;
        self->evaluateOnMain(script);
      }
    });
  });
}

// Uses the same schema check as routed commands. The drag starts only if the web view still
// exists, but the call is answered with null either way.
void Bridge::windowDrag(int64_t callId, const Json& args) {
  auto valid = IPCValidator::validate("start_window_drag", args);
  if (!valid) {
    evaluateOnMain(replyScript(callId, fail(valid.error())));
    return;
  }
  if (auto view = webView_.lock()) view->startWindowDrag();
  evaluateOnMain(replyScript(callId, replyNull()));
}

// Expected to run on the main queue. It does nothing once the web view is gone.
void Bridge::evaluateOnMain(const std::string& script) {
  if (auto view = webView_.lock()) view->evaluateScript(script);
}

// Callable from any thread. On the main queue the script runs at once; elsewhere it is posted, and
// dropped if the bridge has been released meanwhile.
void Bridge::evaluate(std::string script) {
  if (queues_.main->runsTasksInCurrentSequence()) {
    evaluateOnMain(script);
    return;
  }
  queues_.main->post([weak = weak_from_this(), script = std::move(script)] {
    if (auto self = weak.lock()) self->evaluateOnMain(script);
  });
}

void Bridge::emit(std::string_view name, std::string_view payloadJson) { evaluate(eventScript(name, payloadJson)); }

// The returned function holds the bridge weakly, so whoever stores it does not keep the bridge
// alive, and calls made after release do nothing.
std::function<void(std::string_view, std::string_view)> Bridge::eventHook() {
  return [weak = weak_from_this()](std::string_view name, std::string_view payload) {
    if (auto self = weak.lock()) self->emit(name, payload);
  };
}

// Replaces only emitEvent in the shell hooks and leaves the other hooks as installed.
void Bridge::installEventHook() {
  auto hook = eventHook();
  updateShellHooks([&](ShellHooks& hooks) { hooks.emitEvent = hook; });
}

}  // namespace corvane::bridge
