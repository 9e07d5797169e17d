// How blocks compare: a block's key (equal keys render the same, so the
// block keeps its bytes) and the signature of the text a reader sees (the
// editor's text must read back from the file written).
#include "notes/markdown_writer_internal.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.h"

namespace corvane::notes::markdown::writer_detail {

namespace {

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

std::string normalizedSrc(std::string_view src) {
  if (startsWith(src, "app://local/")) src.remove_prefix(std::string_view("app://local").size());
  return std::string(src);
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

}  // namespace

std::string_view canonicalTagView(const std::string& tag) {
  if (tag == "strong") return "b";
  if (tag == "em") return "i";
  if (tag == "del" || tag == "strike") return "s";
  if (tag == "p") return "div";
  if (tag == "font") return "span";
  return tag;
}

std::string canonicalTag(const std::string& tag) { return std::string(canonicalTagView(tag)); }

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

std::string keyOfMarkup(std::string_view markup) {
  std::string k;
  for (const auto& n : parseMarkup(markup)) keyInto(n, k);
  return k;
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

}  // namespace corvane::notes::markdown::writer_detail
