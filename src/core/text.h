#pragma once
// UTF-8 helpers. Lengths are in bytes unless the name says code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

bool isValidUtf8(std::string_view text);

// Replaces every invalid sequence by U+FFFD so the text can be stored and shown.
std::string sanitizeUtf8(std::string_view text);

size_t codePointCount(std::string_view utf8);

// The first `count` code points (the whole text when it is shorter).
std::string_view prefixCodePoints(std::string_view utf8, size_t count);

// Longest prefix of at most `maxBytes` bytes that does not split a code point.
std::string_view prefixBytesAtBoundary(std::string_view utf8, size_t maxBytes);

// Decodes one code point at `i` (advancing it); invalid bytes decode as U+FFFD.
char32_t decodeCodePoint(std::string_view utf8, size_t& i);
void appendCodePoint(std::string& out, char32_t cp);

// Unicode white space (White_Space property) including newlines.
bool isUnicodeWhitespace(char32_t cp);
std::string_view trimUnicodeWhitespace(std::string_view utf8);
// White space as the C locale's isspace has it (space \t \n \r \v \f), for
// machine-made text (addresses, links) where a no-break space is content.
// Markup's ASCII white space is one less: it has no vertical tab.
constexpr bool isCLocaleSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
std::string_view trimCLocaleSpace(std::string_view text);

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);
// Whether `lowerPrefix` (lower case ASCII) stands at byte `at` of `text`, the
// case of ASCII letters in `text` ignored: the markup scanners' tag and entity test.
bool hasPrefixAtIgnoreCaseAscii(std::string_view text, size_t at, std::string_view lowerPrefix);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// Markup escaping. Text content needs only & < >; a value between double
// quotes also needs "; a value that may sit between single quotes also needs
// ' (as "&#39;"). The same entities serve XML.
// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes stay.
std::string escapeHtmlText(std::string_view text);
// Also '"' -> "&quot;"; "'" stays.
std::string escapeHtmlAttribute(std::string_view text);
void appendHtmlAttributeEscaped(std::string& out, std::string_view text);
// Also "'" -> "&#39;", for values that may be single-quoted.
std::string escapeHtmlAttributeAnyQuote(std::string_view text);

}  // namespace corvane
