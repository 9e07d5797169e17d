#pragma once
// Shared between the files of the X11 input service; not for other callers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdint>
#include <string>

namespace corvane::platform::x11_input_detail {

// Internal key codes and X key symbols (x11_keys.cpp).

struct KeyMap {
  uint16_t code;
  KeySym sym;
};

inline constexpr KeyMap kKeySyms[] = {
    {29, XK_0}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {23, XK_5}, {22, XK_6}, {26, XK_7}, {28, XK_8},
    {25, XK_9}, {0, XK_a}, {11, XK_b}, {8, XK_c}, {2, XK_d}, {14, XK_e}, {3, XK_f}, {5, XK_g}, {4, XK_h},
    {34, XK_i}, {38, XK_j}, {40, XK_k}, {37, XK_l}, {46, XK_m}, {45, XK_n}, {31, XK_o}, {35, XK_p}, {12, XK_q},
    {15, XK_r}, {1, XK_s}, {17, XK_t}, {32, XK_u}, {9, XK_v}, {13, XK_w}, {7, XK_x}, {16, XK_y}, {6, XK_z},
    {49, XK_space}, {36, XK_Return}, {48, XK_Tab}, {51, XK_BackSpace}, {123, XK_Left}, {124, XK_Right},
    {125, XK_Down}, {126, XK_Up}, {50, XK_grave}, {27, XK_minus}, {24, XK_equal}, {33, XK_bracketleft},
    {30, XK_bracketright}, {42, XK_backslash}, {41, XK_semicolon}, {39, XK_apostrophe}, {43, XK_comma},
    {47, XK_period}, {44, XK_slash}, {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5},
    {97, XK_F6}, {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
    {53, XK_Escape}, {36, XK_KP_Enter},
};

KeySym keySymForCode(uint16_t code);
uint32_t modifierFlagForKeySym(KeySym sym);
unsigned xModifiersFor(uint32_t modifiers);
uint32_t flagsForXState(unsigned state);
// What a key press types, as UTF-8 (empty for keys that type nothing).
std::string typedText(const XKeyEvent& key);

// Error handling (x11_input_errors.cpp). Xlib's handlers are process-wide;
// ours answers for the service's connections and hands every other display's
// errors to whoever was installed before (GDK in the shell).

void installHandlers();
// A connection of the service: its errors are recorded, never fatal.
void adoptDisplay(Display* display);
void releaseDisplay(Display* display);
// The first error code recorded on `display` since the last clear (0: none).
void clearLastError(Display* display);
unsigned char takeLastError(Display* display);

}  // namespace corvane::platform::x11_input_detail
