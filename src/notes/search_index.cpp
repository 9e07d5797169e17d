/*
 * Implements the body map and the name index as copy-on-write pieces. Each change builds a new
 * NameList or BodyMap and swaps the pointer, leaving the old one intact for searches still holding
 * it. A BodyMap copy shares every shard it does not change. Every swap resets join_, and each body
 * stored or dropped adds to gramsStale_ until a new trigram index is set. The prepare functions
 * read only the pieces passed in; the install functions apply the result only while the current
 * pointers still equal those pieces, and return false otherwise.
 */
#include "notes/search_index.h"

#include <array>
#include <functional>
#include <unordered_set>

#include "core/parallel.h"

namespace corvane::notes {

// ---- body texts by id

BodyMap::BodyMap() {
  // One empty shard for all (never changed: a put copies it first).
  static const auto kEmpty = std::make_shared<Shard>();
  // Every shard points at one shared empty map and owned_ stays false, so the first put or erase
  // into a shard copies it rather than changing the shared one.
  shards_.fill(kEmpty);
}

// The copy starts with owned_ all false, so its first write to any shard copies that shard. The
// source keeps its own marks, which is why only a map no one else holds may change.
BodyMap::BodyMap(const BodyMap& other) : shards_(other.shards_), size_(other.size_) {}

// Multiplies std::hash by an odd 64-bit constant and keeps the top 8 bits, giving 0..255, one
// value per shard.
size_t BodyMap::shardOf(std::string_view id) {
  // The top bits: the low ones also pick the bucket inside the shard.
  return (std::hash<std::string_view>{}(id) * 0x9E3779B97F4A7C15ull) >> 56;
}

const IndexedBody* BodyMap::get(std::string_view id) const {
  const Shard& shard = *shards_[shardOf(id)];
  auto it = shard.find(id);
  return it == shard.end() ? nullptr : it->second.get();
}

IndexedBodyPtr BodyMap::ptr(std::string_view id) const {
  const Shard& shard = *shards_[shardOf(id)];
  auto it = shard.find(id);
  return it == shard.end() ? nullptr : it->second;
}

std::vector<IndexedBodyPtr> BodyMap::values() const {
  std::vector<IndexedBodyPtr> all;
  all.reserve(size_);
  forEach([&](const std::string&, const IndexedBodyPtr& body) { all.push_back(body); });
  return all;
}

// The first write to a shard this map did not make replaces it with a private copy; later writes
// go straight to that copy.
BodyMap::Shard& BodyMap::writable(size_t k) {
  if (!owned_[k]) {
    shards_[k] = std::make_shared<Shard>(*shards_[k]);
    owned_[k] = true;
  }
  return *shards_[k];
}

void BodyMap::put(const std::string& id, IndexedBodyPtr body) {
  Shard& shard = writable(shardOf(id));
  auto [it, added] = shard.try_emplace(id, std::move(body));
  if (added) ++size_;
  else it->second = std::move(body);
}

std::shared_ptr<const BodyMap> BodyMap::built(const std::vector<std::pair<std::string, IndexedBodyPtr>>& entries) {
  auto map = std::make_shared<BodyMap>();
  // Each entry's shard is worked out once (a uint8_t holds 0..255) and counted, so each shard can
  // reserve its final size.
  std::vector<uint8_t> shardOfEntry(entries.size());
  std::array<size_t, kShards> counts{};
  for (size_t i = 0; i < entries.size(); ++i) {
    shardOfEntry[i] = static_cast<uint8_t>(shardOf(entries[i].first));
    ++counts[shardOfEntry[i]];
  }
  std::array<size_t, kShards> added{};
  // Each thread fills its own shards, so no shard is touched by both.
  auto fill = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      map->shards_[k] = std::make_shared<Shard>();
      map->shards_[k]->reserve(counts[k]);
      map->owned_[k] = true;
    }
    // Each half scans every entry in order but inserts only into its own shards. A later entry
    // with the same id overwrites the body: for (a, b1), (a, b2) the shard holds b2 and added
    // counts 1.
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t k = shardOfEntry[i];
      if (k < from || k >= to) continue;
      auto [it, fresh] = map->shards_[k]->try_emplace(entries[i].first, entries[i].second);
      if (fresh) ++added[k];
      else it->second = entries[i].second;
    }
  };
  bothAtOnce([&] { fill(kShards / 2, kShards); }, [&] { fill(0, kShards / 2); });
  // Each added[k] is written only by the half that owns shard k, so the counts are summed after
  // bothAtOnce returns.
  for (size_t n : added) map->size_ += n;
  return map;
}

bool BodyMap::erase(const std::string& id) {
  const size_t k = shardOf(id);
  // The check reads the possibly shared shard, so erasing an unknown id copies nothing.
  if (shards_[k]->count(id) == 0) return false;
  writable(k).erase(id);
  --size_;
  return true;
}

// ---- the mutable index

SearchIndex::SearchIndex() : names_(std::make_shared<const NameList>()), bodies_(std::make_shared<const BodyMap>()) {}

const IndexedBody* SearchIndex::body(const std::string& id) const { return bodies_->get(id); }

const IndexedName* SearchIndex::name(const std::string& id) const {
  for (const auto& e : *names_)
    if (e->stub.id == id) return e.get();
  return nullptr;
}

void SearchIndex::clear() {
  names_ = std::make_shared<const NameList>();
  bodies_ = std::make_shared<const BodyMap>();
  grams_.reset();
  // With no trigram index left, changes have nothing to be stale against, so the count restarts at
  // zero.
  gramsStale_ = 0;
  join_.reset();
}

void SearchIndex::offerJoin(NameJoinPtr join) {
  if (join && join->covers(snapshot())) join_ = std::move(join);
}

void SearchIndex::setGrams(TrigramIndexPtr grams, size_t staleAtStart) {
  grams_ = std::move(grams);
  join_.reset();
  // staleAtStart is the count when the build began, and changes made since stay counted: 5 at
  // start plus 3 during the build leaves 8 − 5 = 3. The min stops the count wrapping if it was
  // reset lower meanwhile.
  gramsStale_ -= std::min(gramsStale_, staleAtStart);
}

SearchIndex::NamesUpdate SearchIndex::prepareNames(std::shared_ptr<const NameList> baseNames,
                                                  std::shared_ptr<const BodyMap> baseBodies, NameList fresh,
                                                  int64_t recentAge) {
  NamesUpdate update;
  update.baseNames = std::move(baseNames);
  update.baseBodies = std::move(baseBodies);
  if (update.baseNames->empty() && update.baseBodies->empty()) {
    // The first listing: nothing to merge with or drop.
    if (!fresh.empty()) update.names = std::make_shared<const NameList>(std::move(fresh));
    return update;
  }
  // Per listed note: its age and file stamp.
  std::unordered_map<std::string_view, std::pair<int64_t, uint64_t>> freshAges;
  // Keys view the ids inside the fresh entries. Moving the shared pointers into merged does not
  // move those entries, so the views stay valid.
  freshAges.reserve(fresh.size());
  for (const auto& e : fresh) freshAges.emplace(e->stub.id, std::make_pair(e->stub.age, e->stamp));

  // Notes the system created or changed moments ago may not be listed yet.
  NameList merged;
  merged.reserve(fresh.size() + 4);
  for (const auto& e : *update.baseNames) {
    const int64_t age = e->stub.age;
    // A base entry missing from the listing is kept only when its age is in [recentAge, recentAge
    // + 120]: with recentAge 1000, age 1120 stays and 1200 goes.
    if (freshAges.count(e->stub.id) == 0 && age >= recentAge && age <= recentAge + 120) merged.push_back(e);
  }
  std::unordered_set<std::string_view> keptRecent;
  for (const auto& e : merged) keptRecent.insert(e->stub.id);
  for (auto& e : fresh) merged.push_back(std::move(e));

  // A file read at the stamp it is listed with is unchanged, though its age
  // (its place among the files by date) moved when another file changed.
  auto keep = [&](const std::string& id, const IndexedBodyPtr& body) {
    // Unlisted ids keep a body only when their entry was kept as recent. When both stamps are set,
    // the stamps must match: listed at 7 and read at 7 is kept even if the age moved, while 8 is
    // dropped. Otherwise the ages must match.
    auto it = freshAges.find(id);
    if (it == freshAges.end()) return keptRecent.count(id) != 0;
    if (it->second.second != 0 && body->stamp != 0) return it->second.second == body->stamp;
    return it->second.first == body->age;
  };
  // A listing that changed nothing (the usual case, re-read after a search)
  // keeps the current containers, so what was worked out over them stays.
  std::vector<std::string> gone;
  update.baseBodies->forEach([&](const std::string& id, const IndexedBodyPtr& body) {
    if (!keep(id, body)) gone.push_back(id);
  });
  // The body map is copied only when something is dropped; otherwise bodies stays null and
  // installNames keeps the current map.
  if (!gone.empty()) {
    auto bodies = std::make_shared<BodyMap>(*update.baseBodies);
    for (const auto& id : gone) bodies->erase(id);
    update.bodies = std::move(bodies);
    update.dropped = gone.size();
  }
  // Vector equality compares the shared pointers, so the lists are equal only when every position
  // holds the same entry object.
  if (merged != *update.baseNames) update.names = std::make_shared<const NameList>(std::move(merged));
  return update;
}

bool SearchIndex::installNames(NamesUpdate update) {
  // If either piece changed since the snapshot, this update could undo that change, so it is
  // refused whole.
  if (names_ != update.baseNames || bodies_ != update.baseBodies) return false;
  if (update.bodies) {
    bodies_ = std::move(update.bodies);
    gramsStale_ += update.dropped;
    join_.reset();
  }
  if (update.names) {
    names_ = std::move(update.names);
    join_.reset();
  }
  return true;
}

void SearchIndex::replaceNames(NameList fresh, int64_t recentAge) {
  installNames(prepareNames(names_, bodies_, std::move(fresh), recentAge));
}

void SearchIndex::putNameFront(IndexedNamePtr entry) {
  auto next = std::make_shared<NameList>();
  next->reserve(names_->size() + 1);
  next->push_back(entry);
  // Every entry with this id is dropped, duplicates included, and the new entry leads the list.
  for (const auto& e : *names_)
    if (e->stub.id != entry->stub.id) next->push_back(e);
  names_ = std::move(next);
  join_.reset();
}

void SearchIndex::addNames(const NameList& entries) {
  std::unordered_set<std::string_view> known;
  for (const auto& e : *names_) known.insert(e->stub.id);
  auto next = std::make_shared<NameList>(*names_);
  bool changed = false;
  for (const auto& e : entries) {
    // known also takes ids added in this call, so of two entries with one id only the first is
    // added.
    if (!known.insert(e->stub.id).second) continue;
    next->push_back(e);
    changed = true;
  }
  if (changed) {
    names_ = std::move(next);
    join_.reset();
  }
}

void SearchIndex::upsertNames(const NameList& entries) {
  if (entries.empty()) return;
  std::unordered_map<std::string_view, const IndexedNamePtr*> byId;
  for (const auto& e : entries) byId.emplace(e->stub.id, &e);
  auto next = std::make_shared<NameList>();
  next->reserve(names_->size() + entries.size());
  std::unordered_set<std::string_view> placed;
  // An id's first place in names_ takes the id's first new entry, later duplicates in names_ are
  // dropped, and unknown ids go at the end: [a, b, a] with [a', c] gives [a', b, c].
  for (const auto& e : *names_) {
    auto it = byId.find(e->stub.id);
    if (it == byId.end()) {
      next->push_back(e);
    } else if (placed.insert(e->stub.id).second) {
      next->push_back(*it->second);
    }
  }
  for (const auto& e : entries)
    if (placed.insert(e->stub.id).second) next->push_back(e);
  names_ = std::move(next);
  join_.reset();
}

// The install cannot be refused, because the snapshot was taken from this index in the same call.
void SearchIndex::applyChanges(const NameList& fresh,
                               const std::vector<std::pair<std::string, IndexedBodyPtr>>& bodies,
                               const std::vector<std::string>& removed) {
  (void)installChanges(prepareChanges(snapshot(), join_.get(), fresh, bodies, removed));
}

SearchIndex::ChangesUpdate SearchIndex::prepareChanges(
    const SearchSnapshot& base, const NameJoin* join, const NameList& fresh,
    const std::vector<std::pair<std::string, IndexedBodyPtr>>& bodies, const std::vector<std::string>& removed) {
  ChangesUpdate update;
  update.base = SearchSnapshot{base.names, base.bodies, nullptr, base.grams, nullptr};
  const NameList& names = *base.names;
  if (!fresh.empty() || !removed.empty()) {
    auto next = std::make_shared<NameList>();
    next->reserve(names.size() + fresh.size());
    std::unordered_set<std::string_view> placed;
    // Fresh entries lead in their order, and the first entry of an id wins.
    for (const auto& e : fresh)
      if (placed.insert(e->stub.id).second) next->push_back(e);
    // The join's indices are positions in its own name list, so it is used only when that list is
    // exactly base.names.
    if (join != nullptr && join->names == base.names) {
      // The replaced entries by the join's id table: a batch of a few notes
      // costs a copy of the list, not a hash of every id in it.
      std::vector<uint32_t> skip;
      auto drop = [&](std::string_view id) {
        for (uint32_t at : join->indicesOf(id)) skip.push_back(at);
      };
      for (const auto& e : fresh) drop(e->stub.id);
      for (const auto& id : removed) drop(id);
      // The sorted skip positions split the list into runs copied between them: with 5 names and
      // skip [1, 3], names 0, 2 and 4 are copied.
      std::sort(skip.begin(), skip.end());
      size_t from = 0;
      for (uint32_t at : skip) {
        next->insert(next->end(), names.begin() + static_cast<ptrdiff_t>(from), names.begin() + at);
        from = std::max<size_t>(from, size_t{at} + 1);
      }
      if (from < names.size()) next->insert(next->end(), names.begin() + static_cast<ptrdiff_t>(from), names.end());
    } else {
      std::unordered_set<std::string_view> replaced;
      for (const auto& e : fresh) replaced.insert(e->stub.id);
      for (const auto& id : removed) replaced.insert(id);
      for (const auto& e : names)
        if (replaced.count(e->stub.id) == 0) next->push_back(e);
    }
    update.names = std::move(next);
  }
  // base.bodies may be null; a static empty map stands in for it, so the lookups below need no
  // null checks.
  static const BodyMap kNoBodies;
  const BodyMap& current = base.bodies ? *base.bodies : kNoBodies;
  bool bodiesChanged = false;
  std::shared_ptr<BodyMap> next;
  // The body map is copied once, at the first change, so a batch that changes nothing copies
  // nothing.
  auto writable = [&]() -> BodyMap& {
    if (!next) next = std::make_shared<BodyMap>(current);
    return *next;
  };
  for (const auto& [id, body] : bodies) {
    if (body) {
      writable().put(id, body);
      bodiesChanged = true;
    } else if (current.contains(id) && writable().erase(id)) {
      bodiesChanged = true;
    }
  }
  for (const auto& id : removed)
    if ((next ? next->contains(id) : current.contains(id)) && writable().erase(id)) bodiesChanged = true;
  if (bodiesChanged) {
    update.bodies = std::move(next);
    // Once anything changed, every entry of the batch counts as stale, whether it changed or not.
    update.stale = bodies.size() + removed.size();
  }
  return update;
}

bool SearchIndex::installChanges(ChangesUpdate update, NameJoinPtr join) {
  if (update.base.names != names_ || update.base.bodies != bodies_ || update.base.grams != grams_) return false;
  if (update.names) {
    names_ = std::move(update.names);
    join_.reset();
  }
  if (update.bodies) {
    bodies_ = std::move(update.bodies);
    gramsStale_ += update.stale;
    join_.reset();
  }
  // A given join is kept only if it covers the pieces just installed.
  offerJoin(std::move(join));
  return true;
}

void SearchIndex::rename(const std::string& id, const std::string& name) {
  // Every entry with the id is replaced by a copy under the new name that keeps its stamp and
  // listed preview. The copied list is installed only when some entry matched.
  auto next = std::make_shared<NameList>(*names_);
  bool changed = false;
  for (auto& e : *next) {
    if (e->stub.id != id) continue;
    Note stub = e->stub;
    stub.name = name;
    e = std::make_shared<const IndexedName>(*e, std::move(stub), fold(name));
    changed = true;
  }
  if (changed) {
    names_ = std::move(next);
    join_.reset();
  }
}

void SearchIndex::remove(const std::string& id) {
  if (name(id) != nullptr) {
    auto next = std::make_shared<NameList>();
    next->reserve(names_->size());
    for (const auto& e : *names_)
      if (e->stub.id != id) next->push_back(e);
    names_ = std::move(next);
    join_.reset();
  }
  if (bodies_->contains(id)) {
    auto next = std::make_shared<BodyMap>(*bodies_);
    next->erase(id);
    bodies_ = std::move(next);
    join_.reset();
    ++gramsStale_;
  }
}

// This is static and takes the base explicitly, so the copy can be made on any thread from a map
// the caller holds.
std::shared_ptr<const BodyMap> SearchIndex::withBodies(
    const BodyMap& base, const std::vector<std::pair<std::string, IndexedBodyPtr>>& entries) {
  auto next = std::make_shared<BodyMap>(base);
  for (const auto& [id, body] : entries) next->put(id, body);
  return next;
}

bool SearchIndex::replaceBodies(const std::shared_ptr<const BodyMap>& base, std::shared_ptr<const BodyMap> next,
                                size_t stored, TrigramIndexPtr grams) {
  if (bodies_ != base) return false;
  bodies_ = std::move(next);
  join_.reset();
  // A given trigram index covers every body of next, so nothing is stale. Without one, each stored
  // body counts as stale.
  if (grams) {
    grams_ = std::move(grams);
    gramsStale_ = 0;
  } else {
    gramsStale_ += stored;
  }
  return true;
}

bool SearchIndex::replaceHolders(const SearchSnapshot& base, SearchSnapshot next) {
  if (base.names != names_ || base.bodies != bodies_ || base.grams != grams_) return false;
  names_ = std::move(next.names);
  bodies_ = std::move(next.bodies);
  grams_ = std::move(next.grams);
  join_.reset();
  offerJoin(std::move(next.join));
  return true;
}

void SearchIndex::putBodies(const std::vector<std::pair<std::string, IndexedBodyPtr>>& entries) {
  if (entries.empty()) return;
  auto next = std::make_shared<BodyMap>(*bodies_);
  for (const auto& [id, body] : entries) next->put(id, body);
  bodies_ = std::move(next);
  join_.reset();
  gramsStale_ += entries.size();
}

}  // namespace corvane::notes
