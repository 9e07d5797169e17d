// Rich text back to Markdown (the kind of each paragraph read from its
// style), and images taken out of rich text as files of their own.
#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "export/auto_format.h"
#include "export/auto_format_internal.h"

namespace corvane::exports {

using namespace auto_format_detail;

namespace {

// Only backslash, backtick, asterisk and square brackets are escaped, so "a*b" becomes "a\*b".
// Underscore, hash and other characters pass through unchanged.
std::string escapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '`': out += "\\`"; break;
      case '*': out += "\\*"; break;
      case '[': out += "\\["; break;
      case ']': out += "\\]"; break;
      default: out += c;
    }
  }
  return out;
}

// Removes "\t•\t", "1.\t" and the like from the start of a paragraph.
void stripListMarkerText(std::vector<Run>& runs) {
  // Walks runs from the start of the paragraph. Runs of white space alone are emptied and skipped,
  // and the first run with other content is the only one that may lose a marker.
  for (auto& run : runs) {
    // An image before any text means there is no marker to remove.
    if (run.style.attachment) return;
    std::string_view t = run.text;
    size_t p = 0;
    while (p < t.size() && (t[p] == '\t' || t[p] == ' ')) ++p;
    if (p == t.size()) {
      run.text.clear();
      continue;
    }
    // First the shared bullets are tried, then three further bullet byte sequences, then
    // numbering. Whatever matches first sets m, the marker's length in bytes.
    size_t m = bulletAt(t, p);
    if (!m) {
      for (std::string_view b : {"\xE2\x97\xA6", "\xE2\x80\xA3", "\xE2\x81\x83"})
        if (t.substr(p, b.size()) == b) m = b.size();
    }
    if (!m && p < t.size()) {
      // "12." or a single letter "a." as the numbering of the source.
      size_t q = p;
      while (q < t.size() && isDigit(t[q]) && q - p < 9) ++q;
      // With no digits, one ASCII letter may stand as the number, as in "b)".
      if (q == p && std::isalpha(static_cast<unsigned char>(t[p]))) q = p + 1;
      // The marker includes its dot or parenthesis: "12." at p gives q = p + 2 and m = 3.
      if (q > p && q < t.size() && (t[q] == '.' || t[q] == ')')) m = q + 1 - p;
    }
    if (!m) return;
    size_t end = p + m;
    // The marker must be followed by a tab, a space or the end of the run, so "1.5" and "a.m."
    // keep their text.
    if (end < t.size() && t[end] != '\t' && t[end] != ' ') return;
    while (end < t.size() && (t[end] == '\t' || t[end] == ' ')) ++end;
    // The marker and all white space around it go, so "\t1.\tItem" becomes "Item".
    run.text.erase(0, end);
    return;
  }
}

}  // namespace

// Each paragraph becomes one Markdown line. A run of empty paragraphs gives one blank line. Each
// non-list paragraph is followed by a blank line and resets the numbering, while consecutive list
// paragraphs share counters so their numbers run on.
std::string AutoFormat::richTextToMarkdown(const RichText& text) {
  std::vector<std::string> lines;
  std::vector<int> counters;
  for (const auto& para : text.paragraphs()) {
    // The run at the first character that is not white space decides the kind.
    const Run* lead = nullptr;
    for (const auto& run : para.runs) {
      // A run counts when it holds an image or anything besides Unicode white space.
      if (run.style.attachment || !trimUnicodeWhitespace(run.text).empty()) {
        lead = &run;
        break;
      }
    }
    if (!lead) {
      // A blank line is added only when the last line is not blank already, so several empty
      // paragraphs collapse into one.
      if (lines.empty() || !lines.back().empty()) lines.emplace_back();
      continue;
    }
    const RunStyle& s = lead->style;
    // The paragraph is a list item when its lead run's paragraph style names at least one list.
    const bool isList = s.paragraph && !s.paragraph->lists.empty();
    // The runs are copied so that stripping the marker leaves the source text untouched.
    std::vector<Run> runs = para.runs;
    // A list paragraph's text starts with the marker its source drew; the
    // Markdown marker replaces it.
    if (isList) stripListMarkerText(runs);
    std::string inlineText;
    for (const auto& run : runs) {
      std::string piece;
      if (run.style.attachment) {
        piece = "![Embedded image]";
      } else {
        piece = escapeMarkdown(run.text);
        // Monospaced runs get backticks and no emphasis. Otherwise italic wraps first and bold
        // goes outside it, so bold italic text comes out as ***text***.
        if (run.style.font == FontRole::Monospaced) {
          piece = "`" + piece + "`";
        } else {
          if (run.style.italic) piece = "*" + piece + "*";
          if (run.style.bold()) piece = "**" + piece + "**";
        }
      }
      // Only http and https links become Markdown links. An image run keeps its link too, giving
      // [![Embedded image]](url).
      if (startsWith(run.style.link, "http://") || startsWith(run.style.link, "https://"))
        piece = "[" + piece + "](" + run.style.link + ")";
      inlineText += piece;
    }
    if (isList) {
      const auto& lists = s.paragraph->lists;
      // The number of nested lists gives the depth: one list is depth 0, and two lists give depth
      // 1 with two spaces of indent.
      int depth = static_cast<int>(lists.size()) - 1;
      std::string format = toLowerAscii(lists.back().markerFormat);
      // The innermost list's marker format decides, in any letter case: a format naming decimal,
      // roman or alpha counts as numbered.
      bool numbered = format.find("decimal") != std::string::npos || format.find("roman") != std::string::npos ||
                      format.find("alpha") != std::string::npos;
      std::string l(static_cast<size_t>(depth) * 2, ' ');
      l += listMarkerText(numbered, depth, counters, true);
      if (!numbered) {
        // Bullets still drop deeper counters so numbering below restarts.
        counters.resize(std::min(counters.size(), static_cast<size_t>(depth) + 1));
      }
      l += ' ';
      l += inlineText;
      lines.push_back(std::move(l));
      continue;
    }
    std::string prefix;
    // Size alone makes a level-1 heading at 24 points or more. Levels 2 and 3 also need bold, at
    // 18 and 15 points, so a bold 16-point line becomes "### text".
    if (s.size >= 24) prefix = "# ";
    else if (s.bold() && s.size >= 18) prefix = "## ";
    else if (s.bold() && s.size >= 15) prefix = "### ";
    lines.push_back(prefix + inlineText);
    lines.emplace_back();
    counters.clear();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Text made only of empty paragraphs gives a single line break, while empty text gives an empty
  // string.
  if (lines.empty()) return text.empty() ? std::string() : std::string("\n");
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// The leading signature bytes are compared for each format in turn; anything unmatched, including
// empty input, is "bin".
std::string_view sniffExtension(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return "png";
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpg";
  if (startsWith(b, "GIF8")) return "gif";
  if (b.size() >= 12 && startsWith(b, "RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (startsWith(b, "%PDF")) return "pdf";
  return "bin";
}

std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::string_view b) {
  // Needs the full 8-byte PNG signature and an IHDR chunk at offset 12. Width and height are the
  // big-endian 32-bit values at offsets 16 and 20.
  if (b.size() < 24 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || b.substr(12, 4) != "IHDR")
    return std::nullopt;
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
  };
  return std::make_pair(be32(16), be32(20));
}

// Each image run with bytes becomes an 11-point, secondary-coloured, slanted note naming its file,
// such as "<base>_image1.png", numbered in order, and its bytes go to the file list. An image
// without bytes becomes a note with no file and takes no number.
AutoFormat::Detached AutoFormat::detachImages(const RichText& text, std::string_view baseName) {
  Detached out;
  // Without images, the text is returned whole and with no files.
  if (!text.hasAttachments()) {
    out.text = text;
    return out;
  }
  int extracted = 0;
  for (const auto& run : text.runs()) {
    if (!run.style.attachment) {
      out.text.append(run.text, run.style);
      continue;
    }
    std::string placeholder;
    const std::string& bytes = run.style.attachment->bytes;
    if (!bytes.empty()) {
      std::string name = std::string(baseName) + "_image" + std::to_string(++extracted) + "." +
                         std::string(sniffExtension(bytes));
      placeholder = "[Image: " + name + "]";
      out.files.emplace_back(std::move(name), bytes);
    } else {
      placeholder = "[Image could not be exported]";
    }
    RunStyle s = run.style;
    s.attachment.reset();
    s.font = FontRole::System;
    s.fontName.clear();
    s.size = 11;
    s.weight = 400;
    s.italic = false;
    // The slant comes from obliqueness rather than italic; the docx writer shows any positive
    // obliqueness as italic.
    s.obliqueness = 0.15;
    s.color = Color::secondaryLabel();
    out.text.append(placeholder, s);
  }
  return out;
}

}  // namespace corvane::exports
