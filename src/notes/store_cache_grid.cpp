// The grid: which notes the tray shows and in which order, the grid size, and
// the JSON the grid goes out in.
#include "notes/store_cache.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/json.h"
#include "core/text.h"
#include "notes/store_cache_internal.h"
#include "records/app_log.h"

namespace corvane::notes {

// ---- JSON of notes
//
// Written by hand because every grid pays for it: each "list_notes" reply,
// each "notes:updated" and each "cache.json" write. On cards with real
// previews (1-7 KB of text) the general writer, dumpCompact(notesToJson()),
// is about twenty times slower: 1.5 ms of CPU for a grid of 60 cards against
// 70 us here (bench_note_cache, BM_NotesJson). The output is the general
// writer's byte for byte.

namespace {

void appendJsonString(std::string& out, const std::string& s) {
  if (!isValidUtf8(s)) {
    out += dumpCompact(Json(s));  // the writer's own replacement of bad bytes
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none needs escaping (most of a preview).
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      constexpr uint64_t lo = 0x0101010101010101ULL, hi = 0x8080808080808080ULL;
      auto hasLess = [&](uint64_t x, uint64_t v) { return (x - lo * v) & ~x & hi; };
      auto hasByte = [&](uint64_t x, uint64_t v) { return hasLess(x ^ (lo * v), 1); };
      if (hasLess(w, 0x20) || hasByte(w, '"') || hasByte(w, '\\')) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    start = i + 1;
  }
  out.append(s, start, std::string::npos);
  out += '"';
}

void appendNoteJson(std::string& out, const Note& n) {
  out += "{\"id\":";
  appendJsonString(out, n.id);
  out += ",\"name\":";
  appendJsonString(out, n.name);
  out += ",\"preview\":";
  appendJsonString(out, n.preview);
  out += n.pinned ? ",\"pinned\":true" : ",\"pinned\":false";
  out += ",\"age\":";
  out += std::to_string(n.age);
  out += ",\"images\":[";
  for (size_t i = 0; i < n.images.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, n.images[i]);
  }
  out += "],\"previewHTML\":";
  appendJsonString(out, n.previewHTML);
  out += n.bodyHydrated ? ",\"bodyHydrated\":true" : ",\"bodyHydrated\":false";
  out += n.nativeAttachmentsHydrated ? ",\"nativeAttachmentsHydrated\":true}" : ",\"nativeAttachmentsHydrated\":false}";
}

}  // namespace

std::string encodeNotesJson(const std::vector<Note>& notes) {
  size_t estimate = 2;
  for (const auto& n : notes) estimate += 160 + n.id.size() + n.name.size() + n.preview.size() + n.previewHTML.size();
  std::string out;
  out.reserve(estimate);
  out += '[';
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i) out += ',';
    appendNoteJson(out, notes[i]);
  }
  out += ']';
  return out;
}

// ---- grid

namespace {

struct GridKey {
  const Note* note;
  bool pinned;
  bool ranked;
  uint32_t rank;
};

bool isProjectNote(const Note& n, const records::Settings& s) { return !s.projects.empty() && s.projects.count(n.name) != 0; }

// The one grid selection. `notes` are in list order; `positionOf(id)` is the
// position of the first note with that id, and `unique` says no id repeats.
// Hidden notes are dropped and pinned ones marked; the visible notes split
// into front (pinned or project) and rest, each ordered as far as the cap
// needs, front first.
template <class PositionOf>
std::vector<Note> selectFrom(const std::vector<const Note*>& notes, const PositionOf& positionOf, bool unique,
                             const records::Settings& s, int64_t cap) {
  if (cap <= 0 || notes.empty()) return {};
  // The settings lists are short next to a large list: their ids are looked
  // up in the list rather than every note in them.
  enum : uint8_t { kHidden = 1, kPinned = 2 };
  std::vector<uint8_t> flags(notes.size(), 0);
  for (const auto& id : s.hidden)
    if (auto i = positionOf(id)) flags[*i] |= kHidden;
  for (const auto& id : s.pinned)
    if (auto i = positionOf(id)) flags[*i] |= kPinned;
  const bool ordered = !s.cardOrder.empty();
  std::vector<uint32_t> ranks;
  if (ordered) {
    ranks.assign(notes.size(), UINT32_MAX);
    for (size_t r = 0; r < s.cardOrder.size(); ++r)
      if (auto i = positionOf(s.cardOrder[r]); i && ranks[*i] == UINT32_MAX) ranks[*i] = static_cast<uint32_t>(r);
  }
  const bool marked = !s.hidden.empty() || !s.pinned.empty() || ordered;

  std::vector<GridKey> front, rest;
  rest.reserve(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    const Note* n = notes[i];
    const size_t at = unique || !marked ? i : *positionOf(n->id);  // a repeated id has the marks of its first
    if (flags[at] & kHidden) continue;
    GridKey k{n, (flags[at] & kPinned) != 0, ordered && ranks[at] != UINT32_MAX, ordered ? ranks[at] : 0};
    (k.pinned || isProjectNote(*n, s) ? front : rest).push_back(k);
  }

  auto before = [ordered](const GridKey& a, const GridKey& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (ordered) {
      if (a.ranked != b.ranked) return !a.ranked;  // notes not yet ordered come first
      if (a.ranked && a.rank != b.rank) return a.rank < b.rank;
    }
    if (a.note->age != b.note->age) return a.note->age < b.note->age;
    return a.note->id < b.note->id;
  };
  const size_t limit = static_cast<size_t>(cap);
  const size_t fromFront = std::min(limit, front.size());
  std::partial_sort(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(fromFront), front.end(), before);
  const size_t fromRest = std::min(limit - fromFront, rest.size());
  std::partial_sort(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(fromRest), rest.end(), before);

  std::vector<Note> out;
  out.reserve(fromFront + fromRest);
  auto take = [&out](const GridKey& k) {
    out.push_back(*k.note);
    out.back().pinned = k.pinned;
  };
  for (size_t i = 0; i < fromFront; ++i) take(front[i]);
  for (size_t i = 0; i < fromRest; ++i) take(rest[i]);
  return out;
}

}  // namespace

std::vector<Note> selectGrid(const std::vector<const Note*>& notes, const records::Settings& s, int64_t cap) {
  // Positions by id, built only when the settings mark any note.
  std::unordered_map<std::string_view, size_t> first;
  bool unique = true;
  if (!s.hidden.empty() || !s.pinned.empty() || !s.cardOrder.empty()) {
    first.reserve(notes.size());
    for (size_t i = 0; i < notes.size(); ++i) unique = first.emplace(notes[i]->id, i).second && unique;
  }
  auto positionOf = [&first](std::string_view id) -> std::optional<size_t> {
    auto it = first.find(id);
    if (it == first.end()) return std::nullopt;
    return it->second;
  };
  return selectFrom(notes, positionOf, unique, s, cap);
}

std::vector<Note> selectGrid(const CachedList& list, const records::Settings& s, int64_t cap) {
  std::vector<const Note*> notes;
  notes.reserve(list.size());
  for (const auto& n : list.notes()) notes.push_back(&n->note());
  return selectFrom(notes, [&list](std::string_view id) { return list.indexOf(id); }, list.idsUnique(), s, cap);
}

std::vector<Note> StoreCache::grid(const std::vector<Note>& notes, const records::Settings& settings, int64_t cap) {
  std::vector<const Note*> ptrs;
  ptrs.reserve(notes.size());
  for (const auto& n : notes) ptrs.push_back(&n);
  return selectGrid(ptrs, settings, cap);
}

int64_t clampGridCap(int64_t n) { return std::clamp<int64_t>(n, 1, 60); }

// ---- grid size

int64_t StoreCache::gridFetchCap() { return gridFetchCapFor(settings()); }

int64_t StoreCache::gridFetchCapFor(const records::Settings& s) {
  std::optional<int64_t> requested;
  {
    TimedLock lock(mutex_);
    requested = lastRequestedGridCap_;
  }
  int64_t n;
  if (s.gridCountExplicit) n = std::min(requested.value_or(s.gridCount), s.gridCount);
  else n = requested.value_or(s.gridAutoCount);
  return clampGridCap(n);
}

void StoreCache::rememberRequestedCap(int64_t n) { rememberRequestedCap(n, settings()); }

void StoreCache::rememberRequestedCap(int64_t n, const records::Settings& s) {
  const int64_t value = clampGridCap(n);
  {
    TimedLock lock(mutex_);
    lastRequestedGridCap_ = value;
  }
  if (!s.gridCountExplicit && value != s.gridAutoCount) {
    records::logWriteFailure(options_.updateSettings([value](records::Settings& r) {
                               if (!r.gridCountExplicit) r.gridAutoCount = value;
                             }),
                             "settings", "grid size not saved");
  }
}

void StoreCache::emitGrid(const CachedListPtr& list, const records::Settings& s, int64_t cap) {
  if (!list) return;
  std::vector<Note> grid = selectGrid(*list, s, cap);
  emitCacheEvent("notes:updated", encodeNotesJson(grid));
}

}  // namespace corvane::notes
