// The substring finder: anchor bytes picked once per needle, then a SIMD scan
// over 16 or 32 candidate positions at a time.
#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined only on x86 builds. It enables the SIMD scanners and the runtime choice between them.
#define CORVANE_SEARCH_X86 1
#endif

#include "notes/search_index.h"

namespace corvane::notes {

namespace {

// How common a byte is in note text, roughly (lower is rarer): English letter
// frequencies for ASCII, script lead bytes as common, continuation bytes
// (which spread over 64 values) as fairly rare.
constexpr std::array<uint8_t, 256> kByteCommonness = [] {
  // Every byte starts at 2, so uppercase letters, control bytes and most punctuation count as
  // rare. Letters follow their order in the string: 'e' gets 90, 't' gets 87, down to 'z' at 90 -
  // 3*25 = 15. Space is the most common at 100.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = 2;
  const char* byFrequency = "etaoinshrdlcumwfgypbvkjxqz";  // most common first
  for (int i = 0; byFrequency[i] != 0; ++i) t[static_cast<unsigned char>(byFrequency[i])] = static_cast<uint8_t>(90 - 3 * i);
  for (int c = '0'; c <= '9'; ++c) t[c] = 15;
  t[' '] = 100;
  t['\n'] = 30;
  t[','] = t['.'] = 20;
  // UTF-8 continuation bytes get 10. Lead bytes get 60 for two-byte, 50 for three-byte and 20 for
  // four-byte sequences.
  for (int c = 0x80; c <= 0xBF; ++c) t[c] = 10;
  for (int c = 0xC0; c <= 0xDF; ++c) t[c] = 60;
  for (int c = 0xE0; c <= 0xEF; ++c) t[c] = 50;
  for (int c = 0xF0; c <= 0xFF; ++c) t[c] = 20;
  return t;
}();

#ifdef CORVANE_SEARCH_X86
// Each block tests 32 start positions at once. A start passes when its byte at offset p1 equals
// needle[p1] and its byte at offset p2 equals needle[p2]. memcmp then confirms each passing start.
// Bits are taken lowest first and blocks in rising order, so the earliest match is returned.
__attribute__((target("avx2"))) size_t findAvx2(std::string_view hay, std::string_view needle, size_t p1,
                                                size_t p2) {
  const size_t n = hay.size(), k = needle.size();
  const char* s = hay.data();
  const __m256i a = _mm256_set1_epi8(needle[p1]);
  const __m256i b = _mm256_set1_epi8(needle[p2]);
  size_t i = 0;
  // The bound keeps every load inside hay, since p1 and p2 are below k. For example, with n = 100
  // and k = 5, blocks start at 0, 32 and 64, and starts from 96 onward go to the tail search.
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
  // Starts not covered by a full block are searched with string_view::find, and the result is
  // shifted back by i.
  size_t rest = hay.substr(i).find(needle);
  return rest == std::string_view::npos ? rest : i + rest;
}

// This is the same scan with 16 start positions per block and SSE2 compares.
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
// The scanner is chosen once, during static initialization. __builtin_cpu_init must run first
// there, before __builtin_cpu_supports can be used.
FindFn chooseFind() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &findAvx2 : &findSse2;
}
const FindFn kFind = chooseFind();
#endif

}  // namespace

// Each adjacent byte pair of the text sets one bit. bit >> 6 picks the 64-bit word and bit & 63
// picks the bit within it. Text shorter than two bytes sets nothing.
BytePairSet::BytePairSet(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const uint16_t bit = bitOf(p[i], p[i + 1]);
    words_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

TextFinder::TextFinder(std::string_view needle) : needle_(needle) {
  if (needle.size() < 2) return;
  // The pair bits are kept without duplicates, in first-seen order.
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
  // For "the", 'h' (69) is rarer than 't' (87) and 'e' (90), so first_ is 1. second_ then becomes
  // 0, because 't' is rarer than 'e'.
  second_ = first_ == 0 ? 1 : 0;
  auto distance = [&](size_t p) { return p > first_ ? p - first_ : first_ - p; };
  for (size_t i = 0; i < needle.size(); ++i) {
    if (i == first_) continue;
    const uint8_t ci = kByteCommonness[static_cast<unsigned char>(needle[i])];
    const uint8_t cs = kByteCommonness[static_cast<unsigned char>(needle[second_])];
    if (ci < cs || (ci == cs && distance(i) > distance(second_))) second_ = i;
  }
}

// Needles shorter than two bytes never use the anchor positions. find returns 0 for an empty
// needle and uses memchr for a single byte.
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
  // Haystacks of 64 bytes or more take the SIMD scan. Shorter ones go straight to
  // string_view::find.
  if (haystack.size() >= 64) return kFind(haystack, needle_, first_, second_);
#endif
  return haystack.find(needle_);
}

// A new finder, with its anchor choice, is built on every call.
bool containsText(std::string_view haystack, std::string_view needle) { return TextFinder(needle).in(haystack); }

}  // namespace corvane::notes
