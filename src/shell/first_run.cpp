/*
 * Seeds a new data directory with three sample notes and records their roles in settings.
 * seedOnFirstRun reads and sets the first-run flag synchronously, then posts seedSampleNotes to a
 * queue. That finds each sample by exact name or creates it, hands each new note to the cache
 * without an announcement, and then makes a single settings update that pins the newly created
 * notes and stores the followup and raw-clips ids. The flag is written before the seeding runs, so
 * a seeding that fails or is cut short is not tried again.
 */
#include "shell/first_run.h"

#include <algorithm>

#include "core/queue.h"
#include "notes/store_cache.h"
#include "records/app_log.h"
#include "records/settings.h"

namespace corvane::shell {

const std::vector<SampleNote>& sampleNotes() {
  // Built once, on the first call. The order matters: seedSampleNotes reads the resulting ids by
  // index 0, 1 and 2.
  static const std::vector<SampleNote> samples{
      {"ToDo List", "<div>- [ ] Pick up groceries</div><div>- [ ] Review Stripe fix</div>",
       "- [ ] Pick up groceries\n- [ ] Review Stripe fix"},
      {"Followup", "<div><br></div><hr><div>Sam Rivera</div><div><i>— https://example.com/in/sam-rivera</i></div>",
       "\n---\nSam Rivera\n— https://example.com/in/sam-rivera"},
      {"Raw Clips",
       "<div><br></div><hr><div>\"Good notes are the ones you come back to.\"</div>"
       "<div><i>— https://example.com/articles/keeping-notes</i></div>",
       "\n---\n\"Good notes are the ones you come back to.\"\n— https://example.com/articles/keeping-notes"},
  };
  return samples;
}

namespace {

// Returns the first exact name match, so with duplicate names the first one listed wins. It checks
// listNotes(-1) first and then the searchNames hits; a call that returns nothing just moves on to
// the next source.
std::optional<std::string> findByName(notes::NoteStore& store, const std::string& name) {
  if (auto all = store.listNotes(-1)) {
    for (const auto& n : *all)
      if (n.name == name) return n.id;
  }
  if (auto hits = store.searchNames(name)) {
    for (const auto& n : *hits)
      if (n.name == name) return n.id;
  }
  return std::nullopt;
}

}  // namespace

SeedOutcome seedSampleNotes(notes::NoteStore& store, notes::StoreCache* cache, records::SettingsStore& settings) {
  SeedOutcome out;
  // Gets exactly one entry per sample, in sampleNotes order. A sample that is neither found nor
  // created gets an empty id, so the indexes below stay aligned.
  std::vector<std::pair<std::string, bool>> ids;  // id, created now
  for (const auto& sample : sampleNotes()) {
    std::string id;
    bool created = false;
    if (auto found = findByName(store, sample.name)) {
      id = *found;
    } else if (auto made = store.createNote(sample.name, sample.html)) {
      id = *made;
      created = true;
      out.created.push_back(sample.name);
      if (cache) cache->noteCreated(id, sample.name, sample.plainText, sample.html, /*announce=*/false);
    }
    ids.emplace_back(id, created);
  }
  out.todoId = ids[0].first;
  out.followupId = ids[1].first;
  out.rawClipsId = ids[2].first;
  auto saved = settings.update([&](records::Settings& s) {
    for (const auto& [id, created] : ids) {
      // Only notes created in this call are pinned. A note that already existed keeps the pin
      // state it had, and an id that is already pinned is not added twice.
      if (id.empty() || !created) continue;
      if (std::find(s.pinned.begin(), s.pinned.end(), id) == s.pinned.end()) {
        s.pinned.push_back(id);
        out.pinnedChanged = true;
      }
    }
    // An empty id leaves the previous role setting as it was.
    if (!out.followupId.empty()) s.followupId = out.followupId;
    if (!out.rawClipsId.empty()) s.rawClipsId = out.rawClipsId;
  });
  // A failed update is only logged. The created notes remain in the store, unpinned.
  records::logWriteFailure(saved, "app", "starter notes not pinned");
  // noteCreated was called with announce=false, so the cached list is republished once here, and
  // only if something changed.
  if (cache && (!out.created.empty() || out.pinnedChanged)) {
    if (auto list = cache->cachedNotes()) cache->publish(*list);
  }
  return out;
}

void seedOnFirstRun(TaskQueue& queue, std::shared_ptr<notes::StoreCache> cache,
                    std::shared_ptr<records::SettingsStore> settings) {
  if (settings->load().initialNotesCreated) return;
  // The flag is saved before the work is queued. If it cannot be saved, nothing is seeded, because
  // the unset flag would bring seeding back on every start.
  auto marked = settings->update([](records::Settings& s) { s.initialNotesCreated = true; });
  if (!marked) {
    records::appLog(records::LogLevel::Warn, "app", "first-run flag not saved: " + marked.error());
    return;
  }
  queue.post([cache = std::move(cache), settings = std::move(settings)] {
    auto store = cache->store();
    // With no store the seeding is skipped, and since the flag is already set it is not retried.
    if (!store) return;
    auto out = seedSampleNotes(*store, cache.get(), *settings);
    records::appLog(records::LogLevel::Info, "app", "sample notes created: " + std::to_string(out.created.size()));
  });
}

void seedOnFirstRun(std::shared_ptr<notes::StoreCache> cache, std::shared_ptr<records::SettingsStore> settings) {
  // Never destroyed: a seeding still under way at exit is not waited for.
  static auto* queue = new SerialQueue("com.corvane.firstrun");
  seedOnFirstRun(*queue, std::move(cache), std::move(settings));
}

}  // namespace corvane::shell
