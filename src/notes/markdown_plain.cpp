// Plain text as the index, previews and AI runs read a Markdown note: the
// title line, then each block's text without its marks. Plain prose, most
// notes of a vault, is read without parsing.
#include "notes/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <array>
#include <cctype>
#include <cstring>

#include "core/text.h"
#include "notes/markdown_internal.h"
#include "notes/markup.h"

namespace corvane::notes::markdown {

using namespace detail;

namespace {

// Plain text of inlines: link and image labels, code as written, markup tags
// (inline HTML) left out, the vault links' labels.
void plainInlines(std::string& out, cmark_node* first) {
  for (cmark_node* n = first; n; n = cmark_node_next(n)) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT: {
        std::string_view t = literal(n);
        // "[[Note|label]]" reads as its label.
        size_t i = 0;
        while (i < t.size()) {
          size_t open = t.find("[[", i);
          size_t close = open == std::string_view::npos ? open : t.find("]]", open + 2);
          if (close == std::string_view::npos) break;
          std::string_view inner = t.substr(open + 2, close - open - 2);
          size_t bar = inner.find('|');
          bool embed = open > i && t[open - 1] == '!';
          out += t.substr(i, open - i - (embed ? 1 : 0));
          if (!embed) out += bar == std::string_view::npos ? inner : inner.substr(bar + 1);
          i = close + 2;
        }
        out += t.substr(i);
        break;
      }
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += '\n';
        break;
      case CMARK_NODE_CODE:
        out += literal(n);
        break;
      case CMARK_NODE_HTML_INLINE:
        break;
      default:
        plainInlines(out, cmark_node_first_child(n));
    }
  }
}

void plainBlock(std::string& out, cmark_node* n, const std::string& prefix);

void plainChildren(std::string& out, cmark_node* parent, const std::string& prefix) {
  for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) plainBlock(out, c, prefix);
}

void plainBlock(std::string& out, cmark_node* n, const std::string& prefix) {
  auto line = [&](std::string_view text) {
    out += prefix;
    out += text;
    out += '\n';
  };
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_PARAGRAPH:
    case CMARK_NODE_HEADING: {
      std::string t;
      plainInlines(t, cmark_node_first_child(n));
      line(t);
      break;
    }
    case CMARK_NODE_THEMATIC_BREAK:
      line("⸻");
      break;
    case CMARK_NODE_CODE_BLOCK: {
      std::string_view code = literal(n);
      if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
      line(code);
      break;
    }
    case CMARK_NODE_HTML_BLOCK: {
      // An HTML block's text without its tags (a tag is "<" + a letter or
      // "/" up to ">"; a lone "<" stays text).
      std::string_view raw = literal(n);
      std::string t;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '<' && i + 1 < raw.size() &&
            (std::isalpha(static_cast<unsigned char>(raw[i + 1])) || raw[i + 1] == '/' || raw[i + 1] == '!')) {
          size_t e = raw.find('>', i);
          if (e != std::string_view::npos) {
            i = e;
            continue;
          }
        }
        t += raw[i];
      }
      while (!t.empty() && t.back() == '\n') t.pop_back();
      if (!trimUnicodeWhitespace(t).empty()) line(t);
      break;
    }
    case CMARK_NODE_LIST: {
      const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
      int number = cmark_node_get_list_start(n);
      for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
        std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
        if (typeName(item) == "tasklist")
          marker += cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[x] " : "[ ] ";
        std::string inner;
        plainChildren(inner, item, "");
        // The first line carries the marker; the rest are indented under it.
        size_t at = 0;
        bool firstLine = true;
        while (at < inner.size()) {
          size_t nl = inner.find('\n', at);
          std::string_view l = std::string_view(inner).substr(at, nl - at);
          out += prefix;
          out += firstLine ? marker : std::string(marker.size(), ' ');
          out += l;
          out += '\n';
          firstLine = false;
          at = nl + 1;
        }
        if (firstLine) line(marker);
      }
      break;
    }
    case CMARK_NODE_BLOCK_QUOTE:
      plainChildren(out, n, prefix);
      break;
    default:
      if (typeName(n) == "table") {
        for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
          std::string t;
          for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
            if (!t.empty()) t += " | ";
            plainInlines(t, cmark_node_first_child(cell));
          }
          line(t);
        }
      } else {
        plainChildren(out, n, prefix);
      }
  }
}

// A body of plain prose: letters, digits, spaces and punctuation that starts
// nothing (no emphasis, code, link, HTML, entity, escape, table, heading or
// autolink mark), no line that could open a list, a rule or a code block, no
// tab, carriage return or control character, valid UTF-8. The parser reads
// such a body as paragraphs whose text is each line without its leading and
// trailing spaces, so its plain text is those lines; answers false, leaving
// `out` as it was, for anything else. Most notes of a vault listed at once
// are such prose, and the listing reads every one.
bool appendPlainProse(std::string& out, std::string_view body) {
  // Per byte: 1 starts no prose, 2 is a "." (which may end "www."), 4 is
  // outside ASCII. One table look-up and an OR a byte: the listing reads
  // every byte of every note.
  enum : unsigned char { kStop = 1, kDot = 2, kHigh = 4 };
  static const auto classes = [] {
    std::array<unsigned char, 256> a{};
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      a[c] = c >= 0x80 ? kHigh : alnum ? 0 : kStop;
    }
    for (char c : std::string_view(" ,;?!'\"()/%$^{}-+")) a[static_cast<unsigned char>(c)] = 0;
    a['.'] = kDot;
    return a;
  }();
  if (startsWith(body, "\xEF\xBB\xBF")) return false;  // the parser drops a leading byte-order mark
  const size_t mark = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const size_t n = body.size();
  out.reserve(mark + n);
  bool nonAscii = false;
  for (size_t at = 0; at < n;) {
    const void* nl = std::memchr(p + at, '\n', n - at);
    const size_t end = nl ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - p) : n;
    unsigned char seen = 0;
    for (size_t i = at; i < end; ++i) seen |= classes[p[i]];
    bool opens = (seen & kStop) != 0;
    // "www." starts an autolink.
    for (size_t i = at + 3; !opens && (seen & kDot) && i < end; ++i)
      opens = p[i] == '.' && (p[i - 1] | 0x20) == 'w' && (p[i - 2] | 0x20) == 'w' && (p[i - 3] | 0x20) == 'w';
    nonAscii |= (seen & kHigh) != 0;
    size_t b = at, e = end;
    while (b < e && p[b] == ' ') ++b;
    while (e > b && p[e - 1] == ' ') --e;
    if (!opens && b < e) {
      // Four spaces start a code block; "-", "+" and "1." or "1)" a list or a rule.
      opens = b - at >= 4 || p[b] == '-' || p[b] == '+';
      if (!opens && p[b] >= '0' && p[b] <= '9') {
        size_t d = b;
        while (d < e && p[d] >= '0' && p[d] <= '9') ++d;
        opens = d < e && (p[d] == '.' || p[d] == ')');
      }
    }
    if (opens) {
      out.resize(mark);
      return false;
    }
    if (b < e) {
      out.append(body.data() + b, e - b);
      out += '\n';
    }
    at = end + 1;
  }
  if (nonAscii && !isValidUtf8(body)) {
    out.resize(mark);
    return false;
  }
  return true;
}

}  // namespace

std::string toPlainText(std::string_view text) {
  if (isLegacyMarkup(text)) return htmlToText(text.substr(contentStart(text)));
  Layout l = layoutOf(text);
  std::string out = l.title;
  const size_t titleEnd = out.size();
  if (l.body < text.size()) out += '\n';
  // Prose lines go straight after the title; a body with no line leaves the
  // title alone.
  if (l.body < text.size() && appendPlainProse(out, text.substr(l.body))) {
    if (out.size() == titleEnd + 1) out.resize(titleEnd);
  } else if (l.body < text.size()) {
    out.resize(titleEnd);
    Doc doc(text.substr(l.body));
    std::string blocks;
    for (cmark_node* n = cmark_node_first_child(doc.root); n; n = cmark_node_next(n)) plainBlock(blocks, n, "");
    if (!blocks.empty()) {
      out += '\n';
      out += blocks;
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace corvane::notes::markdown
