/*
 * Reads release entries out of an update feed and prepares them for display. parseAppcast drives
 * an expat parser with namespace processing. Start tags open a Release for each item and take
 * version attributes from its enclosure; character data collects in one buffer cleared at every
 * start tag; end tags copy the trimmed text into the open Release or, for item, close it.
 * parseFeedDate turns email-style feed dates into UTC seconds, formatFeedDate and historyEntries
 * shape releases as JSON, and compareVersions orders dotted version strings by number.
 */
#include "integration/appcast.h"

#include <expat.h>

#include <array>
#include <cctype>
#include <cstring>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "core/html_text.h"

namespace corvane::integration {
namespace {

// Expat reports namespaced names as "URI<sep>local".
constexpr char kNsSeparator = '\x01';

// Element and attribute kinds that the handlers act on; everything else maps to Other.
enum class Name { Other, Item, Enclosure, Title, PubDate, Description, Link, Version, ShortVersion };

// Names without a namespace are matched as plain feed element names. Namespaced names count only
// when their URI equals kUpdateNamespace, and then only version and shortVersionString are
// recognised.
Name classify(std::string_view qname) {
  const size_t sep = qname.find(kNsSeparator);
  if (sep == std::string_view::npos) {
    if (qname == "item") return Name::Item;
    if (qname == "enclosure") return Name::Enclosure;
    if (qname == "title") return Name::Title;
    if (qname == "pubDate") return Name::PubDate;
    if (qname == "description") return Name::Description;
    if (qname == "link") return Name::Link;
    return Name::Other;
  }
  if (qname.substr(0, sep) != kUpdateNamespace) return Name::Other;
  const std::string_view local = qname.substr(sep + 1);
  if (local == "version") return Name::Version;
  if (local == "shortVersionString") return Name::ShortVersion;
  return Name::Other;
}

// Shared by all handlers through the parser's user data. current is set only between an item's
// start and end tags, so fields outside any item are ignored.
struct ParserState {
  XML_Parser parser = nullptr;
  std::vector<Release> releases;
  std::optional<Release> current;
  std::string text;
};

// Clearing text here means an element's text is whatever came after the last start tag, so in a
// nested element only the innermost part is kept.
void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& s = *static_cast<ParserState*>(data);
  s.text.clear();
  const Name n = classify(name);
  if (n == Name::Item) {
    s.current = Release{};
  } else if (n == Name::Enclosure && s.current) {
    // expat passes attributes as a null-terminated list of name/value pairs. Empty values are
    // skipped, so they cannot overwrite a version that is already set.
    for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) {
      const Name a = classify(attrs[i]);
      const std::string_view value = attrs[i + 1];
      if (value.empty()) continue;
      if (a == Name::Version) s.current->version = value;
      else if (a == Name::ShortVersion) s.current->shortVersion = value;
    }
  }
}

// The text is trimmed before use. Version elements override enclosure attributes only when not
// empty, while title, date, notes and link are overwritten even with an empty string.
void onEnd(void* data, const XML_Char* name) {
  auto& s = *static_cast<ParserState*>(data);
  if (!s.current) return;
  const std::string t(trimUnicodeWhitespace(s.text));
  switch (classify(name)) {
    case Name::Title: s.current->title = t; break;
    case Name::Version: if (!t.empty()) s.current->version = t; break;
    case Name::ShortVersion: if (!t.empty()) s.current->shortVersion = t; break;
    case Name::PubDate: s.current->pubDate = t; break;
    case Name::Description: s.current->notesHTML = t; break;
    case Name::Link: s.current->link = t; break;
    case Name::Item:
      s.releases.push_back(std::move(*s.current));
      s.current.reset();
      break;
    default: break;
  }
}

void onText(void* data, const XML_Char* chars, int len) {
  static_cast<ParserState*>(data)->text.append(chars, size_t(len));
}

// A feed has no business declaring entities; stopping here rules out every
// expansion attack (nested, quadratic, external) before it starts.
void onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                  const XML_Char*, const XML_Char*) {
  // Stopping the parser makes XML_Parse return an error, so parseAppcast stops feeding and returns
  // only the items completed so far.
  XML_StopParser(static_cast<ParserState*>(data)->parser, XML_FALSE);
}

}  // namespace

// Any parse error ends the loop early; items closed before the error are still returned, and a
// failed parser creation gives an empty list.
std::vector<Release> parseAppcast(std::string_view xml) {
  ParserState state;
  state.parser = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (!state.parser) return {};
  XML_SetUserData(state.parser, &state);
  XML_SetElementHandler(state.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(state.parser, onText);
  XML_SetEntityDeclHandler(state.parser, onEntityDecl);
  // Feed the document in slices: expat takes an int length.
  constexpr size_t kSlice = 1 << 20;
  size_t offset = 0;
  // A do-while so that empty input still gets one final call with length 0. Each slice is at most
  // 1 MiB, and only the last carries the final flag.
  do {
    const size_t n = std::min(kSlice, xml.size() - offset);
    const bool last = offset + n == xml.size();
    if (XML_Parse(state.parser, xml.data() + offset, int(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) break;
    offset += n;
  } while (offset < xml.size());
  XML_ParserFree(state.parser);
  return std::move(state.releases);
}

namespace {

constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// A forward-only reader over s; each helper consumes only what it matches.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  void spaces() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  // Reads up to maxCount digits and fails if fewer than minCount were found. Digits read before a
  // failure stay consumed.
  std::optional<int> digits(size_t minCount, size_t maxCount) {
    size_t n = 0;
    int v = 0;
    while (i < s.size() && n < maxCount && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i++] - '0');
      ++n;
    }
    if (n < minCount) return std::nullopt;
    return v;
  }
  // Returns the run of letters lowercased, so month, weekday and zone names match the lowercase
  // tables whatever their case in the text.
  std::string word() {
    std::string w;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) w += char(std::tolower(s[i++]));
    return w;
  }
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Month is 0-based here, so index 1 is February.
int daysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 1 && isLeap(y) ? 29 : d[m];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 0-based).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  m += 1;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

// Accepts weekday, comma, day, month name, year, h:m:s and a zone, with extra spaces allowed
// between fields. Any trailing text or an out-of-range field gives nullopt.
std::optional<std::time_t> parseFeedDate(std::string_view text) {
  Cursor c{text};
  // "EEE, " — the weekday is read but, as with any formatter, not checked
  // against the date.
  const std::string day = c.word();
  bool knownDay = false;
  for (const char* d : kDays) knownDay |= day == d;
  if (!knownDay || !c.eat(',')) return std::nullopt;
  c.spaces();
  auto dd = c.digits(1, 2);
  c.spaces();
  const std::string mon = c.word();
  int month = -1;
  for (size_t m = 0; m < kMonths.size(); ++m)
    if (mon == kMonths[m]) month = int(m);
  c.spaces();
  auto yyyy = c.digits(1, 4);
  // The year must be followed by at least one space; eat takes one and spaces() below skips any
  // more.
  if (!dd || month < 0 || !yyyy || !c.eat(' ')) return std::nullopt;
  c.spaces();
  auto hh = c.digits(1, 2);
  if (!hh || !c.eat(':')) return std::nullopt;
  auto mm = c.digits(1, 2);
  if (!mm || !c.eat(':')) return std::nullopt;
  auto ss = c.digits(1, 2);
  if (!ss || !c.eat(' ')) return std::nullopt;
  c.spaces();
  // "Z": +hhmm / -hhmm, or GMT / UTC with an optional ±hh:mm.
  int offset = 0;
  if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
    const int sign = text[c.i++] == '-' ? -1 : 1;
    auto z = c.digits(4, 4);
    // Exactly four digits, with the minutes part at most 59. "+0130" gives 1 × 3600 + 30 × 60 =
    // 5400 seconds.
    if (!z || *z % 100 > 59) return std::nullopt;
    offset = sign * ((*z / 100) * 3600 + (*z % 100) * 60);
  } else {
    const std::string zone = c.word();
    // Matched after lowercasing, so "GMT", "UTC" and "UT" are accepted; any other zone name
    // rejects the date.
    if (zone != "gmt" && zone != "utc" && zone != "ut") return std::nullopt;
    if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
      const int sign = text[c.i++] == '-' ? -1 : 1;
      auto h = c.digits(1, 2);
      if (!h || !c.eat(':')) return std::nullopt;
      auto m = c.digits(2, 2);
      if (!m || *m > 59) return std::nullopt;
      offset = sign * (*h * 3600 + *m * 60);
    }
  }
  if (c.i != text.size()) return std::nullopt;
  // The day is checked against the month length, so the 29th of February passes only in leap
  // years.
  if (*dd < 1 || *dd > daysIn(*yyyy, month) || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
  const int64_t days = daysFromCivil(*yyyy, unsigned(month), unsigned(*dd));
  // The offset is subtracted to get UTC: 12:00:00 at +0130 becomes 10:30:00 UTC.
  return std::time_t(days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset);
}

// Shows the date in the local calendar as day without padding, short English month and four-digit
// year; text that cannot be parsed or converted is returned unchanged.
std::string formatFeedDate(std::string_view pubDate) {
  const auto instant = parseFeedDate(pubDate);
  if (!instant) return std::string(pubDate);
  const auto calendar = localCalendarTime(*instant);
  if (!calendar) return std::string(pubDate);
  const std::tm& local = *calendar;
  char out[32];
  std::snprintf(out, sizeof out, "%d %s %04d", local.tm_mday, kMonthNames[size_t(local.tm_mon)],
                local.tm_year + 1900);
  return out;
}

// One entry per release, in feed order. The version prefers the short form, and the notes are the
// description HTML converted to trimmed plain text.
Json historyEntries(const std::vector<Release>& releases) {
  Json out = Json::array();
  for (const Release& r : releases) {
    Json entry = Json::object();
    entry["version"] = r.shortVersion.empty() ? r.version : r.shortVersion;
    entry["title"] = r.title;
    entry["date"] = formatFeedDate(r.pubDate);
    entry["notes"] = std::string(trimUnicodeWhitespace(htmlToText(r.notesHTML)));
    out.push_back(std::move(entry));
  }
  return out;
}

// Returns -1, 0 or 1 by comparing numeric parts from left to right; a missing or non-numeric part
// counts as 0. "1.10" is above "1.9", "1.2" equals "1.2.0", and "2.0-beta" equals "2.0".
int compareVersions(std::string_view a, std::string_view b) {
  Cursor x{a}, y{b};
  while (x.i < a.size() || y.i < b.size()) {
    // Reads at most nine digits per part, so the value fits in an int.
    const int va = x.digits(1, 9).value_or(0);
    const int vb = y.digits(1, 9).value_or(0);
    if (va != vb) return va < vb ? -1 : 1;
    // Anything after the number up to the next dot ("-beta") is skipped.
    while (x.i < a.size() && a[x.i] != '.') ++x.i;
    while (y.i < b.size() && b[y.i] != '.') ++y.i;
    x.eat('.');
    y.eat('.');
  }
  return 0;
}

}  // namespace corvane::integration
