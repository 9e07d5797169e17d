/*
 * Translates between shortcut text, the kKeys table's key codes and the two modifier masks, and
 * spells a combination in the notations desktops bind keys with. parseAccelerator reads stored
 * text leniently, while parseBindableAccelerator holds new bindings to stricter rules. Both split
 * the text with splitPlus, sort the pieces with modifierForPiece and resolve the key through
 * keyCodeForName. acceleratorText goes the other way for a captured key, and spell combines
 * keysymNameForCode with per-desktop modifier words for the portal, sway and GNOME forms.
 */
#include "capture/accelerator.h"

#include <array>
#include <utility>
#include <vector>

namespace corvane::capture {
namespace {

using namespace platform;

struct KeyName {
  std::string_view name;
  uint16_t code;
};

// Key names in table order; the reverse lookup takes the first name of a code.
constexpr std::array<KeyName, 68> kKeys = {{
    {"0", 29}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25},
    {"A", 0}, {"B", 11}, {"C", 8}, {"D", 2}, {"E", 14}, {"F", 3}, {"G", 5}, {"H", 4}, {"I", 34}, {"J", 38},
    {"K", 40}, {"L", 37}, {"M", 46},
    {"N", 45}, {"O", 31}, {"P", 35}, {"Q", 12}, {"R", 15}, {"S", 1}, {"T", 17}, {"U", 32}, {"V", 9}, {"W", 13},
    {"X", 7}, {"Y", 16}, {"Z", 6},
    {"Space", 49}, {"Enter", 36}, {"Return", 36}, {"Tab", 48}, {"Backspace", 51},
    {"Left", 123}, {"Right", 124}, {"Down", 125}, {"Up", 126},
    {"`", 50}, {"-", 27}, {"=", 24}, {"[", 33}, {"]", 30}, {"\\", 42}, {";", 41}, {"'", 39}, {",", 43}, {".", 47},
    {"/", 44},
    {"F1", 122}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97}, {"F7", 98}, {"F8", 100},
    {"F9", 101}, {"F10", 109}, {"F11", 103}, {"F12", 111},
}};

// Spellings are matched case-sensitively, so "shift" or "cmd" is not a modifier and is treated as
// a key piece instead. A return of 0 means the piece is not a modifier.
uint32_t modifierForPiece(std::string_view piece) {
  if (piece == "Cmd" || piece == "Command" || piece == "Super" || piece == "Meta") return kModCommand;
  if (piece == "Ctrl" || piece == "Control") return kModControl;
  if (piece == "Option" || piece == "Alt" || piece == "Opt") return kModOption;
  if (piece == "Shift") return kModShift;
  return 0;
}

// Splits on "+", keeping empty pieces (the strict reader refuses them).
std::vector<std::string_view> splitPlus(std::string_view text) {
  // A trailing or doubled "+" leaves empty pieces. For example, "Ctrl++" splits into "Ctrl", ""
  // and "", and "" splits into one empty piece, so "+" can never itself be a key name.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    pieces.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return pieces;
}

}  // namespace

// Searches the table in order. Only a single lower-case ASCII letter gets a second try, through a
// recursive call with its upper-case form, so "c" finds "C" but "space" and "f5" find nothing.
std::optional<uint16_t> keyCodeForName(std::string_view name) {
  for (const auto& key : kKeys)
    if (key.name == name) return key.code;
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') {
      char upper = static_cast<char>(c - 'a' + 'A');
      return keyCodeForName(std::string_view(&upper, 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> keyNameForCode(uint16_t code) {
  // Code 36 is answered first so that it reads "Return", even though "Enter", which has the same
  // code, comes earlier in kKeys.
  if (code == 36) return "Return";
  for (const auto& key : kKeys)
    if (key.code == code) return key.name;
  return std::nullopt;
}

std::optional<Accelerator> parseAccelerator(std::string_view text) {
  uint32_t modifiers = 0;
  std::optional<std::string_view> key;
  // Each non-modifier piece overwrites key, so "A+B" binds B. "Foo+A" succeeds, but "A+Foo" fails,
  // because only the last key piece is looked up.
  for (auto piece : splitPlus(text)) {
    if (piece.empty()) continue;
    if (uint32_t m = modifierForPiece(piece)) {
      modifiers |= m;
    } else {
      key = piece;
    }
  }
  if (!key) return std::nullopt;
  auto code = keyCodeForName(*key);
  if (!code) return std::nullopt;
  return Accelerator{*code, modifiers};
}

// The masks are mapped bit by bit. Bits outside the four known ones are dropped in both
// directions.
uint32_t modifiersToFlags(uint32_t modifiers) {
  uint32_t flags = 0;
  if (modifiers & kModCommand) flags |= kFlagCommand;
  if (modifiers & kModShift) flags |= kFlagShift;
  if (modifiers & kModOption) flags |= kFlagOption;
  if (modifiers & kModControl) flags |= kFlagControl;
  return flags;
}

uint32_t flagsToModifiers(uint32_t flags) {
  uint32_t modifiers = 0;
  if (flags & kFlagCommand) modifiers |= kModCommand;
  if (flags & kFlagShift) modifiers |= kModShift;
  if (flags & kFlagOption) modifiers |= kModOption;
  if (flags & kFlagControl) modifiers |= kModControl;
  return modifiers;
}

// Modifiers always come out in a fixed order, whatever order they were held in. Shift and Cmd held
// with key name "C" give "Cmd+Shift+C", and no flags gives just the key name.
std::string acceleratorText(std::string_view keyName, uint32_t flags) {
  std::string out;
  auto add = [&out](std::string_view piece) {
    if (!out.empty()) out += '+';
    out += piece;
  };
  if (flags & kFlagCommand) add("Cmd");
  if (flags & kFlagControl) add("Ctrl");
  if (flags & kFlagOption) add("Option");
  if (flags & kFlagShift) add("Shift");
  add(keyName);
  return out;
}

Result<Accelerator> parseBindableAccelerator(std::string_view text) {
  uint32_t modifiers = 0;
  std::optional<uint16_t> code;
  for (auto piece : splitPlus(text)) {
    // Unlike the lenient reader, this refuses empty pieces, so "Ctrl+" and "Ctrl++C" both fail
    // with kNotAShortcut.
    if (piece.empty()) return fail(std::string(kNotAShortcut));
    if (uint32_t m = modifierForPiece(piece)) {
      // Two spellings of one modifier also count as a repeat, so "Alt+Option+C" is refused.
      if (modifiers & m) return fail(std::string(kNotAShortcut));
      modifiers |= m;
      continue;
    }
    if (code) return fail(std::string(kNotAShortcut));  // two keys
    code = keyCodeForName(piece);
    if (!code) return fail(std::string(kNotAShortcut));
  }
  if (!code) return fail(std::string(kNotAShortcut));
  // Shift is masked off before the test. "C" and "Shift+C" get kPlainKeyRefusal, while "Ctrl+C"
  // and "Ctrl+Shift+C" pass.
  if ((modifiers & ~kModShift) == 0) return fail(std::string(kPlainKeyRefusal));
  return Accelerator{*code, modifiers};
}

namespace {

// Key names of the table whose key symbol is spelled differently.
constexpr std::pair<std::string_view, std::string_view> kKeysymNames[] = {
    {"Space", "space"},   {"Return", "Return"},     {"Tab", "Tab"},           {"Backspace", "BackSpace"},
    {"`", "grave"},       {"-", "minus"},           {"=", "equal"},           {"[", "bracketleft"},
    {"]", "bracketright"}, {"\\", "backslash"},     {";", "semicolon"},       {"'", "apostrophe"},
    {",", "comma"},       {".", "period"},          {"/", "slash"},
};

struct ModifierWords {
  const char* command;
  const char* control;
  const char* option;
  const char* shift;
  const char* before;
  const char* after;
};

// Fails as a whole when the key has no keysym name. Modifiers are written command, control,
// option, shift, in that order, each wrapped in before/after, and then the key. For example,
// Ctrl+Shift+C with the portal words gives "CTRL+SHIFT+c".
std::optional<std::string> spell(uint16_t keyCode, uint32_t modifiers, const ModifierWords& words) {
  auto key = keysymNameForCode(keyCode);
  if (!key) return std::nullopt;
  std::string text;
  auto add = [&](uint32_t bit, const char* word) {
    if (modifiers & bit) text += std::string(words.before) + word + words.after;
  };
  add(kModCommand, words.command);
  add(kModControl, words.control);
  add(kModOption, words.option);
  add(kModShift, words.shift);
  return text + *key;
}

}  // namespace

std::optional<std::string> keysymNameForCode(uint16_t code) {
  // kKeyEscape has no entry in kKeys, so it is answered before the table lookup. Any other code
  // takes keyNameForCode's name, so "Return", not "Enter", is spelled for 36.
  if (code == kKeyEscape) return "Escape";
  auto name = keyNameForCode(code);
  if (!name) return std::nullopt;
  for (const auto& [ours, keysym] : kKeysymNames)
    if (*name == ours) return std::string(keysym);
  // Letters are the lower-case symbols; digits and F-keys are spelled alike.
  if (name->size() == 1 && (*name)[0] >= 'A' && (*name)[0] <= 'Z')
    return std::string(1, static_cast<char>((*name)[0] - 'A' + 'a'));
  return std::string(*name);
}

std::optional<std::string> portalTriggerText(uint16_t keyCode, uint32_t modifiers) {
  // The portal and sway words add "+" after each modifier and nothing before it, so the last "+"
  // sits directly before the key.
  return spell(keyCode, modifiers, {"LOGO", "CTRL", "ALT", "SHIFT", "", "+"});
}

std::optional<std::string> swayBindingText(uint16_t keyCode, uint32_t modifiers) {
  return spell(keyCode, modifiers, {"Mod4", "Ctrl", "Mod1", "Shift", "", "+"});
}

std::optional<std::string> gnomeBindingText(uint16_t keyCode, uint32_t modifiers) {
  // In GNOME's notation each modifier is wrapped in angle brackets with no separator, so
  // Ctrl+Alt+C gives "<Control><Alt>c".
  return spell(keyCode, modifiers, {"Super", "Control", "Alt", "Shift", "<", ">"});
}

}  // namespace corvane::capture
