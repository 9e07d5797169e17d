// Xlib error handling for the input service's connections: errors there are
// recorded for the call that caused them (a refused grab), and losing the
// connection ends capture, not the program.
#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/linux/x11/x11_input_internal.h"

namespace corvane::platform::x11_input_detail {

namespace {

std::mutex handlerMutex;
std::set<Display*> ourDisplays;
std::map<Display*, unsigned char> lastErrors;  // error code per display, 0 = none
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;
bool handlersInstalled = false;

int onXError(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(handlerMutex);
    if (ourDisplays.count(display)) {
      if (!lastErrors[display]) lastErrors[display] = error->error_code;
      return 0;
    }
  }
  return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

int onXIOError(Display* display) {
  {
    std::lock_guard lock(handlerMutex);
    // Losing our own connection ends capture, not the program: the exit
    // handler of that display stops its thread.
    if (ourDisplays.count(display)) return 0;
  }
  return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
}

}  // namespace

void installHandlers() {
  std::lock_guard lock(handlerMutex);
  if (handlersInstalled) return;
  previousErrorHandler = XSetErrorHandler(onXError);
  previousIOErrorHandler = XSetIOErrorHandler(onXIOError);
  handlersInstalled = true;
}

void adoptDisplay(Display* display) {
  std::lock_guard hl(handlerMutex);
  ourDisplays.insert(display);
}

void releaseDisplay(Display* display) {
  std::lock_guard hl(handlerMutex);
  ourDisplays.erase(display);
  lastErrors.erase(display);
}

void clearLastError(Display* display) {
  std::lock_guard hl(handlerMutex);
  lastErrors[display] = 0;
}

unsigned char takeLastError(Display* display) {
  std::lock_guard hl(handlerMutex);
  auto code = lastErrors[display];
  lastErrors[display] = 0;
  return code;
}

}  // namespace corvane::platform::x11_input_detail
