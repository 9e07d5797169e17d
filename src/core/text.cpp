/*
 * Validates, repairs, measures and slices UTF-8, trims white space, compares ASCII without case
 * and escapes markup. Validation goes through simdjson, while sanitizeUtf8 and decodeCodePoint
 * share one byte-level sequence checker, so they reject the same sequences. The counting and
 * slicing functions look only at continuation bytes (10xxxxxx), so they assume text that is
 * already valid.
 */
#include "core/text.h"

#include <simdjson.h>
#include <unicode/uchar.h>

namespace corvane {

namespace {
// Returns the length of the valid sequence at p (1..4) or 0 when invalid.
size_t validSequenceLength(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Bytes 0x80 to 0xBF are stray continuation bytes, and 0xC0 and 0xC1 could only start overlong
  // two-byte forms of ASCII, so none of them can lead a sequence.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  // Four-byte leads stop at 0xF4, because 0xF5 and above would encode values past U+10FFFF.
  if (c < 0xF5) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}
}  // namespace

bool isValidUtf8(std::string_view text) {
  // simdjson's validator checks the same rules (no overlong forms, no
  // surrogates, nothing above U+10FFFF) many bytes at a time.
  return simdjson::validate_utf8(text.data(), text.size());
}

std::string sanitizeUtf8(std::string_view text) {
  // Valid input, the common case, is copied once without the byte walk.
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = validSequenceLength(p + i, text.size() - i);
    // Only the first byte of a bad sequence is replaced, and the walk resumes at the next byte:
    // bytes E2 82 41 become U+FFFD, U+FFFD, 'A'.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

size_t codePointCount(std::string_view utf8) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte, so each invalid byte counts as one code
  // point and 'é' (C3 A9) counts once.
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view prefixCodePoints(std::string_view utf8, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    // The cut falls at the lead byte of the code point with index count, so count 0 gives an empty
    // view and a shorter text comes back whole.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (seen == count) return utf8.substr(0, i);
      ++seen;
    }
  }
  return utf8;
}

std::string_view prefixBytesAtBoundary(std::string_view utf8, size_t maxBytes) {
  if (utf8.size() <= maxBytes) return utf8;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

char32_t decodeCodePoint(std::string_view utf8, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data()) + i;
  // Requires i < utf8.size(). A truncated or invalid sequence consumes exactly one byte and yields
  // U+FFFD, so each call advances i by at least one.
  size_t len = validSequenceLength(p, utf8.size() - i);
  switch (len) {
    case 1: i += 1; return p[0];
    case 2: i += 2; return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: i += 3; return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4: i += 4; return ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default: i += 1; return 0xFFFD;
  }
}

void appendCodePoint(std::string& out, char32_t cp) {
  // Picks the one- to four-byte form from the value's range. U+20AC falls in the three-byte branch
  // and is written E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeWhitespace(char32_t cp) {
  // ASCII is answered without an ICU lookup (space, and tab through carriage return). Everything
  // else uses the White_Space property, which includes U+00A0 and U+2028.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string_view trimUnicodeWhitespace(std::string_view utf8) {
  size_t start = 0;
  // Decodes forward one code point at a time; start moves past a code point only when it is white
  // space.
  while (start < utf8.size()) {
    size_t j = start;
    if (!isUnicodeWhitespace(decodeCodePoint(utf8, j))) break;
    start = j;
  }
  size_t end = utf8.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(utf8[b]) & 0xC0) == 0x80) --b;
    size_t j = b;
    if (!isUnicodeWhitespace(decodeCodePoint(utf8, j))) break;
    end = b;
  }
  return utf8.substr(start, end - start);
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool hasPrefixAtIgnoreCaseAscii(std::string_view text, size_t at, std::string_view lowerPrefix) {
  // The length check comes before any indexing, so an `at` past the end, or a prefix longer than
  // what remains, gives false. Only `text` is lowered, so lowerPrefix must already be lower case.
  if (at > text.size() || text.size() - at < lowerPrefix.size()) return false;
  for (size_t k = 0; k < lowerPrefix.size(); ++k)
    if (lowerAscii(text[at + k]) != lowerPrefix[k]) return false;
  return true;
}

std::string_view trimCLocaleSpace(std::string_view text) {
  while (!text.empty() && isCLocaleSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isCLocaleSpace(text.back())) text.remove_suffix(1);
  return text;
}

// substr clamps to the text's length, so a prefix longer than the text compares unequal and
// nothing throws.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

namespace {

// Each level escapes everything the one before it does. The switch's default branch depends on
// '\'' being the only other character that `special` accepts.
enum class Escape { Text, DoubleQuote, AnyQuote };

// Runs without a character to escape are copied whole: a note of a megabyte
// is mostly such runs.
void appendEscaped(std::string& out, std::string_view text, Escape what) {
  auto special = [what](char c) {
    return c == '&' || c == '<' || c == '>' || (c == '"' && what != Escape::Text) ||
           (c == '\'' && what == Escape::AnyQuote);
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && !special(text[j])) ++j;
    // The run before the special character is appended in one call: for "a<b" that is "a", then
    // "&lt;", and the loop resumes at "b".
    out.append(text, i, j - i);
    if (j == text.size()) break;
    switch (text[j]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += "&#39;"; break;
    }
    i = j + 1;
  }
}

std::string escaped(std::string_view text, Escape what) {
  std::string out;
  // Reserves an extra eighth for entities, which grow one escaped byte to four to six bytes.
  out.reserve(text.size() + text.size() / 8);
  appendEscaped(out, text, what);
  return out;
}

}  // namespace

std::string escapeHtmlText(std::string_view text) { return escaped(text, Escape::Text); }

std::string escapeHtmlAttribute(std::string_view text) { return escaped(text, Escape::DoubleQuote); }

void appendHtmlAttributeEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text, Escape::DoubleQuote);
}

std::string escapeHtmlAttributeAnyQuote(std::string_view text) { return escaped(text, Escape::AnyQuote); }

}  // namespace corvane
