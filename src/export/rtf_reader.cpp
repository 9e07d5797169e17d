/*
 * Reads an RTF document into RichText in a single pass over its characters. RtfParser keeps one
 * State per open brace group, copied from the enclosing group so formatting and destination are
 * inherited, and popped on '}'. Control words are routed by the current destination: the font and
 * color tables fill lookup maps, a field instruction supplies a HYPERLINK address for the field's
 * result, and skipped destinations drop their contents. Ordinary text gathers in a pending buffer
 * that is flushed as one run before the style changes or a group closes.
 */
#include <cmath>
#include <cstdlib>
#include <map>

#include "core/text.h"
#include "export/readers.h"

namespace corvane::exports {

namespace {

// Windows-1252 code points for bytes 0x80–0x9F; other bytes map to themselves.
constexpr char16_t kCp1252High[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                      0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0xFFFD};

// Where the characters of the current group go: the document, nowhere, the font or color table, a
// field's instruction, or a field's visible result.
enum class Destination { Text, Skip, FontTable, ColorTable, FieldInstruction, FieldResult };

// Everything a group inherits from its parent and gives up on '}'.
struct State {
  RunStyle style;
  Destination dest = Destination::Text;
  int unicodeSkip = 1;
  // Index from \fN inside the font table; the name ending at the next ';' is filed under it.
  int font = -1;
  bool fieldGroup = false;  // a {\field …} group: its link applies to the result
  bool starred = false;     // after \*: an unknown destination is skipped
  // Paragraph formatting, reset by \pard.
  ParagraphStyle para;
};

class RtfParser {
 public:
  explicit RtfParser(std::string_view in) : in_(in) {}

  Result<RichText> parse() {
    size_t start = 0;
    while (start < in_.size() && isUnicodeWhitespace(static_cast<unsigned char>(in_[start]))) ++start;
    // Leading white space is allowed; anything else must start with "{\rtf".
    if (in_.substr(start, 5) != "{\\rtf") return fail("The rich text could not be read.");
    pos_ = start;
    State base;
    base.para = ParagraphStyle();
    stack_.push_back(base);
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        // Each '{' copies the enclosing state, so the stack depth equals the brace depth, capped
        // at kMaxNesting.
        if (stack_.size() >= static_cast<size_t>(kMaxNesting))
          return fail("The rich text is nested too deeply to export.");
        stack_.push_back(stack_.back());
        // The field and \* marks belong only to the group that set them.
        stack_.back().fieldGroup = false;
        stack_.back().starred = false;
        continue;
      }
      if (c == '}') {
        ++pos_;
        closeGroup();
        // Once the outermost group closes, anything after it is ignored.
        if (stack_.empty()) break;
        continue;
      }
      if (c == '\\') {
        controlWord();
        continue;
      }
      // Raw line breaks only wrap the file; lines break at \par, \line and similar words.
      if (c == '\r' || c == '\n') {
        ++pos_;
        continue;
      }
      ++pos_;
      byte(static_cast<unsigned char>(c));
    }
    // Text left when the input ends without its closing brace is still kept.
    flush();
    // A document ends with \par; the last line break is not content.
    if (!out_.runs().empty()) {
      auto& last = out_.runs().back().text;
      if (!last.empty() && last.back() == '\n') last.pop_back();
      if (last.empty()) out_.runs().pop_back();
    }
    return std::move(out_);
  }

 private:
  State& cur() { return stack_.back(); }

  // Pending text is flushed first, so it gets the closing group's style.
  void closeGroup() {
    flush();
    State closed = stack_.back();
    stack_.pop_back();
    // A font entry's own group ("{\f0 Arial;}") closes inside the table without touching fields.
    if (closed.dest == Destination::FontTable && !stack_.empty() && stack_.back().dest == Destination::FontTable) return;
    if (closed.dest == Destination::FieldInstruction && !stack_.empty()) {
      // HYPERLINK "address"
      std::string_view inst = trimUnicodeWhitespace(fieldInstruction_);
      // `HYPERLINK "a b" \o "c"` yields "a b"; an unquoted `HYPERLINK target more` yields
      // "target". An unclosed quote takes the rest.
      if (startsWith(inst, "HYPERLINK")) {
        std::string_view rest = trimUnicodeWhitespace(inst.substr(9));
        if (!rest.empty() && rest.front() == '"') {
          size_t close = rest.find('"', 1);
          pendingLink_ = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        } else {
          pendingLink_ = std::string(rest.substr(0, rest.find(' ')));
        }
      }
      fieldInstruction_.clear();
    }
    // Closing the \field group ends the link, so only that field's result is linked.
    if (closed.fieldGroup) pendingLink_.clear();
  }

  void byte(unsigned char c) {
    State& s = cur();
    switch (s.dest) {
      case Destination::Skip: return;
      case Destination::FontTable:
        if (c == ';') {
          // A ';' ends a font name and files it under the index from the last \f.
          fonts_[s.font] = fontName_;
          fontName_.clear();
        } else {
          fontName_ += static_cast<char>(c);
        }
        return;
      case Destination::ColorTable:
        if (c == ';') {
          // An empty entry is stored as no color. Each ';' advances the index, so \cfN reads the
          // Nth entry counting from 0.
          colors_.push_back(colorSet_ ? std::optional<Color>(color_) : std::nullopt);
          color_ = Color::black();
          colorSet_ = false;
        }
        return;
      case Destination::FieldInstruction:
        fieldInstruction_ += static_cast<char>(c);
        return;
      default:
        break;
    }
    // Bytes 0x80–0x9F map through the Windows-1252 table; 0xA0–0xFF become the Latin-1 code point
    // of the same value.
    if (c >= 0x80) {
      appendCodePoint(pending_, c < 0xA0 ? kCp1252High[c - 0x80] : c);
    } else if (c >= 0x20 || c == '\t') {
      pending_ += static_cast<char>(c);
    }
  }

  // Routes a code point as byte() does, but appended as UTF-8 and without the Windows-1252 step;
  // the color table takes none.
  void emitCodePoint(char32_t cp) {
    State& s = cur();
    if (s.dest == Destination::Skip || s.dest == Destination::ColorTable) return;
    if (s.dest == Destination::FontTable) {
      appendCodePoint(fontName_, cp);
      return;
    }
    if (s.dest == Destination::FieldInstruction) {
      appendCodePoint(fieldInstruction_, cp);
      return;
    }
    appendCodePoint(pending_, cp);
  }

  // Appends the pending text with the current style.
  void flush() {
    // Each run gets its own copy of the current paragraph state; the link applies only to text
    // inside a field result.
    if (pending_.empty()) return;
    RunStyle style = cur().style;
    style.paragraph = std::make_shared<ParagraphStyle>(cur().para);
    if (!pendingLink_.empty() && cur().dest == Destination::FieldResult) style.link = pendingLink_;
    out_.append(sanitizeUtf8(pending_), style);
    pending_.clear();
  }

  void skipUnicodeFallback(int count) {
    // Skips `count` characters of the fallback text (an escape counts as one).
    while (count > 0 && pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '{' || c == '}') return;
      if (c == '\\') {
        if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '\'') {
          pos_ += std::min<size_t>(4, in_.size() - pos_);
        } else {
          ++pos_;
          while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_]))) ++pos_;
          if (pos_ < in_.size() && (in_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(in_[pos_])))) {
            ++pos_;
            while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
          }
          if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
        }
      } else if (c != '\r' && c != '\n') {
        ++pos_;
      } else {
        ++pos_;
        continue;
      }
      --count;
    }
  }

  void controlWord() {
    ++pos_;  // backslash
    if (pos_ >= in_.size()) return;
    char c = in_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      ++pos_;
      switch (c) {
        // Escaped braces and backslashes are literal text.
        case '\\': case '{': case '}': byte(static_cast<unsigned char>(c)); return;
        case '~': emitCodePoint(0xA0); return;
        case '-': return;
        case '_': emitCodePoint(0x2011); return;
        case '*': cur().starred = true; return;
        // A backslash before a raw line break acts as \par.
        case '\n': case '\r': paragraphBreak(); return;
        case '\'': {
          if (pos_ + 2 <= in_.size()) {
            // \'hh: two hex digits giving one byte, handled like any other byte.
            int v = static_cast<int>(std::strtol(std::string(in_.substr(pos_, 2)).c_str(), nullptr, 16));
            pos_ += 2;
            byte(static_cast<unsigned char>(v));
          }
          return;
        }
        default: return;
      }
    }
    size_t start = pos_;
    while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_])) && pos_ - start < 32) ++pos_;
    std::string_view word = in_.substr(start, pos_ - start);
    bool hasParam = false;
    long param = 0;
    if (pos_ < in_.size() && (in_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(in_[pos_])))) {
      size_t ps = pos_;
      ++pos_;
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_])) && pos_ - ps < 10) ++pos_;
      param = std::strtol(std::string(in_.substr(ps, pos_ - ps)).c_str(), nullptr, 10);
      hasParam = true;
    }
    // One space after a word is its delimiter, not text.
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    // A negative \bin count skips nothing, and the count is clamped to the end of the input.
    if (word == "bin") {
      // Raw bytes follow; they are never text.
      pos_ += std::min(static_cast<size_t>(std::max(param, 0L)), in_.size() - pos_);
      return;
    }
    apply(word, hasParam, param);
  }

  void paragraphBreak() {
    // Breaks inside tables, instructions or skipped groups are ignored.
    if (cur().dest != Destination::Text && cur().dest != Destination::FieldResult) return;
    // The break belongs to the paragraph's last run, not to a run of its own.
    if (pending_.empty() && !out_.runs().empty() && !out_.runs().back().style.attachment) {
      out_.runs().back().text += '\n';
      return;
    }
    pending_ += '\n';
    flush();
  }

  // One control word, read by the destination it stands in.
  void apply(std::string_view w, bool hasParam, long p) {
    State& s = cur();
    if (s.starred) {
      starredWord(s, w);
      return;
    }
    if (s.dest == Destination::ColorTable) {
      colorTableWord(w, p);
      return;
    }
    if (s.dest == Destination::FontTable) {
      fontTableWord(s, w, p);
      return;
    }
    if (w == "u" && hasParam) {
      unicodeCharacter(s, p);
      return;
    }
    // Inside a field instruction, words change no formatting.
    if (destinationWord(s, w) || s.dest == Destination::FieldInstruction) return;
    if (textWord(s, w, p)) return;
    // Flushed before any formatting change, so the text before it keeps the old style.
    flush();
    if (!characterFormat(s.style, w, hasParam, p)) paragraphFormat(s.para, w, p);
  }

  // After \*: only a field instruction is read, any other destination skipped.
  void starredWord(State& s, std::string_view w) {
    s.starred = false;
    flush();
    // A \*\fldinst inside a skipped group stays skipped; any other starred destination is skipped.
    if (w == "fldinst" && s.dest != Destination::Skip) {
      s.dest = Destination::FieldInstruction;
      fieldInstruction_.clear();
      return;
    }
    s.dest = Destination::Skip;
  }

  void colorTableWord(std::string_view w, long p) {
    // Components arrive as 0–255 and are scaled to 0–1: "\red255\green0\blue0;" records pure red.
    if (w == "red") { color_.r = static_cast<double>(p) / 255; colorSet_ = true; }
    else if (w == "green") { color_.g = static_cast<double>(p) / 255; colorSet_ = true; }
    else if (w == "blue") { color_.b = static_cast<double>(p) / 255; colorSet_ = true; }
  }

  void fontTableWord(State& s, std::string_view w, long p) {
    // \fmodern marks the font being defined as monospaced.
    if (w == "f") s.font = static_cast<int>(p);
    else if (w == "fmodern") monoFonts_[s.font] = true;
  }

  // \uN: a UTF-16 unit (negative above 32767), surrogate pairs joined, then
  // the fallback characters that follow it skipped.
  void unicodeCharacter(State& s, long p) {
    long v = p < 0 ? p + 65536 : p;
    char32_t cp = static_cast<char32_t>(v);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      highSurrogate_ = cp;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF && highSurrogate_) {
      emitCodePoint(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (cp - 0xDC00));
      highSurrogate_ = 0;
    } else {
      emitCodePoint(cp);
    }
    skipUnicodeFallback(s.unicodeSkip);
  }

  // A word that starts a destination, or any word inside a skipped one: true
  // when nothing more is to be done with it.
  bool destinationWord(State& s, std::string_view w) {
    // Destinations whose text is not part of the document.
    static constexpr std::string_view kSkipped[] = {"pict", "info", "stylesheet", "header", "footer", "headerl", "headerr",
                                                    "footerl", "footerr", "footnote", "object", "themedata",
                                                    "colorschememapping", "latentstyles", "datastore", "xmlnstbl",
                                                    "listtable", "listoverridetable", "revtbl", "rsidtbl", "generator",
                                                    "nonshppict", "shp", "bkmkstart", "bkmkend", "pntext", "listtext"};
    for (auto k : kSkipped)
      if (w == k) {
        flush();
        s.dest = Destination::Skip;
        return true;
      }
    // Inside a skipped group every word is consumed here, so no formatting from it takes effect.
    if (s.dest == Destination::Skip) return true;
    if (w == "fonttbl") { flush(); s.dest = Destination::FontTable; return true; }
    // A new color table replaces any earlier one.
    if (w == "colortbl") { flush(); s.dest = Destination::ColorTable; colors_.clear(); return true; }
    // \field only marks the group; its instruction and result come in subgroups.
    if (w == "field") { flush(); s.fieldGroup = true; return true; }
    if (w == "fldinst") { flush(); s.dest = Destination::FieldInstruction; fieldInstruction_.clear(); return true; }
    if (w == "fldrslt") { flush(); s.dest = Destination::FieldResult; return true; }
    return false;
  }

  // Breaks, tabs, named characters and \uc.
  bool textWord(State& s, std::string_view w, long p) {
    static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
        {"emdash", 0x2014}, {"endash", 0x2013},    {"bullet", 0x2022},   {"lquote", 0x2018},
        {"rquote", 0x2019}, {"ldblquote", 0x201C}, {"rdblquote", 0x201D}};
    // \row, \sect and \page also become a line break, and \cell becomes a tab like \tab.
    if (w == "par" || w == "line" || w == "sect" || w == "page" || w == "row") { paragraphBreak(); return true; }
    if (w == "tab" || w == "cell") { pending_ += '\t'; return true; }
    for (const auto& [name, cp] : kNamed)
      if (w == name) {
        emitCodePoint(cp);
        return true;
      }
    if (w == "uc") { s.unicodeSkip = static_cast<int>(std::clamp(p, 0L, 8L)); return true; }
    return false;
  }

  bool characterFormat(RunStyle& st, std::string_view w, bool hasParam, long p) {
    // A toggle with no parameter or a non-zero one turns on: \b sets bold, \b0 clears it.
    const bool on = !hasParam || p != 0;
    if (w == "b") st.weight = on ? 700 : 400;
    else if (w == "i") st.italic = on;
    else if (w == "ul") st.underline = on;
    else if (w == "ulnone") st.underline = false;
    else if (w == "strike") st.strike = on;
    else if (w == "fs" && hasParam && p > 0) st.size = std::clamp(static_cast<double>(p) / 2, 1.0, 400.0);
    else if (w == "f" && hasParam) font(st, static_cast<int>(p));
    else if (w == "cf" && hasParam) st.color = tableColor(p);
    else if ((w == "cb" || w == "highlight") && hasParam) st.background = tableColor(p);
    else if (w == "up") st.baseline = static_cast<double>(hasParam ? p : 6) / 2;
    else if (w == "dn") st.baseline = -static_cast<double>(hasParam ? p : 6) / 2;
    else if (w == "super") { st.baseline = st.size / 3; }
    else if (w == "sub") { st.baseline = -st.size / 4; }
    else if (w == "nosupersub") st.baseline = 0;
    else if (w == "expndtw") st.kern = static_cast<double>(p) / 20;
    else if (w == "plain") {
      // \plain resets character formatting but keeps the paragraph.
      RunStyle fresh;
      fresh.paragraph = st.paragraph;
      st = fresh;
    } else {
      return false;
    }
    return true;
  }

  // The font table's name, monospaced when the table says so or the name does.
  void font(RunStyle& st, int index) {
    // An unknown index clears the name, and the role becomes System unless \fmodern marked that
    // index.
    auto it = fonts_.find(index);
    std::string name = it == fonts_.end() ? std::string() : std::string(trimUnicodeWhitespace(it->second));
    st.fontName = name;
    std::string lower = toLowerAscii(name);
    bool mono = monoFonts_.count(index) || lower.find("mono") != std::string::npos ||
                lower.find("courier") != std::string::npos || lower.find("menlo") != std::string::npos ||
                lower.find("consol") != std::string::npos;
    st.font = mono ? FontRole::Monospaced : FontRole::System;
  }

  std::optional<Color> tableColor(long p) const {
    // A negative index reads entry 0; an index past the table, or an empty entry, gives no color.
    size_t i = static_cast<size_t>(std::max(p, 0L));
    return i < colors_.size() ? colors_[i] : std::nullopt;
  }

  // Lengths in twips (1/20 pt).
  static void paragraphFormat(ParagraphStyle& para, std::string_view w, long p) {
    if (w == "pard") para = ParagraphStyle();
    else if (w == "sb") para.spacingBefore = static_cast<double>(p) / 20;
    else if (w == "sa") para.spacingAfter = static_cast<double>(p) / 20;
    else if (w == "li") {
      // \li moves the whole paragraph but keeps the first line's offset from it: "\fi-360\li720"
      // in either order gives a 36pt head indent and an 18pt first line.
      double fi = para.firstLineHeadIndent - para.headIndent;
      para.headIndent = static_cast<double>(p) / 20;
      para.firstLineHeadIndent = para.headIndent + fi;
    } else if (w == "fi") para.firstLineHeadIndent = para.headIndent + static_cast<double>(p) / 20;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<State> stack_;
  RichText out_;
  // Text not yet appended, as UTF-8; it takes its style when flushed.
  std::string pending_;
  std::map<int, std::string> fonts_;
  // Font indices marked \fmodern.
  std::map<int, bool> monoFonts_;
  // Font name being read in the table.
  std::string fontName_;
  // Color table by index, with empty entries as nullopt.
  std::vector<std::optional<Color>> colors_;
  // Color being built from \red, \green and \blue, reset at each ';'.
  Color color_ = Color::black();
  // Whether any component was given since the last ';'.
  bool colorSet_ = false;
  std::string fieldInstruction_;
  // Address from the last HYPERLINK instruction, applied to FieldResult text until the field group
  // closes.
  std::string pendingLink_;
  // High surrogate waiting for its low half; 0 when none.
  char32_t highSurrogate_ = 0;
};

}  // namespace

// A fresh parser per call; it holds a view of the input while parsing.
Result<RichText> readRtf(std::string_view rtf) { return RtfParser(rtf).parse(); }

}  // namespace corvane::exports
