#pragma once
// Drafts: the text of an open note that is not saved yet, kept in
// "drafts.json" in the data directory so a tray that is killed loses at most
// the last second of typing. The page writes a draft at most once a second
// while the user types and clears it when the save lands; on the next start
// a remaining draft is offered back, never applied on its own.
//
// A file that cannot be decoded is moved aside ("drafts.json.damaged") and
// treated as empty, so one bad write never blocks the next draft.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "core/clock.h"
#include "core/json_fwd.h"
#include "core/result.h"

namespace corvane::notes {

struct Draft {
  std::string id;
  std::string name;  // the note's name when the draft was kept, for the offer
  std::string html;  // the whole body as the editor saves it
  std::string base;  // version of the note the edit started from ("" unknown)
  int64_t savedAt = 0;  // Unix milliseconds

  bool operator==(const Draft&) const = default;
};

class DraftStore {
 public:
  // The front ends' store is "drafts.json" in the data directory.
  DraftStore(std::filesystem::path file, const Clock& clock);

  // Replaces the note's draft; the file is written atomically before this
  // returns. Keeps the newest kMaxDrafts drafts.
  Result<void> save(Draft draft);
  // Forgets the note's draft; nothing to forget is no failure.
  Result<void> clear(const std::string& id);
  // Every draft, newest first.
  std::vector<Draft> list();

  static constexpr size_t kMaxDrafts = 20;

 private:
  void ensureLoaded();
  Result<void> write();

  std::filesystem::path file_;
  const Clock& clock_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, Draft> drafts_;
};

Json draftToJson(const Draft& draft);

// "save_draft", "clear_draft", "list_drafts", on `drafts`.
void registerDraftCommands(bridge::Router& router, std::shared_ptr<DraftStore> drafts);

}  // namespace corvane::notes
