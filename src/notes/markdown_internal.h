#pragma once
// Shared between the files that read and write Markdown notes; not for other
// callers.
#include <cmark-gfm.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::notes::markdown::detail {

// Where the parts of a Markdown note sit in its text.
struct Layout {
  size_t content = 0;  // after the byte-order mark and front matter
  size_t titleBegin = std::string_view::npos;
  size_t titleEnd = std::string_view::npos;  // after the title line's end
  std::string title;                         // as the listing shows it
  bool heading = false;                      // the title line is a "#" heading
  size_t body = 0;                           // where the blocks start
  std::string eol = "\n";                    // the file's line end
};

Layout layoutOf(std::string_view text);
std::string_view trimSpacesAndTabs(std::string_view line);
std::string_view headingText(std::string_view line);

// One parse with the GitHub extensions and source positions.
struct Doc {
  explicit Doc(std::string_view text);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  cmark_node* root = nullptr;
};

std::string_view typeName(cmark_node* n);
// A node's literal text, empty when it has none.
const char* literal(cmark_node* n);

enum class UnitKind { Blank, Raw, Paragraph, Heading, BulletList, OrderedList, Item, Quote, Rule, Code, Table, Other };

// A piece of the body the editor shows as one top-level element: a block, or
// one line no block holds (blank lines, link definitions). Units cover the
// body without gaps, so writing every unit's bytes gives the body back.
struct Unit {
  size_t begin = 0, end = 0;  // bytes of the whole text, line end included
  UnitKind kind = UnitKind::Other;
  std::string markup;
  std::vector<Unit> items;  // a list's items, with the same fields
};

std::vector<Unit> unitsOf(std::string_view text, size_t bodyStart);

void renderBlock(std::string& out, cmark_node* n, std::string_view source);
void renderItem(std::string& out, cmark_node* item, std::string_view source);

}  // namespace corvane::notes::markdown::detail
