#include "notes/search_index.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <unordered_set>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANE_SEARCH_X86 1
#endif

#include "core/text.h"
#include "notes/markup.h"

namespace corvane::notes {

// ---- folding

namespace {

// One code point's folded form, memoised per thread: most texts repeat a small
// set of non-ASCII letters, and each first sight costs a few ICU calls.
struct FoldSlot {
  char32_t cp = 0xFFFFFFFF;
  uint8_t length = 0;
  char bytes[27] = {};
};
constexpr size_t kFoldSlots = 4096;

const icu::Normalizer2* nfd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(error);
    return U_SUCCESS(error) ? n : nullptr;
  }();
  return instance;
}

// decompose -> full case fold -> drop non-spacing marks, for one code point.
std::string foldCodePointSlow(char32_t cp) {
  icu::UnicodeString s;
  const icu::Normalizer2* n = nfd();
  if (n == nullptr || !n->getDecomposition(static_cast<UChar32>(cp), s)) s = icu::UnicodeString(static_cast<UChar32>(cp));
  s.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    appendCodePoint(out, static_cast<char32_t>(c));
  }
  return out;
}

void appendFoldedCodePoint(std::string& out, char32_t cp) {
  thread_local std::array<FoldSlot, kFoldSlots> memo;
  FoldSlot& slot = memo[(cp * 2654435761u) >> 20 & (kFoldSlots - 1)];
  if (slot.cp != cp) {
    std::string folded = foldCodePointSlow(cp);
    if (folded.size() > sizeof(slot.bytes)) {  // never for real data; do not memoise
      out += folded;
      return;
    }
    slot.cp = cp;
    slot.length = static_cast<uint8_t>(folded.size());
    std::memcpy(slot.bytes, folded.data(), folded.size());
  }
  out.append(slot.bytes, slot.length);
}

constexpr std::array<char, 128> kAsciiLower = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

}  // namespace

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs: eight bytes at a time while no byte has its high bit set.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      // Lower A-Z: add 0x20 where the byte is in 'A'..'Z'.
      const uint64_t ones = 0x0101010101010101ULL;
      uint64_t aboveA = w + ones * (0x80 - 'A');      // high bit set where byte >= 'A'
      uint64_t aboveZ = w + ones * (0x80 - 'Z' - 1);  // high bit set where byte > 'Z'
      uint64_t upper = (aboveA & ~aboveZ) & (ones * 0x80);
      w += upper >> 2;  // 0x80 >> 2 == 0x20
      char buf[8];
      std::memcpy(buf, &w, 8);
      out.append(buf, 8);
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      out += kAsciiLower[p[i]];
      ++i;
      continue;
    }
    char32_t cp = decodeCodePoint(text, i);
    appendFoldedCodePoint(out, cp);
  }
  return out;
}

namespace {

void appendVarint(std::string& out, size_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

size_t readVarint(std::string_view in, size_t& i) {
  size_t v = 0;
  int shift = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i++]);
    if (shift < 64) v |= size_t(b & 0x7F) << shift;  // a longer run (never written) is only skipped
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  return v;
}

}  // namespace

// The differences are a list of patches, each the gap (in folded bytes) from
// the end of the previous patch, then the original bytes. The first byte says
// how they are written:
// 'c': gap, length, bytes. The folded length a patch replaces is what folding
//      its original gives, so it is not stored.
// 'd': the distinct originals first (count, then length and bytes of each),
//      then per patch its gap and the number of its original: a text repeats
//      the same few capitals and accented letters, so this is usually shorter.
// 'f': gap, folded length, length, bytes: for text whose pieces do not fold
//      alone as they fold in place (invalid UTF-8).
FoldedText foldKeepingDifferences(std::string_view text) {
  FoldedText out;
  out.folded.reserve(text.size());
  struct Patch {
    size_t foldedStart, foldedLength, plainStart, plainLength;
  };
  std::vector<Patch> patches;
  size_t patchStart = std::string::npos;  // in folded, of the open patch
  size_t plainStart = 0;                  // in text, of the open patch
  auto close = [&](size_t plainEnd) {
    if (patchStart == std::string::npos) return;
    patches.push_back(Patch{patchStart, out.folded.size() - patchStart, plainStart, plainEnd - plainStart});
    patchStart = std::string::npos;
  };
  size_t i = 0;
  std::string one;
  while (i < text.size()) {
    const size_t at = i;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const char lower = kAsciiLower[byte];
      ++i;
      if (lower == text[at]) {
        close(at);
      } else if (patchStart == std::string::npos) {
        patchStart = out.folded.size();
        plainStart = at;
      }
      out.folded += lower;
      continue;
    }
    one.clear();
    appendFoldedCodePoint(one, decodeCodePoint(text, i));
    if (one == text.substr(at, i - at)) {
      close(at);
    } else if (patchStart == std::string::npos) {
      patchStart = out.folded.size();
      plainStart = at;
    }
    out.folded += one;
  }
  close(text.size());
  if (patches.empty()) return out;

  auto original = [&](const Patch& p) { return text.substr(p.plainStart, p.plainLength); };
  // Valid UTF-8 is cut into whole code points, which fold alone as in place.
  if (!isValidUtf8(text)) {
    out.differences += 'f';
    size_t lastEnd = 0;
    for (const Patch& p : patches) {
      appendVarint(out.differences, p.foldedStart - lastEnd);
      appendVarint(out.differences, p.foldedLength);
      appendVarint(out.differences, p.plainLength);
      out.differences.append(original(p));
      lastEnd = p.foldedStart + p.foldedLength;
    }
    return out;
  }
  std::string listed(1, 'c');
  std::string numbered(1, 'd');
  std::unordered_map<std::string_view, size_t> numbers;
  std::vector<std::string_view> distinct;
  std::string refs;
  size_t lastEnd = 0;
  for (const Patch& p : patches) {
    appendVarint(listed, p.foldedStart - lastEnd);
    appendVarint(listed, p.plainLength);
    listed.append(original(p));
    auto [it, added] = numbers.emplace(original(p), distinct.size());
    if (added) distinct.push_back(original(p));
    appendVarint(refs, p.foldedStart - lastEnd);
    appendVarint(refs, it->second);
    lastEnd = p.foldedStart + p.foldedLength;
  }
  appendVarint(numbered, distinct.size());
  for (std::string_view d : distinct) {
    appendVarint(numbered, d.size());
    numbered.append(d);
  }
  numbered += refs;
  out.differences = std::move(numbered.size() < listed.size() ? numbered : listed);
  return out;
}

namespace {

bool isAsciiText(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// fold(text).size(), without folding when it is ASCII (folded byte for byte):
// most patches are a capital or two.
size_t foldedSize(std::string_view text) { return isAsciiText(text) ? text.size() : fold(text).size(); }

}  // namespace

std::string unfold(std::string_view folded, std::string_view differences) {
  if (differences.empty()) return std::string(folded);
  const char form = differences[0];
  std::string out;
  out.reserve(folded.size() + differences.size());
  size_t pos = 0, i = 1;
  std::vector<std::pair<std::string_view, size_t>> distinct;  // original, folded length
  if (form == 'd') {
    const size_t count = readVarint(differences, i);
    distinct.reserve(std::min(count, differences.size()));
    for (size_t k = 0; k < count && i < differences.size(); ++k) {
      const size_t length = readVarint(differences, i);
      const std::string_view d = differences.substr(i, length);
      i += length;
      distinct.emplace_back(d, foldedSize(d));
    }
  }
  while (i < differences.size()) {
    const size_t at = pos + readVarint(differences, i);
    std::string_view plain;
    size_t foldedLength;
    if (form == 'd') {
      const size_t number = readVarint(differences, i);
      if (number >= distinct.size()) break;
      plain = distinct[number].first;
      foldedLength = distinct[number].second;
    } else {
      const size_t storedLength = form == 'f' ? readVarint(differences, i) : 0;
      const size_t plainLength = readVarint(differences, i);
      plain = differences.substr(i, plainLength);
      i += plainLength;
      foldedLength = form == 'f' ? storedLength : foldedSize(plain);
    }
    // Differences that do not fit the text (never made by folding) end here
    // rather than reach past it.
    if (pos > folded.size() || at < pos) break;
    out.append(folded.substr(pos, at - pos));
    out.append(plain);
    pos = at + foldedLength;
  }
  if (pos < folded.size()) out.append(folded.substr(pos));
  return out;
}

// ---- substring search

namespace {

// How common a byte is in note text, roughly (lower is rarer): English letter
// frequencies for ASCII, script lead bytes as common, continuation bytes
// (which spread over 64 values) as fairly rare.
constexpr std::array<uint8_t, 256> kByteCommonness = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = 2;
  const char* byFrequency = "etaoinshrdlcumwfgypbvkjxqz";  // most common first
  for (int i = 0; byFrequency[i] != 0; ++i) t[static_cast<unsigned char>(byFrequency[i])] = static_cast<uint8_t>(90 - 3 * i);
  for (int c = '0'; c <= '9'; ++c) t[c] = 15;
  t[' '] = 100;
  t['\n'] = 30;
  t[','] = t['.'] = 20;
  for (int c = 0x80; c <= 0xBF; ++c) t[c] = 10;
  for (int c = 0xC0; c <= 0xDF; ++c) t[c] = 60;
  for (int c = 0xE0; c <= 0xEF; ++c) t[c] = 50;
  for (int c = 0xF0; c <= 0xFF; ++c) t[c] = 20;
  return t;
}();

#ifdef CORVANE_SEARCH_X86
__attribute__((target("avx2"))) size_t findAvx2(std::string_view hay, std::string_view needle, size_t p1,
                                                size_t p2) {
  const size_t n = hay.size(), k = needle.size();
  const char* s = hay.data();
  const __m256i a = _mm256_set1_epi8(needle[p1]);
  const __m256i b = _mm256_set1_epi8(needle[p2]);
  size_t i = 0;
  for (; i + k + 31 <= n; i += 32) {
    const __m256i ba = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + p1));
    const __m256i bb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + p2));
    uint32_t mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(ba, a), _mm256_cmpeq_epi8(bb, b))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit, needle.data(), k) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
  size_t rest = hay.substr(i).find(needle);
  return rest == std::string_view::npos ? rest : i + rest;
}

size_t findSse2(std::string_view hay, std::string_view needle, size_t p1, size_t p2) {
  const size_t n = hay.size(), k = needle.size();
  const char* s = hay.data();
  const __m128i a = _mm_set1_epi8(needle[p1]);
  const __m128i b = _mm_set1_epi8(needle[p2]);
  size_t i = 0;
  for (; i + k + 15 <= n; i += 16) {
    const __m128i ba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p1));
    const __m128i bb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p2));
    uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(ba, a), _mm_cmpeq_epi8(bb, b))));
    while (mask != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit, needle.data(), k) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
  size_t rest = hay.substr(i).find(needle);
  return rest == std::string_view::npos ? rest : i + rest;
}

using FindFn = size_t (*)(std::string_view, std::string_view, size_t, size_t);
FindFn chooseFind() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &findAvx2 : &findSse2;
}
const FindFn kFind = chooseFind();
#endif

}  // namespace

BytePairSet::BytePairSet(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const uint16_t bit = bitOf(p[i], p[i + 1]);
    words_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

TextFinder::TextFinder(std::string_view needle) : needle_(needle) {
  if (needle.size() < 2) return;
  for (size_t i = 0; i + 1 < needle.size(); ++i) {
    const uint16_t bit = BytePairSet::bitOf(static_cast<unsigned char>(needle[i]), static_cast<unsigned char>(needle[i + 1]));
    if (std::find(pairBits_.begin(), pairBits_.end(), bit) == pairBits_.end()) pairBits_.push_back(bit);
  }
  // The rarest byte, then the rarest other position (farthest away on ties,
  // so the two tests are less alike).
  for (size_t i = 1; i < needle.size(); ++i)
    if (kByteCommonness[static_cast<unsigned char>(needle[i])] <
        kByteCommonness[static_cast<unsigned char>(needle[first_])])
      first_ = i;
  second_ = first_ == 0 ? 1 : 0;
  auto distance = [&](size_t p) { return p > first_ ? p - first_ : first_ - p; };
  for (size_t i = 0; i < needle.size(); ++i) {
    if (i == first_) continue;
    const uint8_t ci = kByteCommonness[static_cast<unsigned char>(needle[i])];
    const uint8_t cs = kByteCommonness[static_cast<unsigned char>(needle[second_])];
    if (ci < cs || (ci == cs && distance(i) > distance(second_))) second_ = i;
  }
}

size_t TextFinder::find(std::string_view haystack) const {
  constexpr size_t npos = std::string_view::npos;
  const size_t k = needle_.size();
  if (k == 0) return 0;
  if (k > haystack.size()) return npos;
  if (k == 1) {
    const void* at = std::memchr(haystack.data(), needle_[0], haystack.size());
    return at == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(at) - haystack.data());
  }
#ifdef CORVANE_SEARCH_X86
  if (haystack.size() >= 64) return kFind(haystack, needle_, first_, second_);
#endif
  return haystack.find(needle_);
}

bool containsText(std::string_view haystack, std::string_view needle) { return TextFinder(needle).in(haystack); }

// ---- tokens, words, ranking

std::vector<std::string_view> queryTokens(std::string_view foldedQuery) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (start <= foldedQuery.size()) {
    size_t end = foldedQuery.find(' ', start);
    if (end == std::string_view::npos) end = foldedQuery.size();
    if (end > start) tokens.push_back(foldedQuery.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

namespace {
bool isLetterOrNumber(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}
}  // namespace


namespace {

struct PreparedToken {
  explicit PreparedToken(std::string_view t) : finder(t), wordish(true), mapsToPreview(!t.empty()) {
    size_t last = 0;
    for (size_t j = 0; j < t.size();) {
      last = j;
      const char32_t cp = decodeCodePoint(t, j);
      if (!isLetterOrNumber(cp)) wordish = false;
      // Characters the card preview turns into others or drops.
      if (cp < 0x20 || cp == 0x2028 || cp == 0xFFFC || cp == 0xFFFD) mapsToPreview = false;
      if (last == 0 && isUnicodeWhitespace(cp)) mapsToPreview = false;
    }
    if (!t.empty()) {
      size_t j = last;
      if (isUnicodeWhitespace(decodeCodePoint(t, j))) mapsToPreview = false;
    }
  }
  TextFinder finder;
  bool wordish;  // only letters and numbers: a word can start with it
  // An occurrence in the body past the preview's start is one in the preview
  // (nothing in it is changed, trimmed or joined by the preview rule).
  bool mapsToPreview;
};

bool hasWordStartingWithPrepared(std::string_view foldedName, const PreparedToken& token) {
  const std::string_view t = token.finder.needle();
  if (!token.wordish || t.empty()) return false;
  size_t i = 0;
  bool inWord = false;
  while (i < foldedName.size()) {
    const size_t at = i;
    const auto byte = static_cast<unsigned char>(foldedName[i]);
    bool letter;
    if (byte < 0x80) {
      letter = (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z');
      ++i;
    } else {
      letter = isLetterOrNumber(decodeCodePoint(foldedName, i));
    }
    if (letter && !inWord && foldedName.substr(at, t.size()) == t) return true;
    inWord = letter;
  }
  return false;
}

// The name part of the score: exact, prefix, or per token word start / contains.
int64_t nameScore(std::string_view foldedName, std::string_view foldedQuery, const std::vector<PreparedToken>& tokens) {
  if (foldedName == foldedQuery) return 1000;
  if (foldedName.substr(0, foldedQuery.size()) == foldedQuery) return 500;
  int64_t score = 0;
  for (const auto& token : tokens) {
    if (hasWordStartingWithPrepared(foldedName, token)) score += 300;
    else if (token.finder.in(foldedName)) score += 100;
  }
  return score;
}

int64_t scorePrepared(std::string_view foldedName, std::string_view foldedQuery,
                      const std::vector<PreparedToken>& tokens, std::string_view foldedPreview) {
  int64_t score = nameScore(foldedName, foldedQuery, tokens);
  for (const auto& token : tokens)
    if (token.finder.in(foldedPreview)) score += 10;
  return score;
}

std::vector<PreparedToken> prepare(const std::vector<std::string_view>& tokens) {
  std::vector<PreparedToken> out;
  out.reserve(tokens.size());
  for (auto t : tokens) out.emplace_back(t);
  return out;
}

}  // namespace

bool hasWordStartingWith(std::string_view foldedName, std::string_view token) {
  // Words hold only letters and numbers, so no word starts with anything else.
  return hasWordStartingWithPrepared(foldedName, PreparedToken(token));
}

int64_t searchScore(std::string_view foldedName, std::string_view foldedQuery,
                    const std::vector<std::string_view>& tokens, std::string_view foldedPreview) {
  return scorePrepared(foldedName, foldedQuery, prepare(tokens), foldedPreview);
}

// ---- index entries

const std::string& CachedNote::foldedPreview() const {
  once_.run([this] { foldedPreview_ = fold(note_.preview); });
  return foldedPreview_;
}

CachedList::CachedList(std::vector<CachedNotePtr> notes) : notes_(std::move(notes)) {
  byId_.reserve(notes_.size());
  for (size_t i = 0; i < notes_.size(); ++i) byId_.emplace(notes_[i]->note().id, i);  // first wins
}

const CachedNote* CachedList::find(std::string_view id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : notes_[it->second].get();
}

std::optional<size_t> CachedList::indexOf(std::string_view id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::vector<Note> CachedList::toNotes() const {
  std::vector<Note> out;
  out.reserve(notes_.size());
  for (const auto& n : notes_) out.push_back(n->note());
  return out;
}

CachedListPtr makeCachedList(const std::vector<Note>& notes) {
  std::vector<CachedNotePtr> entries;
  entries.reserve(notes.size());
  for (const auto& n : notes) entries.push_back(std::make_shared<const CachedNote>(n));
  return std::make_shared<const CachedList>(std::move(entries));
}

IndexedName::IndexedName(Note s, std::string folded, std::string_view preview)
    : stub(std::move(s)), foldedName(std::move(folded)) {
  FoldedText f = foldKeepingDifferences(preview);
  ownFoldedPreview_ = std::move(f.folded);
  ownPreviewDifferences_ = std::move(f.differences);
  ownFoldedPreview_.shrink_to_fit();
  ownPreviewDifferences_.shrink_to_fit();
  foldedPreview_ = ownFoldedPreview_;
  previewDifferences_ = ownPreviewDifferences_;
}

IndexedName::IndexedName(Note s, std::string folded, std::string_view foldedPreview,
                         std::string_view previewDifferences, std::shared_ptr<const void> backing)
    : stub(std::move(s)),
      foldedName(std::move(folded)),
      backing_(std::move(backing)),
      foldedPreview_(foldedPreview),
      previewDifferences_(previewDifferences) {}

IndexedName::IndexedName(const IndexedName& other, Note s, std::string folded)
    : stub(std::move(s)),
      foldedName(std::move(folded)),
      stamp(other.stamp),
      ownFoldedPreview_(other.ownFoldedPreview_),
      ownPreviewDifferences_(other.ownPreviewDifferences_),
      backing_(other.backing_) {
  // Views into the other's own strings move to the copies; views into a
  // mapped file stay where they are.
  foldedPreview_ = other.backing_ ? other.foldedPreview_ : std::string_view(ownFoldedPreview_);
  previewDifferences_ = other.backing_ ? other.previewDifferences_ : std::string_view(ownPreviewDifferences_);
}

std::string IndexedName::listedPreview() const { return unfold(foldedPreview_, previewDifferences_); }

IndexedNamePtr makeIndexedName(const Note& listed, uint64_t stamp) {
  Note stub;
  stub.id = listed.id;
  stub.name = listed.name;
  stub.age = listed.age;
  auto entry = std::make_shared<IndexedName>(std::move(stub), fold(listed.name), listed.preview);
  entry->stamp = stamp;
  return entry;
}

IndexedBody::IndexedBody(std::string_view t, int64_t a, std::string n) : age(a), name(std::move(n)) {
  FoldedText f = foldKeepingDifferences(t);
  ownFolded_ = std::move(f.folded);
  ownDifferences_ = std::move(f.differences);
  ownFolded_.shrink_to_fit();
  ownDifferences_.shrink_to_fit();
  folded = ownFolded_;
  differences_ = ownDifferences_;
}

IndexedBody::IndexedBody(std::string_view f, std::string_view d, int64_t a, std::string n,
                         std::shared_ptr<const void> backing)
    : age(a), folded(f), name(std::move(n)), backing_(std::move(backing)), differences_(d) {}

IndexedBody::~IndexedBody() { delete derived_.load(std::memory_order_acquire); }

std::string IndexedBody::text() const { return unfold(folded, differences_); }

const IndexedBody::Derived& IndexedBody::derived() const {
  if (const Derived* d = derived_.load(std::memory_order_acquire)) return *d;
  auto d = std::make_unique<Derived>();
  const std::string text = this->text();
  d->preview = previewText(text, name);
  d->foldedPreview = fold(d->preview);
  // A title that is not empty lets the preview drop the first line; with
  // no title nothing is dropped, so the two differ exactly when it was.
  const size_t firstBreak = folded.find('\n');
  const bool dropped = firstBreak != std::string::npos && d->preview != previewText(text, std::string_view());
  d->previewStart = dropped ? firstBreak + 1 : 0;
  d->previewMapsToBody = text.find("\xEF\xBF\xBC") == std::string::npos &&
                         text.find("\xEF\xBF\xBD") == std::string::npos &&
                         codePointCount(d->preview) < kPreviewTextLimit;
  // Two threads may derive at once; the first one stored wins.
  Derived* expected = nullptr;
  if (derived_.compare_exchange_strong(expected, d.get(), std::memory_order_acq_rel)) return *d.release();
  return *expected;
}

size_t IndexedBody::previewStart() const { return derived().previewStart; }
bool IndexedBody::previewMapsToBody() const { return derived().previewMapsToBody; }
const std::string& IndexedBody::preview() const { return derived().preview; }
const std::string& IndexedBody::foldedPreview() const { return derived().foldedPreview; }

IndexedBodyPtr makeIndexedBody(std::string_view text, int64_t age, std::string name, size_t cap, uint64_t stamp) {
  auto body = std::make_shared<IndexedBody>(prefixCodePoints(text, cap), age, std::move(name));
  body->stamp = stamp;
  return body;
}

// ---- trigram index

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

TrigramIndex::TrigramIndex(std::vector<IndexedBodyPtr> bodies, Layout layout) : bodies_(std::move(bodies)) {
  slots_.reserve(bodies_.size());
  for (uint32_t s = 0; s < bodies_.size(); ++s) slots_.emplace_back(bodies_[s].get(), s);
  std::sort(slots_.begin(), slots_.end());
  // Two passes over the texts: the first sizes every list exactly, the second
  // writes it. A sparse list stores each slot as its gap from the previous
  // one; a list whose gaps would take more room than one bit per body (a
  // trigram of a common word) is a bitmap instead.
  const size_t words = (bodies_.size() + 63) / 64;
  std::vector<uint32_t> last(kBuckets, kNoSlot);
  std::vector<uint32_t> gapBytes(kBuckets, 0);
  for (uint32_t s = 0; s < bodies_.size(); ++s)
    forEachNewBucket(bodies_[s]->folded, s, last, [&](uint32_t b, uint32_t prev) {
      gapBytes[b] += static_cast<uint32_t>(varintLength(prev == kNoSlot ? s : s - prev));
    });
  offsets_.assign(kBuckets + 1, 0);
  uint32_t denseCount = 0;
  std::vector<uint32_t>& denseOf = last;  // reused: bucket -> bitmap number
  for (uint32_t b = 0; b < kBuckets; ++b) {
    const bool dense = gapBytes[b] != 0 && (layout == Layout::kBitmaps ||
                                            (layout == Layout::kAuto && gapBytes[b] > words * 8));
    denseOf[b] = dense ? denseCount : kNoSlot;
    if (dense) dense_.emplace(b, denseCount++);
    offsets_[b + 1] = offsets_[b] + (dense ? 0 : gapBytes[b]);
  }
  std::vector<uint32_t> lastSlot(std::move(gapBytes));
  std::fill(lastSlot.begin(), lastSlot.end(), kNoSlot);
  data_.resize(offsets_[kBuckets]);
  bitmaps_.assign(size_t{denseCount} * words, 0);
  std::vector<uint32_t> cursor(offsets_.begin(), offsets_.end() - 1);
  for (uint32_t s = 0; s < bodies_.size(); ++s)
    forEachNewBucket(bodies_[s]->folded, s, lastSlot, [&](uint32_t b, uint32_t prev) {
      if (denseOf[b] != kNoSlot) {
        bitmaps_[size_t{denseOf[b]} * words + (s >> 6)] |= uint64_t{1} << (s & 63);
        return;
      }
      uint32_t v = prev == kNoSlot ? s : s - prev;
      while (v >= 0x80) {
        data_[cursor[b]++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
      }
      data_[cursor[b]++] = static_cast<uint8_t>(v);
    });
  // Ordered by how many bodies they hold, so a search intersects from the
  // rarest trigram up.
  denseBodies_.assign(denseCount, 0);
  for (uint32_t d = 0; d < denseCount; ++d)
    for (size_t w = 0; w < words; ++w)
      denseBodies_[d] += static_cast<uint32_t>(__builtin_popcountll(bitmaps_[size_t{d} * words + w]));
}

std::optional<uint32_t> TrigramIndex::slotOf(const IndexedBody* body) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), std::make_pair(body, uint32_t{0}));
  if (it == slots_.end() || it->first != body) return std::nullopt;
  return it->second;
}

std::optional<std::vector<uint64_t>> TrigramIndex::candidates(std::string_view needle) const {
  if (needle.size() < 3) return std::nullopt;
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
    if (auto d = dense_.find(b); d != dense_.end())
      lists.push_back(List{b, denseBodies_[d->second], bitmaps_.data() + size_t{d->second} * words});
    else
      lists.push_back(List{b, offsets_[b + 1] - offsets_[b], nullptr});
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
    const uint8_t* at = data_.data() + offsets_[list.bucket];
    const uint8_t* end = data_.data() + offsets_[list.bucket + 1];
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

// ---- search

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
  // The rest is the previous list in order, less what was replaced or dropped.
  constexpr uint32_t kGone = UINT32_MAX;
  std::vector<uint32_t> moved(before.size(), kGone);
  size_t j = 0;
  for (size_t k = freshCount; k < after.size(); ++k) {
    while (j < before.size() && before[j] != after[k]) ++j;
    if (j == before.size()) return nullptr;
    moved[j] = static_cast<uint32_t>(k);
    const uint32_t from = previous.starts[j], to = previous.starts[j + 1];
    join->starts.push_back(static_cast<uint32_t>(join->blob.size()));
    join->blob.append(previous.blob, from, to - from);
    join->body[k] = previous.body[j];
    join->slot[k] = previous.slot[j];
    ++j;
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

std::vector<Note> searchNotes(const SearchSnapshot& snapshot, std::string_view query, size_t limit) {
  const std::string foldedQuery = fold(query);
  const std::vector<std::string_view> tokenTexts = queryTokens(foldedQuery);
  if (tokenTexts.empty() || limit == 0) return {};
  const std::vector<PreparedToken> tokens = prepare(tokenTexts);
  const size_t T = tokens.size();

  static const BodyMap kNoBodies;
  const BodyMap& bodies = snapshot.bodies ? *snapshot.bodies : kNoBodies;
  const CachedList* cached = snapshot.cached.get();
  const TrigramIndex* grams = snapshot.grams.get();
  const bool byNames = snapshot.names && !snapshot.names->empty();

  // The notes searched: the name index, or before the first name refresh the
  // cached list (all that is known then), with their folded names.
  std::shared_ptr<const NameJoin> join;
  std::vector<std::string> ownedNames;
  size_t count = 0;
  if (byNames) {
    join = snapshot.join && snapshot.join->covers(snapshot) ? snapshot.join : std::make_shared<const NameJoin>(snapshot);
    count = snapshot.names->size();
  } else if (cached != nullptr) {
    ownedNames.reserve(cached->size());
    for (const auto& card : cached->notes()) ownedNames.push_back(fold(card->note().name));
    count = cached->size();
  }
  if (count == 0) return {};
  auto stubAt = [&](size_t k) -> const Note& {
    return byNames ? (*snapshot.names)[k]->stub : cached->notes()[k]->note();
  };
  auto nameAt = [&](size_t k) -> std::string_view {
    return byNames ? std::string_view((*snapshot.names)[k]->foldedName) : std::string_view(ownedNames[k]);
  };
  auto bodyAt = [&](size_t k) -> const IndexedBody* {
    if (byNames) return join->body[k];
    return bodies.get(stubAt(k).id);
  };
  // The card a note is shown with: the first cached note with its id.
  std::unordered_map<uint32_t, const CachedNote*> cards;
  if (cached != nullptr) {
    if (byNames) {
      for (const auto& card : cached->notes())
        if (auto k = join->indexOf(card->note().id)) cards.emplace(*k, cached->find(card->note().id));
    } else {
      for (size_t k = 0; k < count; ++k) cards.emplace(static_cast<uint32_t>(k), cached->find(stubAt(k).id));
    }
  }
  auto cardAt = [&](size_t k) -> const CachedNote* {
    if (cards.empty()) return nullptr;
    auto it = cards.find(static_cast<uint32_t>(k));
    return it == cards.end() ? nullptr : it->second;
  };

  // Which tokens each name holds. The folded names are one text in the join,
  // so a token is looked for in all of them with one scan.
  std::vector<uint8_t> inName(count * T, 0);
  for (size_t t = 0; t < T; ++t) {
    const std::string_view needle = tokens[t].finder.needle();
    if (byNames && needle.find('\0') == std::string_view::npos) {
      const std::string_view blob = join->blob;
      size_t from = 0;
      while (from < blob.size()) {
        const size_t at = tokens[t].finder.find(blob.substr(from));
        if (at == std::string_view::npos) break;
        const size_t pos = from + at;
        const size_t k = static_cast<size_t>(std::upper_bound(join->starts.begin(), join->starts.end(), pos) -
                                             join->starts.begin()) - 1;
        inName[k * T + t] = 1;
        from = join->starts[k + 1];
      }
    } else {
      for (size_t k = 0; k < count; ++k) inName[k * T + t] = tokens[t].finder.in(nameAt(k)) ? 1 : 0;
    }
  }

  // Per token, the covered bodies that may hold it (none for a token too
  // short to have a trigram: those bodies are scanned).
  std::vector<std::optional<std::vector<uint64_t>>> maybeIn(T);
  if (grams != nullptr && byNames)
    for (size_t t = 0; t < T; ++t) maybeIn[t] = grams->candidates(tokens[t].finder.needle());

  // Every note that may match, keyed by the best score it could reach (its
  // name score plus a preview match for every token), then by age and index:
  // notes are verified best bound first, and the search stops once `limit`
  // verified notes rank above every bound left. A note with no token in its
  // name is a body match at best and is often never read.
  struct Key {
    int64_t bound;
    int64_t age;
    uint32_t index;
  };
  auto ahead = [](int64_t scoreA, int64_t ageA, uint32_t a, int64_t scoreB, int64_t ageB, uint32_t b) {
    if (scoreA != scoreB) return scoreA > scoreB;
    if (ageA != ageB) return ageA < ageB;
    return a < b;
  };
  std::vector<Key> pending;
  const int64_t previewMax = 10 * static_cast<int64_t>(T);
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* has = &inName[k * T];
    bool any = false, all = true;
    for (size_t t = 0; t < T; ++t) {
      any = any || has[t] != 0;
      all = all && has[t] != 0;
    }
    if (!all && byNames && join->slot[k] != kNoSlot) {
      const uint32_t s = join->slot[k];
      bool ruledOut = false;
      for (size_t t = 0; t < T && !ruledOut; ++t)
        if (has[t] == 0 && maybeIn[t] && ((*maybeIn[t])[s >> 6] >> (s & 63) & 1) == 0) ruledOut = true;
      if (ruledOut) continue;
    }
    // A name equal to the query or starting with it holds every token, so a
    // name holding none scores nothing.
    const int64_t nameBound = any ? nameScore(nameAt(k), foldedQuery, tokens) : 0;
    const CachedNote* card = cardAt(k);
    const int64_t age = card != nullptr ? card->note().age : stubAt(k).age;
    pending.push_back(Key{nameBound + previewMax, age, static_cast<uint32_t>(k)});
  }
  // Into that order: grouped by bound (a handful of values), each group by
  // age and index, which is usually the order the notes are listed in
  // already (the folder store lists them by age), so sorting is rare.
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

  struct Hit {
    const Note* note;            // the cached note, or the name stub
    const IndexedName* indexed;  // null when searching the cached list
    const CachedNote* card;
    const IndexedBody* body;
    uint32_t index;
    int64_t score;
  };
  constexpr size_t npos = std::string_view::npos;
  std::vector<Hit> top;  // best first, at most `limit`
  std::vector<size_t> matchAt(T);
  for (const Key& key : ordered) {
    if (top.size() >= limit) {
      const Hit& last = top.back();
      if (!ahead(key.bound, key.age, key.index, last.score, last.note->age, last.index)) break;
    }
    const size_t k = key.index;
    const Note& stub = stubAt(k);
    const IndexedName* indexed = byNames ? (*snapshot.names)[k].get() : nullptr;
    const IndexedBody* body = bodyAt(k);
    const CachedNote* card = cardAt(k);
    const uint8_t* has = &inName[k * T];

    // Tokens not in the name must be in the body text (or, without one, the
    // preview the note is known by).
    bool matches = true;
    std::string_view bodyText;
    bool bodyTextKnown = false;
    for (size_t t = 0; t < T && matches; ++t) {
      matchAt[t] = npos;
      if (has[t] != 0) continue;
      if (!bodyTextKnown) {
        bodyTextKnown = true;
        if (body != nullptr) bodyText = body->folded;
        else if (card != nullptr && !card->note().preview.empty()) bodyText = card->foldedPreview();
        else if (indexed != nullptr) bodyText = indexed->foldedPreview();
      }
      const size_t at = tokens[t].finder.find(bodyText);
      if (at == npos) matches = false;
      else if (body != nullptr) matchAt[t] = at;
    }
    if (!matches) continue;

    // The score: the name part, then 10 per token in the preview, which is
    // the card's, the listed one, or the one derived from the body text.
    int64_t score = key.bound - previewMax;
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
    for (size_t t = 0; t < T; ++t) {
      // Found in the body past the dropped title: it is in the preview too.
      if (derivedFrom != nullptr && tokens[t].mapsToPreview && matchAt[t] != npos &&
          matchAt[t] >= derivedFrom->previewStart()) {
        score += 10;
        continue;
      }
      if (tokens[t].finder.in(foldedPreview)) score += 10;
    }
    const Note* shown = card != nullptr ? &card->note() : &stub;
    Hit hit{shown, indexed, card, body, key.index, score};
    auto place = std::upper_bound(top.begin(), top.end(), hit, [&](const Hit& a, const Hit& b) {
      return ahead(a.score, a.note->age, a.index, b.score, b.note->age, b.index);
    });
    if (top.size() >= limit && place == top.end()) continue;
    top.insert(place, hit);
    if (top.size() > limit) top.pop_back();
  }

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

// ---- body texts by id

BodyMap::BodyMap() {
  // One empty shard for all (never changed: a put copies it first).
  static const auto kEmpty = std::make_shared<Shard>();
  shards_.fill(kEmpty);
}

BodyMap::BodyMap(const BodyMap& other) : shards_(other.shards_), size_(other.size_) {}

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

bool BodyMap::erase(const std::string& id) {
  const size_t k = shardOf(id);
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
  gramsStale_ = 0;
  join_.reset();
}

void SearchIndex::offerJoin(NameJoinPtr join) {
  if (join && join->covers(snapshot())) join_ = std::move(join);
}

void SearchIndex::setGrams(TrigramIndexPtr grams, size_t staleAtStart) {
  grams_ = std::move(grams);
  join_.reset();
  gramsStale_ -= std::min(gramsStale_, staleAtStart);
}

SearchIndex::NamesUpdate SearchIndex::prepareNames(std::shared_ptr<const NameList> baseNames,
                                                  std::shared_ptr<const BodyMap> baseBodies, NameList fresh,
                                                  int64_t recentAge) {
  NamesUpdate update;
  update.baseNames = std::move(baseNames);
  update.baseBodies = std::move(baseBodies);
  // Per listed note: its age and file stamp.
  std::unordered_map<std::string_view, std::pair<int64_t, uint64_t>> freshAges;
  freshAges.reserve(fresh.size());
  for (const auto& e : fresh) freshAges.emplace(e->stub.id, std::make_pair(e->stub.age, e->stamp));

  // Notes the system created or changed moments ago may not be listed yet.
  NameList merged;
  merged.reserve(fresh.size() + 4);
  for (const auto& e : *update.baseNames) {
    const int64_t age = e->stub.age;
    if (freshAges.count(e->stub.id) == 0 && age >= recentAge && age <= recentAge + 120) merged.push_back(e);
  }
  std::unordered_set<std::string_view> keptRecent;
  for (const auto& e : merged) keptRecent.insert(e->stub.id);
  for (auto& e : fresh) merged.push_back(std::move(e));

  // A file read at the stamp it is listed with is unchanged, though its age
  // (its place among the files by date) moved when another file changed.
  auto keep = [&](const std::string& id, const IndexedBodyPtr& body) {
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
  if (!gone.empty()) {
    auto bodies = std::make_shared<BodyMap>(*update.baseBodies);
    for (const auto& id : gone) bodies->erase(id);
    update.bodies = std::move(bodies);
    update.dropped = gone.size();
  }
  if (merged != *update.baseNames) update.names = std::make_shared<const NameList>(std::move(merged));
  return update;
}

bool SearchIndex::installNames(NamesUpdate update) {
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
    for (const auto& e : fresh)
      if (placed.insert(e->stub.id).second) next->push_back(e);
    if (join != nullptr && join->names == base.names) {
      // The replaced entries by the join's id table: a batch of a few notes
      // costs a copy of the list, not a hash of every id in it.
      std::vector<uint32_t> skip;
      auto drop = [&](std::string_view id) {
        for (uint32_t at : join->indicesOf(id)) skip.push_back(at);
      };
      for (const auto& e : fresh) drop(e->stub.id);
      for (const auto& id : removed) drop(id);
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
  static const BodyMap kNoBodies;
  const BodyMap& current = base.bodies ? *base.bodies : kNoBodies;
  bool bodiesChanged = false;
  std::shared_ptr<BodyMap> next;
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
  offerJoin(std::move(join));
  return true;
}

void SearchIndex::rename(const std::string& id, const std::string& name) {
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
  if (grams) {
    grams_ = std::move(grams);
    gramsStale_ = 0;
  } else {
    gramsStale_ += stored;
  }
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
