#include "core/url.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::string_literals;

// The lenient decoder (query values, links) keeps what it cannot decode; the
// strict one (file paths) refuses it, and refuses a NUL, which no file name
// can hold. Only the lenient one reads "+" as a space, and only when asked.
TEST(Url, PercentDecodingLenientAndStrict) {
  struct Case {
    std::string_view in;
    std::string lenient, lenientNoPlus;
    std::optional<std::string> strict;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"a%41b", "aAb", "aAb", "aAb"},
      {"%e2%9C%A6", "✦", "✦", "✦"},
      {"a+b", "a b", "a+b", "a+b"},
      {"%2B", "+", "+", "+"},
      {"100%", "100%", "100%", std::nullopt},
      {"%4", "%4", "%4", std::nullopt},
      {"%zz1", "%zz1", "%zz1", std::nullopt},
      {"a%00b", "a\0b"s, "a\0b"s, std::nullopt},
      {"%2541", "%41", "%41", "%41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in), c.lenient);
    EXPECT_EQ(percentDecode(c.in, false), c.lenientNoPlus);
    EXPECT_EQ(percentDecodeStrict(c.in), c.strict);
  }
}

}  // namespace
}  // namespace corvane
