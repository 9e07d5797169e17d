/*
 * Parses absolute addresses into a Url, and decodes, encodes and splits their percent-escaped
 * parts. parseUrl peels the text in a fixed order: scheme, fragment, query and path, leaving the
 * authority, which splits into user info, host and port. parseUrl stores the query still escaped,
 * and queryItems and the decoders work on that raw text. isLoopbackHost expects the lower-cased
 * host that parseUrl produces.
 */
#include "core/url.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace corvane {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A scheme starts with a letter and continues with letters, digits, '+', '-' or '.', so "svn+ssh"
// passes and "1http" does not.
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  // Refuses every byte at or below space, and DEL. Bytes from 0x80 up pass, so UTF-8 text is
  // accepted.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;  // no spaces or controls anywhere
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  Url url;
  url.scheme = toLowerAscii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Only addresses with "//" after the scheme are accepted, so "mailto:x@y" gives nullopt.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // The fragment is cut first because it may itself contain '?'. In "h/p?a#b?c" the fragment is
  // "b?c" and the query is "a".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));

  // The last '@' ends the user info, so "a@b@host" gives user "a@b". Within the user info, the
  // first ':' separates user from password, and "@host" gives an empty but present user.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto c = info.find(':');
    url.user = std::string(info.substr(0, c));
    if (c != std::string_view::npos) url.password = std::string(info.substr(c + 1));
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal keeps its colons, and only a ':' right after ']' starts a port:
  // "[::1]:8080" gives host "::1" and port 8080.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    // At most five digits keeps stoi within int range, and the bound check below refuses 65536 to
    // 99999. Leading zeros are accepted: "0080" gives 80.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    int value = std::stoi(std::string(port));
    if (value > 65535) return std::nullopt;
    url.port = value;
  }
  url.host = toLowerAscii(host);
  return url;
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after '%'. With "%4" or "%zz" the '%' is copied as it stands
    // and the loop goes on with the next byte.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // '+' becomes a space only when plusIsSpace. A decoded "%2B" stays '+', because the escape
    // branch appends it without this test.
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::optional<std::string> percentDecodeStrict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The NUL test runs on the decoded text, so "%00" is refused just like a broken escape.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Every other byte becomes %XX in upper-case hex: a space becomes "%20", never '+', and "a/b"
    // becomes "a%2Fb".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> queryItems(std::string_view query) {
  std::vector<std::pair<std::string, std::optional<std::string>>> items;
  size_t start = 0;
  // The `<=` lets the part after the last '&' be read. Empty parts from "&&" or a trailing '&' are
  // skipped. "a=1&b" gives (a, "1") and (b, no value), with '+' in names and values decoded as a
  // space.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) items.emplace_back(percentDecode(part), std::nullopt);
      else items.emplace_back(percentDecode(part.substr(0, eq)), percentDecode(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  return items;
}

bool isLoopbackHost(std::string_view host) {
  // The strings are compared exactly, so callers must pass a lower-cased host such as parseUrl
  // gives.
  if (host == "localhost" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

}  // namespace corvane
