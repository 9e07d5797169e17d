#include "notes/markup_tree.h"

#include <cstdlib>

#include "core/text.h"

namespace corvane::notes {

namespace {

bool isVoid(std::string_view tag) {
  return tag == "br" || tag == "img" || tag == "hr" || tag == "input" || tag == "wbr" || tag == "meta" ||
         tag == "link" || tag == "col" || tag == "source" || tag == "area" || tag == "base" || tag == "embed";
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// Decodes character references: the common named ones and numeric ones.
// Anything else stays as written.
std::string decodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    char32_t cp = 0;
    if (name == "amp") cp = '&';
    else if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name == "nbsp") cp = 0xA0;
    else if (name.size() > 1 && name[0] == '#') {
      char* end = nullptr;
      std::string digits(name.substr(name[1] == 'x' || name[1] == 'X' ? 2 : 1));
      long v = std::strtol(digits.c_str(), &end, name[1] == 'x' || name[1] == 'X' ? 16 : 10);
      if (!digits.empty() && end && *end == '\0' && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF))
        cp = static_cast<char32_t>(v);
    }
    if (cp == 0) {
      out += s[i++];
      continue;
    }
    appendCodePoint(out, cp);
    i = semi + 1;
  }
  return out;
}

// Appends text to `parent`, joining it to a text child that ends it.
void addText(MarkupNode& parent, std::string_view raw) {
  if (raw.empty()) return;
  auto& kids = parent.children;
  if (!kids.empty() && kids.back().isText()) kids.back().text += decodeEntities(raw);
  else {
    MarkupNode t;
    t.text = decodeEntities(raw);
    kids.push_back(std::move(t));
  }
}

// Where parsing goes on past a comment or declaration at `i` (they are
// dropped); npos when none starts there.
size_t pastCommentOrDeclaration(std::string_view s, size_t i) {
  if (s.substr(i, 4) == "<!--") {
    size_t end = s.find("-->", i + 4);
    return end == std::string_view::npos ? s.size() : end + 3;
  }
  if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
    size_t end = s.find('>', i);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  return std::string_view::npos;
}

// Reads the attributes from `p` up to the tag's closing ">" (quoted values
// may hold ">") into `el` (not for an end tag); returns where the ">" is.
size_t readAttributes(std::string_view s, size_t p, bool closing, MarkupNode& el, bool& selfClosing) {
  while (p < s.size() && s[p] != '>') {
    if (s[p] == '/') {
      selfClosing = true;
      ++p;
      continue;
    }
    if (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r' || s[p] == '\f') {
      ++p;
      continue;
    }
    size_t an = p;
    while (p < s.size() && s[p] != '=' && s[p] != '>' && s[p] != ' ' && s[p] != '\t' && s[p] != '\n' &&
           s[p] != '/' && s[p] != '\r')
      ++p;
    std::string attrName = toLowerAscii(s.substr(an, p - an));
    std::string value;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n')) ++p;
    if (p < s.size() && s[p] == '=') {
      ++p;
      while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n')) ++p;
      if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
        char q = s[p++];
        size_t e = s.find(q, p);
        if (e == std::string_view::npos) e = s.size();
        value = decodeEntities(s.substr(p, e - p));
        p = e < s.size() ? e + 1 : e;
      } else {
        size_t vs = p;
        while (p < s.size() && s[p] != '>' && s[p] != ' ' && s[p] != '\t' && s[p] != '\n') ++p;
        value = decodeEntities(s.substr(vs, p - vs));
      }
    }
    if (!attrName.empty() && !closing) el.attrs.emplace_back(std::move(attrName), std::move(value));
  }
  return p;
}

// Closes the nearest open element of that name; a stray end tag is dropped.
void closeElement(std::vector<MarkupNode*>& open, std::string_view name) {
  for (size_t k = open.size(); k-- > 1;) {
    if (open[k]->tag == name) {
      open.resize(k);
      return;
    }
  }
}

// Where the content of a raw text element (script, style) starting at `i`
// ends: at its end tag, whatever the case, or at the end of the text.
size_t rawTextEnd(std::string_view s, size_t i, const std::string& name) {
  std::string endTag = "</" + name;
  size_t e = i;
  while (true) {
    e = s.find("</", e);
    if (e == std::string_view::npos || equalsIgnoreCaseAscii(s.substr(e, endTag.size()), endTag)) break;
    e += 2;
  }
  return e == std::string_view::npos ? s.size() : e;
}

}  // namespace

std::string_view MarkupNode::attr(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return v;
  return {};
}

bool MarkupNode::hasAttr(std::string_view name) const {
  for (const auto& a : attrs)
    if (a.first == name) return true;
  return false;
}

bool MarkupNode::hasClass(std::string_view cls) const {
  std::string_view v = attr("class");
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && v[i] == ' ') ++i;
    size_t e = v.find(' ', i);
    if (e == std::string_view::npos) e = v.size();
    if (v.substr(i, e - i) == cls) return true;
    i = e;
  }
  return false;
}

std::string MarkupNode::textContent() const {
  if (isText()) return text;
  std::string out;
  for (const auto& c : children) out += c.textContent();
  return out;
}

bool isBlockTag(std::string_view t) {
  // By length first: asked for every element of every note saved.
  switch (t.size()) {
    case 1: return t[0] == 'p';
    case 2:
      if (t[0] == 'h') return (t[1] >= '1' && t[1] <= '6') || t[1] == 'r';
      return t == "ul" || t == "ol" || t == "li" || t == "tr" || t == "td" || t == "th";
    case 3: return t == "div" || t == "pre";
    case 5: return t == "table" || t == "thead" || t == "tbody";
    case 10: return t == "blockquote";
    default: return false;
  }
}

std::vector<MarkupNode> parseMarkup(std::string_view s) {
  MarkupNode root;
  root.tag = "#root";
  // The path from the root to the element being filled. Only the innermost
  // open element gains children, so the pointers to its ancestors stay valid.
  std::vector<MarkupNode*> open{&root};
  auto top = [&]() -> MarkupNode& { return *open.back(); };
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      addText(top(), s.substr(i));
      break;
    }
    addText(top(), s.substr(i, lt - i));
    i = lt;
    if (size_t past = pastCommentOrDeclaration(s, i); past != std::string_view::npos) {
      i = past;
      continue;
    }
    bool closing = i + 1 < s.size() && s[i + 1] == '/';
    size_t p = i + (closing ? 2 : 1);
    size_t nameStart = p;
    while (p < s.size() && isNameChar(s[p])) ++p;
    if (p == nameStart) {  // a lone "<" is text
      addText(top(), "<");
      ++i;
      continue;
    }
    std::string name = toLowerAscii(s.substr(nameStart, p - nameStart));
    MarkupNode el;
    el.tag = name;
    bool selfClosing = false;
    p = readAttributes(s, p, closing, el, selfClosing);
    i = p < s.size() ? p + 1 : s.size();
    if (closing) {
      closeElement(open, name);
      continue;
    }
    top().children.push_back(std::move(el));
    MarkupNode* added = &top().children.back();
    if (!isVoid(name) && !selfClosing) {
      open.push_back(added);
      // Raw text elements: their content is text up to the end tag.
      if (name == "script" || name == "style") {
        const size_t e = rawTextEnd(s, i, name);
        addText(top(), s.substr(i, e - i));
        i = e;
      }
    }
  }
  return std::move(root.children);
}

std::string serializeMarkup(const MarkupNode& node) {
  if (node.isText()) return escapeHtmlText(node.text);
  std::string out = "<" + node.tag;
  for (const auto& [k, v] : node.attrs) out += " " + k + "=\"" + escapeHtmlAttribute(v) + "\"";
  out += ">";
  if (isVoid(node.tag)) return out;
  for (const auto& c : node.children) out += serializeMarkup(c);
  return out + "</" + node.tag + ">";
}

}  // namespace corvane::notes
