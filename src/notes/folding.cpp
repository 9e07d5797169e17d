// Folding: the case- and diacritic-insensitive form a search compares, and
// the compact record of what it changed so the original text can be rebuilt.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "notes/search_index.h"

namespace corvane::notes {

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

}  // namespace corvane::notes
