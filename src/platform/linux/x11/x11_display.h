#pragma once
// What the X11 copy path asks of the display beyond selections: quiet error
// handling on a connection of its own, whether the server is XWayland, the
// window in front and whether keys are still down.
#include <X11/Xlib.h>

#include "platform/clip_selection.h"

namespace corvane::platform {

// Errors on `display` are dropped while `on`; every other display's errors go
// to the handler installed before.
void quietX11Errors(Display* display, bool on);

// The XWAYLAND extension (newer servers), else the input devices every
// XWayland names after itself.
bool isXWayland(Display* display);

// The application in front: _NET_ACTIVE_WINDOW, else the focus window (or
// the top-level window under the pointer) walked up to a client window.
FrontAppSnapshot x11FrontApp(Display* display, Atom netActiveWindow, Atom netWmPid);

// A modifier held, or any key down (the trigger key itself: while it is down
// its passive grab is active and our Ctrl+C would go to the grabbing client).
bool x11KeysHeld(Display* display);

}  // namespace corvane::platform
