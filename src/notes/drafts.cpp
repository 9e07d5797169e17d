/*
 * Keeps drafts in memory as a map from note id to draft, loaded from the file on the first save,
 * clear or list, each under the store's mutex. Every change rewrites the whole file as an object
 * whose drafts array runs newest first. When that write fails, the change is undone in memory.
 * Three bridge commands map onto save, clear and list.
 */
#include "notes/drafts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/files.h"
#include "core/json.h"
#include "records/app_log.h"

namespace corvane::notes {

namespace fs = std::filesystem;
using records::appLog;
using records::LogLevel;

namespace {

// Bigger than any number of drafts of the largest bodies the bridge accepts.
constexpr size_t kMaxDraftsFileBytes = 200u * 1024 * 1024;

// A missing or non-string member reads as an empty string.
std::string textMember(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// All or nothing: one element that is not an object, has an empty id or lacks an integer savedAt
// rejects the whole file. Of two drafts with the same id, the later one wins.
std::optional<std::map<std::string, Draft>> decode(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* list = member(*parsed, "drafts");
  if (!list || !list->is_array()) return std::nullopt;
  std::map<std::string, Draft> out;
  for (const auto& item : *list) {
    if (!item.is_object()) return std::nullopt;
    Draft d;
    d.id = textMember(item, "id");
    d.name = textMember(item, "name");
    d.html = textMember(item, "html");
    d.base = textMember(item, "base");
    const Json* at = member(item, "savedAt");
    if (d.id.empty() || !at || !at->is_number_integer()) return std::nullopt;
    d.savedAt = at->get<int64_t>();
    out[d.id] = std::move(d);
  }
  return out;
}

}  // namespace

Json draftToJson(const Draft& d) {
  return Json{{"id", d.id}, {"name", d.name}, {"html", d.html}, {"base", d.base}, {"savedAt", d.savedAt}};
}

DraftStore::DraftStore(fs::path file, const Clock& clock) : file_(std::move(file)), clock_(clock) {}

void DraftStore::ensureLoaded() {
  // Marked loaded before reading, so a file that failed is not read again on later calls.
  if (loaded_) return;
  loaded_ = true;
  auto text = readFileLimited(file_, kMaxDraftsFileBytes);
  // No text and no file is a first run: the store stays empty and nothing is moved aside. A file
  // that exists but could not be read, such as one over the size cap, goes aside like an
  // undecodable one.
  if (!text && !fileExists(file_)) return;
  std::optional<std::map<std::string, Draft>> decoded;
  if (text) decoded = decode(*text);
  if (decoded) {
    drafts_ = std::move(*decoded);
    return;
  }
  // Never overwritten before someone could look at it: the next draft is
  // written into a fresh file.
  fs::path aside = file_;
  aside += ".damaged";
  if (::rename(file_.c_str(), aside.c_str()) == 0)
    appLog(LogLevel::Error, "notes", file_.filename().string() + " could not be read; kept as " +
                                         aside.filename().string() + " and ignored");
  else
    appLog(LogLevel::Error, "notes", file_.filename().string() + " could not be read nor moved aside (" +
                                         errnoMessage(errno) + "); ignored");
}

Result<void> DraftStore::write() {
  std::vector<const Draft*> order;
  for (const auto& [id, d] : drafts_) order.push_back(&d);
  // Newest first by savedAt, the same order list() answers in.
  std::sort(order.begin(), order.end(), [](const Draft* a, const Draft* b) { return a->savedAt > b->savedAt; });
  Json list = Json::array();
  for (const Draft* d : order) list.push_back(draftToJson(*d));
  const std::string text = dumpCompact(Json{{"drafts", std::move(list)}});
  if (text.empty()) return fail("could not keep the draft: it is not valid text");
  auto dir = ensureDirectory(file_.parent_path());
  if (!dir) return fail("could not keep the draft: " + dir.error());
  // Atomic, so a crash leaves either the old file or the new one, readable only by the owner.
  auto written = writeFileAtomic(file_, text, 0600);
  if (!written) return fail("could not keep the draft: " + written.error());
  return ok();
}

Result<void> DraftStore::save(Draft draft) {
  std::lock_guard lock(mutex_);
  ensureLoaded();
  // A savedAt of 0 means unset and takes the clock's time; the bridge never sends one, so its
  // drafts are always stamped here.
  if (draft.savedAt == 0) draft.savedAt = unixMillis(clock_.now());
  const std::string id = draft.id;
  auto previous = drafts_.find(id);
  std::optional<Draft> before;
  if (previous != drafts_.end()) before = previous->second;
  drafts_[id] = std::move(draft);
  // At most kMaxDrafts (20) are kept: saving a new id into a full store erases the draft with the
  // smallest savedAt.
  while (drafts_.size() > kMaxDrafts) {
    auto oldest = std::min_element(drafts_.begin(), drafts_.end(),
                                   [](const auto& a, const auto& b) { return a.second.savedAt < b.second.savedAt; });
    drafts_.erase(oldest);
  }
  auto written = write();
  // Only the saved draft is undone: its previous content comes back, or a new id is removed.
  if (!written) {
    // Memory keeps what the file has, so a later write does not carry it.
    if (before) drafts_[id] = *before;
    else drafts_.erase(id);
  }
  return written;
}

Result<void> DraftStore::clear(const std::string& id) {
  std::lock_guard lock(mutex_);
  ensureLoaded();
  auto it = drafts_.find(id);
  // Unknown id: nothing changed, so nothing is written.
  if (it == drafts_.end()) return ok();
  Draft kept = it->second;
  drafts_.erase(it);
  auto written = write();
  if (!written) drafts_[id] = std::move(kept);
  return written;
}

std::vector<Draft> DraftStore::list() {
  std::lock_guard lock(mutex_);
  ensureLoaded();
  std::vector<Draft> out;
  for (const auto& [id, d] : drafts_) out.push_back(d);
  std::sort(out.begin(), out.end(), [](const Draft& a, const Draft& b) { return a.savedAt > b.savedAt; });
  return out;
}

void registerDraftCommands(bridge::Router& router, std::shared_ptr<DraftStore> drafts) {
  using bridge::HandlerGroup;
  // Missing arguments become empty strings; savedAt is not taken from the page.
  router.add(HandlerGroup::Notes, "save_draft", [drafts](const Json& args) -> bridge::CommandResult {
    Draft d;
    d.id = textMember(args, "id");
    d.html = textMember(args, "html");
    d.name = textMember(args, "name");
    d.base = textMember(args, "base");
    CORVANE_TRY(drafts->save(std::move(d)));
    return bridge::replyNull();
  });
  router.add(HandlerGroup::Notes, "clear_draft", [drafts](const Json& args) -> bridge::CommandResult {
    CORVANE_TRY(drafts->clear(textMember(args, "id")));
    return bridge::replyNull();
  });
  router.add(HandlerGroup::Notes, "list_drafts", [drafts](const Json&) -> bridge::CommandResult {
    Json list = Json::array();
    for (const auto& d : drafts->list()) list.push_back(draftToJson(d));
    // Replies with the list as compact JSON text, newest first.
    return dumpCompact(list);
  });
}

}  // namespace corvane::notes
