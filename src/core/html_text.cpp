#include "core/html_text.h"

#include <cstring>

#include "core/regex.h"
#include "core/text.h"

namespace corvane {

namespace {

const Regex& ruleTag() {
  static const Regex r{R"(<hr[^>]*>)", Regex::CaseInsensitive};
  return r;
}

// Whether "<" followed by the rest of `tagStart` (lower case) occurs.
bool hasTagStartCI(std::string_view text, std::string_view tagStart) {
  size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '<', text.size() - i);
    if (!hit) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (hasPrefixAtIgnoreCaseAscii(text, at, tagStart)) return true;
    i = at + 1;
  }
  return false;
}

std::string trimmedInPlace(std::string text) {
  std::string_view kept = trimUnicodeWhitespace(text);
  size_t start = static_cast<size_t>(kept.data() - text.data());
  text.resize(start + kept.size());
  text.erase(0, start);
  return text;
}

// Line ends of a body: the ends of blocks and the three spellings of a line break. Tags
// are matched without regard to case, as the browser treats them.
std::string lineEndsToNewlines(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  size_t copied = 0;  // html[copied, at) is still to be copied
  size_t i = 0;
  while (i < html.size()) {
    const void* hit = std::memchr(html.data() + i, '<', html.size() - i);
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - html.data());
    size_t skip = 0;
    char next = at + 1 < html.size() ? lowerAscii(html[at + 1]) : '\0';
    if (next == '/') {
      // The ends of the other blocks a Markdown note's markup holds end a
      // line too, so a heading never runs into the line after it.
      static constexpr std::string_view kBlockEnds[] = {"</div>", "</p>", "</li>", "</pre>", "</tr>", "</blockquote>",
                                                        "</h1>", "</h2>", "</h3>", "</h4>", "</h5>", "</h6>"};
      for (std::string_view end : kBlockEnds) {
        if (hasPrefixAtIgnoreCaseAscii(html, at, end)) {
          skip = end.size();
          break;
        }
      }
    } else if (next == 'b') {
      if (hasPrefixAtIgnoreCaseAscii(html, at, "<br>")) skip = 4;
      else if (hasPrefixAtIgnoreCaseAscii(html, at, "<br/>")) skip = 5;
      else if (hasPrefixAtIgnoreCaseAscii(html, at, "<br />")) skip = 6;
    }
    if (skip) {
      out.append(html.data() + copied, at - copied);
      out += '\n';
      copied = at + skip;
      i = copied;
    } else {
      i = at + 1;
    }
  }
  out.append(html.data() + copied, html.size() - copied);
  return out;
}

// Decodes the five basic entities, each occurrence once: "&amp;lt;" is the
// text "&lt;", as the writer of the markup meant.
std::string decodeBasicEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '&', text.size() - i);
    size_t at = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    out.append(text.data() + i, at - i);
    if (at == text.size()) break;
    std::string_view rest = text.substr(at);
    if (rest.starts_with("&amp;")) out += '&', i = at + 5;
    else if (rest.starts_with("&lt;")) out += '<', i = at + 4;
    else if (rest.starts_with("&gt;")) out += '>', i = at + 4;
    else if (rest.starts_with("&quot;")) out += '"', i = at + 6;
    else if (rest.starts_with("&#39;")) out += '\'', i = at + 5;
    else out += '&', i = at + 1;
  }
  return out;
}

bool isAsciiLetterByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text of markup with its tags left out, read as a browser reads them: a
// tag is "<" followed by a letter, "/" and a letter, "!" or "?", up to the
// next ">" (a comment up to "-->"). Any other "<" is text, so "a < b" and an
// unclosed "<" keep every character.
std::string withoutTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0, i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '<', text.size() - i);
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    const bool tag = isAsciiLetterByte(next) || next == '!' || next == '?' ||
                     (next == '/' && at + 2 < text.size() && isAsciiLetterByte(text[at + 2]));
    if (!tag) {
      i = at + 1;
      continue;
    }
    size_t end;
    if (text.substr(at, 4) == "<!--") {
      end = text.find("-->", at + 4);
      end = end == std::string_view::npos ? text.size() : end + 3;
    } else {
      end = text.find('>', at + 1);
      if (end == std::string_view::npos) break;  // never closed: text, as the browser shows it
      ++end;
    }
    out.append(text.data() + copied, at - copied);
    copied = i = end;
  }
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

}  // namespace

std::string htmlToText(std::string_view html) {
  std::string text = isValidUtf8(html) ? lineEndsToNewlines(html) : lineEndsToNewlines(sanitizeUtf8(html));
  if (hasTagStartCI(text, "<hr")) text = ruleTag().replaceAll(text, "\n⸻\n");
  text = decodeBasicEntities(withoutTags(text));
  return trimmedInPlace(std::move(text));
}

}  // namespace corvane
