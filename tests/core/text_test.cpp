/*
 * Checks the UTF-8 and ASCII text helpers with small tables: strict validity, replacement of bad
 * bytes, counting and cutting by code point or byte, encoding at each length boundary, two
 * different trimming rules, ASCII-only case folding and prefix tests, and markup escaping for text
 * and attribute places. Each row's input is printed or traced when it fails.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Two rows put non-ASCII bytes after a long ASCII run, one valid and one invalid, so the check
// must still inspect the bytes after such a run.
TEST(Utf8, ValidityFollowsTheStrictRules) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"é€😀", true},
      {std::string(100, 'a') + "é", true},
      {"\xC3", false},                       // truncated
      {"\xC0\xAF", false},                   // overlong
      {"\xE0\x80\xAF", false},               // overlong, three bytes
      {"\xED\xA0\x80", false},               // surrogate
      {"\xF4\x90\x80\x80", false},           // above U+10FFFF
      {"\xFF", false},
      {std::string(64, 'a') + "\x80", false}, // stray continuation after a long ASCII run
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

TEST(Utf8, SanitizeReplacesEachBadByte) {
  // Each bad byte gets its own replacement character, including the lead byte cut off at the very
  // end; valid text passes through unchanged.
  EXPECT_EQ(sanitizeUtf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUtf8("ok é"), "ok é");
}

TEST(Utf8, CodePointCountsAndCuts) {
  // Counts characters, not bytes: the four characters take one to four bytes each.
  EXPECT_EQ(codePointCount("aé€😀"), 4u);
  EXPECT_EQ(prefixCodePoints("aé€😀", 2), "aé");
  EXPECT_EQ(prefixCodePoints("aé€😀", 0), "");
  // Asking for more code points than exist returns the whole text.
  EXPECT_EQ(prefixCodePoints("aé", 10), "aé");
  // A byte cut never splits a character.
  EXPECT_EQ(prefixBytesAtBoundary("a€b", 2), "a");
  EXPECT_EQ(prefixBytesAtBoundary("a€b", 4), "a€");
  EXPECT_EQ(prefixBytesAtBoundary("a€b", 99), "a€b");
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  std::string text = "aé€😀";
  std::string rebuilt;
  // decodeCodePoint advances i past what it read, so each loop step handles one character.
  for (size_t i = 0; i < text.size();) appendCodePoint(rebuilt, decodeCodePoint(text, i));
  EXPECT_EQ(rebuilt, text);
  size_t i = 0;
  EXPECT_EQ(decodeCodePoint("\xFF" "a", i), U'\uFFFD');
  // An invalid byte decodes to U+FFFD and advances by exactly one, so decoding resumes at 'a'.
  EXPECT_EQ(i, 1u);
}

// Each length boundary of the encoding, from both sides.
TEST(Utf8, AppendCodePointAtLengthBoundaries) {
  // Pairs sit on both sides of each length change, up to U+10FFFF, the highest code point.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\x7F', "\x7F"},         {U'\x80', "\xC2\x80"},         {U'\x7FF', "\xDF\xBF"},
      {U'\x800', "\xE0\xA0\x80"}, {U'\xFFFD', "\xEF\xBF\xBD"},   {U'\xFFFF', "\xEF\xBF\xBF"},
      {U'\x10000', "\xF0\x90\x80\x80"}, {U'\x10FFFF', "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    // Starting from 'a' shows the bytes are appended, not assigned.
    std::string out = "a";
    appendCodePoint(out, cp);
    EXPECT_EQ(out, "a" + std::string(bytes)) << static_cast<uint32_t>(cp);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  // No-break, ideographic and paragraph-separator spaces are trimmed from both ends, while the
  // inner space stays.
  EXPECT_EQ(trimUnicodeWhitespace(" \t\n\u00A0\u3000 x y \u2029\r"), "x y");
  // A zero-width space is not white space.
  EXPECT_EQ(trimUnicodeWhitespace("\u200Bx"), "\u200Bx");
  EXPECT_EQ(trimUnicodeWhitespace(" \u00A0 "), "");
}

// The C locale's six: a no-break space or a UTF-8 byte is content, and a
// vertical tab (which markup does not count) is white space.
TEST(Text, TrimsCLocaleSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n\r\v\fa b\f\v\r\n\t ", "a b"}, {"\u00A0x\u3000", "\u00A0x\u3000"},
      {"\x1F\x85x", "\x1F\x85x"},                 {" \v ", ""},
      {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(trimCLocaleSpace(in), out) << in;
}

TEST(Text, SmallHelpers) {
  // Only ASCII letters are lowered; É stays as it is.
  EXPECT_EQ(toLowerAscii("AbC-É"), "abc-É");
  EXPECT_TRUE(equalsIgnoreCaseAscii("APP", "app"));
  EXPECT_FALSE(equalsIgnoreCaseAscii("app", "apps"));
  struct PrefixCase {
    std::string_view text;
    size_t at;
    std::string_view lowerPrefix;
    bool found;
  };
  // Position equal to the length matches the empty prefix, one past it fails even for empty, and
  // the two-byte É does not match é because only ASCII is folded.
  for (const auto& c : {PrefixCase{"<BR/>", 0, "<br", true}, PrefixCase{"a<Hr>", 1, "<hr", true},
                        PrefixCase{"<b", 0, "<br", false}, PrefixCase{"<b", 2, "", true},
                        PrefixCase{"<b", 3, "", false}, PrefixCase{"&AMP;", 0, "&amp;", true},
                        PrefixCase{"\xC3\x89", 0, "\xC3\xA9", false}})
    EXPECT_EQ(hasPrefixAtIgnoreCaseAscii(c.text, c.at, c.lowerPrefix), c.found) << c.text << " at " << c.at;
  EXPECT_TRUE(startsWith("corvane", "cor"));
  EXPECT_TRUE(endsWith("x.jsonl", ".jsonl"));
  EXPECT_FALSE(endsWith("l", ".jsonl"));
  // Text escaping leaves double quotes alone.
  EXPECT_EQ(escapeHtmlText("a<b>&\"c\""), "a&lt;b&gt;&amp;\"c\"");
}

// Text content keeps both quotes, a double-quoted value escapes ", a value
// that may be single-quoted escapes ' as well; nothing is escaped twice.
TEST(Text, MarkupEscapingByPlace) {
  struct Case {
    std::string_view in, text, attribute, anyQuote;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"plain é ✦", "plain é ✦", "plain é ✦", "plain é ✦"},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
      {"say \"hi\"", "say \"hi\"", "say &quot;hi&quot;", "say &quot;hi&quot;"},
      {"it's", "it's", "it's", "it&#39;s"},
      {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
      {"'\"<>&'", "'\"&lt;&gt;&amp;'", "'&quot;&lt;&gt;&amp;'", "&#39;&quot;&lt;&gt;&amp;&#39;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeHtmlText(c.in), c.text);
    EXPECT_EQ(escapeHtmlAttribute(c.in), c.attribute);
    EXPECT_EQ(escapeHtmlAttributeAnyQuote(c.in), c.anyQuote);
    // The appending form must add exactly what escapeHtmlAttribute returns after the existing
    // text.
    std::string appended = "x=";
    appendHtmlAttributeEscaped(appended, c.in);
    EXPECT_EQ(appended, "x=" + std::string(c.attribute));
  }
}

}  // namespace
}  // namespace corvane
