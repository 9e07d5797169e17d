/*
 * Folds each note's name once, then answers every keystroke with one linear scan. The constructor
 * keeps one entry per note id, folding names with `notes::fold`. `best` folds the query the same
 * way and keeps names that contain every query token. It scores each match, then ranks matches by
 * score, then by `age` (smaller first), then by name. `hasName` requires the folded name to equal
 * the folded query.
 */
#include "capture/shortlist_search.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "notes/search_index.h"

namespace corvane::capture {

ShortlistNameIndex::ShortlistNameIndex(const std::vector<notes::Note>& notes) {
  entries_.reserve(notes.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(notes.size());
  for (const auto& n : notes) {
    // Skips notes with no id or a blank name, and any later note whose id was already seen, so the
    // first note with an id wins. `seen` holds views into `notes`, valid only while the
    // constructor runs.
    if (n.id.empty() || trimUnicodeWhitespace(n.name).empty() || !seen.insert(n.id).second) continue;
    entries_.push_back({n.id, n.name, notes::fold(n.name), n.age});
  }
}

namespace {

std::string foldedQuery(std::string_view typed) {
  // Runs of white space count as one, so "meeting  notes" is two words.
  std::string folded = notes::fold(trimUnicodeWhitespace(typed));
  std::string out;
  out.reserve(folded.size());
  for (char c : folded) {
    const bool space = c == ' ' || c == '\t';
    // Tabs become spaces and repeated spaces are dropped, so "a\t b" folds to "a b".
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  return out;
}

}  // namespace

std::vector<ShortlistDestination> ShortlistNameIndex::best(std::string_view typed, size_t limit) const {
  const std::string query = foldedQuery(typed);
  if (query.empty() || limit == 0) return {};
  const auto tokens = notes::queryTokens(query);
  std::vector<notes::TextFinder> finders;
  finders.reserve(tokens.size());
  for (auto t : tokens) finders.emplace_back(t);

  struct Hit {
    int64_t score;
    const Entry* entry;
  };
  std::vector<Hit> hits;
  for (const auto& e : entries_) {
    bool all = true;
    for (const auto& f : finders)
      if (!f.in(e.folded)) {
        all = false;
        break;
      }
    if (!all) continue;
    int64_t score = 0;
    // Example: "meet no" against "team meeting notes" is neither exact (1000) nor a prefix (500);
    // both tokens start words, so it scores 600.
    if (e.folded == query) score = 1000;
    else if (e.folded.compare(0, query.size(), query) == 0) score = 500;
    else
      for (auto t : tokens) score += notes::hasWordStartingWith(e.folded, t) ? 300 : 100;
    hits.push_back({score, &e});
  }
  auto better = [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.entry->age != b.entry->age) return a.entry->age < b.entry->age;
    return a.entry->name < b.entry->name;
  };
  const size_t n = std::min(limit, hits.size());
  // Only the first n hits are ordered; the rest stay unsorted.
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(), better);
  std::vector<ShortlistDestination> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back({hits[i].entry->id, hits[i].entry->name, false});
  return out;
}

bool ShortlistNameIndex::hasName(std::string_view typed) const {
  const std::string query = foldedQuery(typed);
  if (query.empty()) return false;
  for (const auto& e : entries_)
    if (e.folded == query) return true;
  return false;
}

}  // namespace corvane::capture
