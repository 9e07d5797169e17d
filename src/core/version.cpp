#include "core/version.h"

namespace corvane {
// Set for this file alone, so a new version rebuilds one object.
std::string_view appVersion() { return CORVANE_VERSION; }
}  // namespace corvane
