#include "platform/linux/x11/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

namespace corvane::platform {

namespace {

// Xlib's error handler is process-wide. Errors on our connection are expected
// (a requestor's window may vanish while we answer it) and must not end the
// program; every other display's errors go to whoever was installed before.
// Never destroyed: a selection held by a static owner closes after exit has
// begun destroying this file's statics.
std::mutex& errorMutex = *new std::mutex;
std::set<Display*>& quietDisplays = *new std::set<Display*>;
XErrorHandler previousErrorHandler = nullptr;
bool errorHandlerInstalled = false;

int onXError(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(errorMutex);
    if (quietDisplays.count(display)) return 0;
  }
  return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

std::string windowClass(Display* display, Window window, std::string* instance) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return {};
  std::string cls = hint.res_class ? hint.res_class : "";
  if (instance) *instance = hint.res_name ? hint.res_name : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return cls;
}

Window activeWindow(Display* display, Window root, Atom netActiveWindow) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  Window window = None;
  if (XGetWindowProperty(display, root, netActiveWindow, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (count == 1) window = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  if (window == None) {
    // No window manager: the focus window, walked up to a client window.
    int revert;
    XGetInputFocus(display, &window, &revert);
    if (window == PointerRoot || window == None || window == root) {
      // Focus follows the pointer: the top-level window under it.
      Window r, child = None;
      int rx, ry, wx, wy;
      unsigned mask;
      window = XQueryPointer(display, root, &r, &child, &rx, &ry, &wx, &wy, &mask) ? child : None;
    }
    for (int depth = 0; window != None && window != root && depth < 16; ++depth) {
      if (!windowClass(display, window, nullptr).empty()) break;
      Window rootReturn, parent;
      Window* children = nullptr;
      unsigned n;
      if (!XQueryTree(display, window, &rootReturn, &parent, &children, &n)) break;
      if (children) XFree(children);
      window = parent;
    }
    if (window == root) window = None;
  }
  return window;
}

}  // namespace

void quietX11Errors(Display* display, bool on) {
  std::lock_guard lock(errorMutex);
  if (on) {
    if (!errorHandlerInstalled) {
      previousErrorHandler = XSetErrorHandler(onXError);
      errorHandlerInstalled = true;
    }
    quietDisplays.insert(display);
  } else {
    quietDisplays.erase(display);
  }
}

FrontAppSnapshot x11FrontApp(Display* display, Atom netActiveWindow, Atom netWmPid) {
  const Window root = DefaultRootWindow(display);
  FrontAppSnapshot app;
  Window window = activeWindow(display, root, netActiveWindow);
  if (window == None) return app;
  app.window = window;
  app.name = windowClass(display, window, &app.appId);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (count == 1) app.pid = static_cast<int64_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return app;
}

bool x11KeysHeld(Display* display) {
  const Window root = DefaultRootWindow(display);
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
  if (mask & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) return true;
  // The trigger key itself: while it is down its passive grab is active and
  // our Ctrl+C would go to the grabbing client, not the application.
  char keys[32];
  XQueryKeymap(display, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; });
}

bool isXWayland(Display* d) {
  int opcode, event, error;
  if (XQueryExtension(d, "XWAYLAND", &opcode, &event, &error)) return true;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  bool found = false;
  for (int i = 0; devices && i < count && !found; ++i)
    found = devices[i].name && std::strncmp(devices[i].name, "xwayland-", 9) == 0;
  if (devices) XFreeDeviceList(devices);
  return found;
}

}  // namespace corvane::platform
