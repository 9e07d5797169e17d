/*
 * Turns an HTML fragment into RichText runs for export. readHtml rejects oversized or too deeply
 * nested input and trims excess attributes before the Gumbo parser sees it, then hands the parsed
 * tree to HtmlWalker. The walker visits nodes depth-first on its own stack. It turns tags and a
 * few inline CSS declarations into a RunStyle, saves that style on entering each element and
 * restores it on leaving, so formatting stays inside its element. Text is collapsed as a browser
 * would, blocks and list items become lines ending in '\n', and inline base64 images become
 * attachments.
 */
#include <gumbo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "core/base64.h"
#include "core/text.h"
#include "export/auto_format.h"
#include "export/readers.h"

namespace corvane::exports {

namespace {

// Tags the depth estimate never counts as opening a level: elements with no end tag, plus ones
// whose end tag may be left out ("p", "li", "td"…), so "<p>a<p>b" does not read as two levels
// deep.
bool isVoid(std::string_view tag) {
  for (std::string_view v : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                             "source", "track", "wbr", "p", "li", "dt", "dd", "option", "tr", "td", "th"})
    if (tag == v) return true;
  return false;
}

// Deepest nesting of elements a naive reading of the tags gives; elements the
// parser closes by itself are not counted. Guards the parser's recursion.
int estimatedDepth(std::string_view html) {
  int depth = 0, deepest = 0;
  size_t i = 0;
  // The next '>' is looked up only once it lies behind: "<a<a<a…" without
  // one must not search to the end for every tag.
  size_t close = 0;
  bool closeKnown = false;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    size_t start = i;
    while (i < html.size() && std::isalnum(static_cast<unsigned char>(html[i]))) ++i;
    // A '<' not followed by letters (a lone "<", "<!--", "</ >", "<3") is not a tag.
    if (i == start) continue;
    std::string tag = toLowerAscii(html.substr(start, i - start));
    if (isVoid(tag)) continue;
    if (!closeKnown || (close != std::string_view::npos && close < i)) {
      close = html.find('>', i);
      closeKnown = true;
    }
    // A tag whose '>' follows a '/' ("<br/>", "<x />") is self-closing and opens no level.
    if (close != std::string_view::npos && close > 0 && html[close - 1] == '/') continue;
    // A stray closing tag never takes the depth below zero; "<div><b></b></div>" peaks at 2.
    if (closing) depth = std::max(0, depth - 1);
    else deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The HTML with attributes past the first `cap` of each start tag removed, or
// nothing when no tag has that many. The parser compares every attribute with
// all earlier ones of its element (duplicates are dropped), so 200,000
// attributes on one element would take minutes. One linear pass over the
// tags, read as the parser reads them (quoted and unquoted values, comments).
std::optional<std::string> withAttributesCapped(std::string_view html, size_t cap) {
  const size_t n = html.size();
  std::string out;
  size_t copied = 0;
  bool changed = false;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    size_t j = i + 1;
    // Comments are stepped over whole so a '<' inside one is not read as a tag; an unclosed
    // comment ends the scan.
    if (html.substr(j, 3) == "!--") {
      size_t end = html.find("-->", j + 3);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    // Only '<' followed by a letter starts a start tag; end tags and "<!doctype" are passed over.
    if (j >= n || !std::isalpha(static_cast<unsigned char>(html[j]))) {
      i = j;
      continue;
    }
    while (j < n && !isHtmlSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;  // the tag name
    size_t count = 0;
    for (;;) {
      while (j < n && (isHtmlSpace(html[j]) || html[j] == '/')) ++j;
      if (j >= n || html[j] == '>') break;
      const size_t start = j++;  // a name may begin with '='
      while (j < n && !isHtmlSpace(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=') ++j;
      size_t k = j;
      while (k < n && isHtmlSpace(html[k])) ++k;
      if (k < n && html[k] == '=') {
        ++k;
        while (k < n && isHtmlSpace(html[k])) ++k;
        // A quoted value runs to the matching quote, or to the end of the input when it is never
        // closed.
        if (k < n && (html[k] == '"' || html[k] == '\'')) {
          size_t end = html.find(html[k], k + 1);
          j = end == std::string_view::npos ? n : end + 1;
        } else {
          while (k < n && !isHtmlSpace(html[k]) && html[k] != '>') ++k;
          j = k;
        }
      }
      // Each attribute past the cap is cut from its first character to the end of its value, after
      // the text since the last cut (tag name, kept attributes, white space) is copied. With cap
      // 256, the 257th and later attributes vanish and the element keeps its first 256.
      if (++count > cap) {
        out.append(html.substr(copied, start - copied));
        copied = j;
        changed = true;
      }
    }
    i = j;
  }
  // Returning nothing spares a copy of the input when no element reaches the cap.
  if (!changed) return std::nullopt;
  out.append(html.substr(copied));
  return out;
}

// Real pages never come near it.
constexpr size_t kMaxAttributesPerElement = 256;
// A decoded image costs four bytes a pixel: a small file can claim gigabytes.
constexpr uint64_t kMaxImagePixels = 40'000'000;

// Reads "#rrggbb" (exactly six hex digits), rgb()/rgba() with comma- or space-separated channels,
// and five names. Any alpha is dropped and the result is opaque. "#FF8000" gives (1, 128/255, 0);
// "rgb(300, -5, 10)" clamps to (1, 0, 10/255).
std::optional<Color> parseCssColor(std::string_view v) {
  v = trimUnicodeWhitespace(v);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (v.size() == 7 && v[0] == '#') {
    int d[6];
    for (int i = 0; i < 6; ++i)
      if ((d[i] = hex(v[static_cast<size_t>(i) + 1])) < 0) return std::nullopt;
    return Color{(d[0] * 16 + d[1]) / 255.0, (d[2] * 16 + d[3]) / 255.0, (d[4] * 16 + d[5]) / 255.0, 1};
  }
  if (startsWith(v, "rgb")) {
    size_t open = v.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    double c[3] = {0, 0, 0};
    std::string rest(v.substr(open + 1));
    if (std::sscanf(rest.c_str(), "%lf , %lf , %lf", &c[0], &c[1], &c[2]) != 3 &&
        std::sscanf(rest.c_str(), "%lf %lf %lf", &c[0], &c[1], &c[2]) != 3)
      return std::nullopt;
    return Color{std::clamp(c[0], 0.0, 255.0) / 255, std::clamp(c[1], 0.0, 255.0) / 255, std::clamp(c[2], 0.0, 255.0) / 255, 1};
  }
  if (v == "black") return Color::black();
  if (v == "red") return Color{1, 0, 0, 1};
  if (v == "blue") return Color{0, 0, 1, 1};
  if (v == "green") return Color{0, 0.5, 0, 1};
  if (v == "gray" || v == "grey") return Color{0.5, 0.5, 0.5, 1};
  return std::nullopt;
}

// The few inline CSS declarations that change how text looks.
void applyStyleAttribute(std::string_view css, RunStyle& s) {
  size_t i = 0;
  while (i < css.size()) {
    size_t end = css.find(';', i);
    if (end == std::string_view::npos) end = css.size();
    std::string_view decl = css.substr(i, end - i);
    i = end + 1;
    size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = toLowerAscii(trimUnicodeWhitespace(decl.substr(0, colon)));
    std::string value = toLowerAscii(trimUnicodeWhitespace(decl.substr(colon + 1)));
    // Numeric weights fold to three steps: 100–599 → 400, 600–699 → 600, 700–900 → 700, so "550"
    // gives 400 and "800" gives 700.
    if (name == "font-weight") {
      if (value == "bold" || value == "bolder") s.weight = 700;
      else if (value == "normal" || value == "lighter") s.weight = 400;
      else if (int w = std::atoi(value.c_str()); w >= 100 && w <= 900) s.weight = w >= 600 ? (w >= 700 ? 700 : 600) : 400;
    } else if (name == "font-style") {
      // Any other font-style value, "normal" included, turns italic off.
      s.italic = value == "italic" || value == "oblique";
    } else if (name == "text-decoration" || name == "text-decoration-line") {
      // Decorations are only added here, so "none" leaves an inherited underline in place.
      if (value.find("underline") != std::string::npos) s.underline = true;
      if (value.find("line-through") != std::string::npos) s.strike = true;
    } else if (name == "color") {
      if (auto c = parseCssColor(value)) s.color = c;
    } else if (name == "background-color") {
      if (auto c = parseCssColor(value)) s.background = c;
    } else if (name == "font-size") {
      // "16px" becomes 12pt and "1.5em" 18pt. A number with no recognized unit ("150%") keeps the
      // inherited size, which is still clamped to 4–96pt. Zero, negative or non-numeric values
      // change nothing.
      double v = std::atof(value.c_str());
      if (v > 0) {
        if (endsWith(value, "px")) s.size = v * 0.75;
        else if (endsWith(value, "pt")) s.size = v;
        else if (endsWith(value, "em") || endsWith(value, "rem")) s.size = 12 * v;
        s.size = std::clamp(s.size, 4.0, 96.0);
      }
    } else if (name == "font-family") {
      // Only a monospaced-looking family changes the font role; any other family leaves it as
      // inherited.
      if (value.find("mono") != std::string::npos || value.find("courier") != std::string::npos)
        s.font = FontRole::Monospaced;
    }
  }
}

// An empty view stands both for a missing attribute and for an empty one.
std::string_view attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? std::string_view(a->value) : std::string_view();
}

// One open ul/ol: whether its items are numbered, and the number the last item got.
struct ListContext {
  bool ordered = false;
  int counter = 0;
};

// Builds `out` from a parsed tree in one walk. The private flags record what the last appended
// text ended with, so white space and line breaks are decided without looking back through the
// runs.
class HtmlWalker {
 public:
  RichText out;

  // Visits the tree without recursion. A Frame is entered the first time it reaches the top (next
  // == SIZE_MAX), then pushes one child per pass. On its last pass it ends its block, pre or list
  // and restores the style saved at entry.
  void walk(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      size_t next;  // next child to visit; SIZE_MAX before entering
      RunStyle saved;
      bool block;
      bool pre;
      bool list;
    };
    std::vector<Frame> stack;
    stack.push_back({root, SIZE_MAX, style_, false, false, false});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const GumboNode* node = f.node;
      // Text nodes have no children: they are written and dropped at once. Comments and other node
      // kinds are dropped just below.
      if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        text(node->v.text.text, node->type == GUMBO_NODE_WHITESPACE);
        stack.pop_back();
        continue;
      }
      if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE) {
        stack.pop_back();
        continue;
      }
      const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
      if (f.next == SIZE_MAX) {
        f.next = 0;
        f.saved = style_;
        // A skipped element restores the saved style, so nothing enter set carries over to its
        // siblings.
        if (node->type == GUMBO_NODE_ELEMENT && !enter(node->v.element, f.block, f.pre, f.list)) {
          style_ = f.saved;
          stack.pop_back();
          continue;
        }
      }
      if (f.next < children.length) {
        const auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
        // The child starts from the current style; its own Frame saves that style again when it is
        // entered.
        stack.push_back({child, SIZE_MAX, style_, false, false, false});
        continue;
      }
      // The closing form of endBlock ignores the marker-only state, so an empty "<li></li>" still
      // ends its marker's line.
      if (f.block) endBlock(true);
      if (f.pre) --preDepth_;
      if (f.list) lists_.pop_back();
      style_ = f.saved;
      stack.pop_back();
    }
    // No trailing line break after the last block.
    while (!out.runs().empty() && !out.runs().back().style.attachment) {
      auto& last = out.runs().back().text;
      while (!last.empty() && last.back() == '\n') last.pop_back();
      if (!last.empty()) break;
      out.runs().pop_back();
    }
  }

 private:
  // Starts an element; false skips it with its content.
  bool enter(const GumboElement& e, bool& block, bool& pre, bool& list) {
    const GumboTag tag = e.tag;
    // Scripts, metadata, embedded content and form controls are dropped together with everything
    // inside them.
    switch (tag) {
      case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE:
      case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT:
      case GUMBO_TAG_EMBED: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_CANVAS:
      case GUMBO_TAG_SELECT: case GUMBO_TAG_BUTTON: case GUMBO_TAG_INPUT: case GUMBO_TAG_TEXTAREA:
        return false;
      default: break;
    }
    if (std::string_view css = attribute(e, "style"); !css.empty()) {
      std::string lowered = toLowerAscii(css);
      // Only these two spellings of hidden content are recognized.
      if (lowered.find("display:none") != std::string::npos || lowered.find("display: none") != std::string::npos)
        return false;
    }
    // Built from the enclosing paragraph style and the open lists; it is used only when the
    // element turns out to be a block.
    auto para = std::make_shared<ParagraphStyle>(paragraphFor(tag));
    switch (tag) {
      case GUMBO_TAG_B: case GUMBO_TAG_STRONG: style_.weight = 700; break;
      case GUMBO_TAG_I: case GUMBO_TAG_EM: case GUMBO_TAG_CITE: case GUMBO_TAG_VAR: case GUMBO_TAG_DFN:
        style_.italic = true; break;
      case GUMBO_TAG_U: case GUMBO_TAG_INS: style_.underline = true; break;
      case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL: style_.strike = true; break;
      case GUMBO_TAG_CODE: case GUMBO_TAG_TT: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP:
        style_.font = FontRole::Monospaced; break;
      // A superscript is raised by a third of the size before it shrinks: at 12pt it sits 4pt up
      // at 9pt, and a subscript sits 3pt down at 9pt.
      case GUMBO_TAG_SUP: style_.baseline = style_.size / 3; style_.size *= 0.75; break;
      case GUMBO_TAG_SUB: style_.baseline = -style_.size / 4; style_.size *= 0.75; break;
      case GUMBO_TAG_MARK: style_.background = Color{1, 1, 0, 1}; break;
      case GUMBO_TAG_A: {
        std::string_view href = attribute(e, "href");
        if (!href.empty()) {
          style_.link = std::string(trimUnicodeWhitespace(href));
          style_.color = Color{0, 0.4, 0.8, 1};
          style_.underline = true;
        }
        break;
      }
      // br, hr and img produce their output here and have no children to walk.
      case GUMBO_TAG_BR: newline(); return false;
      case GUMBO_TAG_HR: endBlock(); return false;
      case GUMBO_TAG_IMG: image(e); return false;
      case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        // Cells of a row are separated by a tab.
        if (!atLineStart_) appendText("\t", style_);
        break;
      default: break;
    }
    // Inline CSS is applied after the tag's own formatting, so style="font-weight:normal" on a <b>
    // wins.
    if (std::string_view css = attribute(e, "style"); !css.empty()) applyStyleAttribute(css, style_);
    // Heading sizes override any CSS font-size, and headings are set bold.
    static constexpr double kHeadingSizes[] = {24, 18, 14.04, 12, 9.96, 8.04};
    if (tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6) {
      style_.size = kHeadingSizes[tag - GUMBO_TAG_H1];
      style_.weight = 700;
    }
    // A list is not a block itself. It ends the current line and pushes its context, which is
    // popped when its frame closes; its items make the lines.
    if (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) {
      endBlock();
      lists_.push_back({tag == GUMBO_TAG_OL, 0});
      list = true;
      return true;
    }
    if (tag == GUMBO_TAG_PRE) {
      style_.font = FontRole::Monospaced;
      ++preDepth_;
      pre = true;
    }
    // Each block starts on a fresh line and carries its paragraph style to all text inside it.
    if (isBlock(tag)) {
      endBlock();
      block = true;
      style_.paragraph = std::move(para);
      if (tag == GUMBO_TAG_LI) {
        // An li outside any list is treated as an unordered item in a fresh context.
        ListContext& l = lists_.empty() ? (lists_.push_back({}), lists_.back()) : lists_.back();
        // Numbered items count up from 1 within each list ("1.", "2." …); others get a bullet. The
        // marker and a tab open the line, without the link, so the marker is never clickable.
        std::string marker = l.ordered ? std::to_string(++l.counter) + "." : "\xE2\x80\xA2";
        RunStyle m = style_;
        m.link.clear();
        appendText(marker + "\t", m);
        // Set after appendText, which clears it, so a block opening inside this item continues the
        // marker's line.
        markerOnly_ = true;
      }
    }
    return true;
  }

  static bool isBlock(GumboTag tag) {
    switch (tag) {
      case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_LI: case GUMBO_TAG_BLOCKQUOTE:
      case GUMBO_TAG_PRE: case GUMBO_TAG_TR: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_NAV: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_ADDRESS:
      case GUMBO_TAG_TABLE: case GUMBO_TAG_CAPTION: case GUMBO_TAG_MAIN: case GUMBO_TAG_BODY:
      case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_DL: case GUMBO_TAG_FIELDSET:
        return true;
      default:
        return false;
    }
  }

  // Each open list adds 36pt of indent, and an item's first line hangs 18pt left of the rest for
  // the marker: one level gives 36/18, two give 72/54. Blockquotes add 30pt to what they inherit,
  // so nested quotes step further in.
  ParagraphStyle paragraphFor(GumboTag tag) const {
    ParagraphStyle p = style_.paragraph ? *style_.paragraph : ParagraphStyle();
    p.lists.clear();
    for (const auto& l : lists_) p.lists.push_back({l.ordered ? "{decimal}" : "{disc}"});
    double depthIndent = 36.0 * static_cast<double>(lists_.size());
    switch (tag) {
      case GUMBO_TAG_P:
        p.spacingBefore = 0;
        p.spacingAfter = 12;
        break;
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        p.spacingBefore = 12;
        p.spacingAfter = 6;
        break;
      case GUMBO_TAG_LI:
        p.headIndent = depthIndent;
        p.firstLineHeadIndent = depthIndent - 18;
        p.spacingAfter = 2;
        break;
      case GUMBO_TAG_BLOCKQUOTE:
        p.headIndent += 30;
        p.firstLineHeadIndent += 30;
        p.spacingAfter = 8;
        break;
      default:
        break;
    }
    return p;
  }

  void image(const GumboElement& e) {
    std::string_view src = trimUnicodeWhitespace(attribute(e, "src"));
    // Only images carried inline; an address elsewhere is never fetched.
    if (!startsWith(toLowerAscii(src.substr(0, 5)), "data:")) return;
    size_t comma = src.find(',');
    if (comma == std::string_view::npos) return;
    std::string header = toLowerAscii(src.substr(5, comma - 5));
    // Only base64 data with an "image/" type is accepted; percent-encoded data and other types are
    // skipped.
    if (header.find(";base64") == std::string::npos || !startsWith(header, "image/")) return;
    auto a = std::make_shared<Attachment>();
    // A failed or empty decode drops the image with no output.
    a->bytes = base64DecodeDataUri(src.substr(comma + 1)).value_or("");
    if (a->bytes.empty()) return;
    // The pixel check runs only when pngSize reports dimensions. 8000×6000 is 48,000,000 pixels,
    // over the limit, so placeholder text goes in instead.
    if (auto size = pngSize(a->bytes);
        size && static_cast<uint64_t>(size->first) * size->second > kMaxImagePixels) {
      // Said in the document rather than dropped without a trace.
      appendText("[image of " + std::to_string(size->first) + "×" + std::to_string(size->second) +
                     " pixels left out: too large]",
                 style_);
      return;
    }
    // An attachment gets a paragraph style even when it lies outside any block.
    if (!style_.paragraph) style_.paragraph = std::make_shared<ParagraphStyle>();
    out.appendAttachment(std::move(a), style_);
    atLineStart_ = false;
    endsWithSpace_ = false;
  }

  // Text goes through here so the line-start, trailing-space and marker-only flags track the end
  // of `out`. Runs without a paragraph share one default ParagraphStyle.
  void appendText(std::string_view t, const RunStyle& s) {
    if (t.empty()) return;
    RunStyle withPara = s;
    if (!withPara.paragraph) {
      static const auto kDefault = std::make_shared<ParagraphStyle>();
      withPara.paragraph = kDefault;
    }
    out.append(t, withPara);
    atLineStart_ = t.back() == '\n';
    endsWithSpace_ = t.back() == ' ';
    markerOnly_ = false;
  }

  void text(const char* raw, bool whitespaceOnly) {
    std::string_view t(raw);
    // Inside pre the text is kept as it is, line breaks included.
    if (preDepth_ > 0) {
      appendText(sanitizeUtf8(t), style_);
      return;
    }
    // Collapse white space as a browser does: one space between words, kept
    // with the text before it, none at the start of a line.
    std::string collapsed;
    collapsed.reserve(t.size());
    bool space = false;
    for (char c : t) {
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
        space = true;
        continue;
      }
      // At a line start, "  Hello \n world " becomes "Hello world ": the leading run is dropped,
      // inner runs become one space, and the trailing space is kept.
      if (space && !(collapsed.empty() && (atLineStart_ || endsWithSpace_))) collapsed += ' ';
      space = false;
      collapsed += c;
    }
    // A trailing space is kept after words. White space alone becomes one space only when the
    // output does not already end at a line start or in a space, as between "</b> <i>".
    if (space && (!collapsed.empty() || (!atLineStart_ && !endsWithSpace_ && !out.runs().empty()))) collapsed += ' ';
    if (collapsed.empty()) return;
    appendText(sanitizeUtf8(collapsed), style_);
    (void)whitespaceOnly;
  }

  void newline() {
    appendText("\n", style_);
  }

  // `closing`: the block ends here; otherwise a new block starts.
  void endBlock(bool closing = false) {
    // A block inside a list item ("<li><p>…") continues the marker's line.
    if (atLineStart_ || (markerOnly_ && !closing) || out.runs().empty()) return;
    // A line ends without the space collapsed at its end.
    auto& last = out.runs().back().text;
    // The collapsed space left at the end of the last run is removed (never from an attachment
    // run): "Hello " followed by a block end becomes "Hello\n".
    if (endsWithSpace_ && !last.empty() && last.back() == ' ' && !out.runs().back().style.attachment) last.pop_back();
    if (last.empty()) out.runs().pop_back();
    if (out.runs().empty()) {
      atLineStart_ = true;
      return;
    }
    // The break takes the last run's style, so it belongs to the paragraph it ends.
    appendText("\n", out.runs().back().style);
  }

  // Style for the next text; entering an element changes it and leaving restores it from the
  // frame.
  RunStyle style_;
  // Open lists, innermost last.
  std::vector<ListContext> lists_;
  // Number of open pre elements; white space is kept while it is above zero.
  int preDepth_ = 0;
  // The output ends at a line start; true while nothing has been written.
  bool atLineStart_ = true;
  // The output ends in a space, so the next text's leading white space is dropped.
  bool endsWithSpace_ = false;
  bool markerOnly_ = false;  // the line holds only a list marker so far
};

}  // namespace

// Both checks run on the raw input before parsing: the size first, then the naive depth estimate
// that keeps the parser's recursion bounded. The parser's output is freed once the walk is done.
Result<RichText> readHtml(std::string_view html) {
  if (html.size() > kMaxHtmlBytes) return fail("The selection is too large to export.");
  if (estimatedDepth(html) > kMaxNesting) return fail("The selection is nested too deeply to export.");
  std::string input = sanitizeUtf8(html);
  if (auto capped = withAttributesCapped(input, kMaxAttributesPerElement)) input = std::move(*capped);
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, input.data(), input.size());
  if (!output) return fail("The selection could not be read as HTML.");
  HtmlWalker walker;
  walker.walk(output->document);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return std::move(walker.out);
}

// Gives one run in the default style; invalid UTF-8 is sanitized and valid input is copied
// unchanged.
RichText readPlainText(std::string_view text) {
  RichText out;
  out.append(isValidUtf8(text) ? std::string(text) : sanitizeUtf8(text), RunStyle{});
  return out;
}

}  // namespace corvane::exports
