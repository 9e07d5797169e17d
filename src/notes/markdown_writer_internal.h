#pragma once
// Shared between the files that write Markdown notes; not for other callers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/markdown.h"
#include "notes/markup_tree.h"

namespace corvane::notes::markdown::writer_detail {

// How blocks compare (markdown_keys.cpp).

// The tag an element compares as: <strong> as <b>, <p> as <div>, ….
std::string_view canonicalTagView(const std::string& tag);
std::string canonicalTag(const std::string& tag);
// The text colour a style attribute sets, when it is a safe value.
std::string colourOf(std::string_view style);
// Whether a block element ends with a <br> that only keeps the line open.
bool trailingBreak(const MarkupNode& n, size_t i);
// A block's key: equal keys render the same, so the block keeps its bytes.
void keyInto(const MarkupNode& n, std::string& out);
std::string keyOf(const MarkupNode& n);
std::string keyOfMarkup(std::string_view markup);
// The text a reader sees, without the marks that start blocks.
std::string signature(const std::vector<MarkupNode>& nodes);
// A line with nothing but white space and line breaks.
bool isBlankLine(const MarkupNode& n);

// Writing markup as Markdown lines (markdown_lines.cpp).

// The file's own style, followed by generated blocks.
struct Style {
  std::string bullet = "-";
  std::string eol = "\n";
};

class Writer {
 public:
  Writer(const Style& style, const ImageSink& images) : style_(style), images_(images) {}

  // Every inline mark escaped, for text the plain form would read back as
  // other text.
  bool fullEscape = false;
  // Why a block could not be written (an image without a lasting address).
  std::optional<std::string> error;

  // The Markdown lines of one block element (or text node).
  std::vector<std::string> block(const MarkupNode& n);
  std::vector<std::string> blocks(const std::vector<MarkupNode>& kids);

 private:
  const Style& style_;
  const ImageSink& images_;

  static bool hasBlockChild(const MarkupNode& n);
  static std::vector<std::string> splitLines(const std::string& text);
  std::string escapeText(std::string_view text) const;
  std::string inlinesOf(const MarkupNode& n);
  std::string wrap(const std::string& inner, std::string_view mark);
  static std::string destination(std::string_view url);
  std::string image(const MarkupNode& n);
  std::string inlineOf(const MarkupNode& n);
  std::vector<std::string> list(const MarkupNode& n);
  std::vector<std::string> pre(const MarkupNode& n);
  void rowsOf(const MarkupNode& n, std::vector<const MarkupNode*>& rows);
  static bool hasSpans(const MarkupNode& n);
  static MarkupNode htmlTableOf(const MarkupNode& n);
  std::vector<std::string> table(const MarkupNode& n);
};

}  // namespace corvane::notes::markdown::writer_detail
