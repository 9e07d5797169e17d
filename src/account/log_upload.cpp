/*
 * Assembles and sends batches of the log's pending-upload lines. runLogUploadAttempt first caps
 * the pending file, then checks consent, endpoint and identity token, reads the pending lines,
 * lets selectUploadBatch pick what fits, posts the body and rewrites the file without the lines
 * that were sent or can never be sent. defaultLogUploadContext binds the settings, account and
 * auth configuration into the callbacks the attempt calls, with a header of app version, kernel
 * version, stored device id and per-process session id. installLogUpload hands the attempt to the
 * log's timer; the upload-logs command runs one attempt synchronously.
 */
#include "account/log_upload.h"

#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "account/account_service.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/version.h"
#include "platform/user_defaults.h"
#include "records/app_log.h"
#include "records/settings.h"

namespace corvane::account {

std::string deviceId(platform::UserDefaults& defaults) {
  // The lock makes read-then-create one step within the process, so concurrent first calls share
  // one id; if storing fails, each call makes a new id.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto id = defaults.getString("corvane_device_id"); id && !id->empty()) return *id;
  std::string id = newUuid();
  records::logWriteFailure(defaults.set("corvane_device_id", id), "account", "device id not stored");
  return id;
}

const std::string& sessionId() {
  // A function-local static is initialized once, thread-safely, so every call in the process
  // returns the same id.
  static const std::string id = newUuid();
  return id;
}

std::string osVersionText() {
  struct utsname names {};
  int parts[3] = {0, 0, 0};
  if (uname(&names) == 0) {
    const char* p = names.release;
    // Reads the leading digits of up to three dot-separated parts: "6.1.0-13-amd64" gives 6.1.0,
    // "5.15" gives 5.15.0, and a failed uname gives 0.0.0.
    for (int i = 0; i < 3 && *p; ++i) {
      while (*p >= '0' && *p <= '9') parts[i] = parts[i] * 10 + (*p++ - '0');
      if (*p != '.') break;
      ++p;
    }
  }
  return "Linux " + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

namespace {
// Header values are escaped; the lines are spliced in raw, so each must already be a JSON value.
std::string bodyPrefix(const UploadHeader& h) {
  return "{\"appVersion\":" + jsonStringLiteral(h.appVersion) + ",\"osVersion\":" + jsonStringLiteral(h.osVersion) +
         ",\"deviceId\":" + jsonStringLiteral(h.deviceId) + ",\"sessionId\":" + jsonStringLiteral(h.sessionId) +
         ",\"entries\":[";
}
constexpr std::string_view kBodySuffix = "]}";

bool isJsonObjectLine(std::string_view line) {
  auto parsed = parseJson(line);
  return parsed && parsed->is_object();
}
}  // namespace

std::string buildUploadBody(const UploadHeader& header, const std::vector<std::string_view>& lines) {
  std::string body = bodyPrefix(header);
  // One byte per line covers the commas between lines.
  size_t total = body.size() + kBodySuffix.size() + lines.size();
  for (auto l : lines) total += l.size();
  body.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) body += ',';
    body += lines[i];
  }
  body += kBodySuffix;
  return body;
}

UploadBatch selectUploadBatch(const UploadHeader& header, const std::vector<std::string>& pending) {
  UploadBatch batch;
  // fixed is the size of a body with no entries; each chosen line adds its length, plus one for a
  // comma after the first.
  const size_t fixed = bodyPrefix(header).size() + kBodySuffix.size();
  size_t size = fixed;
  std::vector<std::string_view> chosen;
  for (size_t i = 0; i < pending.size() && chosen.size() < kUploadBatchLines; ++i) {
    const std::string& line = pending[i];
    // A line that is not a JSON object, or that would overflow the limit even alone, is marked
    // dropped and skipped, so later lines can still be chosen.
    if (!isJsonObjectLine(line) || fixed + line.size() > kUploadBodyLimit) {
      batch.dropped.push_back(i);
      continue;
    }
    size_t added = line.size() + (chosen.empty() ? 0 : 1);
    // Lines after the break are not examined, so whether they are dropped is decided in a later
    // attempt.
    if (size + added > kUploadBodyLimit) break;  // the rest waits for the next firing
    size += added;
    chosen.push_back(line);
    batch.lines.push_back(i);
  }
  // With nothing chosen the body stays empty.
  if (!chosen.empty()) batch.body = buildUploadBody(header, chosen);
  return batch;
}

namespace {

// Drops the oldest pending lines beyond the cap: with nobody signed in the
// file would otherwise grow for ever.
void capPendingFile(records::AppLog& log) {
  std::error_code ec;
  // A missing or unreadable file skips the trim; lines are read and rewritten only when the size
  // is over the cap.
  auto size = std::filesystem::file_size(log.directory() / std::string(records::kPendingUploadFileName), ec);
  if (ec || size <= kPendingFileCap) return;
  auto lines = log.readPendingLines();
  if (!lines) return;
  size_t total = 0;
  // Each line counts one extra byte for its newline.
  for (const auto& l : *lines) total += l.size() + 1;
  size_t first = 0;
  while (first < lines->size() && total > kPendingFileCap) total -= (*lines)[first++].size() + 1;
  std::vector<std::string> kept(lines->begin() + static_cast<std::ptrdiff_t>(first), lines->end());
  // The warning is written only after the rewrite succeeded.
  if (log.rewritePendingFile(kept))
    log.write(records::LogLevel::Warn, "applog",
                    "pending upload file over 10 MB: dropped the " + std::to_string(first) + " oldest entries");
}

void removeLines(records::AppLog& log, const std::vector<std::string>& pending, std::vector<size_t> indexes) {
  if (indexes.empty()) return;
  // Dropped indexes come before sent ones, so they are sorted for one merge pass against pending.
  std::sort(indexes.begin(), indexes.end());
  std::vector<std::string> remaining;
  remaining.reserve(pending.size());
  size_t k = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (k < indexes.size() && indexes[k] == i) {
      ++k;
      continue;
    }
    remaining.push_back(pending[i]);
  }
  // Posted behind this step on the log queue, so it cannot block it.
  records::logWriteFailure(log.rewritePendingFile(remaining), "log_upload", "uploaded entries not removed");
}

}  // namespace

void runLogUploadAttempt(records::AppLog& log, const LogUploadContext& context) {
  capPendingFile(log);
  // Every gate here returns without touching the file, apart from the cap trim above.
  if (!context.telemetryAllowed || !context.telemetryAllowed()) return;
  std::string endpoint = context.endpoint ? context.endpoint() : std::string();
  if (endpoint.empty() || !context.identityToken) return;
  // Waits at most 10 seconds for the token.
  auto token = context.identityToken(std::chrono::seconds(10));
  if (!token || token->empty()) return;
  auto pending = log.readPendingLines();
  if (!pending || pending->empty()) return;

  UploadBatch batch = selectUploadBatch(context.header, *pending);
  // When every examined line was dropped, those lines are still removed, so unreadable lines at
  // the head do not block later attempts.
  if (batch.lines.empty()) {
    removeLines(log, *pending, batch.dropped);
    return;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = std::move(batch.body);
  request.timeout = std::chrono::seconds(30);
  request.maxResponseBytes = 64 * 1024;
  // The sender's 35-second wait leaves 5 seconds beyond the request's 30-second timeout.
  auto response = context.http(request, std::chrono::seconds(35));
  std::vector<size_t> remove = batch.dropped;
  // Sent lines go on 200 and also on 400, so a batch answered with 400 is not sent again; other
  // statuses and transport failures keep them for the next firing, while dropped lines go either
  // way.
  if (response && (response->status == 200 || response->status == 400))
    remove.insert(remove.end(), batch.lines.begin(), batch.lines.end());
  removeLines(log, *pending, std::move(remove));
}

LogUploadContext defaultLogUploadContext(std::shared_ptr<AccountService> account, platform::UserDefaults& defaults,
                                         std::shared_ptr<records::SettingsStore> settings) {
  LogUploadContext context;
  // Settings are read at each attempt, so a consent change takes effect at the next firing.
  context.telemetryAllowed = [settings = std::move(settings)] { return settings->load().betaTelemetry; };
  context.identityToken = [account = std::move(account)](Duration wait) { return account->identityToken(wait); };
  // The auth configuration is reloaded at each attempt; without it the endpoint is empty and the
  // attempt stops.
  context.endpoint = []() -> std::string {
    auto config = loadAuthConfig();
    return config ? config->functionsURL + "/ingestClientLogs" : std::string();
  };
  context.http = defaultHttpSender();
  // These values are fixed when the context is built.
  context.header = {std::string(appVersion()), osVersionText(), deviceId(defaults), sessionId()};
  return context;
}

void installLogUpload(records::AppLog& log, std::shared_ptr<AccountService> account, platform::UserDefaults& defaults,
                      std::shared_ptr<records::SettingsStore> settings) {
  // The context is built once here and moved into the callback; the log passes itself in at each
  // firing.
  log.setUploadAttempt([context = defaultLogUploadContext(std::move(account), defaults, std::move(settings))](
                           records::AppLog& log) { runLogUploadAttempt(log, context); });
}

int runUploadLogsCommand(const std::vector<std::string>& args, std::shared_ptr<AccountService> account,
                         platform::UserDefaults& defaults, records::AppLog& log,
                         std::shared_ptr<records::SettingsStore> settings) {
  if (!args.empty()) {
    std::fputs("usage: corvane-cli upload-logs\n", stderr);
    return 2;
  }
  auto context = defaultLogUploadContext(std::move(account), defaults, std::move(settings));
  // The attempt runs through the log queue's runSync, the queue the timer's attempts use, and the
  // command returns 0 whatever the attempt's outcome.
  log.queue().runSync([&] { runLogUploadAttempt(log, context); });
  log.flush();
  return 0;
}

}  // namespace corvane::account
