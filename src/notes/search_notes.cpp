// The search itself over one snapshot, and the name join it reads.
#include <algorithm>
#include <functional>
#include <iterator>
#include <unordered_map>

#include "notes/markup.h"
#include "notes/search_index.h"
#include "notes/search_internal.h"

namespace corvane::notes {

namespace {
constexpr uint32_t kNoSlot = TrigramIndex::kNoSlot;
}  // namespace

NameJoin::NameJoin(const SearchSnapshot& s) : names(s.names), bodies(s.bodies), grams(s.grams) {
  const NameList& list = *names;
  size_t bytes = 0;
  for (const auto& e : list) bytes += e->foldedName.size() + 1;
  blob.reserve(bytes);
  starts.reserve(list.size() + 1);
  body.assign(list.size(), nullptr);
  slot.assign(list.size(), kNoSlot);
  byId.reserve(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    const IndexedName& e = *list[k];
    starts.push_back(static_cast<uint32_t>(blob.size()));
    blob += e.foldedName;
    blob += '\0';
    byId.emplace_back(std::hash<std::string_view>{}(e.stub.id), static_cast<uint32_t>(k));
    if (bodies) {
      if (const IndexedBody* b = bodies->get(e.stub.id)) {
        body[k] = b;
        if (grams)
          if (auto at = grams->slotOf(body[k])) slot[k] = *at;
      }
    }
  }
  starts.push_back(static_cast<uint32_t>(blob.size()));
  std::sort(byId.begin(), byId.end());
}

std::shared_ptr<const NameJoin> NameJoin::afterChanges(const NameJoin& previous, const SearchSnapshot& pieces,
                                                       size_t freshCount) {
  if (!previous.names || !pieces.names || !pieces.bodies || previous.grams != pieces.grams) return nullptr;
  const NameList& before = *previous.names;
  const NameList& after = *pieces.names;
  if (freshCount > after.size()) return nullptr;
  auto join = std::make_shared<NameJoin>();
  join->names = pieces.names;
  join->bodies = pieces.bodies;
  join->grams = pieces.grams;
  join->starts.reserve(after.size() + 1);
  join->blob.reserve(previous.blob.size() + 64 * freshCount);
  join->body.resize(after.size(), nullptr);
  join->slot.resize(after.size(), kNoSlot);
  std::vector<std::pair<uint64_t, uint32_t>> freshIds;
  for (size_t k = 0; k < freshCount; ++k) {
    const IndexedName& e = *after[k];
    join->starts.push_back(static_cast<uint32_t>(join->blob.size()));
    join->blob += e.foldedName;
    join->blob += '\0';
    freshIds.emplace_back(std::hash<std::string_view>{}(e.stub.id), static_cast<uint32_t>(k));
    if (const IndexedBody* b = pieces.bodies->get(e.stub.id)) {
      join->body[k] = b;
      if (pieces.grams)
        if (auto at = pieces.grams->slotOf(b)) join->slot[k] = *at;
    }
  }
  // The rest is the previous list in order, less what was replaced or
  // dropped: long runs of it, each taken over in one copy per array.
  constexpr uint32_t kGone = UINT32_MAX;
  std::vector<uint32_t> moved(before.size(), kGone);
  size_t j = 0;
  for (size_t k = freshCount; k < after.size();) {
    while (j < before.size() && before[j] != after[k]) ++j;
    if (j == before.size()) return nullptr;
    size_t run = 1;
    while (k + run < after.size() && j + run < before.size() && before[j + run] == after[k + run]) ++run;
    const uint32_t from = previous.starts[j], to = previous.starts[j + run];
    const uint32_t shift = static_cast<uint32_t>(join->blob.size()) - from;  // wraps as intended
    for (size_t r = 0; r < run; ++r) {
      moved[j + r] = static_cast<uint32_t>(k + r);
      join->starts.push_back(previous.starts[j + r] + shift);
    }
    join->blob.append(previous.blob, from, to - from);
    std::copy_n(previous.body.begin() + static_cast<ptrdiff_t>(j), run, join->body.begin() + static_cast<ptrdiff_t>(k));
    std::copy_n(previous.slot.begin() + static_cast<ptrdiff_t>(j), run, join->slot.begin() + static_cast<ptrdiff_t>(k));
    j += run;
    k += run;
  }
  join->starts.push_back(static_cast<uint32_t>(join->blob.size()));
  // Still sorted by hash: the kept pairs keep their order, the new ones are merged in.
  std::vector<std::pair<uint64_t, uint32_t>> kept;
  kept.reserve(previous.byId.size());
  for (const auto& [hash, index] : previous.byId)
    if (moved[index] != kGone) kept.emplace_back(hash, moved[index]);
  std::sort(freshIds.begin(), freshIds.end());
  join->byId.reserve(kept.size() + freshIds.size());
  std::merge(kept.begin(), kept.end(), freshIds.begin(), freshIds.end(), std::back_inserter(join->byId),
             [](const auto& a, const auto& b) { return a.first < b.first; });
  return join;
}

std::optional<uint32_t> NameJoin::indexOf(std::string_view id) const {
  const uint64_t hash = std::hash<std::string_view>{}(id);
  for (auto it = std::lower_bound(byId.begin(), byId.end(), std::make_pair(hash, uint32_t{0}));
       it != byId.end() && it->first == hash; ++it)
    if ((*names)[it->second]->stub.id == id) return it->second;
  return std::nullopt;
}

std::vector<uint32_t> NameJoin::indicesOf(std::string_view id) const {
  std::vector<uint32_t> found;
  const uint64_t hash = std::hash<std::string_view>{}(id);
  for (auto it = std::lower_bound(byId.begin(), byId.end(), std::make_pair(hash, uint32_t{0}));
       it != byId.end() && it->first == hash; ++it)
    if ((*names)[it->second]->stub.id == id) found.push_back(it->second);
  std::sort(found.begin(), found.end());
  return found;
}

bool NameJoin::covers(const SearchSnapshot& s) const {
  return names == s.names && bodies == s.bodies && grams == s.grams;
}

namespace {

using search_detail::PreparedToken;
constexpr size_t npos = std::string_view::npos;

const BodyMap& noBodies() {
  static const BodyMap kNoBodies;
  return kNoBodies;
}

// The folded query and its tokens, prepared once.
struct Query {
  std::string_view folded;
  const std::vector<PreparedToken>& tokens;
  int64_t previewMax;  // what a preview adds at most: 10 per token
};

// The notes searched: the name index, or before the first name refresh the
// cached list (all that is known then), with their folded names, body texts
// and the cards they are shown with.
struct SearchScope {
  explicit SearchScope(const SearchSnapshot& s)
      : snapshot(s),
        bodies(s.bodies ? *s.bodies : noBodies()),
        cached(s.cached.get()),
        grams(s.grams.get()),
        byNames(s.names && !s.names->empty()) {}
  const SearchSnapshot& snapshot;
  const BodyMap& bodies;
  const CachedList* cached;
  const TrigramIndex* grams;
  const bool byNames;
  std::shared_ptr<const NameJoin> join;
  std::vector<std::string> ownedNames;
  size_t count = 0;
  // The card a note is shown with: the first cached note with its id.
  std::unordered_map<uint32_t, const CachedNote*> cards;

  const Note& stubAt(size_t k) const { return byNames ? (*snapshot.names)[k]->stub : cached->notes()[k]->note(); }
  std::string_view nameAt(size_t k) const {
    return byNames ? std::string_view((*snapshot.names)[k]->foldedName) : std::string_view(ownedNames[k]);
  }
  const IndexedName* indexedAt(size_t k) const { return byNames ? (*snapshot.names)[k].get() : nullptr; }
  const IndexedBody* bodyAt(size_t k) const {
    if (byNames) return join->body[k];
    return bodies.get(stubAt(k).id);
  }
  const CachedNote* cardAt(size_t k) const {
    if (cards.empty()) return nullptr;
    auto it = cards.find(static_cast<uint32_t>(k));
    return it == cards.end() ? nullptr : it->second;
  }
};

void chooseNotes(SearchScope& scope) {
  const SearchSnapshot& snapshot = scope.snapshot;
  if (scope.byNames) {
    scope.join =
        snapshot.join && snapshot.join->covers(snapshot) ? snapshot.join : std::make_shared<const NameJoin>(snapshot);
    scope.count = snapshot.names->size();
  } else if (scope.cached != nullptr) {
    scope.ownedNames.reserve(scope.cached->size());
    for (const auto& card : scope.cached->notes()) scope.ownedNames.push_back(fold(card->note().name));
    scope.count = scope.cached->size();
  }
}

void findCards(SearchScope& scope) {
  const CachedList* cached = scope.cached;
  if (cached == nullptr) return;
  if (scope.byNames) {
    for (const auto& card : cached->notes())
      if (auto k = scope.join->indexOf(card->note().id)) scope.cards.emplace(*k, cached->find(card->note().id));
  } else {
    for (size_t k = 0; k < scope.count; ++k)
      scope.cards.emplace(static_cast<uint32_t>(k), cached->find(scope.stubAt(k).id));
  }
}

// Which tokens each name holds, a flag per note and token. The folded names
// are one text in the join, so a token is looked for in all of them with one
// scan.
std::vector<uint8_t> tokensInNames(const SearchScope& scope, const std::vector<PreparedToken>& tokens) {
  const size_t T = tokens.size();
  std::vector<uint8_t> inName(scope.count * T, 0);
  for (size_t t = 0; t < T; ++t) {
    const std::string_view needle = tokens[t].finder.needle();
    if (scope.byNames && needle.find('\0') == std::string_view::npos) {
      const NameJoin& join = *scope.join;
      const std::string_view blob = join.blob;
      size_t from = 0;
      while (from < blob.size()) {
        const size_t at = tokens[t].finder.find(blob.substr(from));
        if (at == std::string_view::npos) break;
        const size_t pos = from + at;
        const size_t k = static_cast<size_t>(std::upper_bound(join.starts.begin(), join.starts.end(), pos) -
                                             join.starts.begin()) - 1;
        inName[k * T + t] = 1;
        from = join.starts[k + 1];
      }
    } else {
      for (size_t k = 0; k < scope.count; ++k) inName[k * T + t] = tokens[t].finder.in(scope.nameAt(k)) ? 1 : 0;
    }
  }
  return inName;
}

// Per token, the covered bodies that may hold it (none for a token too
// short to have a trigram: those bodies are scanned).
using BodyCandidates = std::vector<std::optional<std::vector<uint64_t>>>;
BodyCandidates bodyCandidates(const SearchScope& scope, const std::vector<PreparedToken>& tokens) {
  BodyCandidates maybeIn(tokens.size());
  if (scope.grams != nullptr && scope.byNames)
    for (size_t t = 0; t < tokens.size(); ++t) maybeIn[t] = scope.grams->candidates(tokens[t].finder.needle());
  return maybeIn;
}

// A note that may match, with the best score it could reach (its name score
// plus a preview match for every token).
struct Key {
  int64_t bound;
  int64_t age;
  uint32_t index;
};

bool ahead(int64_t scoreA, int64_t ageA, uint32_t a, int64_t scoreB, int64_t ageB, uint32_t b) {
  if (scoreA != scoreB) return scoreA > scoreB;
  if (ageA != ageB) return ageA < ageB;
  return a < b;
}

// Every note that may match: those the trigrams rule out for a token missing
// from the name are left out. A note with no token in its name is a body
// match at best and is often never read.
std::vector<Key> possibleMatches(const SearchScope& scope, const Query& query, const std::vector<uint8_t>& inName,
                                 const BodyCandidates& maybeIn) {
  const size_t T = query.tokens.size();
  std::vector<Key> pending;
  for (size_t k = 0; k < scope.count; ++k) {
    const uint8_t* has = &inName[k * T];
    bool any = false, all = true;
    for (size_t t = 0; t < T; ++t) {
      any = any || has[t] != 0;
      all = all && has[t] != 0;
    }
    if (!all && scope.byNames && scope.join->slot[k] != kNoSlot) {
      const uint32_t s = scope.join->slot[k];
      bool ruledOut = false;
      for (size_t t = 0; t < T && !ruledOut; ++t)
        if (has[t] == 0 && maybeIn[t] && ((*maybeIn[t])[s >> 6] >> (s & 63) & 1) == 0) ruledOut = true;
      if (ruledOut) continue;
    }
    // A name equal to the query or starting with it holds every token, so a
    // name holding none scores nothing.
    const int64_t nameBound = any ? search_detail::nameScore(scope.nameAt(k), query.folded, query.tokens) : 0;
    const CachedNote* card = scope.cardAt(k);
    const int64_t age = card != nullptr ? card->note().age : scope.stubAt(k).age;
    pending.push_back(Key{nameBound + query.previewMax, age, static_cast<uint32_t>(k)});
  }
  return pending;
}

// The possible matches best bound first, then by age and index: grouped by
// bound (a handful of values), each group by age and index, which is usually
// the order the notes are listed in already (the folder store lists them by
// age), so sorting is rare.
std::vector<Key> orderByBound(std::vector<Key> pending) {
  std::vector<int64_t> bounds;
  for (const Key& key : pending)
    if (std::find(bounds.begin(), bounds.end(), key.bound) == bounds.end()) bounds.push_back(key.bound);
  std::sort(bounds.begin(), bounds.end(), std::greater<>());
  std::vector<size_t> groupStart(bounds.size() + 1, 0);
  auto groupOf = [&](int64_t bound) {
    return static_cast<size_t>(std::find(bounds.begin(), bounds.end(), bound) - bounds.begin());
  };
  for (const Key& key : pending) ++groupStart[groupOf(key.bound) + 1];
  for (size_t g = 0; g < bounds.size(); ++g) groupStart[g + 1] += groupStart[g];
  std::vector<Key> ordered(pending.size());
  {
    std::vector<size_t> fill(groupStart.begin(), groupStart.end() - 1);
    for (const Key& key : pending) ordered[fill[groupOf(key.bound)]++] = key;
  }
  pending = {};
  for (size_t g = 0; g < bounds.size(); ++g) {
    const auto first = ordered.begin() + static_cast<std::ptrdiff_t>(groupStart[g]);
    const auto last = ordered.begin() + static_cast<std::ptrdiff_t>(groupStart[g + 1]);
    auto byAge = [](const Key& a, const Key& b) { return a.age != b.age ? a.age < b.age : a.index < b.index; };
    if (!std::is_sorted(first, last, byAge)) std::sort(first, last, byAge);
  }
  return ordered;
}

// Whether the tokens not in the name are in the body text (or, without one,
// the preview the note is known by); `matchAt` gets where each was found in
// the body text.
bool restInBody(const Query& query, const uint8_t* has, const IndexedBody* body, const CachedNote* card,
                const IndexedName* indexed, std::vector<size_t>& matchAt) {
  std::string_view bodyText;
  bool bodyTextKnown = false;
  for (size_t t = 0; t < query.tokens.size(); ++t) {
    matchAt[t] = npos;
    if (has[t] != 0) continue;
    if (!bodyTextKnown) {
      bodyTextKnown = true;
      if (body != nullptr) bodyText = body->folded;
      else if (card != nullptr && !card->note().preview.empty()) bodyText = card->foldedPreview();
      else if (indexed != nullptr) bodyText = indexed->foldedPreview();
    }
    const size_t at = query.tokens[t].finder.find(bodyText);
    if (at == npos) return false;
    if (body != nullptr) matchAt[t] = at;
  }
  return true;
}

// 10 per token in the preview, which is the card's, the listed one, or the
// one derived from the body text.
int64_t previewScore(const Query& query, const IndexedBody* body, const CachedNote* card, const IndexedName* indexed,
                     const std::vector<size_t>& matchAt) {
  int64_t score = 0;
  std::string_view foldedPreview;
  const IndexedBody* derivedFrom = nullptr;
  if (card != nullptr && !card->note().preview.empty()) {
    foldedPreview = card->foldedPreview();
  } else if (card == nullptr && indexed != nullptr && indexed->hasListedPreview()) {
    foldedPreview = indexed->foldedPreview();
  } else if (body != nullptr) {
    foldedPreview = body->foldedPreview();
    if (body->previewMapsToBody()) derivedFrom = body;
  }
  for (size_t t = 0; t < query.tokens.size(); ++t) {
    // Found in the body past the dropped title: it is in the preview too.
    if (derivedFrom != nullptr && query.tokens[t].mapsToPreview && matchAt[t] != npos &&
        matchAt[t] >= derivedFrom->previewStart()) {
      score += 10;
      continue;
    }
    if (query.tokens[t].finder.in(foldedPreview)) score += 10;
  }
  return score;
}

struct Hit {
  const Note* note;            // the cached note, or the name stub
  const IndexedName* indexed;  // null when searching the cached list
  const CachedNote* card;
  const IndexedBody* body;
  uint32_t index;
  int64_t score;
};

// The `limit` best matches, best first. Notes are verified best bound first,
// and the search stops once `limit` verified notes rank above every bound
// left.
std::vector<Hit> bestMatches(const SearchScope& scope, const Query& query, const std::vector<uint8_t>& inName,
                             const std::vector<Key>& ordered, size_t limit) {
  const size_t T = query.tokens.size();
  std::vector<Hit> top;
  std::vector<size_t> matchAt(T);
  for (const Key& key : ordered) {
    if (top.size() >= limit) {
      const Hit& last = top.back();
      if (!ahead(key.bound, key.age, key.index, last.score, last.note->age, last.index)) break;
    }
    const size_t k = key.index;
    const IndexedName* indexed = scope.indexedAt(k);
    const IndexedBody* body = scope.bodyAt(k);
    const CachedNote* card = scope.cardAt(k);
    if (!restInBody(query, &inName[k * T], body, card, indexed, matchAt)) continue;
    const int64_t score = key.bound - query.previewMax + previewScore(query, body, card, indexed, matchAt);
    const Note* shown = card != nullptr ? &card->note() : &scope.stubAt(k);
    Hit hit{shown, indexed, card, body, key.index, score};
    auto place = std::upper_bound(top.begin(), top.end(), hit, [&](const Hit& a, const Hit& b) {
      return ahead(a.score, a.note->age, a.index, b.score, b.note->age, b.index);
    });
    if (top.size() >= limit && place == top.end()) continue;
    top.insert(place, hit);
    if (top.size() > limit) top.pop_back();
  }
  return top;
}

// The notes as shown: the card, or the stub with the listed preview or one
// derived from the body text.
std::vector<Note> shownNotes(const std::vector<Hit>& top) {
  std::vector<Note> result;
  result.reserve(top.size());
  for (const Hit& hit : top) {
    Note note = *hit.note;
    if (hit.card == nullptr && hit.indexed != nullptr) note.preview = hit.indexed->listedPreview();
    if (note.preview.empty() && hit.body != nullptr) {
      note.preview = hit.body->name == note.name ? hit.body->preview() : previewText(hit.body->text(), note.name);
    }
    result.push_back(std::move(note));
  }
  return result;
}

}  // namespace

std::vector<Note> searchNotes(const SearchSnapshot& snapshot, std::string_view query, size_t limit) {
  const std::string foldedQuery = fold(query);
  const std::vector<std::string_view> tokenTexts = queryTokens(foldedQuery);
  if (tokenTexts.empty() || limit == 0) return {};
  const std::vector<PreparedToken> tokens = search_detail::prepare(tokenTexts);
  const Query prepared{foldedQuery, tokens, 10 * static_cast<int64_t>(tokens.size())};

  SearchScope scope(snapshot);
  chooseNotes(scope);
  if (scope.count == 0) return {};
  findCards(scope);
  const std::vector<uint8_t> inName = tokensInNames(scope, tokens);
  const BodyCandidates maybeIn = bodyCandidates(scope, tokens);
  const std::vector<Key> ordered = orderByBound(possibleMatches(scope, prepared, inName, maybeIn));
  return shownNotes(bestMatches(scope, prepared, inName, ordered, limit));
}

}  // namespace corvane::notes
