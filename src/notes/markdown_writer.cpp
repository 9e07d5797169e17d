// Writing Markdown notes: the editor's markup back to Markdown, keeping the
// bytes of every block whose rendering did not change. The editor's units are
// aligned with the file's by their keys (markdown_keys.cpp); unpaired ones are
// written anew (markdown_lines.cpp).
#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

#include "core/text.h"
#include "notes/markdown.h"
#include "notes/markdown_internal.h"
#include "notes/markdown_writer_internal.h"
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
using namespace writer_detail;

namespace {

constexpr const char* kTextChanged =
    "This note could not be saved as Markdown without changing its text; the file was left as it was.";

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
