// Auto-format's reading: loosely typed plain text as lines, then as blocks
// (title, headings, lists, quotes, code, paragraphs).
#include "export/auto_format.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.h"
#include "export/auto_format_internal.h"

namespace corvane::exports {

namespace {

// Position after the white space starting at `pos`.
size_t skipWs(std::string_view s, size_t pos) {
  // ASCII white space (space, and tab through carriage return) is tested inline; only non-ASCII
  // bytes are decoded and passed to isUnicodeWhitespace.
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 9 && c <= 13)) {
        ++pos;
        continue;
      }
      return pos;
    }
    size_t next = pos;
    if (!isUnicodeWhitespace(decodeCodePoint(s, next))) return pos;
    pos = next;
  }
  return pos;
}


}  // namespace

namespace auto_format_detail {

// Length of a bullet character at `pos` (0 when there is none).
size_t bulletAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  char c = s[pos];
  // '-' and '*' take one byte. The table's entries are matched as whole multibyte sequences, and
  // the length returned lets callers step over a marker in one move.
  if (c == '-' || c == '*') return 1;
  static constexpr std::array<std::string_view, 5> kMulti = {"\xE2\x80\xA2", "\xC2\xB7", "\xE2\x80\x93",
                                                             "\xE2\x80\x94", "\xE2\x96\xAA"};
  for (auto m : kMulti)
    if (s.substr(pos, m.size()) == m) return m.size();
  return 0;
}

// Numbered items keep one counter per level in the caller's vector. Reaching level l truncates
// deeper counters, so a sublist restarts at 1 while outer levels continue. With counters {2}, a
// level-1 item makes them {2,1} and returns "1."; a level-0 item after it makes them {3}.
std::string listMarkerText(bool ordered, int level, std::vector<int>& counters, bool markdown) {
  // Bullets use no counter. Non-markdown markers carry two trailing spaces of their own; markdown
  // markers carry none.
  if (!ordered) return markdown ? "-" : "\xE2\x80\xA2  ";
  auto l = static_cast<size_t>(level);
  if (counters.size() < l + 1) counters.resize(l + 1, 0);
  counters.resize(l + 1);
  ++counters[l];
  return std::to_string(counters[l]) + (markdown ? "." : ".  ");
}

}  // namespace auto_format_detail

using namespace auto_format_detail;

namespace {


struct Marker {
  bool found = false;
  // Set for a digit marker, clear for a bullet.
  bool number = false;
  size_t textStart = 0;  // after the marker and the white space that follows it
};

// "^\s*(?:bullet|\d+[.)])\s+"
Marker listMarker(std::string_view s) {
  // Leading white space is allowed. A number needs digits and then '.' or ')', and any marker must
  // be followed by white space: "12) x" is a marker, while "1.5" and "-x" are not.
  size_t p = skipWs(s, 0);
  Marker m;
  if (size_t n = bulletAt(s, p)) {
    p += n;
  } else if (p < s.size() && isDigit(s[p])) {
    while (p < s.size() && isDigit(s[p])) ++p;
    if (p >= s.size() || (s[p] != '.' && s[p] != ')')) return m;
    ++p;
    m.number = true;
  } else {
    return m;
  }
  size_t after = skipWs(s, p);
  if (after == p) return m;
  m.found = true;
  m.textStart = after;
  return m;
}

// A list line: the marker, white space, then something that is not white space.
struct ListLine {
  bool is = false;
  bool number = false;
};
ListLine listLine(std::string_view s) {
  Marker m = listMarker(s);
  // A marker with nothing after its white space, such as "- ", is not a list line.
  if (!m.found || m.textStart >= s.size()) return {};
  return {true, m.number};
}

size_t leadingHashes(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == '#') ++n;
  return n;
}

// "^#{1,6}\s+"
bool headingStart(std::string_view s) {
  size_t n = leadingHashes(s);
  // skipWs must move past the hashes, which proves that white space follows them; "##x" and
  // "#######" are not heading starts.
  return n >= 1 && n <= 6 && skipWs(s, n) > n;
}

// "^(#{1,6})\s+(.*\S)": the level and group 2.
bool headingMark(std::string_view s, int& level, std::string_view& text) {
  size_t n = leadingHashes(s);
  if (n < 1 || n > 6) return false;
  size_t after = skipWs(s, n);
  // A line of only hashes and white space is a heading start but not a heading; paragraphBlock
  // keeps such a line as text.
  if (after == n || after == s.size()) return false;
  std::string_view rest = trimUnicodeWhitespace(s.substr(after));
  if (rest.empty()) return false;
  level = static_cast<int>(n);
  text = rest;
  return true;
}

bool startsWithFence(std::string_view t) { return startsWith(t, "```") || startsWith(t, "~~~"); }

bool onlyOf(std::string_view t, std::string_view chars) {
  // Needs at least two characters, all drawn from chars: "==" or "-=-" qualifies, a lone "-" does
  // not.
  return t.size() >= 2 && t.find_first_not_of(chars) == std::string_view::npos;
}

bool endsWithSentenceMark(std::string_view t) {
  return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?');
}

std::vector<std::string_view> splitWords(std::string_view t) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // Splits on the same white space as skipWs, so runs of white space produce no empty words.
  while (i < t.size()) {
    i = skipWs(t, i);
    if (i >= t.size()) break;
    size_t start = i;
    while (i < t.size()) {
      size_t next = i;
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c < 0x80) {
        if (c == ' ' || (c >= 9 && c <= 13)) break;
        ++i;
        continue;
      }
      if (isUnicodeWhitespace(decodeCodePoint(t, next))) break;
      i = next;
    }
    words.push_back(t.substr(start, i - start));
  }
  return words;
}

bool isMinorWord(std::string_view word) {
  static constexpr std::array<std::string_view, 17> kMinor = {"a",  "an", "the", "and", "or",   "of",
                                                              "to", "in", "on",  "for", "at",   "by",
                                                              "with", "from", "as", "but", "nor"};
  // No word longer than four bytes is in the list, which spares the lower-casing for most words.
  // The comparison ignores ASCII case, so "The" is minor.
  if (word.size() > 4) return false;
  std::string lower = toLowerAscii(word);
  return std::find(kMinor.begin(), kMinor.end(), lower) != kMinor.end();
}

bool isUpperOrNumber(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  // Title-case letters and every numeric category count as capitalised, so a word that starts with
  // a digit does not lower the title-case ratio.
  if (u_isupper(static_cast<UChar32>(cp)) || u_istitle(static_cast<UChar32>(cp))) return true;
  int8_t cat = static_cast<int8_t>(u_charType(static_cast<UChar32>(cp)));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// At least one letter, and no letter changes when upper-cased.
bool allLettersUpper(std::string_view t) {
  bool letter = false;
  for (size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      // Any ASCII lower-case letter fails at once. Digits and punctuation neither count as letters
      // nor fail, so "TO-DO 3:" passes and "123" fails for want of a letter.
      if (c >= 'a' && c <= 'z') return false;
      if (c >= 'A' && c <= 'Z') letter = true;
      ++i;
      continue;
    }
    // A non-ASCII letter passes when upper-casing leaves it unchanged, which holds for letters of
    // caseless scripts as well as for capitals.
    auto cp = static_cast<UChar32>(decodeCodePoint(t, i));
    if (u_isalpha(cp)) {
      letter = true;
      if (u_toupper(cp) != cp) return false;
    }
  }
  return letter;
}


void addLine(std::vector<std::string>& lines, std::string_view line, bool& lastBlank) {
  // Only U+0020 is removed at the end.
  size_t end = line.find_last_not_of(' ');
  line = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
  // A line of only white space becomes one empty line, and lastBlank collapses a run of blank
  // lines into one.
  if (trimUnicodeWhitespace(line).empty()) {
    if (!lastBlank) lines.emplace_back();
    lastBlank = true;
    return;
  }
  lines.emplace_back(line);
  lastBlank = false;
}

}  // namespace

std::vector<std::string> AutoFormat::prepareLines(std::string_view text) {
  std::vector<std::string> lines;
  bool lastBlank = true;  // blank lines at the start are dropped
  std::string line;
  size_t i = 0;
  while (i <= text.size()) {
    // Stops at each line break and each tab. A tab becomes four spaces without ending the line, so
    // "a", tab, "b" becomes "a    b".
    size_t end = text.find_first_of("\r\n\t", i);
    if (end == std::string_view::npos) {
      line.append(text.substr(i));
      addLine(lines, line, lastBlank);
      break;
    }
    line.append(text.substr(i, end - i));
    if (text[end] == '\t') {
      line.append("    ");
      i = end + 1;
      continue;
    }
    addLine(lines, line, lastBlank);
    line.clear();
    i = end + 1;
    // A CR LF pair ends one line, not two; a lone CR also ends a line.
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
    // Text that ends in a line break stops here; the blank line added is removed with the other
    // trailing blanks below.
    if (i == text.size()) {
      addLine(lines, "", lastBlank);
      break;
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool AutoFormat::isTitleCase(const std::vector<std::string_view>& words) {
  // Minor words are left out of both counts. One significant word must be capitalised; with more,
  // at least 60% must be. "War and Peace" scores 2 of 2, while "Notes on the old house" scores 1
  // of 3 and fails.
  size_t significant = 0, capitalised = 0;
  for (auto w : words) {
    if (isMinorWord(w)) continue;
    ++significant;
    size_t i = 0;
    // Only the first code point of each word is tested.
    if (isUpperOrNumber(decodeCodePoint(w, i))) ++capitalised;
  }
  if (significant == 0) return false;
  if (significant == 1) return capitalised == 1;
  return static_cast<double>(capitalised) / static_cast<double>(significant) >= 0.6;
}

bool AutoFormat::looksLikeHeading(std::string_view line) {
  std::string_view t = trimUnicodeWhitespace(line);
  // A heading has at most 64 code points and 9 words and does not end in '.', '!' or '?'. Within
  // those limits, all capitals, a trailing ':' or title case is enough, so "Next steps:"
  // qualifies.
  if (codePointCount(t) > 64 || endsWithSentenceMark(t)) return false;
  auto words = splitWords(t);
  if (words.empty() || words.size() > 9) return false;
  return allLettersUpper(t) || endsWith(t, ":") || isTitleCase(words);
}

bool AutoFormat::looksLikeTitle(std::string_view line) {
  std::string_view t = trimUnicodeWhitespace(line);
  // A title allows up to 80 code points and 12 words. The heading test is also tried, so an
  // all-capital line of up to 9 words counts as well.
  if (t.empty() || codePointCount(t) > 80 || endsWithSentenceMark(t)) return false;
  auto words = splitWords(t);
  if (words.size() > 12) return false;
  return isTitleCase(words) || looksLikeHeading(line);
}

namespace {

// A fenced block: the lines up to the closing fence (or the end).
Block fencedCode(const std::vector<std::string>& lines, size_t& i) {
  const size_t n = lines.size();
  std::vector<std::string> code;
  // Skips the opening fence line along with any text after its marks. A line starting with either
  // fence closes the block.
  ++i;
  while (i < n && !startsWithFence(trimUnicodeWhitespace(lines[i]))) code.push_back(lines[i++]);
  // Without a closing fence the rest of the text becomes code.
  if (i < n) ++i;  // the closing fence
  return Block::code(std::move(code));
}

// The run of ">" lines, each without its mark and the space after it.
Block quoteBlock(const std::vector<std::string>& lines, size_t& i) {
  const size_t n = lines.size();
  std::vector<std::string> quote;
  while (i < n && startsWith(trimUnicodeWhitespace(lines[i]), ">")) {
    const std::string& q = lines[i++];
    // skipWs lands on the '>' because the caller saw the trimmed line start with it. At most one
    // white-space code point after it is removed, so ">  x" keeps " x".
    size_t p = skipWs(q, 0) + 1;  // past ">"
    if (p < q.size()) {
      size_t next = p;
      if (isUnicodeWhitespace(decodeCodePoint(q, next))) p = next;
    }
    quote.emplace_back(q.substr(p));
  }
  return Block::quote(std::move(quote));
}

// The run of list lines of the same kind (bullets or numbers); two leading
// spaces are one level.
Block listBlock(const std::vector<std::string>& lines, size_t& i, bool numbered) {
  const size_t n = lines.size();
  std::vector<ListItem> items;
  while (i < n) {
    ListLine l = listLine(lines[i]);
    // The run stops at the first line that is not a list line, or at a switch between bullets and
    // numbers, which starts a new list block.
    if (!l.is || l.number != numbered) break;
    const std::string& s = lines[i];
    size_t spaces = s.find_first_not_of(' ');
    if (spaces == std::string::npos) spaces = s.size();
    // Only leading U+0020 spaces count (tabs are already spaces), two per level, capped at 3: six
    // spaces give level 3, and so do eight.
    items.push_back({static_cast<int>(std::min<size_t>(spaces / 2, 3)), s.substr(listMarker(s).textStart)});
    ++i;
  }
  return Block::list(numbered, std::move(items));
}

// The lines up to a blank line or the start of another block; one line that
// looks like a heading is one.
Block paragraphBlock(const std::vector<std::string>& lines, size_t& i, std::string_view t) {
  const size_t n = lines.size();
  auto isUnderline = [&](size_t k, std::string_view chars) { return k < n && onlyOf(trimUnicodeWhitespace(lines[k]), chars); };
  std::vector<std::string> para;
  while (i < n) {
    std::string_view pt = trimUnicodeWhitespace(lines[i]);
    if (pt.empty() || listLine(lines[i]).is || startsWith(pt, ">") || startsWith(pt, "```") ||
        headingStart(lines[i]))
      break;
    // The first line is exempt because parse has already ruled out an underline below it; a later
    // line with an underline is left for parse to make a heading.
    if (!para.empty() && isUnderline(i + 1, "=-")) break;
    para.emplace_back(pt);
    ++i;
  }
  if (para.empty()) {
    // A heading start that is not a heading ("#" and a no-break space): keep
    // it as a line of text so the walk moves on.
    para.emplace_back(t);
    ++i;
  }
  // A one-line paragraph that reads as a heading becomes a level-2 heading without its trailing
  // ':', so "Next steps:" becomes "Next steps".
  if (para.size() == 1 && AutoFormat::looksLikeHeading(para[0])) {
    std::string h = para[0];
    if (endsWith(h, ":")) h.pop_back();
    return Block::heading(2, std::move(h));
  }
  return Block::paragraph(std::move(para));
}

// A first heading, or a first one-line paragraph that reads as a title, is
// the title.
void promoteTitle(std::vector<Block>& blocks) {
  if (blocks.empty()) return;
  Block& b = blocks.front();
  // Only the first block is considered, and a heading of any level there becomes the title.
  if (b.kind == Block::Kind::Heading) {
    b = Block::title(std::move(b.text));
  } else if (b.kind == Block::Kind::Paragraph && b.lines.size() == 1 && AutoFormat::looksLikeTitle(b.lines[0])) {
    b = Block::title(std::move(b.lines[0]));
  }
}

}  // namespace

std::vector<Block> AutoFormat::parse(std::string_view text) {
  const std::vector<std::string> lines = prepareLines(text);
  std::vector<Block> blocks;
  const size_t n = lines.size();
  size_t i = 0;
  auto isUnderline = [&](size_t k, std::string_view chars) { return k < n && onlyOf(trimUnicodeWhitespace(lines[k]), chars); };
  while (i < n) {
    const std::string& line = lines[i];
    std::string_view t = trimUnicodeWhitespace(line);
    if (t.empty()) {
      ++i;
      continue;
    }
    // Fences are tested first, so a fenced block consumes its lines, '#' lines included, before
    // any other test sees them.
    if (startsWithFence(t)) {
      blocks.push_back(fencedCode(lines, i));
      continue;
    }
    int level = 0;
    std::string_view headingText;
    if (headingMark(line, level, headingText)) {
      // Levels 4 to 6 are folded into 3.
      blocks.push_back(Block::heading(std::min(level, 3), std::string(headingText)));
      ++i;
      continue;
    }
    // A text line above a line of two or more '=' is a level-1 heading, and both lines are
    // consumed.
    if (isUnderline(i + 1, "=")) {
      blocks.push_back(Block::heading(1, std::string(t)));
      i += 2;
      continue;
    }
    const ListLine first = listLine(line);
    // A line of '-' below a list item does not make that item a heading, so the item still starts
    // a list.
    if (isUnderline(i + 1, "-") && !first.is) {
      blocks.push_back(Block::heading(2, std::string(t)));
      i += 2;
      continue;
    }
    if (startsWith(t, ">")) {
      blocks.push_back(quoteBlock(lines, i));
      continue;
    }
    if (first.is) {
      blocks.push_back(listBlock(lines, i, first.number));
      continue;
    }
    blocks.push_back(paragraphBlock(lines, i, t));
  }
  // Promotion runs once all blocks are built, so it sees the first block whatever kind it is.
  promoteTitle(blocks);
  return blocks;
}

}  // namespace corvane::exports
