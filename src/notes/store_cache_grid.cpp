// The grid: which notes the tray shows and in which order, the grid size, and
// the JSON the grid goes out in.
#include "notes/store_cache.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/json.h"
#include "core/text.h"
#include "notes/store_cache_internal.h"

namespace corvane::notes {

// ---- JSON of notes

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
  size_t rank;
};

// Splits the visible notes into front (pinned or project) and rest, orders
// each as far as the cap needs, and takes front first.
std::vector<Note> selectFromKeys(std::vector<GridKey>& front, std::vector<GridKey>& rest, bool ordered, int64_t cap) {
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

bool isProjectNote(const Note& n, const records::Settings& s) { return !s.projects.empty() && s.projects.count(n.name) != 0; }

}  // namespace

std::vector<Note> selectGrid(const std::vector<const Note*>& notes, const records::Settings& s, int64_t cap) {
  if (cap <= 0 || notes.empty()) return {};
  std::unordered_set<std::string_view> hidden(s.hidden.begin(), s.hidden.end());
  std::unordered_set<std::string_view> pinned(s.pinned.begin(), s.pinned.end());
  std::unordered_map<std::string_view, size_t> rank;
  rank.reserve(s.cardOrder.size());
  for (size_t i = 0; i < s.cardOrder.size(); ++i) rank.emplace(s.cardOrder[i], i);
  const bool ordered = !s.cardOrder.empty();

  std::vector<GridKey> front, rest;
  for (const Note* n : notes) {
    if (!hidden.empty() && hidden.count(n->id) != 0) continue;
    GridKey k{n, !pinned.empty() && pinned.count(n->id) != 0, false, 0};
    if (ordered) {
      auto it = rank.find(n->id);
      if (it != rank.end()) {
        k.ranked = true;
        k.rank = it->second;
      }
    }
    (k.pinned || isProjectNote(*n, s) ? front : rest).push_back(k);
  }
  return selectFromKeys(front, rest, ordered, cap);
}

std::vector<Note> selectGrid(const CachedList& list, const records::Settings& s, int64_t cap) {
  if (cap <= 0 || list.size() == 0) return {};
  if (!list.idsUnique()) {
    std::vector<const Note*> ptrs;
    ptrs.reserve(list.size());
    for (const auto& n : list.notes()) ptrs.push_back(&n->note());
    return selectGrid(ptrs, s, cap);
  }
  // The settings lists are short next to a large cache: look their ids up in
  // the list instead of hashing every note against them.
  enum : uint8_t { kHidden = 1, kPinned = 2 };
  std::vector<uint8_t> flags(list.size(), 0);
  std::vector<uint32_t> ranks;
  for (const auto& id : s.hidden)
    if (auto i = list.indexOf(id)) flags[*i] |= kHidden;
  for (const auto& id : s.pinned)
    if (auto i = list.indexOf(id)) flags[*i] |= kPinned;
  const bool ordered = !s.cardOrder.empty();
  if (ordered) {
    ranks.assign(list.size(), UINT32_MAX);
    for (size_t r = 0; r < s.cardOrder.size(); ++r)
      if (auto i = list.indexOf(s.cardOrder[r]); i && ranks[*i] == UINT32_MAX) ranks[*i] = static_cast<uint32_t>(r);
  }
  std::vector<GridKey> front, rest;
  rest.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (flags[i] & kHidden) continue;
    const Note* n = &list.notes()[i]->note();
    GridKey k{n, (flags[i] & kPinned) != 0, ordered && ranks[i] != UINT32_MAX, ordered ? ranks[i] : 0};
    (k.pinned || isProjectNote(*n, s) ? front : rest).push_back(k);
  }
  return selectFromKeys(front, rest, ordered, cap);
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
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    lastRequestedGridCap_ = value;
  }
  if (!s.gridCountExplicit && value != s.gridAutoCount) {
    (void)options_.updateSettings([value](records::Settings& r) {
      if (!r.gridCountExplicit) r.gridAutoCount = value;
    });
  }
}

void StoreCache::emitGrid(const CachedListPtr& list, const records::Settings& s, int64_t cap) {
  if (!list) return;
  std::vector<Note> grid = selectGrid(*list, s, cap);
  emitCacheEvent("notes:updated", encodeNotesJson(grid));
}

}  // namespace corvane::notes
