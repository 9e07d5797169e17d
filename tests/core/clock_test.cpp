#include "core/clock.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Milliseconds since 1970 -> the text; the fraction is cut toward zero, so a
// moment before 1970 still reads as the second it falls in counting from zero.
TEST(Clock, IsoUtcTimestamp) {
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1740821412000, "2025-03-01T09:30:12Z"},
      {1740821412999, "2025-03-01T09:30:12Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {4102444799000, "2099-12-31T23:59:59Z"},
      {-500, "1970-01-01T00:00:00Z"},
      {-1500, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [millis, text] : cases) {
    SCOPED_TRACE(millis);
    EXPECT_EQ(isoUtcTimestamp(WallTime(std::chrono::milliseconds(millis))), text);
  }
}

}  // namespace
}  // namespace corvane
