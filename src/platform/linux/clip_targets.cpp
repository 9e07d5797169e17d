/*
 * Decodes the page-address targets browsers put on the clipboard and names terminal window
 * classes. decodeLinkTarget either passes the bytes through or sends them to utf16ToUtf8, and
 * firstLine then takes the address from the decoded text.
 */
#include "platform/linux/clip_targets.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "core/text.h"

namespace corvane::platform {

std::string utf16ToUtf8(const std::string& bytes) {
  size_t i = 0;
  bool big = false;
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    // A byte-order mark sets the byte order and is skipped; without one, little-endian is assumed.
    if (b0 == 0xFE && b1 == 0xFF) big = true, i = 2;
    else if (b0 == 0xFF && b1 == 0xFE) i = 2;
  }
  auto unit = [&](size_t at) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return big ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  std::string out;
  // An odd trailing byte is ignored.
  while (i + 1 < bytes.size()) {
    char32_t cp = unit(i);
    i += 2;
    // A high surrogate followed by a low one combines. For example, D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate becomes U+FFFD, and the unit after it
    // is read on its own.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < bytes.size()) {
      char32_t lo = unit(i);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    // A zero unit ends the text, dropping a trailing terminator and anything after it.
    if (cp == 0) break;
    appendCodePoint(out, cp);
  }
  return out;
}

std::string decodeLinkTarget(const std::string& bytes) {
  // Besides a byte-order mark, zero second and fourth bytes are read as little-endian UTF-16 of
  // ASCII text, such as "h\0t\0".
  bool utf16 = bytes.size() >= 2 &&
               ((static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                (static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) ||
                (bytes.size() >= 4 && bytes[1] == '\0' && bytes[3] == '\0'));
  return utf16 ? utf16ToUtf8(bytes) : bytes;
}

// Splits on CR or LF, so CRLF yields an empty line that is skipped. The result is empty when no
// line qualifies.
std::string firstLine(const std::string& text, bool skipComments) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && !(skipComments && line[0] == '#')) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Exact comparison after lowercasing, so "XTerm" matches while "xterm-256color" does not.
bool isTerminalClass(const std::string& windowClass) {
  static const char* const kTerminals[] = {
      "xterm",   "uxterm",    "urxvt",  "rxvt",          "gnome-terminal", "gnome-terminal-server", "konsole",
      "xfce4-terminal", "terminator", "tilix", "alacritty", "kitty", "st", "st-256color", "foot", "wezterm",
      "org.wezfurlong.wezterm", "lxterminal", "mate-terminal", "qterminal", "sakura", "terminology", "guake",
      "tilda", "yakuake", "io.elementary.terminal", "org.gnome.console", "kgx", "org.gnome.ptyxis", "ptyxis"};
  std::string c = toLowerAscii(windowClass);
  return std::any_of(std::begin(kTerminals), std::end(kTerminals), [&](const char* t) { return c == t; });
}

}  // namespace corvane::platform
