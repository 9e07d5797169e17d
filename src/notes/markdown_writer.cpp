// Writing Markdown notes: the editor's markup back to Markdown, keeping the
// bytes of every block whose rendering did not change.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "core/text.h"
#include "notes/markdown.h"
#include "notes/markdown_internal.h"
#include "notes/markup_tree.h"

namespace corvane::notes::markdown {

namespace detail {

std::string renderFragment(std::string_view md) {
  std::string out;
  if (md.empty()) return out;
  Doc doc(md);
  for (cmark_node* n = cmark_node_first_child(doc.root); n; n = cmark_node_next(n)) renderBlock(out, n, md);
  return out;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr const char* kTextChanged =
    "This note could not be saved as Markdown without changing its text; the file was left as it was.";
constexpr const char* kTemporaryImage =
    "An image in this note has only a temporary address and cannot be saved; paste it again.";

// Text as it compares: no-break spaces as spaces, runs of white space as one.
// Runs of other bytes are copied whole (every block's text passes here).
void appendCollapsed(std::string& out, std::string_view text) {
  // Bytes that may start white space: the ASCII spaces and the lead byte of
  // a no-break space.
  static const auto mayBeSpace = [] {
    std::array<bool, 256> a{};
    for (unsigned char c : std::string_view(" \t\n\r\f\xC2")) a[c] = true;
    return a;
  }();
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && (!mayBeSpace[static_cast<unsigned char>(p[j])] ||
                     (p[j] == '\xC2' && !(j + 1 < n && p[j + 1] == '\xA0'))))
      ++j;
    out.append(p + i, j - i);
    if (j == n) break;
    if (out.empty() || out.back() != ' ') out += ' ';
    i = j + (p[j] == '\xC2' ? 2 : 1);
  }
}

std::string_view canonicalTagView(const std::string& tag) {
  if (tag == "strong") return "b";
  if (tag == "em") return "i";
  if (tag == "del" || tag == "strike") return "s";
  if (tag == "p") return "div";
  if (tag == "font") return "span";
  return tag;
}

std::string canonicalTag(const std::string& tag) { return std::string(canonicalTagView(tag)); }

std::string normalizedSrc(std::string_view src) {
  if (startsWith(src, "app://local/")) src.remove_prefix(std::string_view("app://local").size());
  return std::string(src);
}

std::string colourOf(std::string_view style) {
  std::string s = toLowerAscii(style);
  size_t at = 0;
  while ((at = s.find("color", at)) != std::string::npos) {
    if (at > 0 && s[at - 1] == '-') {  // background-color
      at += 5;
      continue;
    }
    size_t colon = s.find(':', at);
    if (colon == std::string::npos) break;
    size_t end = s.find(';', colon);
    std::string v(trimUnicodeWhitespace(std::string_view(s).substr(colon + 1, end == std::string::npos ? s.npos : end - colon - 1)));
    bool safe = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '#' || c == '(' || c == ')' || c == ',' || c == '.' ||
             c == ' ' || c == '%';
    });
    return safe ? v : std::string();
  }
  return {};
}

// Whether a block element ends with a <br> that only keeps the line open.
bool trailingBreak(const MarkupNode& n, size_t i) {
  return i + 1 == n.children.size() && n.children[i].is("br") && isBlockTag(n.tag) && !n.children[i].hasClass("md-hard");
}

void keyInto(const MarkupNode& n, std::string& out) {
  if (n.isText()) {
    appendCollapsed(out, n.text);
    return;
  }
  const std::string_view tag = canonicalTagView(n.tag);
  out += '<';
  out += tag;
  std::vector<std::pair<std::string, std::string>> kept;
  if (!n.attrs.empty()) kept.reserve(n.attrs.size());
  for (const auto& [k, v] : n.attrs) {
    if (k == "href" || k == "data-href" || k == "data-wikilink" || k == "alt" || k == "data-done" || k == "start") {
      kept.emplace_back(k, v);
    } else if (k == "src") {
      kept.emplace_back(k, normalizedSrc(v));
    } else if (k == "class") {
      for (const char* c : {"todo", "md-html", "wiki-embed", "wikilink", "md-hard"})
        if (n.hasClass(c)) kept.emplace_back("class", c);
      if (startsWith(v, "language-")) kept.emplace_back("class", v);
    } else if (k == "style" || k == "color") {
      std::string c = k == "color" ? toLowerAscii(v) : colourOf(v);
      if (!c.empty()) kept.emplace_back("color", c);
    }
  }
  std::sort(kept.begin(), kept.end());
  for (const auto& [k, v] : kept) {
    out += ' ';
    out += k;
    out += '=';
    out += v;
  }
  out += '>';
  for (size_t i = 0; i < n.children.size(); ++i) {
    if (trailingBreak(n, i)) continue;
    keyInto(n.children[i], out);
  }
  out += "</";
  out += tag;
  out += '>';
}

std::string keyOf(const MarkupNode& n) {
  std::string k;
  keyInto(n, k);
  return k;
}

// The text a reader sees, without the marks that start blocks ("- ", "1. ",
// "# ", "> ", to-do boxes), so a line typed as "- milk" and the list item it
// becomes compare equal. Images count as a mark each, so one that goes
// missing is noticed.
void sigInto(const MarkupNode& n, std::string& out) {
  if (n.isText()) {
    out += n.text;
    return;
  }
  if (n.is("img")) {
    out += "\n\x01\n";
    return;
  }
  if (n.hasClass("todo")) return;
  const bool block = isBlockTag(n.tag) || n.is("br");
  if (block) out += '\n';
  for (const auto& c : n.children) sigInto(c, out);
  if (block) out += '\n';
}

std::string_view stripMarkers(std::string_view line) {
  while (true) {
    line = trimUnicodeWhitespace(line);
    size_t i = 0;
    if (startsWith(line, "- ") || startsWith(line, "* ") || startsWith(line, "+ ") || startsWith(line, "> ")) {
      line.remove_prefix(2);
      continue;
    }
    if (line == "-" || line == "*" || line == "+" || line == ">") return {};
    if (startsWith(line, "[ ] ") || startsWith(line, "[x] ") || startsWith(line, "[X] ")) {
      line.remove_prefix(4);
      continue;
    }
    if (startsWith(line, "☐") || startsWith(line, "☑")) {
      line.remove_prefix(3);
      continue;
    }
    while (i < line.size() && i < 9 && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i > 0 && i + 1 < line.size() && (line[i] == '.' || line[i] == ')') && line[i + 1] == ' ') {
      line.remove_prefix(i + 2);
      continue;
    }
    i = 0;
    while (i < line.size() && line[i] == '#') ++i;
    if (i > 0 && i <= 6 && i < line.size() && line[i] == ' ') {
      line.remove_prefix(i + 1);
      continue;
    }
    return line;
  }
}

std::string signature(const std::vector<MarkupNode>& nodes) {
  std::string raw;
  for (const auto& n : nodes) sigInto(n, raw);
  std::string out;
  std::string collapsed;
  size_t at = 0;
  while (at <= raw.size()) {
    size_t nl = raw.find('\n', at);
    if (nl == std::string::npos) nl = raw.size();
    collapsed.clear();
    appendCollapsed(collapsed, std::string_view(raw).substr(at, nl - at));
    std::string_view line = stripMarkers(collapsed);
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    at = nl + 1;
  }
  return out;
}

// Top-level nodes of the editor's markup as units: each block element is one,
// and a run of inline nodes between blocks is one line.
std::vector<MarkupNode> unitsOfMarkup(std::vector<MarkupNode> nodes) {
  std::vector<MarkupNode> units;
  MarkupNode line;
  line.tag = "div";
  auto flush = [&] {
    bool empty = std::all_of(line.children.begin(), line.children.end(), [](const MarkupNode& c) {
      return c.isText() && trimUnicodeWhitespace(c.text).empty();
    });
    if (!empty) units.push_back(std::move(line));
    line = MarkupNode();
    line.tag = "div";
  };
  for (auto& n : nodes) {
    if (!n.isText() && isBlockTag(n.tag)) {
      flush();
      units.push_back(std::move(n));
    } else {
      line.children.push_back(std::move(n));
    }
  }
  flush();
  return units;
}

bool isBlankLine(const MarkupNode& n) {
  for (const auto& c : n.children) {
    if (c.isText()) {
      std::string t;
      appendCollapsed(t, c.text);
      if (!trimUnicodeWhitespace(t).empty()) return false;
    } else if (!c.is("br")) {
      if (!isBlankLine(c) || c.is("img") || c.is("hr")) return false;
    }
  }
  return true;
}

struct Style {
  std::string bullet = "-";
  std::string eol = "\n";
};

class Writer {
 public:
  Writer(const Style& style, const ImageSink& images) : style_(style), images_(images) {}

  bool fullEscape = false;
  std::optional<std::string> error;

  std::vector<std::string> block(const MarkupNode& n) {
    const std::string tag = canonicalTag(n.tag);
    if (n.isText()) return splitLines(inlineOf(n));
    if (tag == "div" || tag == "li" || tag == "td" || tag == "th" || tag == "tr" || tag == "thead" || tag == "tbody") {
      if (hasBlockChild(n)) return blocks(n.children);
      if (isBlankLine(n)) return {""};
      return splitLines(inlinesOf(n));
    }
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      std::string text = inlinesOf(n);
      std::replace(text.begin(), text.end(), '\n', ' ');
      return {std::string(static_cast<size_t>(tag[1] - '0'), '#') + " " + std::string(trimUnicodeWhitespace(text))};
    }
    if (tag == "ul" || tag == "ol") return list(n);
    if (tag == "blockquote") {
      std::vector<std::string> lines;
      for (auto& l : blocks(n.children)) lines.push_back(l.empty() ? ">" : "> " + l);
      if (lines.empty()) lines.push_back(">");
      return lines;
    }
    if (tag == "pre") return pre(n);
    if (tag == "hr") return {"---"};
    if (tag == "table") return table(n);
    return blocks(n.children);
  }

  std::vector<std::string> blocks(const std::vector<MarkupNode>& kids) {
    std::vector<std::string> lines;
    MarkupNode run;
    run.tag = "div";
    auto flush = [&] {
      if (!run.children.empty() && !isBlankLine(run)) {
        for (auto& l : splitLines(inlinesOf(run))) lines.push_back(std::move(l));
      }
      run.children.clear();
    };
    for (const auto& k : kids) {
      if (!k.isText() && isBlockTag(k.tag)) {
        flush();
        for (auto& l : block(k)) lines.push_back(std::move(l));
      } else {
        run.children.push_back(k);
      }
    }
    flush();
    return lines;
  }

 private:
  const Style& style_;
  const ImageSink& images_;

  static bool hasBlockChild(const MarkupNode& n) {
    return std::any_of(n.children.begin(), n.children.end(),
                       [](const MarkupNode& c) { return !c.isText() && isBlockTag(c.tag); });
  }

  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (true) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
      lines.push_back(std::move(line));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return lines;
  }

  std::string escapeText(std::string_view text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (text.compare(i, 2, "\xC2\xA0") == 0) {
        out += ' ';
        ++i;
        continue;
      }
      if (c == '\n' || c == '\r') {
        out += ' ';
        continue;
      }
      if (fullEscape && (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '<' ||
                         c == '~' || c == '&' || c == '|' || c == '!' || c == '#' || c == '=' || c == '$'))
        out += '\\';
      out += c;
    }
    return out;
  }

  std::string inlinesOf(const MarkupNode& n) {
    std::string out;
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (trailingBreak(n, i)) continue;
      out += inlineOf(n.children[i]);
    }
    return out;
  }

  std::string wrap(const std::string& inner, std::string_view mark) {
    size_t b = inner.find_first_not_of(" \n");
    if (b == std::string::npos) return inner;
    size_t e = inner.find_last_not_of(" \n");
    return inner.substr(0, b) + std::string(mark) + inner.substr(b, e - b + 1) + std::string(mark) + inner.substr(e + 1);
  }

  static std::string destination(std::string_view url) {
    bool plain = url.find_first_of(" ()<>") == std::string_view::npos;
    return plain ? std::string(url) : "<" + std::string(url) + ">";
  }

  std::string image(const MarkupNode& n) {
    std::string src(n.attr("src"));
    std::string alt(n.attr("alt"));
    std::string rel;
    std::string_view vault = startsWith(src, kVaultUrlPrefix) ? std::string_view(src).substr(kVaultUrlPrefix.size())
                             : startsWith(src, "/__vault/")   ? std::string_view(src).substr(9)
                                                              : std::string_view();
    if (!vault.empty()) {
      if (n.hasClass("wiki-embed") && !alt.empty()) return "![[" + alt + "]]";
      rel = std::string(vault);
    } else if (startsWith(toLowerAscii(std::string_view(src).substr(0, 5)), "data:")) {
      if (!images_) {
        error = kTemporaryImage;
        return {};
      }
      auto stored = images_(src);
      if (!stored) {
        error = stored.error();
        return {};
      }
      rel = *stored;
    } else if (startsWith(toLowerAscii(std::string_view(src).substr(0, 5)), "blob:") || src.empty()) {
      error = kTemporaryImage;
      return {};
    } else {
      rel = startsWith(src, "/__media/") || startsWith(src, "/__thumb/") ? "app://local" + src : src;
    }
    std::string label;
    for (char c : alt) {
      if (c == '[' || c == ']' || c == '\\') label += '\\';
      label += c;
    }
    return "![" + label + "](" + destination(rel) + ")";
  }

  std::string inlineOf(const MarkupNode& n) {
    if (n.isText()) return escapeText(n.text);
    const std::string tag = canonicalTag(n.tag);
    if (tag == "br") return n.hasClass("md-hard") ? "\\\n" : "\n";
    if (tag == "img") return image(n);
    if (tag == "b") return wrap(inlinesOf(n), "**");
    if (tag == "i") return wrap(inlinesOf(n), "*");
    if (tag == "s") return wrap(inlinesOf(n), "~~");
    if (tag == "u" || tag == "sub" || tag == "sup" || tag == "mark" || tag == "kbd")
      return "<" + tag + ">" + inlinesOf(n) + "</" + tag + ">";
    if (tag == "code") {
      std::string code = n.textContent();
      size_t run = 0, longest = 0;
      for (char c : code) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      std::string ticks(longest + 1, '`');
      bool pad = !code.empty() && (code.front() == '`' || code.back() == '`');
      return ticks + (pad ? " " : "") + code + (pad ? " " : "") + ticks;
    }
    if (tag == "a") {
      std::string label = inlinesOf(n);
      if (n.hasAttr("data-wikilink")) {
        std::string target(n.attr("data-wikilink"));
        std::string text = n.textContent();
        return text == target || text.empty() ? "[[" + target + "]]" : "[[" + target + "|" + text + "]]";
      }
      std::string href(n.hasAttr("href") ? n.attr("href") : n.attr("data-href"));
      if (href.empty()) return label;
      if (n.textContent() == href && (startsWith(href, "http://") || startsWith(href, "https://")))
        return href;
      return "[" + label + "](" + destination(href) + ")";
    }
    if (tag == "span") {
      if (n.hasClass("todo")) return n.attr("data-done") == "1" ? "[x]" : "[ ]";
      if (n.hasClass("md-html")) return n.textContent();
      std::string colour = n.is("font") ? std::string(n.attr("color")) : colourOf(n.attr("style"));
      if (!colour.empty()) return "<span style=\"color:" + colour + "\">" + inlinesOf(n) + "</span>";
      return inlinesOf(n);
    }
    if (isBlockTag(tag)) {
      std::string out;
      for (auto& l : block(n)) out += "\n" + l;
      return out + "\n";
    }
    return inlinesOf(n);
  }

  std::vector<std::string> list(const MarkupNode& n) {
    std::vector<std::string> lines;
    const bool ordered = canonicalTag(n.tag) == "ol";
    long number = 1;
    if (ordered && n.hasAttr("start")) number = std::strtol(std::string(n.attr("start")).c_str(), nullptr, 10);
    for (const auto& item : n.children) {
      if (item.isText() && trimUnicodeWhitespace(item.text).empty()) continue;
      std::string marker = ordered ? std::to_string(number++) + ". " : style_.bullet + " ";
      std::vector<std::string> content = block(item);
      std::string pad(marker.size(), ' ');
      if (content.empty()) content.push_back("");
      for (size_t i = 0; i < content.size(); ++i) {
        if (i == 0) {
          std::string first = marker + content[0];
          while (!first.empty() && first.back() == ' ') first.pop_back();
          lines.push_back(first);
        } else {
          lines.push_back(content[i].empty() ? "" : pad + content[i]);
        }
      }
    }
    return lines;
  }

  std::vector<std::string> pre(const MarkupNode& n) {
    std::string text = n.textContent();
    if (n.hasClass("md-html")) return splitLines(text);
    std::string lang;
    for (const auto& c : n.children)
      if (c.is("code") && startsWith(c.attr("class"), "language-")) lang = std::string(c.attr("class").substr(9));
    size_t run = 0, longest = 0;
    for (char c : text) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    std::string fence(std::max<size_t>(3, longest + 1), '`');
    std::vector<std::string> lines{fence + lang};
    size_t at = 0;
    while (at <= text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    lines.push_back(fence);
    return lines;
  }

  void rowsOf(const MarkupNode& n, std::vector<const MarkupNode*>& rows) {
    for (const auto& c : n.children) {
      if (c.is("tr")) rows.push_back(&c);
      else if (!c.isText()) rowsOf(c, rows);
    }
  }

  // Spanning cells have no Markdown form: such a table stays HTML, on one
  // line so no blank line ends the block early.
  static bool hasSpans(const MarkupNode& n) {
    if (n.hasAttr("colspan") || n.hasAttr("rowspan")) return true;
    return std::any_of(n.children.begin(), n.children.end(), [](const MarkupNode& c) { return hasSpans(c); });
  }

  static MarkupNode htmlTableOf(const MarkupNode& n) {
    MarkupNode out;
    out.tag = n.tag;
    out.text = n.text;
    for (const auto& [k, v] : n.attrs)
      if (k == "colspan" || k == "rowspan" || (k == "href" && (startsWith(v, "http://") || startsWith(v, "https://"))))
        out.attrs.emplace_back(k, v);
    for (const auto& c : n.children) {
      if (c.isText()) {
        MarkupNode t;
        t.text = c.text;
        std::replace(t.text.begin(), t.text.end(), '\n', ' ');
        out.children.push_back(std::move(t));
      } else {
        out.children.push_back(htmlTableOf(c));
      }
    }
    return out;
  }

  std::vector<std::string> table(const MarkupNode& n) {
    if (hasSpans(n)) return {serializeMarkup(htmlTableOf(n))};
    std::vector<const MarkupNode*> rows;
    rowsOf(n, rows);
    std::vector<std::string> lines;
    size_t columns = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      std::string line = "|";
      size_t count = 0;
      for (const auto& cell : rows[r]->children) {
        if (!cell.is("td") && !cell.is("th")) continue;
        std::string text = inlinesOf(cell);
        std::string escaped;
        for (char c : text) {
          if (c == '\n') {
            escaped += "<br>";
            continue;
          }
          if (c == '|') escaped += '\\';
          escaped += c;
        }
        line += " " + escaped + " |";
        ++count;
      }
      if (r == 0) columns = count;
      lines.push_back(line);
      if (r == 0) {
        std::string rule = "|";
        for (size_t c = 0; c < std::max<size_t>(columns, 1); ++c) rule += " --- |";
        lines.push_back(rule);
      }
    }
    return lines;
  }
};

UnitKind kindOfLines(const MarkupNode& n, const std::vector<std::string>& lines) {
  std::string tag = canonicalTag(n.tag);
  if (tag == "hr") return UnitKind::Rule;
  if (tag == "table") return UnitKind::Table;
  if (tag == "pre") return UnitKind::Code;
  if (lines.empty() || (lines.size() == 1 && lines[0].empty())) return UnitKind::Blank;
  std::string_view first = lines[0];
  if (startsWith(first, "#")) return UnitKind::Heading;
  if (startsWith(first, ">")) return UnitKind::Quote;
  if (startsWith(first, "- ") || startsWith(first, "* ") || startsWith(first, "+ ") || first == "-")
    return UnitKind::BulletList;
  size_t i = 0;
  while (i < first.size() && std::isdigit(static_cast<unsigned char>(first[i]))) ++i;
  if (i > 0 && i < first.size() && (first[i] == '.' || first[i] == ')')) return UnitKind::OrderedList;
  return UnitKind::Paragraph;
}

bool isList(UnitKind k) { return k == UnitKind::BulletList || k == UnitKind::OrderedList; }

// Lines that would run into the block before them (a paragraph after a list
// continues its last item; a rule after a paragraph underlines it) get a
// blank line between.
bool needsBlankBetween(UnitKind before, UnitKind next) {
  if ((isList(before) || before == UnitKind::Quote) && (next == UnitKind::Paragraph || next == UnitKind::Raw))
    return true;
  // A line after a table would be read as one more row.
  if (before == UnitKind::Table && next != UnitKind::Blank) return true;
  return before == UnitKind::Paragraph && (next == UnitKind::Rule || next == UnitKind::Table);
}

// The output file, unit by unit.
struct Output {
  std::string text;
  std::string eol = "\n";
  UnitKind last = UnitKind::Blank;
  bool lastGenerated = false;

  void endLine() {
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += eol;
  }
  void keep(std::string_view bytes, UnitKind kind) {
    if (bytes.empty()) return;
    endLine();
    // Two kept units were neighbours in the file too, or the user removed
    // what stood between them; only a generated one can run into the next.
    if (lastGenerated && needsBlankBetween(last, kind)) text += eol;
    text += bytes;
    last = kind;
    lastGenerated = false;
  }
  void write(const std::vector<std::string>& lines, UnitKind kind) {
    endLine();
    if (needsBlankBetween(last, kind)) text += eol;
    for (const auto& l : lines) {
      text += l;
      text += eol;
    }
    last = kind;
    lastGenerated = true;
  }
};

// Pairs of equal keys in order (a longest common subsequence), after the
// common start and end; a middle too large to compare pairs nothing.
std::vector<std::pair<size_t, size_t>> align(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::pair<size_t, size_t>> pairs;
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) {
    pairs.emplace_back(pre, pre);
    ++pre;
  }
  size_t post = 0;
  while (post < a.size() - pre && post < b.size() - pre && a[a.size() - 1 - post] == b[b.size() - 1 - post]) ++post;
  const size_t n = a.size() - pre - post, m = b.size() - pre - post;
  if (n > 0 && m > 0 && n * m <= 4'000'000) {
    std::vector<uint32_t> dp((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return dp[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        at(i, j) = a[pre + i] == b[pre + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    size_t i = 0, j = 0;
    while (i < n && j < m) {
      if (a[pre + i] == b[pre + j]) {
        pairs.emplace_back(pre + i, pre + j);
        ++i;
        ++j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  for (size_t k = 0; k < post; ++k) pairs.emplace_back(a.size() - post + k, b.size() - post + k);
  return pairs;
}

bool needsCheck(const MarkupNode& n) {
  std::string text = n.textContent();
  return text.find_first_of("\\*_`[]<>~&|!#=$") != std::string::npos;
}

// The lines of one unit: written plainly, and with every inline mark escaped
// when the plain form would read back as other text.
std::vector<std::string> generate(Writer& w, const MarkupNode& n) {
  w.fullEscape = false;
  auto lines = w.block(n);
  if (!w.error && needsCheck(n)) {
    std::string md;
    for (const auto& l : lines) md += l + "\n";
    if (signature(parseMarkup(renderFragment(md))) != signature({n})) {
      w.fullEscape = true;
      lines = w.block(n);
      w.fullEscape = false;
    }
  }
  return lines;
}

std::string keyOfMarkup(std::string_view markup) {
  std::string k;
  for (const auto& n : parseMarkup(markup)) keyInto(n, k);
  return k;
}

// A list item whose only change is its to-do box: the box is flipped in the
// original bytes.
std::optional<std::string> flippedTodo(std::string_view bytes, const std::string& oldKey, const std::string& newKey) {
  auto masked = [](std::string k) {
    size_t at = k.find("data-done=");
    if (at != std::string::npos && at + 10 < k.size()) k[at + 10] = '?';
    return k;
  };
  if (oldKey == newKey || masked(oldKey) != masked(newKey)) return std::nullopt;
  size_t nl = bytes.find('\n');
  std::string_view first = bytes.substr(0, nl);
  size_t box = first.find('[');
  if (box == std::string_view::npos || box + 2 >= first.size() || first[box + 2] != ']') return std::nullopt;
  std::string out(bytes);
  const bool nowDone = newKey.find("data-done=1") != std::string::npos;
  out[box + 1] = nowDone ? 'x' : ' ';
  return out;
}

void writeList(Output& out, Writer& w, std::string_view original, const Unit& old, const MarkupNode& now) {
  std::vector<std::string> oldKeys, newKeys;
  for (const Unit& it : old.items) oldKeys.push_back(keyOfMarkup(it.markup));
  std::vector<const MarkupNode*> items;
  for (const auto& c : now.children)
    if (!c.isText()) items.push_back(&c);
  for (const auto* it : items) newKeys.push_back(keyOf(*it));
  auto pairs = align(oldKeys, newKeys);
  // The list's own marker style and numbering, from its first item.
  std::string_view firstItem = original.substr(old.begin, old.end - old.begin);
  size_t lead = firstItem.find_first_not_of(' ');
  std::string indent(lead == std::string_view::npos ? 0 : lead, ' ');
  out.endLine();
  if (needsBlankBetween(out.last, old.kind)) out.text += out.eol;
  size_t i = 0, j = 0;
  auto writeNew = [&](size_t index) {
    MarkupNode single;
    single.tag = now.tag;
    single.attrs = now.attrs;
    single.children.push_back(*items[index]);
    out.endLine();
    for (const auto& l : generate(w, single)) out.text += (l.empty() ? "" : indent) + l + out.eol;
  };
  for (size_t p = 0; p <= pairs.size(); ++p) {
    size_t ni = p < pairs.size() ? pairs[p].first : old.items.size();
    size_t nj = p < pairs.size() ? pairs[p].second : items.size();
    // The run between two kept items: changed items in place, then additions.
    while (i < ni && j < nj) {
      const Unit& it = old.items[i];
      std::string_view bytes = original.substr(it.begin, it.end - it.begin);
      if (auto flipped = flippedTodo(bytes, oldKeys[i], newKeys[j])) {
        out.endLine();
        out.text += *flipped;
      } else {
        writeNew(j);
      }
      ++i;
      ++j;
    }
    while (j < nj) writeNew(j++);
    i = ni;
    if (p < pairs.size()) {
      const Unit& it = old.items[pairs[p].first];
      out.endLine();
      out.text += original.substr(it.begin, it.end - it.begin);
      i = pairs[p].first + 1;
      j = pairs[p].second + 1;
    }
  }
  out.last = old.kind;
  out.lastGenerated = false;
}

Style styleOf(std::string_view original, const std::vector<Unit>& units, const std::string& eol) {
  Style s;
  s.eol = eol;
  for (const Unit& u : units) {
    if (u.kind != UnitKind::BulletList) continue;
    std::string_view bytes = original.substr(u.begin, u.end - u.begin);
    size_t at = bytes.find_first_not_of(' ');
    if (at != std::string_view::npos && (bytes[at] == '*' || bytes[at] == '+' || bytes[at] == '-'))
      s.bullet = std::string(1, bytes[at]);
    break;
  }
  return s;
}

// The body's units written over the original's: equal units keep their bytes.
Result<void> writeBody(Output& out, std::string_view original, const std::vector<Unit>& old,
                       const std::vector<std::string>& oldKeys, const std::vector<MarkupNode>& now, Writer& w) {
  std::vector<std::string> newKeys;
  newKeys.reserve(now.size());
  for (const auto& n : now) newKeys.push_back(keyOf(n));
  auto pairs = align(oldKeys, newKeys);
  size_t i = 0, j = 0;
  auto writeNew = [&](const MarkupNode& n) {
    auto lines = generate(w, n);
    out.write(lines, kindOfLines(n, lines));
  };
  for (size_t p = 0; p <= pairs.size(); ++p) {
    size_t ni = p < pairs.size() ? pairs[p].first : old.size();
    size_t nj = p < pairs.size() ? pairs[p].second : now.size();
    while (i < ni && j < nj) {
      const Unit& u = old[i];
      std::string tag = canonicalTag(now[j].tag);
      if ((u.kind == UnitKind::BulletList && tag == "ul") || (u.kind == UnitKind::OrderedList && tag == "ol"))
        writeList(out, w, original, u, now[j]);
      else
        writeNew(now[j]);
      ++i;
      ++j;
    }
    while (j < nj) writeNew(now[j++]);
    i = ni;
    if (p < pairs.size()) {
      const Unit& u = old[pairs[p].first];
      out.keep(original.substr(u.begin, u.end - u.begin), u.kind);
      i = pairs[p].first + 1;
      j = pairs[p].second + 1;
    }
    if (w.error) return fail(*w.error);
  }
  return ok();
}

// The title and body of the editor's markup.
struct EditorBody {
  std::optional<std::string> title;
  std::vector<MarkupNode> units;
};

EditorBody editorBody(std::string_view markup) {
  EditorBody b;
  auto nodes = parseMarkup(markup);
  size_t first = 0;
  while (first < nodes.size() && nodes[first].isText() && trimUnicodeWhitespace(nodes[first].text).empty()) ++first;
  if (first < nodes.size() && (nodes[first].is("div") || nodes[first].is("p"))) {
    b.title = std::string(trimUnicodeWhitespace(nodes[first].textContent()));
    ++first;
  } else if (first < nodes.size() && nodes[first].isText()) {
    // "Title\n<div>…": a plain first line.
    std::string& t = nodes[first].text;
    size_t nl = t.find('\n');
    b.title = std::string(trimUnicodeWhitespace(t.substr(0, nl)));
    t = nl == std::string::npos ? std::string() : t.substr(nl + 1);
  }
  nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(first));
  b.units = unitsOfMarkup(std::move(nodes));
  return b;
}

// What the comparison reads of the original's units, from one reading of
// each unit's markup: its key, and its part of the signature.
struct UnitReading {
  std::vector<std::string> keys;
  std::vector<std::string> signatures;
};

UnitReading readUnits(const std::vector<Unit>& units) {
  UnitReading r;
  r.keys.reserve(units.size());
  r.signatures.reserve(units.size());
  for (const Unit& u : units) {
    auto nodes = parseMarkup(u.markup);
    std::string k;
    for (const auto& n : nodes) keyInto(n, k);
    r.keys.push_back(std::move(k));
    r.signatures.push_back(signature(nodes));
  }
  return r;
}

// The signature of the markup `text` reads back as (its units' markup after
// the title). Each unit's markup is whole elements, each a block, so the
// signature of all of them is the units' own signatures joined by a space;
// a unit rendered exactly as one of the original's has that one's signature,
// and the original itself reads back as its own units.
std::string readBackSignature(std::string_view text, std::string_view original, const std::vector<Unit>& old,
                              const UnitReading& oldReading) {
  std::string out;
  auto add = [&](const std::string& sig) {
    if (sig.empty()) return;
    if (!out.empty()) out += ' ';
    out += sig;
  };
  if (text == original) {
    for (const std::string& sig : oldReading.signatures) add(sig);
    return out;
  }
  std::unordered_map<std::string_view, size_t> known;
  known.reserve(old.size());
  for (size_t i = 0; i < old.size(); ++i) known.emplace(old[i].markup, i);
  Layout l = layoutOf(text);
  for (const Unit& u : unitsOf(text, l.body)) {
    auto it = known.find(u.markup);
    if (it != known.end()) add(oldReading.signatures[it->second]);
    else add(signature(parseMarkup(u.markup)));
  }
  return out;
}

}  // namespace

Result<std::string> fromMarkup(std::string_view markup, std::string_view original, std::string_view fallbackTitle,
                               const ImageSink& images) {
  EditorBody now = editorBody(markup);
  const bool legacy = isLegacyMarkup(original);
  std::string_view base = legacy ? std::string_view() : original;
  Layout l = layoutOf(base);
  std::vector<Unit> old = unitsOf(base, l.body);
  Style style = styleOf(base, old, legacy ? std::string(layoutOf(original).eol) : l.eol);
  Writer w(style, images);
  Output out;
  out.eol = style.eol;

  // Front matter, the title line in its own style, then the body.
  const size_t titleAt = l.titleBegin == std::string_view::npos ? l.body : l.titleBegin;
  out.text = std::string(base.substr(0, titleAt));
  std::string title = now.title.value_or(l.title);
  if (legacy) {
    title = now.title.value_or(titleOf(original));
    if (!title.empty()) out.text += title + out.eol + out.eol;
  } else if (l.titleBegin != std::string_view::npos) {
    if (title == l.title) {
      out.text += base.substr(l.titleBegin, l.titleEnd - l.titleBegin);
    } else {
      std::string_view line = base.substr(l.titleBegin, l.titleEnd - l.titleBegin);
      size_t lineEnd = line.find_first_of("\r\n");
      std::string ending(lineEnd == std::string_view::npos ? std::string_view() : line.substr(lineEnd));
      if (ending.empty() && !now.units.empty()) ending = out.eol;
      std::string marks;
      if (l.heading) {
        std::string_view t = trimSpacesAndTabs(line);
        marks = std::string(t.substr(0, t.find_first_not_of('#'))) + " ";
      }
      out.text += marks + title + ending;
    }
    out.last = l.heading ? UnitKind::Heading : UnitKind::Paragraph;
  } else if (!title.empty() && (title != fallbackTitle || !now.units.empty())) {
    // A file without a title line is listed under its name; once it has a
    // body, its first line would name it instead, so the name is written.
    out.text += "# " + title + out.eol;
    if (!now.units.empty()) out.text += out.eol;
  }

  const UnitReading oldReading = readUnits(old);
  CORVANE_TRY(writeBody(out, base, old, oldReading.keys, now.units, w));
  // A file that ended without a line end keeps ending so.
  if (!base.empty() && base.back() != '\n' && out.lastGenerated && endsWith(out.text, out.eol))
    out.text.resize(out.text.size() - out.eol.size());

  // The text the editor holds must read back from the file.
  if (signature(now.units) != readBackSignature(out.text, base, old, oldReading)) return fail(kTextChanged);
  return out.text;
}

Result<std::string> appendMarkup(std::string_view original, std::string_view markup, const ImageSink& images) {
  std::string base(original);
  if (isLegacyMarkup(original)) {
    CORVANE_TRY_ASSIGN(converted, fromMarkup(toMarkup(original), original, "", images));
    base = std::move(converted);
  }
  Layout l = layoutOf(base);
  Writer w(styleOf(base, {}, l.eol), images);
  Output out;
  out.eol = l.eol;
  out.text = base;
  auto units = unitsOfMarkup(parseMarkup(markup));
  if (!out.text.empty()) {
    out.endLine();
    // One blank line between the note and the new block, unless the block
    // brings its own.
    const bool ownBlank = !units.empty() && (units.front().is("div") || units.front().is("p")) && isBlankLine(units.front());
    if (!ownBlank && !endsWith(out.text, out.eol + out.eol) && out.text != out.eol) out.text += out.eol;
  }
  for (const auto& n : units) {
    auto lines = generate(w, n);
    if (w.error) return fail(*w.error);
    out.write(lines, kindOfLines(n, lines));
  }
  return out.text;
}

Result<std::string> newNoteText(std::string_view name, std::string_view markup, const ImageSink& images) {
  std::string title(trimUnicodeWhitespace(name));
  std::replace(title.begin(), title.end(), '\n', ' ');
  std::string head = "# " + title + "\n";
  auto units = unitsOfMarkup(parseMarkup(markup));
  if (units.empty()) return head;
  return appendMarkup(head, markup, images);
}

}  // namespace corvane::notes::markdown
