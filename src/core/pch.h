// Precompiled into every library and program when CORVANE_PCH is on
// (cmake/corvane.cmake): the standard headers most of our sources reach,
// directly or through core/, and the two third-party headers that cost the
// most to parse (nlohmann/json alone takes about 2 s a file under ASan).
// Nothing of ours: an edit here rebuilds every file.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>
