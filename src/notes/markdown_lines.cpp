// Writing the editor's markup as Markdown lines, block by block, in the
// file's own style.
#include "notes/markdown_writer_internal.h"

#include <algorithm>
#include <cstdlib>

#include "core/text.h"

namespace corvane::notes::markdown::writer_detail {

namespace {

// Set as the writer's error for an image whose src is a blob: address, is empty, or is a data: URI
// with no image sink to store it.
constexpr const char* kTemporaryImage =
    "An image in this note has only a temporary address and cannot be saved; paste it again.";

}  // namespace

// Turns one markup node into Markdown lines without line ends; the caller joins them. An error
// found on the way is left in error.
std::vector<std::string> Writer::block(const MarkupNode& n) {
  const std::string tag = canonicalTag(n.tag);
  if (n.isText()) return splitLines(inlineOf(n));
  if (tag == "div" || tag == "li" || tag == "td" || tag == "th" || tag == "tr" || tag == "thead" || tag == "tbody") {
    // A container holding blocks is flattened into its children's lines, and a blank one becomes a
    // single empty line, so an empty paragraph is kept as a blank line.
    if (hasBlockChild(n)) return blocks(n.children);
    if (isBlankLine(n)) return {""};
    return splitLines(inlinesOf(n));
  }
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
    std::string text = inlinesOf(n);
    // An ATX heading must fit on one line, so breaks become spaces: "<h2>A<br>B</h2>" gives "## A
    // B".
    std::replace(text.begin(), text.end(), '\n', ' ');
    return {std::string(static_cast<size_t>(tag[1] - '0'), '#') + " " + std::string(trimUnicodeWhitespace(text))};
  }
  if (tag == "ul" || tag == "ol") return list(n);
  if (tag == "blockquote") {
    std::vector<std::string> lines;
    // Empty lines get a bare ">" so the quote stays unbroken without trailing spaces, and an empty
    // quote still writes one ">".
    for (auto& l : blocks(n.children)) lines.push_back(l.empty() ? ">" : "> " + l);
    if (lines.empty()) lines.push_back(">");
    return lines;
  }
  if (tag == "pre") return pre(n);
  if (tag == "hr") return {"---"};
  if (tag == "table") return table(n);
  return blocks(n.children);
}

// Inline siblings are gathered into one division and written when a block child comes and at the
// end; runs of only white space between blocks are dropped. Example: "a<b>b</b><ul>…</ul>c" gives
// "a**b**", the list's lines, then "c".
std::vector<std::string> Writer::blocks(const std::vector<MarkupNode>& kids) {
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

bool Writer::hasBlockChild(const MarkupNode& n) {
  return std::any_of(n.children.begin(), n.children.end(),
                     [](const MarkupNode& c) { return !c.isText() && isBlockTag(c.tag); });
}

std::vector<std::string> Writer::splitLines(const std::string& text) {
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

// Newlines in text nodes are only source wrapping, so they and no-break spaces become plain
// spaces; only <br> starts a new line. With fullEscape the listed punctuation gets a backslash:
// "a*b" becomes "a\*b".
std::string Writer::escapeText(std::string_view text) const {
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

std::string Writer::inlinesOf(const MarkupNode& n) {
  std::string out;
  for (size_t i = 0; i < n.children.size(); ++i) {
    // Skipping the <br> that only holds a block open avoids writing an empty line after the block.
    if (trailingBreak(n, i)) continue;
    out += inlineOf(n.children[i]);
  }
  return out;
}

// The marks go inside the surrounding spaces and newlines, since emphasis next to white space
// would not parse: " bold " gives " **bold** ". Text that is all blank is returned without marks.
std::string Writer::wrap(const std::string& inner, std::string_view mark) {
  size_t b = inner.find_first_not_of(" \n");
  if (b == std::string::npos) return inner;
  size_t e = inner.find_last_not_of(" \n");
  return inner.substr(0, b) + std::string(mark) + inner.substr(b, e - b + 1) + std::string(mark) + inner.substr(e + 1);
}

std::string Writer::destination(std::string_view url) {
  // A destination with spaces, parentheses or angle brackets is wrapped in "<…>": "my file.png"
  // gives "<my file.png>".
  bool plain = url.find_first_of(" ()<>") == std::string_view::npos;
  return plain ? std::string(url) : "<" + std::string(url) + ">";
}

std::string Writer::image(const MarkupNode& n) {
  std::string src(n.attr("src"));
  std::string alt(n.attr("alt"));
  std::string rel;
  // Folder images come either as the full prefix URL or as the 9-character "/__vault/" path; both
  // leave the folder-relative path.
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
    // The sink stores the data URI as a folder file and returns its relative path; on failure its
    // error is kept and an empty string is returned.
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
  // Brackets and backslashes in the alt text are escaped so the label cannot close early.
  for (char c : alt) {
    if (c == '[' || c == ']' || c == '\\') label += '\\';
    label += c;
  }
  return "![" + label + "](" + destination(rel) + ")";
}

std::string Writer::inlineOf(const MarkupNode& n) {
  if (n.isText()) return escapeText(n.text);
  const std::string tag = canonicalTag(n.tag);
  // A hard break becomes backslash plus newline; a plain break becomes a newline, which splitLines
  // turns into a new line.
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
    // The fence is one backtick longer than the longest run inside, padded with a space when the
    // code starts or ends with a backtick: "`x" gives "`` `x ``".
    std::string ticks(longest + 1, '`');
    bool pad = !code.empty() && (code.front() == '`' || code.back() == '`');
    return ticks + (pad ? " " : "") + code + (pad ? " " : "") + ticks;
  }
  if (tag == "a") {
    std::string label = inlinesOf(n);
    if (n.hasAttr("data-wikilink")) {
      std::string target(n.attr("data-wikilink"));
      std::string text = n.textContent();
      // The short "[[target]]" form is used when the text shown equals the target or is empty.
      return text == target || text.empty() ? "[[" + target + "]]" : "[[" + target + "|" + text + "]]";
    }
    std::string href(n.hasAttr("href") ? n.attr("href") : n.attr("data-href"));
    if (href.empty()) return label;
    // A bare http(s) link whose text is its address is written as the address alone.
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
  // A block nested in inline content is written on lines of its own, with newlines before each
  // line and after the last so splitLines breaks there.
  if (isBlockTag(tag)) {
    std::string out;
    for (auto& l : block(n)) out += "\n" + l;
    return out + "\n";
  }
  return inlinesOf(n);
}

std::vector<std::string> Writer::list(const MarkupNode& n) {
  std::vector<std::string> lines;
  const bool ordered = canonicalTag(n.tag) == "ol";
  long number = 1;
  // strtol gives 0 for a start that is not a number.
  if (ordered && n.hasAttr("start")) number = std::strtol(std::string(n.attr("start")).c_str(), nullptr, 10);
  for (const auto& item : n.children) {
    if (item.isText() && trimUnicodeWhitespace(item.text).empty()) continue;
    std::string marker = ordered ? std::to_string(number++) + ". " : style_.bullet + " ";
    std::vector<std::string> content = block(item);
    // Continuation lines are indented by the marker's width so they stay in the item: "10. " gives
    // four spaces.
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

std::vector<std::string> Writer::pre(const MarkupNode& n) {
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
  // The fence is at least three backticks and longer than any run inside.
  std::string fence(std::max<size_t>(3, longest + 1), '`');
  std::vector<std::string> lines{fence + lang};
  size_t at = 0;
  // "<=" gives a last empty line after a closing newline; empty code gives one empty line between
  // the fences.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  lines.push_back(fence);
  return lines;
}

// Collects rows in document order through thead and tbody, without looking inside a row.
void Writer::rowsOf(const MarkupNode& n, std::vector<const MarkupNode*>& rows) {
  for (const auto& c : n.children) {
    if (c.is("tr")) rows.push_back(&c);
    else if (!c.isText()) rowsOf(c, rows);
  }
}

// Spanning cells have no Markdown form: such a table stays HTML, on one
// line so no blank line ends the block early.
bool Writer::hasSpans(const MarkupNode& n) {
  if (n.hasAttr("colspan") || n.hasAttr("rowspan")) return true;
  return std::any_of(n.children.begin(), n.children.end(), [](const MarkupNode& c) { return hasSpans(c); });
}

// Copies the table keeping only spans and http(s) links, with newlines in text turned into spaces
// so the serialized table stays on one line.
MarkupNode Writer::htmlTableOf(const MarkupNode& n) {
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

// The first row is written as the header, followed by a rule with one column for each of its
// cells, and at least one.
std::vector<std::string> Writer::table(const MarkupNode& n) {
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
          // A row must stay on one line, so breaks become "<br>" and pipes are escaped: cells
          // "a|b" and "c" give "| a\|b | c |", then "| --- | --- |".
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

}  // namespace corvane::notes::markdown::writer_detail
