// Query tokens and the relevance score of a note for a query.
#include <unicode/uchar.h>

#include "core/text.h"
#include "notes/search_index.h"
#include "notes/search_internal.h"

namespace corvane::notes {

// Splits on single spaces and drops the empty pieces, so "a  b " gives "a" and "b", and an empty
// query gives none. The views point into foldedQuery, which must outlive them.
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
  // ASCII is checked directly, without asking ICU; the other code points count when their general
  // category is a letter or a number.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}
}  // namespace

namespace search_detail {

PreparedToken::PreparedToken(std::string_view t) : finder(t), wordish(true), mapsToPreview(!t.empty()) {
  size_t last = 0;
  for (size_t j = 0; j < t.size();) {
    // Remembers where the last code point begins, so the check after the loop can decode it again.
    last = j;
    const char32_t cp = decodeCodePoint(t, j);
    if (!isLetterOrNumber(cp)) wordish = false;
    // Characters the card preview turns into others or drops.
    if (cp < 0x20 || cp == 0x2028 || cp == 0xFFFC || cp == 0xFFFD) mapsToPreview = false;
    if (last == 0 && isUnicodeWhitespace(cp)) mapsToPreview = false;
  }
  // A leading or trailing whitespace code point clears mapsToPreview.
  if (!t.empty()) {
    size_t j = last;
    if (isUnicodeWhitespace(decodeCodePoint(t, j))) mapsToPreview = false;
  }
}

// A word start is a letter or number at the beginning or after any other character. The token's
// bytes are compared there: "to-do", token "do" matches at the 'd' after '-'.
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
  // Exact and prefix matches return at once and ignore the tokens. An empty query matches as a
  // prefix, so it gives 500, or 1000 for an empty name.
  if (foldedName == foldedQuery) return 1000;
  if (foldedName.substr(0, foldedQuery.size()) == foldedQuery) return 500;
  int64_t score = 0;
  for (const auto& token : tokens) {
    // For name "weekly plan" and query "plan wee", both tokens start words, so the score is 600.
    if (hasWordStartingWithPrepared(foldedName, token)) score += 300;
    else if (token.finder.in(foldedName)) score += 100;
  }
  return score;
}

std::vector<PreparedToken> prepare(const std::vector<std::string_view>& tokens) {
  std::vector<PreparedToken> out;
  out.reserve(tokens.size());
  for (auto t : tokens) out.emplace_back(t);
  return out;
}

}  // namespace search_detail

namespace {

using search_detail::PreparedToken;

int64_t scorePrepared(std::string_view foldedName, std::string_view foldedQuery,
                      const std::vector<PreparedToken>& tokens, std::string_view foldedPreview) {
  int64_t score = search_detail::nameScore(foldedName, foldedQuery, tokens);
  for (const auto& token : tokens)
    if (token.finder.in(foldedPreview)) score += 10;
  return score;
}

}  // namespace

bool hasWordStartingWith(std::string_view foldedName, std::string_view token) {
  // Words hold only letters and numbers, so no word starts with anything else.
  return search_detail::hasWordStartingWithPrepared(foldedName, PreparedToken(token));
}

int64_t searchScore(std::string_view foldedName, std::string_view foldedQuery,
                    const std::vector<std::string_view>& tokens, std::string_view foldedPreview) {
  // The tokens are prepared again on every call.
  return scorePrepared(foldedName, foldedQuery, search_detail::prepare(tokens), foldedPreview);
}

}  // namespace corvane::notes
