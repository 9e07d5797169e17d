// Reading Markdown notes as the markup the editor shows: each block of the
// file rendered as note-body markup, the vault's "[[links]]" and embeds as
// elements, and the units (blocks and the lines between them) the writer
// compares against.
#include "notes/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <functional>
#include <optional>
#include <set>

#include "core/text.h"
#include "core/url.h"
#include "notes/markdown_internal.h"
#include "notes/markup.h"
#include "notes/markup_tree.h"

namespace corvane::notes::markdown {

namespace detail {

namespace {

bool isWebAddress(std::string_view url) {
  return startsWith(toLowerAscii(url.substr(0, 8)), "http://") || startsWith(toLowerAscii(url.substr(0, 8)), "https://") ||
         startsWith(toLowerAscii(url.substr(0, 7)), "mailto:");
}

bool hasImageExtension(std::string_view target) {
  // The extension is everything after the last dot, lowercased, so "photo.final.PNG" gives "png"
  // and a name with no dot is never an image.
  size_t dot = target.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = toLowerAscii(target.substr(dot + 1));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "bmp" ||
         ext == "avif" || ext == "svg" || ext == "tif" || ext == "tiff" || ext == "heic";
}

// Text with the vault extensions: "[[Note|label]]" links and "![[image.png]]"
// embeds become elements; everything else ("#tags", "==marks==", "$math$",
// footnotes) stays text.
void renderText(std::string& out, std::string_view text) {
  // Scans for each "[[...]]" pair left to right; text between and after the pairs is escaped as
  // is, and an unclosed "[[" ends the scan with the rest left as text.
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("[[", i);
    if (open == std::string_view::npos) break;
    size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // An empty pair or one whose inside holds "[" or a line break is not a link: only the text up
    // to and including its "[[" is emitted, and the scan resumes just after it, so "[[]]" stays
    // literal text.
    if (inner.empty() || inner.find('[') != std::string_view::npos || inner.find('\n') != std::string_view::npos) {
      appendHtmlAttributeEscaped(out, text.substr(i, open + 2 - i));
      i = open + 2;
      continue;
    }
    // The "!" counts only when it lies in text not yet emitted; it is then dropped from the text
    // run so the embed element takes its place.
    bool embed = open > i && text[open - 1] == '!';
    appendHtmlAttributeEscaped(out, text.substr(i, open - i - (embed ? 1 : 0)));
    size_t bar = inner.find('|');
    std::string_view target = bar == std::string_view::npos ? inner : inner.substr(0, bar);
    // The target is the part before the first "|", so "![[pic.png|300]]" loads "pic.png" while the
    // alt keeps the whole "pic.png|300".
    if (embed && hasImageExtension(target)) {
      out += "<img class=\"wiki-embed\" alt=\"";
      appendHtmlAttributeEscaped(out, inner);
      out += "\" src=\"";
      out += kVaultUrlPrefix;
      appendHtmlAttributeEscaped(out, encodePath(target));
      out += "\">";
    } else if (embed) {
      // An embedded note or file: shown as written.
      out += "<span class=\"md-html\">";
      // The span starts one byte early to take in the "!", so "![[Doc.pdf]]" is shown whole,
      // brackets included.
      appendHtmlAttributeEscaped(out, text.substr(open - 1, close + 2 - open + 1));
      out += "</span>";
    } else {
      // Without a "|" the label is the target itself: "[[Note]]" shows "Note", "[[Note|here]]"
      // shows "here" and still links to "Note".
      std::string_view label = bar == std::string_view::npos ? inner : inner.substr(bar + 1);
      out += "<a class=\"wikilink\" data-wikilink=\"";
      appendHtmlAttributeEscaped(out, target);
      out += "\">";
      appendHtmlAttributeEscaped(out, label);
      out += "</a>";
    }
    i = close + 2;
  }
  appendHtmlAttributeEscaped(out, text.substr(i));
}

void renderInlines(std::string& out, cmark_node* first);

// Inline HTML that the editor itself writes for what Markdown cannot say (a
// text colour, underline, a line break in a table cell) is shown as such;
// any other tag is shown as written.
void renderInlineHtml(std::string& out, std::string_view tag) {
  // Matching is done on a lowercased copy, so "<BR>" and "<U>" are recognised; the recognised
  // simple tags are written out in that lowercased form.
  std::string t = toLowerAscii(tag);
  static const char* simple[] = {"u", "sub", "sup", "mark", "kbd"};
  if (t == "<br>" || t == "<br/>" || t == "<br />") {
    out += "<br>";
    return;
  }
  for (const char* name : simple) {
    if (t == std::string("<") + name + ">" || t == std::string("</") + name + ">") {
      out += t;
      return;
    }
  }
  // The colour value is cut from the original tag rather than the lowercased copy, so its case is
  // kept: "<span style=\"color:red\">" is 24 bytes, giving substr(19, 3) = "red".
  if (startsWith(t, "<span style=\"color:") && endsWith(t, "\">")) {
    std::string_view colour = std::string_view(tag).substr(19, tag.size() - 21);
    // A value holding a quote, angle bracket, semicolon or ampersand is not reproduced as a style;
    // the tag then falls through to being shown as written below.
    bool safe = !colour.empty() && colour.find_first_of("\"<>;&") == std::string_view::npos;
    if (safe) {
      out += "<span style=\"color:";
      out += colour;
      out += "\">";
      return;
    }
  }
  // Any closing span passes through, whether it closes a colour span or not.
  if (t == "</span>") {
    out += "</span>";
    return;
  }
  // Every other tag is escaped inside an "md-html" span, so it appears as its literal text instead
  // of acting as markup.
  out += "<span class=\"md-html\">";
  appendHtmlAttributeEscaped(out, tag);
  out += "</span>";
}

void renderInline(std::string& out, cmark_node* n) {
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_TEXT:
      renderText(out, literal(n));
      break;
    // A soft break is shown as a plain line break, while a hard break is marked "md-hard" so the
    // two stay distinguishable in the markup.
    case CMARK_NODE_SOFTBREAK:
      out += "<br>";
      break;
    case CMARK_NODE_LINEBREAK:
      out += "<br class=\"md-hard\">";
      break;
    case CMARK_NODE_CODE:
      out += "<code>";
      appendHtmlAttributeEscaped(out, literal(n));
      out += "</code>";
      break;
    case CMARK_NODE_HTML_INLINE:
      renderInlineHtml(out, literal(n));
      break;
    case CMARK_NODE_EMPH:
      out += "<i>";
      renderInlines(out, cmark_node_first_child(n));
      out += "</i>";
      break;
    case CMARK_NODE_STRONG:
      out += "<b>";
      renderInlines(out, cmark_node_first_child(n));
      out += "</b>";
      break;
    case CMARK_NODE_LINK: {
      const char* url = cmark_node_get_url(n);
      std::string_view u = url ? url : "";
      // Only web and mail addresses become a followable "href"; any other URL, such as a relative
      // file path, is carried in "data-href".
      out += isWebAddress(u) ? "<a href=\"" : "<a data-href=\"";
      appendHtmlAttributeEscaped(out, u);
      out += "\">";
      renderInlines(out, cmark_node_first_child(n));
      out += "</a>";
      break;
    }
    case CMARK_NODE_IMAGE: {
      const char* url = cmark_node_get_url(n);
      std::string_view u = url ? url : "";
      std::string alt;
      // The alt text joins the literals of the image's direct children only, so nested emphasis
      // contributes no text of its own.
      for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) alt += literal(c);
      // A URL with no scheme colon and no leading "/" is treated as a path inside the vault, e.g.
      // "img/a.png" becomes the vault prefix plus its encoded path.
      const bool local = !u.empty() && u.find(':') == std::string_view::npos && u.front() != '/';
      if (startsWith(u, "app://local/")) {
        out += "<img alt=\"";
        appendHtmlAttributeEscaped(out, alt);
        out += "\" src=\"";
        appendHtmlAttributeEscaped(out, u);
        out += "\">";
      } else if (local) {
        out += "<img alt=\"";
        appendHtmlAttributeEscaped(out, alt);
        out += "\" src=\"";
        out += kVaultUrlPrefix;
        appendHtmlAttributeEscaped(out, encodePath(u));
        out += "\">";
      } else {
        // Remote and absolute images are not loaded by the tray: shown as
        // written, so an edit elsewhere keeps them.
        out += "<span class=\"md-html\">![";
        appendHtmlAttributeEscaped(out, alt);
        out += "](";
        appendHtmlAttributeEscaped(out, u);
        out += ")</span>";
      }
      break;
    }
    default:
      if (typeName(n) == "strikethrough") {
        out += "<s>";
        renderInlines(out, cmark_node_first_child(n));
        out += "</s>";
      } else {
        renderInlines(out, cmark_node_first_child(n));
      }
  }
}

void renderInlines(std::string& out, cmark_node* first) {
  for (cmark_node* c = first; c; c = cmark_node_next(c)) renderInline(out, c);
}

// An HTML block that is one table: the table with only its structure,
// spans, text marks and web links.
std::optional<std::string> htmlTable(std::string_view raw) {
  // Only a block that, once trimmed, starts with "<table" and ends with "</table>" (compared
  // case-insensitively) is considered; anything else returns nullopt and is shown as raw HTML.
  std::string_view t = trimUnicodeWhitespace(raw);
  if (!startsWith(toLowerAscii(t.substr(0, 6)), "<table") || !endsWith(toLowerAscii(t.substr(t.size() - std::min<size_t>(t.size(), 8))), "</table>"))
    return std::nullopt;
  auto nodes = parseMarkup(t);
  // The block must parse to exactly one top-level node, a table; text or a second element beside
  // it rejects the whole block.
  if (nodes.size() != 1 || !nodes[0].is("table")) return std::nullopt;
  static const std::set<std::string> keep = {"table", "thead", "tbody", "tr", "td", "th", "b", "i", "u", "s",
                                             "strong", "em", "code", "a", "br", "span"};
  // One element outside the kept set anywhere in the tree rejects the whole table, rather than
  // dropping just that element.
  std::function<bool(MarkupNode&)> clean = [&](MarkupNode& n) {
    if (n.isText()) return true;
    if (!keep.count(n.tag)) return false;
    std::vector<std::pair<std::string, std::string>> attrs;
    for (auto& [k, v] : n.attrs)
      if (k == "colspan" || k == "rowspan" || (k == "href" && isWebAddress(v))) attrs.emplace_back(k, v);
    n.attrs = std::move(attrs);
    for (auto& c : n.children)
      if (!clean(c)) return false;
    return true;
  };
  if (!clean(nodes[0])) return std::nullopt;
  return serializeMarkup(nodes[0]);
}

void renderTodo(std::string& out, bool done) {
  out += done ? "<span class=\"todo\" data-done=\"1\">☑</span> " : "<span class=\"todo\" data-done=\"0\">☐</span> ";
}

void openList(std::string& out, cmark_node* n) {
  const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
  const int start = cmark_node_get_list_start(n);
  // A "start" attribute is written only when numbering does not begin at 1, so "3." gives "<ol
  // start=\"3\">" and "1." gives "<ol>".
  out += ordered ? (start != 1 ? "<ol start=\"" + std::to_string(start) + "\">" : std::string("<ol>")) : "<ul>";
}

void closeList(std::string& out, cmark_node* n) {
  out += cmark_node_get_list_type(n) == CMARK_ORDERED_LIST ? "</ol>" : "</ul>";
}


}  // namespace

void renderBlock(std::string& out, cmark_node* n, std::string_view source) {
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_PARAGRAPH:
      out += "<div>";
      renderInlines(out, cmark_node_first_child(n));
      out += "</div>";
      break;
    case CMARK_NODE_HEADING: {
      // The heading level from the parser gives the tag name, e.g. level 2 gives "h2".
      std::string h = "h" + std::to_string(cmark_node_get_heading_level(n));
      out += "<" + h + ">";
      renderInlines(out, cmark_node_first_child(n));
      out += "</" + h + ">";
      break;
    }
    case CMARK_NODE_THEMATIC_BREAK:
      out += "<hr>";
      break;
    case CMARK_NODE_CODE_BLOCK: {
      std::string_view code = literal(n);
      // One trailing newline is removed, so the code's last line does not leave an empty line
      // inside the pre element.
      if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
      const char* info = cmark_node_get_fence_info(n);
      std::string_view lang = info ? std::string_view(info) : std::string_view();
      // The language is the fence info up to its first space, so "python title=x" gives
      // "language-python".
      lang = lang.substr(0, lang.find(' '));
      out += "<pre><code";
      if (!lang.empty()) {
        out += " class=\"language-";
        appendHtmlAttributeEscaped(out, lang);
        out += "\"";
      }
      out += ">";
      appendHtmlAttributeEscaped(out, code);
      out += "</code></pre>";
      break;
    }
    case CMARK_NODE_HTML_BLOCK: {
      std::string_view raw = literal(n);
      // The trailing newline is dropped before the table test and the escaping, so the raw HTML is
      // shown without an extra empty line.
      if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
      // A table with spanning cells (which only HTML can say) is shown as a
      // table; any other HTML as written.
      if (auto table = htmlTable(raw)) {
        out += *table;
        break;
      }
      out += "<pre class=\"md-html\">";
      appendHtmlAttributeEscaped(out, raw);
      out += "</pre>";
      break;
    }
    case CMARK_NODE_BLOCK_QUOTE:
      out += "<blockquote>";
      for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) renderBlock(out, c, source);
      out += "</blockquote>";
      break;
    case CMARK_NODE_LIST:
      openList(out, n);
      for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) renderItem(out, item, source);
      closeList(out, n);
      break;
    default:
      if (typeName(n) == "table") {
        out += "<table>";
        // The first row goes in thead; the second row opens tbody, which is closed after the loop
        // only if such a second row exists.
        bool head = true;
        for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
          if (head) out += "<thead>";
          else if (row == cmark_node_next(cmark_node_first_child(n))) out += "<tbody>";
          out += "<tr>";
          for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
            out += head ? "<th>" : "<td>";
            renderInlines(out, cmark_node_first_child(cell));
            out += head ? "</th>" : "</td>";
          }
          out += "</tr>";
          if (head) out += "</thead>";
          head = false;
        }
        if (cmark_node_first_child(n) && cmark_node_next(cmark_node_first_child(n))) out += "</tbody>";
        out += "</table>";
      } else {
        for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) renderBlock(out, c, source);
      }
  }
}

void renderItem(std::string& out, cmark_node* item, std::string_view source) {
  out += "<li>";
  // The to-do box is written before the item's content, so it leads the item's first line.
  if (typeName(item) == "tasklist") renderTodo(out, cmark_gfm_extensions_get_tasklist_item_checked(item));
  cmark_node* first = cmark_node_first_child(item);
  // A tight item's lone paragraph is the item's text itself.
  if (first && !cmark_node_next(first) && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
    // An item holding only a paragraph is rendered without a div wrapper; an item with several
    // blocks still has its first paragraph inlined and the blocks after it rendered as blocks.
    renderInlines(out, cmark_node_first_child(first));
  } else {
    for (cmark_node* c = first; c; c = cmark_node_next(c)) {
      if (c == first && cmark_node_get_type(c) == CMARK_NODE_PARAGRAPH) {
        renderInlines(out, cmark_node_first_child(c));
      } else {
        renderBlock(out, c, source);
      }
    }
  }
  out += "</li>";
}

std::vector<Unit> unitsOf(std::string_view text, size_t bodyStart) {
  std::vector<Unit> units;
  // Units cover the body only; every begin and end below is shifted by bodyStart, so they are byte
  // offsets into the whole text.
  std::string_view body = text.substr(bodyStart);
  // Line starts of the body, so cmark's line numbers map back to bytes.
  // A line ends as the parser ends it: "\n", "\r\n" or a lone "\r".
  std::vector<size_t> lines{0};
  for (size_t i = 0; i < body.size(); ++i) {
    // A "\r" directly followed by "\n" is not a line end itself, so "\r\n" counts once; a line end
    // at the very end of the body starts no new line.
    const bool end = body[i] == '\n' || (body[i] == '\r' && (i + 1 == body.size() || body[i + 1] != '\n'));
    if (end && i + 1 < body.size()) lines.push_back(i + 1);
  }
  // "a\n\nb" gives line starts {0, 2, 3}, three lines; an empty body has no lines, and the
  // function then returns no units.
  const size_t lineCount = body.empty() ? 0 : lines.size();
  // One past the last line maps to the body's end, so line l always spans lineBegin(l) to
  // lineBegin(l + 1).
  auto lineBegin = [&](size_t line) { return line < lineCount ? lines[line] : body.size(); };
  auto isBlank = [&](size_t line) {
    std::string_view l = body.substr(lineBegin(line), lineBegin(line + 1) - lineBegin(line));
    return l.find_first_not_of(" \t\r\n") == std::string_view::npos;
  };
  // Every line not held by a block becomes its own unit, blank or raw, so together the units cover
  // each body line exactly once.
  auto addGap = [&](size_t from, size_t to) {  // lines [from, to) that no block holds
    for (size_t l = from; l < to; ++l) {
      Unit u;
      u.begin = bodyStart + lineBegin(l);
      u.end = bodyStart + lineBegin(l + 1);
      if (isBlank(l)) {
        u.kind = UnitKind::Blank;
        u.markup = "<div><br></div>";
      } else {
        // Link reference definitions and the like: shown as written.
        u.kind = UnitKind::Raw;
        std::string_view raw = text.substr(u.begin, u.end - u.begin);
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
        u.markup = "<pre class=\"md-html\">";
        appendHtmlAttributeEscaped(u.markup, raw);
        u.markup += "</pre>";
      }
      units.push_back(std::move(u));
    }
  };
  if (lineCount == 0) return units;
  Doc doc(body);
  size_t next = 0;  // first line not yet in a unit
  for (cmark_node* n = cmark_node_first_child(doc.root); n; n = cmark_node_next(n)) {
    // The parser numbers lines from 1; max(1, ...) keeps a zero line number from wrapping when 1
    // is subtracted.
    size_t first = static_cast<size_t>(std::max(1, cmark_node_get_start_line(n))) - 1;
    size_t last = static_cast<size_t>(std::max(1, cmark_node_get_end_line(n))) - 1;
    cmark_node* following = cmark_node_next(n);
    // A block may not reach into the next block's first line; the last block may run to the body's
    // end.
    size_t limit = following ? static_cast<size_t>(std::max(1, cmark_node_get_start_line(following))) - 1 : lineCount;
    // The clamps keep each unit after the previous one and not empty: it starts no earlier than
    // the first unclaimed line and ends no later than the line before the next block.
    if (first < next) first = next;
    if (last >= limit) last = limit == 0 ? 0 : limit - 1;
    if (last < first) last = first;
    // Blank lines at a block's end are left to become Blank gap units, except in a code block,
    // where they are part of the code.
    const bool code = cmark_node_get_type(n) == CMARK_NODE_CODE_BLOCK;
    while (!code && last > first && isBlank(last)) --last;
    addGap(next, first);
    Unit u;
    u.begin = bodyStart + lineBegin(first);
    u.end = bodyStart + lineBegin(last + 1);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH: u.kind = UnitKind::Paragraph; break;
      case CMARK_NODE_LIST:
        u.kind = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST ? UnitKind::OrderedList : UnitKind::BulletList;
        break;
      case CMARK_NODE_BLOCK_QUOTE: u.kind = UnitKind::Quote; break;
      case CMARK_NODE_THEMATIC_BREAK: u.kind = UnitKind::Rule; break;
      case CMARK_NODE_CODE_BLOCK: u.kind = UnitKind::Code; break;
      case CMARK_NODE_HEADING: u.kind = UnitKind::Heading; break;
      default: u.kind = typeName(n) == "table" ? UnitKind::Table : UnitKind::Other;
    }
    if (u.kind == UnitKind::BulletList || u.kind == UnitKind::OrderedList) {
      // The list is rendered item by item, so each item's markup is the
      // piece of the list's markup it wrote.
      openList(u.markup, n);
      for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
        Unit it;
        // An item runs from its start line to the line before the next item's start, and the last
        // item runs to the list's last line, clamped to the list's own lines.
        size_t s = static_cast<size_t>(std::max(1, cmark_node_get_start_line(item))) - 1;
        cmark_node* after = cmark_node_next(item);
        size_t e = after ? static_cast<size_t>(std::max(1, cmark_node_get_start_line(after))) - 1 : last + 1;
        if (s < first) s = first;
        if (e > last + 1) e = last + 1;
        if (e < s) e = s;
        it.begin = bodyStart + lineBegin(s);
        it.end = bodyStart + lineBegin(e);
        it.kind = UnitKind::Item;
        // renderItem appends to the list's markup; the part added from this offset on is the
        // item's own markup.
        const size_t from = u.markup.size();
        renderItem(u.markup, item, body);
        it.markup.assign(u.markup, from, std::string::npos);
        u.items.push_back(std::move(it));
      }
      closeList(u.markup, n);
    } else {
      renderBlock(u.markup, n, body);
    }
    units.push_back(std::move(u));
    // The next unit starts after this block's last line, so the blank lines trimmed above are
    // emitted as gaps before the next block.
    next = last + 1;
  }
  // Lines after the last block, such as trailing blank lines, become gap units too.
  addGap(next, lineCount);
  return units;
}


}  // namespace detail

using namespace detail;

std::string toMarkup(std::string_view text) {
  // Legacy markup is returned as it is stored, from the content start on, with no Markdown
  // reading.
  if (isLegacyMarkup(text)) return std::string(text.substr(contentStart(text)));
  Layout l = layoutOf(text);
  // The title is always the first div, escaped as text, even when it is empty.
  std::string out = "<div>";
  appendHtmlAttributeEscaped(out, l.title);
  out += "</div>";
  for (const Unit& u : unitsOf(text, l.body)) out += u.markup;
  return out;
}

// Collects the vault paths of the note's images by rendering it and reading back each "src" that
// starts with the vault prefix.
std::vector<std::string> folderImagePaths(std::string_view text) {
  std::vector<std::string> out;
  // Both forms of an image start with "![": most notes have none.
  if (text.find("![") == std::string_view::npos) return out;
  const std::string markup = toMarkup(text);
  const std::string needle = "src=\"" + std::string(kVaultUrlPrefix);
  for (size_t at = markup.find(needle); at != std::string::npos; at = markup.find(needle, at)) {
    at += needle.size();
    const size_t end = markup.find('"', at);
    if (end == std::string::npos) break;
    // Undo the attribute escaping the reader applied, then the URL encoding.
    std::string url;
    // Each character is checked for the four entities that appendHtmlAttributeEscaped may have
    // written; a matching entity becomes its one character.
    for (size_t i = at; i < end; ++i) {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
      bool replaced = false;
      for (const auto& [entity, c] : kEntities)
        if (std::string_view(markup).substr(i, entity.size()) == entity) {
          url += c;
          // Steps past the rest of the entity; the loop's own increment moves over its last byte.
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      if (!replaced) url += markup[i];
    }
    // The decoded path is added once per image, so an image shown twice appears twice.
    out.push_back(percentDecode(url, false));
    // The next search starts at the closing quote, after this attribute.
    at = end;
  }
  return out;
}

}  // namespace corvane::notes::markdown
