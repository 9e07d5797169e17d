// The trigram index: which bodies may hold a needle, before any is scanned.
#include <algorithm>
#include <cstring>

#include "core/parallel.h"
#include "notes/search_index.h"

namespace corvane::notes {

namespace {

size_t varintLength(uint32_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Calls f(bucket) once per distinct trigram bucket of `text` for body `slot`;
// `last` remembers per bucket the last slot seen, so repeats within a body
// are skipped without sorting.
template <class F>
void forEachNewBucket(std::string_view text, uint32_t slot, std::vector<uint32_t>& last, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const uint32_t b = TrigramIndex::bucketOf(p[i], p[i + 1], p[i + 2]);
    if (last[b] == slot) continue;
    f(b, last[b]);
    last[b] = slot;
  }
}

constexpr uint32_t kNoSlot = TrigramIndex::kNoSlot;

}  // namespace

TrigramIndex::TrigramIndex(std::vector<IndexedBodyPtr> bodies, Layout layout, size_t oneThreadUpTo)
    : bodies_(std::move(bodies)) {
  sortSlots();
  auto built = std::make_shared<Postings>();
  Postings& post = *built;
  // Two passes over the texts: the first sizes every list exactly, the second
  // writes it. A sparse list stores each slot as its gap from the previous
  // one; a list whose gaps would take more room than one bit per body (a
  // trigram of a common word) is a bitmap instead.
  //
  // A large set is read in two halves at once, split at a multiple of 64 so
  // the halves set bits in different bitmap words. Each half sizes its own
  // lists; the second half's first gap in a list is then counted from the
  // first half's last slot in it, and each half writes its own part.
  const auto count = static_cast<uint32_t>(bodies_.size());
  const uint32_t split = count > oneThreadUpTo ? (count / 2) & ~uint32_t{63} : count;
  struct Half {
    uint32_t from = 0, to = 0;
    std::vector<uint32_t> last, bytes, first;
  };
  Half halves[2];
  halves[0].from = 0;
  halves[0].to = split;
  halves[1].from = split;
  halves[1].to = count;
  // Only the second half's first slots are needed (to count its first gaps).
  auto size = [&](Half& h, bool second) {
    h.last.assign(kBuckets, kNoSlot);
    h.bytes.assign(kBuckets, 0);
    if (second) h.first.assign(kBuckets, kNoSlot);
    for (uint32_t s = h.from; s < h.to; ++s)
      forEachNewBucket(bodies_[s]->folded, s, h.last, [&](uint32_t b, uint32_t prev) {
        if (second && prev == kNoSlot) h.first[b] = s;
        h.bytes[b] += static_cast<uint32_t>(varintLength(prev == kNoSlot ? s : s - prev));
      });
  };
  const bool two = split < count;
  if (two) bothAtOnce([&] { size(halves[1], true); }, [&] { size(halves[0], false); });
  else size(halves[0], false);

  const size_t words = (bodies_.size() + 63) / 64;
  std::vector<uint32_t> total(kBuckets);
  for (uint32_t b = 0; b < kBuckets; ++b) {
    total[b] = halves[0].bytes[b];
    if (!two) continue;
    total[b] += halves[1].bytes[b];
    const uint32_t first = halves[1].first[b], before = halves[0].last[b];
    if (first != kNoSlot && before != kNoSlot)
      total[b] = total[b] - static_cast<uint32_t>(varintLength(first)) +
                 static_cast<uint32_t>(varintLength(first - before));
  }
  post.offsets.assign(kBuckets + 1, 0);
  uint32_t denseCount = 0;
  std::vector<uint32_t> denseOf(kBuckets, kNoSlot);  // bucket -> bitmap number
  for (uint32_t b = 0; b < kBuckets; ++b) {
    const bool dense = total[b] != 0 && (layout == Layout::kBitmaps ||
                                         (layout == Layout::kAuto && total[b] > words * 8));
    denseOf[b] = dense ? denseCount : kNoSlot;
    if (dense) post.dense.emplace(b, denseCount++);
    post.offsets[b + 1] = post.offsets[b] + (dense ? 0 : total[b]);
  }
  post.data.resize(post.offsets[kBuckets]);
  post.bitmaps.assign(size_t{denseCount} * words, 0);

  // The second half continues each list from the first half's last slot.
  auto write = [&](const Half& h, std::vector<uint32_t> lastSlot, bool second) {
    std::vector<uint32_t> cursor(post.offsets.begin(), post.offsets.end() - 1);
    if (second)
      for (uint32_t b = 0; b < kBuckets; ++b)
        if (denseOf[b] == kNoSlot) cursor[b] += halves[0].bytes[b];
    for (uint32_t s = h.from; s < h.to; ++s)
      forEachNewBucket(bodies_[s]->folded, s, lastSlot, [&](uint32_t b, uint32_t prev) {
        if (denseOf[b] != kNoSlot) {
          post.bitmaps[size_t{denseOf[b]} * words + (s >> 6)] |= uint64_t{1} << (s & 63);
          return;
        }
        uint32_t v = prev == kNoSlot ? s : s - prev;
        while (v >= 0x80) {
          post.data[cursor[b]++] = static_cast<uint8_t>(v | 0x80);
          v >>= 7;
        }
        post.data[cursor[b]++] = static_cast<uint8_t>(v);
      });
  };
  if (two) {
    std::vector<uint32_t> fromFirst = std::move(halves[0].last);
    bothAtOnce([&] { write(halves[1], std::move(fromFirst), true); },
               [&] { write(halves[0], std::vector<uint32_t>(kBuckets, kNoSlot), false); });
  } else {
    write(halves[0], std::vector<uint32_t>(kBuckets, kNoSlot), false);
  }
  // Ordered by how many bodies they hold, so a search intersects from the
  // rarest trigram up.
  post.denseBodies.assign(denseCount, 0);
  for (uint32_t d = 0; d < denseCount; ++d)
    for (size_t w = 0; w < words; ++w)
      post.denseBodies[d] += static_cast<uint32_t>(__builtin_popcountll(post.bitmaps[size_t{d} * words + w]));
  postings_ = std::move(built);
}

TrigramIndex::TrigramIndex(const TrigramIndex& covered, std::vector<IndexedBodyPtr> sameTexts)
    : bodies_(std::move(sameTexts)), postings_(covered.postings_) {
  sortSlots();
}

void TrigramIndex::sortSlots() {
  slots_.reserve(bodies_.size());
  for (uint32_t s = 0; s < bodies_.size(); ++s) slots_.emplace_back(bodies_[s].get(), s);
  std::sort(slots_.begin(), slots_.end());
}

std::optional<uint32_t> TrigramIndex::slotOf(const IndexedBody* body) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), std::make_pair(body, uint32_t{0}));
  if (it == slots_.end() || it->first != body) return std::nullopt;
  return it->second;
}

std::optional<std::vector<uint64_t>> TrigramIndex::candidates(std::string_view needle) const {
  if (needle.size() < 3) return std::nullopt;
  const Postings& post = *postings_;
  std::vector<uint32_t> buckets;
  const auto* p = reinterpret_cast<const unsigned char*>(needle.data());
  for (size_t i = 0; i + 2 < needle.size(); ++i) buckets.push_back(bucketOf(p[i], p[i + 1], p[i + 2]));
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  // The shortest lists rule out the most (a gap list's bytes bound its
  // length from above); a handful of sparse lists is plenty, and bitmaps are
  // cheap to intersect whatever their number.
  struct List {
    uint32_t bucket;
    uint32_t size;
    const uint64_t* bitmap;
  };
  const size_t words = (bodies_.size() + 63) / 64;
  std::vector<List> lists;
  for (uint32_t b : buckets) {
    if (auto d = post.dense.find(b); d != post.dense.end())
      lists.push_back(List{b, post.denseBodies[d->second], post.bitmaps.data() + size_t{d->second} * words});
    else
      lists.push_back(List{b, post.offsets[b + 1] - post.offsets[b], nullptr});
  }
  std::sort(lists.begin(), lists.end(), [](const List& a, const List& b) { return a.size < b.size; });

  std::vector<uint64_t> result;
  std::vector<uint64_t> one;
  size_t sparseUsed = 0;
  for (size_t k = 0; k < lists.size(); ++k) {
    const List& list = lists[k];
    if (list.bitmap != nullptr) {
      if (k == 0) result.assign(list.bitmap, list.bitmap + words);
      else
        for (size_t w = 0; w < words; ++w) result[w] &= list.bitmap[w];
      continue;
    }
    if (sparseUsed++ == 6) continue;
    std::vector<uint64_t>& into = k == 0 ? result : one;
    into.assign(words, 0);
    const uint8_t* at = post.data.data() + post.offsets[list.bucket];
    const uint8_t* end = post.data.data() + post.offsets[list.bucket + 1];
    uint32_t slot = 0;
    bool first = true;
    while (at < end) {
      uint32_t v = 0;
      int shift = 0;
      while (*at & 0x80) {
        v |= uint32_t(*at++ & 0x7F) << shift;
        shift += 7;
      }
      v |= uint32_t(*at++) << shift;
      slot = first ? v : slot + v;
      first = false;
      into[slot >> 6] |= uint64_t{1} << (slot & 63);
    }
    if (k != 0)
      for (size_t w = 0; w < words; ++w) result[w] &= one[w];
  }
  return result;
}

}  // namespace corvane::notes
