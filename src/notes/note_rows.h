#pragma once
// "list_all_notes": every visible note as a light row (id, name, first line
// of the preview, age, pinned) for the page's All notes list, in the grid's
// order (pinned first, then the card order, then the most recent), filtered
// by name and paged so the first screen of a 40,000-note folder is one small
// reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.h"
#include "core/json_fwd.h"
#include "notes/note.h"
#include "records/settings.h"

namespace corvane::notes {

inline constexpr int64_t kRowPageLimit = 2000;
inline constexpr size_t kRowLineLimit = 160;  // code points of the preview line

// The page {"total": n, "rows": [...]}: `known` are every note the cache
// knows, `cached` notes known whole (their preview and age are used; the
// first with an id wins), `listed` gives the store's listed previews for the
// page's other ids. `query` keeps the notes whose name holds every word, case
// and accents aside.
using ListedPreviews = std::function<std::vector<std::string>(const std::vector<std::string>& ids)>;
Json noteRowsPage(const std::vector<Note>& known, const std::vector<Note>& cached, const records::Settings& settings,
                  std::string_view query, int64_t offset, int64_t limit, const ListedPreviews& listed = {});

class StoreCache;

// Registers "list_all_notes" {offset?, limit?, query?} over `cache`, its pins
// and hidden notes from `settings`.
void installNoteRowsCommand(bridge::Router& router, std::shared_ptr<StoreCache> cache,
                            std::shared_ptr<records::SettingsStore> settings);

}  // namespace corvane::notes
