// Auto-format's output: the blocks as styled rich text (title, headings,
// lists, quotes, code, paragraphs), or as Markdown.
#include <algorithm>
#include <array>
#include <memory>

#include "export/auto_format.h"
#include "export/auto_format_internal.h"

namespace corvane::exports {

using auto_format_detail::listMarkerText;

namespace {

// Every paragraph style made here indents its first and following lines equally and carries a line
// spacing of 2, which the docx writer turns into 280 (240 + 2 × 20).
std::shared_ptr<const ParagraphStyle> paragraphStyle(double before, double after, double indent) {
  auto p = std::make_shared<ParagraphStyle>();
  p->spacingBefore = before;
  p->spacingAfter = after;
  p->firstLineHeadIndent = indent;
  p->headIndent = indent;
  p->lineSpacing = 2;
  return p;
}

RunStyle font(double size, int weight, FontRole role = FontRole::System) {
  RunStyle s;
  s.font = role;
  s.size = size;
  s.weight = weight;
  return s;
}

// Puts a single line break between lines and none after the last; each caller adds the closing
// break so that each block ends its own paragraph.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Each block becomes runs ending in a line break, so each title, heading, quote, code and
// paragraph block is one paragraph of the result, and each list item is a paragraph of its own.
// The five fixed styles are built once and shared by all calls, while the four list styles are
// rebuilt on each call.
RichText AutoFormat::renderBlocks(const std::vector<Block>& blocks) {
  static const auto kTitlePara = paragraphStyle(0, 12, 0);
  static const auto kHeadingPara = paragraphStyle(12, 6, 0);
  static const auto kQuotePara = paragraphStyle(4, 8, 18);
  static const auto kCodePara = paragraphStyle(4, 8, 12);
  static const auto kBodyPara = paragraphStyle(0, 8, 0);
  std::array<std::shared_ptr<const ParagraphStyle>, 4> listParas;
  // List level l indents by l × 18 + 16 points, which gives 16, 34, 52 and 70 for levels 0 to 3.
  for (int l = 0; l < 4; ++l) listParas[static_cast<size_t>(l)] = paragraphStyle(0, 4, l * 18 + 16);

  RichText out;
  for (const auto& b : blocks) {
    switch (b.kind) {
      case Block::Kind::Title: {
        RunStyle s = font(22, 700);
        s.paragraph = kTitlePara;
        out.append(b.text + "\n", s);
        break;
      }
      case Block::Kind::Heading: {
        // Levels 1 and 2 share 16 points; level 3, and any higher level, gets 14.
        RunStyle s = font(b.level <= 2 ? 16 : 14, 600);
        s.paragraph = kHeadingPara;
        out.append(b.text + "\n", s);
        break;
      }
      case Block::Kind::List: {
        // Counters live per block, so each list block starts its numbering afresh.
        std::vector<int> counters;
        for (const auto& item : b.items) {
          RunStyle s = font(12, 400);
          // Levels outside 0…3 are clamped only to pick the indent; the marker still gets the raw
          // level.
          s.paragraph = listParas[static_cast<size_t>(std::clamp(item.level, 0, 3))];
          out.append(listMarkerText(b.ordered, item.level, counters, false) + item.text + "\n", s);
        }
        break;
      }
      case Block::Kind::Quote: {
        RunStyle s = font(12, 400);
        s.italic = true;
        s.color = Color::secondaryLabel();
        s.paragraph = kQuotePara;
        out.append(joinLines(b.lines) + "\n", s);
        break;
      }
      case Block::Kind::Code: {
        RunStyle s = font(11.5, 400, FontRole::Monospaced);
        s.color = Color::secondaryLabel();
        s.paragraph = kCodePara;
        out.append(joinLines(b.lines) + "\n", s);
        break;
      }
      case Block::Kind::Paragraph: {
        RunStyle s = font(12, 400);
        s.paragraph = kBodyPara;
        out.append(joinLines(b.lines) + "\n", s);
        break;
      }
    }
  }
  return out;
}

RichText AutoFormat::renderRichText(std::string_view text) { return renderBlocks(parse(text)); }

std::string AutoFormat::renderMarkdownBlocks(const std::vector<Block>& blocks) {
  std::string out;
  auto line = [&](std::string_view a, std::string_view b = {}) {
    out.append(a);
    out.append(b);
    out += '\n';
  };
  for (const auto& b : blocks) {
    switch (b.kind) {
      case Block::Kind::Title:
        line("# ", b.text);
        break;
      case Block::Kind::Heading:
        // Levels above 6 are capped at six hashes, and level 2 gives "## text".
        out.append(static_cast<size_t>(std::min(b.level, 6)), '#');
        line(" ", b.text);
        break;
      case Block::Kind::List: {
        std::vector<int> counters;
        for (const auto& item : b.items) {
          // Two spaces of indent per level, so a level-2 item starts at column 4.
          out.append(static_cast<size_t>(item.level) * 2, ' ');
          out += listMarkerText(b.ordered, item.level, counters, true);
          line(" ", item.text);
        }
        break;
      }
      case Block::Kind::Quote:
        for (const auto& l : b.lines) line("> ", l);
        break;
      case Block::Kind::Code:
        line("```");
        for (const auto& l : b.lines) line(l);
        line("```");
        break;
      case Block::Kind::Paragraph:
        // Two trailing spaces make a hard line break in Markdown. Every line but the last gets
        // them, so the paragraph keeps its line breaks instead of being joined into one line.
        for (size_t i = 0; i < b.lines.size(); ++i) line(b.lines[i], i + 1 < b.lines.size() ? "  " : "");
        break;
    }
    // A blank line after each block keeps it apart from the next.
    out += '\n';
  }
  // Trailing empty lines go; one line break ends the text.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // With no blocks at all, the result is a single line break.
  out += '\n';
  return out;
}

std::string AutoFormat::renderMarkdown(std::string_view text) { return renderMarkdownBlocks(parse(text)); }

}  // namespace corvane::exports
