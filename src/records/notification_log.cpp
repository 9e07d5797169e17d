/*
 * Stores the notification log as a JSON array of {id,text,kind,ts} objects. Every add and read
 * takes one process-wide mutex, reads and decodes the whole file, and prunes the entries; add then
 * writes the array back. The encode and decode functions convert between file text and entry
 * vectors, and pruneNotificationLog applies the age and count limits. The two bridge commands send
 * the page's requests to one shared log.
 */
#include "records/notification_log.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "records/app_log.h"
#include "records/private_files.h"

namespace corvane::records {
namespace {

// One lock for every log file operation in the process, whichever log object.
std::mutex& fileMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string newUpperUuid() {
  std::string id = newUuid();
  // The lambda takes unsigned char because passing a negative char to toupper is undefined.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

std::vector<NotificationLogEntry> pruneNotificationLog(std::vector<NotificationLogEntry> entries, double nowMs) {
  double oldest = nowMs - kNotificationMaxAgeMs;
  // Written as !(ts >= oldest) so a NaN timestamp is dropped too, while an entry exactly at the
  // age limit is kept.
  std::erase_if(entries, [&](const NotificationLogEntry& e) { return !(e.ts >= oldest); });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const NotificationLogEntry& a, const NotificationLogEntry& b) { return a.ts < b.ts; });
  // With 503 entries left after the sort, the first three (the oldest) are erased and the last 500
  // remain.
  if (entries.size() > kNotificationMaxEntries)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kNotificationMaxEntries));
  return entries;
}

std::vector<NotificationLogEntry> decodeNotificationLog(std::string_view text) {
  std::vector<NotificationLogEntry> out;
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    // One malformed item empties the whole result, so the next add rewrites the file with only its
    // new entry.
    if (!item.is_object()) return {};
    const Json* id = member(item, "id");
    const Json* body = member(item, "text");
    const Json* kind = member(item, "kind");
    const Json* ts = member(item, "ts");
    if (!id || !id->is_string() || !body || !body->is_string() || !kind || !kind->is_string() || !ts ||
        !ts->is_number())
      return {};
    out.push_back({id->get<std::string>(), body->get<std::string>(), kind->get<std::string>(), ts->get<double>()});
  }
  return out;
}

Json encodeNotificationLog(const std::vector<NotificationLogEntry>& entries) {
  Json array = Json::array();
  for (const auto& e : entries) {
    Json item = Json::object();
    item["id"] = e.id;
    item["text"] = e.text;
    item["kind"] = e.kind;
    item["ts"] = e.ts;
    array.push_back(std::move(item));
  }
  return array;
}

NotificationLog::NotificationLog() : clock_(&systemClock()) {}
NotificationLog::NotificationLog(std::filesystem::path file, const Clock& clock)
    : file_(std::move(file)), clock_(&clock) {}

std::filesystem::path NotificationLog::filePath() const {
  // Without a fixed file the data directory is resolved on each call, so a changed directory
  // applies at the next add or read.
  return file_ ? *file_ : dataDirectory() / "notifications.json";
}

std::string NotificationLog::add(const std::optional<std::string>& id, const std::string& text,
                                 const std::string& kind) {
  // An id is produced even for empty text, so the caller always gets one back though nothing is
  // stored.
  std::string entryId = id ? *id : newUpperUuid();
  if (text.empty()) return entryId;
  // Held across read, change and write, so an add through another NotificationLog object cannot
  // write between them.
  std::lock_guard lock(fileMutex());
  auto path = filePath();
  auto current = readFile(path);
  auto entries = current ? decodeNotificationLog(*current) : std::vector<NotificationLogEntry>{};
  // Re-adding an id drops the old entry and stamps the new one with the current time, moving it to
  // the newest end.
  std::erase_if(entries, [&](const NotificationLogEntry& e) { return e.id == entryId; });
  double now = static_cast<double>(unixMillis(clock_->now()));
  entries.push_back({entryId, text, kind, now});
  entries = pruneNotificationLog(std::move(entries), now);
  // A failed write is only logged at warn; the id is still returned and the next add starts again
  // from the file's contents.
  logWriteFailure(writePrivateFile(dumpCompact(encodeNotificationLog(entries)), path), "notifications",
                  "notification log not saved");
  return entryId;
}

std::vector<NotificationLogEntry> NotificationLog::read() {
  std::lock_guard lock(fileMutex());
  auto current = readFile(filePath());
  if (!current) return {};
  return pruneNotificationLog(decodeNotificationLog(*current), static_cast<double>(unixMillis(clock_->now())));
}

void installNotificationLogCommands(bridge::Router& router, std::shared_ptr<NotificationLog> log) {
  using bridge::CommandResult;
  router.add(bridge::HandlerGroup::Notes, "get_notification_log", [log](const Json&) -> CommandResult {
    // Any exception from reading or serialising becomes the reply "null" instead of leaving the
    // handler.
    try {
      return dumpCompact(encodeNotificationLog(log->read()));
    } catch (...) {
      return std::string("null");  // text that cannot be encoded
    }
  });
  router.add(bridge::HandlerGroup::Notes, "log_notification", [log](const Json& args) -> CommandResult {
    std::optional<std::string> id;
    if (const Json* v = member(args, "id"); v && v->is_string()) id = v->get<std::string>();
    std::string text;
    if (const Json* v = member(args, "text"); v && v->is_string()) text = v->get<std::string>();
    // Missing or non-string fields fall back: no id means a fresh one, no text means nothing is
    // logged, and kind defaults to "info".
    std::string kind = "info";
    if (const Json* v = member(args, "kind"); v && v->is_string()) kind = v->get<std::string>();
    return dumpCompact(Json(log->add(id, text, kind)));
  });
}

}  // namespace corvane::records
