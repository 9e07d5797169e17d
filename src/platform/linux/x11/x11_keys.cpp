// The service's key and button names: internal key codes and X key
// symbols, modifier flags and masks, the text a key press types, and pointer
// buttons as X buttons.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "core/text.h"
#include "platform/linux/x11/x11_input_internal.h"
#include "platform/linux/x11/x11_input_service.h"

namespace corvane::platform {

namespace x11_input_detail {

KeySym keySymForCode(uint16_t code) {
  for (const auto& k : kKeySyms)
    if (k.code == code) return k.sym;
  return NoSymbol;
}

uint32_t modifierFlagForKeySym(KeySym sym) {
  switch (sym) {
    case XK_Shift_L: case XK_Shift_R: return kFlagShift;
    case XK_Control_L: return kFlagControl;
    case XK_Control_R: return kFlagControl | kFlagRightControl;
    case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return kFlagOption;
    case XK_Super_L: case XK_Super_R: return kFlagCommand;
    default: return 0;
  }
}

unsigned xModifiersFor(uint32_t modifiers) {
  unsigned mask = 0;
  if (modifiers & kModShift) mask |= ShiftMask;
  if (modifiers & kModControl) mask |= ControlMask;
  if (modifiers & kModOption) mask |= Mod1Mask;
  if (modifiers & kModCommand) mask |= Mod4Mask;
  return mask;
}

uint32_t flagsForXState(unsigned state) {
  uint32_t flags = 0;
  if (state & ShiftMask) flags |= kFlagShift;
  if (state & ControlMask) flags |= kFlagControl;
  if (state & Mod1Mask) flags |= kFlagOption;
  if (state & Mod4Mask) flags |= kFlagCommand;
  return flags;
}
// What a key press types, as UTF-8 (empty for keys that type nothing). The
// key symbol comes from the event's own modifier and group state; Latin-1 and
// Unicode symbols map directly, anything else only when it is printable ASCII
// (keypad digits).
std::string typedText(const XKeyEvent& key) {
  char buffer[16];
  KeySym sym = NoSymbol;
  XKeyEvent copy = key;
  int n = XLookupString(&copy, buffer, sizeof buffer, &sym, nullptr);
  uint32_t cp = 0;
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
    cp = static_cast<uint32_t>(sym);
  } else if ((sym & 0xFF000000) == 0x01000000) {
    cp = static_cast<uint32_t>(sym & 0x00FFFFFF);
  } else if (n == 1 && buffer[0] >= 0x20 && buffer[0] < 0x7F) {
    cp = static_cast<unsigned char>(buffer[0]);
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  std::string out;
  appendCodePoint(out, cp);
  return out;
}

}  // namespace x11_input_detail

int xButtonForPointerButton(int64_t button) {
  if (button == 0) return 1;
  if (button == 1) return 3;
  if (button == 2) return 2;
  if (button >= 3 && button <= 250) return static_cast<int>(button + 5);
  return 0;
}

int64_t pointerButtonForXButton(int xButton) {
  if (xButton == 1) return 0;
  if (xButton == 3) return 1;
  if (xButton == 2) return 2;
  if (xButton >= 8) return xButton - 5;
  return -1;  // the wheel (4–7)
}

}  // namespace corvane::platform
