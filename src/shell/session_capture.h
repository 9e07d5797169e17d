#pragma once
// The input service for the session this copy runs in: X11 grabs, or on a
// Wayland session the desktop portal's global shortcuts (running without
// global keys when there is no portal, for the desktop's own bindings to
// `corvane --hotkey`). Says in the application log which path is active and
// installs what Settings shows about it.
#include <memory>

#include "platform/input_service.h"

namespace corvane::shell {

std::shared_ptr<platform::InputService> makeSessionInputService();

}  // namespace corvane::shell
