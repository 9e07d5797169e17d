// Work split across two threads: every item exactly once, whatever the count.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/parallel.h"

namespace corvane {
namespace {

TEST(ParallelTest, ForHalvesVisitsEveryItemOnce) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{10001}}) {
    std::vector<std::atomic<int>> seen(count);
    forHalves(count, 8, [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) seen[k].fetch_add(1);
    });
    for (size_t k = 0; k < count; ++k) ASSERT_EQ(seen[k].load(), 1) << count << " items, item " << k;
  }
}

TEST(ParallelTest, BothAtOnceRunsBoth) {
  int a = 0, b = 0;
  bothAtOnce([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
}

}  // namespace
}  // namespace corvane
