// Reading Markdown notes: the layout (byte-order mark, front matter, title
// line, blocks), the parser set up with the GitHub extensions, and the title.
#include "notes/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <mutex>

#include "core/text.h"
#include "notes/markdown_internal.h"
#include "notes/markup.h"

namespace corvane::notes::markdown {

namespace detail {

// Trims only spaces, tabs and carriage returns from both ends, so a CRLF line loses its "\r";
// other Unicode white space stays for the callers to judge. Example: "\t# A \r" gives "# A".
std::string_view trimSpacesAndTabs(std::string_view line) {
  size_t b = 0, e = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (b < e && blank(line[b])) ++b;
  while (e > b && blank(line[e - 1])) --e;
  return line.substr(b, e - b);
}

// Returns an ATX heading's text without its marks, or the line itself when it is not a heading;
// callers tell the two apart by comparing the views.
std::string_view headingText(std::string_view line) {
  size_t hashes = line.find_first_not_of('#');
  // A line of nothing but hashes is an empty heading up to six of them and plain text from seven
  // on; an empty line also comes back empty.
  if (hashes == std::string_view::npos) return line.size() <= 6 ? std::string_view() : line;
  if (hashes == 0 || hashes > 6) return line;
  if (line[hashes] != ' ' && line[hashes] != '\t') return line;  // "#tag" is text
  std::string_view rest = trimSpacesAndTabs(line.substr(hashes));
  // A closing run of hashes is dropped only when a space or tab comes before it: "## Plan ##"
  // gives "Plan", while "# C#" keeps "C#".
  size_t end = rest.find_last_not_of('#');
  if (end != std::string_view::npos && end + 1 < rest.size() && (rest[end] == ' ' || rest[end] == '\t'))
    rest = trimSpacesAndTabs(rest.substr(0, end + 1));
  return rest;
}

// Scans the lines after the front matter; the first one with visible text becomes the title,
// whether or not it is a heading, and the blocks start after it.
Layout layoutOf(std::string_view text) {
  Layout l;
  l.content = contentStart(text);
  size_t firstNl = text.find('\n');
  // The line end is taken from the text's first newline, front matter included, and stands for the
  // whole file.
  l.eol = firstNl != std::string_view::npos && firstNl > 0 && text[firstNl - 1] == '\r' ? "\r\n" : "\n";
  size_t start = l.content;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = trimSpacesAndTabs(text.substr(start, end - start));
    std::string_view title = headingText(line);
    // A line of only other white space (a form feed, U+2028) would name the
    // card with nothing visible.
    if (!title.empty() && !trimUnicodeWhitespace(title).empty()) {
      l.titleBegin = start;
      l.titleEnd = nl == std::string_view::npos ? text.size() : nl + 1;
      l.title = std::string(trimUnicodeWhitespace(title));
      // The view differs from the line only when headingText stripped "#" marks.
      l.heading = title.data() != line.data() || title.size() != line.size();
      l.body = l.titleEnd;
      return l;
    }
    // On the last line end is text.size(), so start passes the size and the loop ends.
    start = end + 1;
  }
  // With no visible line the title stays empty, titleBegin stays npos and the body is empty.
  l.body = text.size();
  return l;
}

namespace {

std::once_flag extensionsOnce;

void attach(cmark_parser* p, const char* name) {
  if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(p, ext);
}

}  // namespace

Doc::Doc(std::string_view text) {
  // Registration must come before the lookups; otherwise cmark_find_syntax_extension finds nothing
  // and attach skips every extension without a word.
  std::call_once(extensionsOnce, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Source positions let each parsed block be mapped back to its bytes in the file.
  cmark_parser* p = cmark_parser_new(CMARK_OPT_SOURCEPOS | CMARK_OPT_UNSAFE);
  attach(p, "table");
  attach(p, "strikethrough");
  attach(p, "autolink");
  attach(p, "tasklist");
  cmark_parser_feed(p, text.data(), text.size());
  // The parser is freed at once; root alone is kept, owned by this Doc and freed in its
  // destructor.
  root = cmark_parser_finish(p);
  cmark_parser_free(p);
  // Merges adjacent text nodes so a run of text reads as one literal.
  if (root) cmark_consolidate_text_nodes(root);
}

Doc::~Doc() {
  if (root) cmark_node_free(root);
}

std::string_view typeName(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s ? std::string_view(s) : std::string_view();
}

const char* literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? s : "";
}

}  // namespace detail

using namespace detail;

// Keeps '/' so path segments stay and '%' so escapes already present pass through; every other
// byte is written as two hex digits. Example: "My Notes/ä.png" gives "My%20Notes/%C3%A4.png".
std::string encodePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == '/' || c == '%';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

size_t contentStart(std::string_view text) {
  size_t at = startsWith(text, "\xEF\xBB\xBF") ? 3 : 0;
  auto lineAt = [&](size_t from, size_t* next) {
    size_t nl = text.find('\n', from);
    *next = nl == std::string_view::npos ? text.size() : nl + 1;
    return trimSpacesAndTabs(text.substr(from, (nl == std::string_view::npos ? text.size() : nl) - from));
  };
  size_t next = 0;
  // Front matter is considered only when the first line after the mark is exactly "---" (spaces
  // trimmed) and more text follows it.
  if (lineAt(at, &next) != "---" || next >= text.size() || text[next - 1] != '\n') return at;
  for (size_t line = next; line < text.size();) {
    std::string_view l = lineAt(line, &next);
    // Returns the start of the line after the closing marker. Example: "---\ntags: x\n---\n# T"
    // gives 16, where "# T" begins.
    if (l == "---" || l == "...") return next;
    line = next;
  }
  // A block that never closes counts as text, so the file's text starts right after the byte-order
  // mark.
  return at;
}

bool isLegacyMarkup(std::string_view text) {
  std::string_view content = text.substr(contentStart(text));
  std::string_view trimmed = trimUnicodeWhitespace(content);
  // A file that opens with a division is legacy only when all of its text sits on one line.
  if (startsWith(trimmed, "<div>") || startsWith(trimmed, "<div ")) return trimmed.find('\n') == std::string_view::npos;
  // "Title\n<div>…": a plain first line, then one line of markup.
  size_t nl = trimmed.find('\n');
  // Earlier versions wrote the title as a plain line, never a heading.
  if (nl == std::string_view::npos || startsWith(trimmed, "#")) return false;
  std::string_view rest = trimUnicodeWhitespace(trimmed.substr(nl + 1));
  return (startsWith(rest, "<div>") || startsWith(rest, "<div ")) && rest.find('\n') == std::string_view::npos;
}

std::string titleOf(std::string_view text) {
  // Legacy markup is turned into plain text first, so the same first-visible-line rule picks its
  // title.
  if (isLegacyMarkup(text)) {
    std::string plain = htmlToText(text.substr(contentStart(text)));
    return layoutOf(plain).title;
  }
  return layoutOf(text).title;
}

}  // namespace corvane::notes::markdown
