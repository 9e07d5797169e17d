#pragma once
#include "app/services.h"
#include "bridge/command.h"

namespace corvane::app {
// Every subsystem's commands in one router, each group handed the services it
// acts on (the handlers keep them alive).
bridge::Router makeCommandRouter(const Services& services);
}  // namespace corvane::app
