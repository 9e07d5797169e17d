#pragma once
// A small, tolerant tree reader for note-body markup as the editor serialises
// it (one element per line, void elements unclosed, attributes quoted).
// Linear in the input; stray end tags are ignored and unclosed elements end
// with their parent, so any input gives a tree.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::notes {

struct MarkupNode {
  // Empty for a text node; lower-case tag name otherwise.
  std::string tag;
  // Decoded text of a text node.
  std::string text;
  std::vector<std::pair<std::string, std::string>> attrs;  // names lower-cased, values decoded
  std::vector<MarkupNode> children;

  bool isText() const { return tag.empty(); }
  bool is(std::string_view t) const { return tag == t; }
  // The attribute's value, or empty text.
  std::string_view attr(std::string_view name) const;
  bool hasAttr(std::string_view name) const;
  bool hasClass(std::string_view cls) const;
  // All text below this node, decoded.
  std::string textContent() const;
};

// The fragment's top-level nodes.
std::vector<MarkupNode> parseMarkup(std::string_view html);

// Whether the tag starts a block of its own (div, p, h1…h6, ul, ol, li,
// blockquote, pre, hr, table and its parts).
bool isBlockTag(std::string_view tag);

// Serialises a node back to markup (text escaped, attributes quoted).
std::string serializeMarkup(const MarkupNode& node);

}  // namespace corvane::notes
