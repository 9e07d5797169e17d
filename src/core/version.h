#pragma once
// The program's version: the CMake project version, shown by --version, in
// Settings and compared with the update feed.
#include <string_view>

namespace corvane {
std::string_view appVersion();
}  // namespace corvane
