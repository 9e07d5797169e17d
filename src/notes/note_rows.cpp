/*
 * Builds the paged rows for "list_all_notes". It keeps the known notes whose folded name holds
 * every query token, counts the ones not hidden for the total, and has StoreCache::grid order only
 * as many as the page's end needs. Each row's preview line comes from the note itself, then from
 * the cached whole note, then from one batched store listing for the ids still lacking one.
 * installNoteRowsCommand reads query, offset and limit from the arguments, with defaults, and
 * passes the cache's current lists in.
 */
#include "notes/note_rows.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/json.h"
#include "core/text.h"
#include "notes/search_index.h"
#include "notes/store_cache.h"

namespace corvane::notes {

namespace {

// The first non-blank line of a preview, cut at a code point boundary.
std::string firstLine(std::string_view preview) {
  // Preview lines are split on U+2028; blank lines are skipped until one has text.
  static constexpr std::string_view kLineSeparator = "\u2028";
  while (!preview.empty()) {
    size_t end = preview.find(kLineSeparator);
    std::string_view line = preview.substr(0, end);
    std::string_view trimmed = trimUnicodeWhitespace(line);
    // Cut by code points, not bytes, so a multibyte character is never split at the 160 limit.
    if (!trimmed.empty()) return std::string(prefixCodePoints(trimmed, kRowLineLimit));
    // No separator left means the last line was blank too, so the row gets an empty line.
    if (end == std::string_view::npos) break;
    preview.remove_prefix(end + kLineSeparator.size());
  }
  return {};
}

}  // namespace

Json noteRowsPage(const std::vector<Note>& known, const std::vector<Note>& cached, const records::Settings& settings,
                  std::string_view query, int64_t offset, int64_t limit, const ListedPreviews& listed) {
  std::vector<Note> kept;
  const std::string folded = fold(trimUnicodeWhitespace(query));
  if (!folded.empty()) {
    const auto tokens = queryTokens(folded);
    std::vector<TextFinder> finders;
    finders.reserve(tokens.size());
    // One finder per token, built once and reused for every known note's name.
    for (auto t : tokens) finders.emplace_back(t);
    for (const auto& n : known) {
      const std::string name = fold(n.name);
      // Tokens may appear in any order; a single missing token drops the note.
      if (std::all_of(finders.begin(), finders.end(), [&name](const TextFinder& f) { return f.in(name); }))
        kept.push_back(n);
    }
  }
  const std::vector<Note>& candidates = folded.empty() ? known : kept;
  // The grid's own selection: hidden notes left out, pinned and project
  // notes first, then the card order, then recency. Only the notes up to the
  // end of the page are sorted and copied.
  const std::unordered_set<std::string_view> hidden(settings.hidden.begin(), settings.hidden.end());
  int64_t total = 0;
  // Hidden notes count for nothing: 10 candidates, 3 of them hidden, give a total of 7.
  for (const auto& n : candidates) total += hidden.count(n.id) == 0;
  const int64_t from = std::clamp<int64_t>(offset, 0, total);
  // Offset and limit are clamped, limit to 0..2000. Offset 5000 with total 7 gives from = to = 7:
  // no rows, but total still 7.
  const int64_t to = std::min<int64_t>(total, from + std::clamp<int64_t>(limit, 0, kRowPageLimit));
  // Asking grid for `to` notes sorts only up to the page's end; a page ending at 0 skips it.
  std::vector<Note> ordered = to > 0 ? StoreCache::grid(candidates, settings, to) : std::vector<Note>{};
  // Guards against grid returning fewer notes than `to`.
  const int64_t end = std::min<int64_t>(to, static_cast<int64_t>(ordered.size()));

  std::unordered_map<std::string_view, const Note*> byId;
  byId.reserve(cached.size());
  // emplace keeps the first note with a given id.
  for (const auto& n : cached) byId.emplace(n.id, &n);
  // Previews the cache does not hold whole come from the store's listing.
  std::vector<std::string> unknown;
  for (int64_t i = from; i < end; ++i) {
    const Note& n = ordered[static_cast<size_t>(i)];
    // Only ids with neither their own preview nor a cached note go to the store.
    if (n.preview.empty() && !byId.count(n.id)) unknown.push_back(n.id);
  }
  // One batched call, made only when a callback is given and some id needs it.
  std::vector<std::string> fromListing = listed && !unknown.empty() ? listed(unknown) : std::vector<std::string>{};
  std::unordered_map<std::string_view, std::string_view> listedById;
  // Listed previews pair with ids by position; a shorter answer leaves the last ids with an empty
  // line.
  for (size_t i = 0; i < unknown.size() && i < fromListing.size(); ++i) listedById.emplace(unknown[i], fromListing[i]);
  auto rows = Json::array();
  for (int64_t i = from; i < end; ++i) {
    const Note& n = ordered[static_cast<size_t>(i)];
    auto it = byId.find(n.id);
    const Note* whole = it != byId.end() ? it->second : nullptr;
    std::string_view preview = n.preview;
    if (preview.empty() && whole) preview = whole->preview;
    if (preview.empty())
      if (auto l = listedById.find(n.id); l != listedById.end()) preview = l->second;
    Json row{{"id", n.id}, {"name", n.name}, {"line", firstLine(preview)}, {"age", whole ? whole->age : n.age},
             {"pinned", n.pinned}};
    rows.push_back(std::move(row));
  }
  return Json{{"total", total}, {"rows", std::move(rows)}};
}

void installNoteRowsCommand(bridge::Router& router, std::shared_ptr<StoreCache> cache,
                            std::shared_ptr<records::SettingsStore> settings) {
  auto listAll = [cache, settings](const Json& args) -> bridge::CommandResult {
    if (!cache) return fail("notes are not available");
    auto integer = [&args](std::string_view key, int64_t fallback) {
      const Json* v = member(args, key);
      // A missing or non-integer value falls back, so "offset": "5" reads as 0.
      return v && v->is_number_integer() ? v->get<int64_t>() : fallback;
    };
    const Json* q = member(args, "query");
    const std::string query = q && q->is_string() ? q->get<std::string>() : std::string();
    // No cached notes yields an empty list, leaving previews to the notes' own and the store's
    // listing.
    const auto cached = cache->cachedNotes().value_or(std::vector<Note>{});
    // The preview callback runs only inside noteRowsPage, so capturing by reference stays within
    // this call.
    return bridge::replyJson(noteRowsPage(cache->knownNotes(), cached, settings->load(), query,
                                          integer("offset", 0), integer("limit", 200),
                                          [&cache](const std::vector<std::string>& ids) { return cache->listedPreviews(ids); }));
  };
  router.add(bridge::HandlerGroup::Notes, "list_all_notes", listAll);
}

}  // namespace corvane::notes
