// Names: a note's title and preview as the listing shows them, the id a new
// note gets from its title, the id rule, and the text after a rename.
#include "notes/file_store.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "notes/file_store_internal.h"
#include "notes/markdown.h"
#include "notes/markdown_internal.h"
#include "notes/markup.h"

namespace corvane::notes {

using markdown::contentStart;
using markdown::detail::headingText;
using markdown::detail::trimSpacesAndTabs;

namespace file_store_detail {

std::pair<std::string_view, std::string_view> titleLine(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view title = headingText(trimSpacesAndTabs(text.substr(start, end - start)));
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A line of only other white space (a form feed, U+2028) would name the
    // card with nothing visible, and renaming, which skips such lines, would
    // then rewrite a different line than the one shown.
    if (!title.empty() && !trimUnicodeWhitespace(title).empty()) return {title, rest};
    start = end + 1;
  }
  return {};
}

// The listing's name and preview of a file. The name is its first non-empty
// line (a heading without its marks); when that line is markup (a body saved
// by the tray as "<div>Title</div>…"), the first line of its plain text
// instead, so cards never show raw tags. The preview is the plain text after
// the title line.
Note listedNote(std::string id, std::string_view text, std::string_view plain) {
  Note note;
  note.name = markdown::titleOf(text);
  if (note.name.empty()) note.name = id;
  note.preview = previewText(titleLine(plain).second, "");
  note.id = std::move(id);
  return note;
}

Note listedNote(std::string id, std::string_view text) {
  // The preview is the plain text after the title line, read from the
  // Markdown's structure (or an earlier version's markup), never by deleting
  // whatever stands between "<" and ">".
  return listedNote(std::move(id), text, markdown::toPlainText(text));
}

}  // namespace file_store_detail

using file_store_detail::titleLine;

namespace {

std::string_view firstNonEmptyLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    // Unicode white space (U+2028, no-break space, …) counts as blank here as
    // it does for the title itself, so naming and renaming agree on the line.
    std::string_view line =
        trimUnicodeWhitespace(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

// Every character that is not an ASCII letter or digit gives one "-".
std::string asciiIdCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
      ++i;
    } else {
      decodeCodePoint(text, i);
      out += '-';
    }
  }
  return out;
}

// Letters outside ASCII become their closest ASCII spelling (accents dropped,
// other scripts romanised), so ids stay within the id rule.
std::string transliterateToAscii(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(text);
  static std::mutex mutex;
  static std::unique_ptr<icu::Transliterator> transliterator;
  static bool tried = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!tried) {
    tried = true;
    UErrorCode status = U_ZERO_ERROR;
    transliterator.reset(
        icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII"), UTRANS_FORWARD, status));
    if (U_FAILURE(status)) transliterator.reset();
  }
  if (!transliterator) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  transliterator->transliterate(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool isWellFormedNoteId(std::string_view id) {
  if (id.empty() || id.size() > kMaxNoteIdBytes) return false;
  if (id.front() == '.') return false;  // also ".", ".." and hidden files
  if (!isValidUtf8(id)) return false;
  for (size_t i = 0; i < id.size();) {
    const char32_t c = decodeCodePoint(id, i);
    // A tab is allowed: file systems and other editors accept it in names.
    if (c == '/' || c == '\\' || (c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  }
  return true;
}

std::string noteIdStem(std::string_view name) {
  std::string id = asciiIdCharacters(transliterateToAscii(sanitizeUtf8(name)));
  size_t b = id.find_first_not_of('-');
  if (b == std::string::npos) return "note";
  size_t e = id.find_last_not_of('-');
  id = toLowerAscii(std::string_view(id).substr(b, e - b + 1));
  if (id.size() > 60) id.resize(60);
  return id;
}

std::string replaceTitle(std::string_view text, std::string_view oldTitle, std::string_view newName) {
  std::string_view o = trimUnicodeWhitespace(oldTitle);
  // `s` is the text from its first character that is not white space.
  std::string_view trimmed = trimUnicodeWhitespace(text);
  size_t lead = trimmed.empty() ? text.size() : static_cast<size_t>(trimmed.data() - text.data());
  std::string_view s = text.substr(lead);
  // Titles inside markup are markup text: escape them.
  auto markupTitle = [&] { return "<div>" + escapeHtmlText(newName) + "</div>"; };

  if (!o.empty()) {
    if (startsWith(text, o)) {
      std::string_view rest = text.substr(o.size());
      if (startsWith(rest, "\n")) return std::string(newName) + "\n" + std::string(rest.substr(1));
      if (startsWith(rest, "\r\n")) return std::string(newName) + "\r\n" + std::string(rest.substr(2));
      if (rest.empty()) return std::string(newName) + "\n";
    }
    if (startsWith(s, "<div>")) {
      size_t close = s.find("</div>", 5);
      // A division nested in the title's ("<div>Title<div>line two</div>…")
      // ends the title's text; what follows it is body and is kept.
      size_t nested = s.find("<div", 5);
      if (nested != std::string_view::npos && nested < close) {
        std::string inner = htmlToText(s.substr(5, nested - 5));
        if (comparableTitle(inner) == comparableTitle(o))
          return std::string(text.substr(0, lead)) + "<div>" + escapeHtmlText(newName) + std::string(s.substr(nested));
      } else if (close != std::string_view::npos) {
        std::string inner = htmlToText(s.substr(5, close - 5));
        if (comparableTitle(inner) == comparableTitle(o))
          return std::string(text.substr(0, lead)) + markupTitle() + std::string(s.substr(close + 6));
      }
    }
  }
  if (startsWith(s, "<")) return markupTitle() + std::string(text);
  return std::string(newName) + "\n" + std::string(text);
}

std::string renamedText(std::string_view text, std::string_view newName) {
  // Front matter and a byte-order mark stay where they are; a heading keeps
  // its marks.
  const size_t start = contentStart(text);
  std::string_view head = text.substr(0, start), content = text.substr(start);
  // Front matter that closes at the very end of the file has no line end of
  // its own: the title must not be glued onto its closing fence.
  std::string fence;
  if (!head.empty() && head.back() != '\n' && content.empty()) fence = "\n";
  std::string_view raw = firstNonEmptyLine(content);
  if (!raw.empty() && raw.front() == '#' && headingText(raw) != raw) {
    size_t marks = raw.find_first_not_of('#');
    const size_t at = static_cast<size_t>(raw.data() - content.data());
    size_t lineEnd = content.find('\n', at);
    if (lineEnd == std::string_view::npos) lineEnd = content.size();
    else if (lineEnd > at && content[lineEnd - 1] == '\r') --lineEnd;
    return std::string(head) + std::string(content.substr(0, at)) + std::string(raw.substr(0, marks)) + " " +
           std::string(newName) + std::string(content.substr(lineEnd));
  }
  std::string plain = htmlToText(content);
  std::string oldTitle(titleLine(plain).first);
  return std::string(head) + fence + replaceTitle(content, oldTitle, newName);
}

}  // namespace corvane::notes
