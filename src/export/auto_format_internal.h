#pragma once
// Shared between the files of auto-format; not for other callers.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::exports::auto_format_detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Length of a bullet character at `pos` (0 when there is none).
size_t bulletAt(std::string_view s, size_t pos);
// The marker of the next item of a list at `level`: a bullet, or the next
// number of that level (deeper levels start again).
std::string listMarkerText(bool ordered, int level, std::vector<int>& counters, bool markdown);

}  // namespace corvane::exports::auto_format_detail
