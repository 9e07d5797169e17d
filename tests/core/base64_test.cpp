/*
 * Checks the base64 encoder and its three decoders against tables of expected results. The
 * standard alphabet pads to a multiple of four, and the URL-safe one leaves the padding off. A
 * decoder that refuses its input gives nullopt.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::string_literals;
using enum Base64Alphabet;

// RFC 4648 section 10, plus bytes where the two alphabets differ.
TEST(Base64, EncodesAndRoundTrips) {
  struct Case {
    std::string bytes;
    std::string standard, urlSafe;
  };
  // The s suffix keeps the leading NUL in the binary case. "\xfb\xff\xbf" splits into the sextets
  // 62,63,62,63, the two values where the alphabets differ: '+' '/' against '-' '_'.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\0\xff\x10 binary"s, "AP8QIGJpbmFyeQ==", "AP8QIGJpbmFyeQ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64Encode(c.bytes, UrlSafe), c.urlSafe);
    EXPECT_EQ(base64Decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64Decode(c.urlSafe, UrlSafe), c.bytes) << c.urlSafe;
    EXPECT_EQ(base64DecodeDataUri(c.standard), c.bytes) << c.standard;
  }
  std::string all;
  // Every byte value 0 to 255 must round-trip in both alphabets.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  EXPECT_EQ(base64Decode(base64Encode(all, UrlSafe), UrlSafe), all);
}

// The strict forms refuse anything out of shape; the data-URI form skips only
// whitespace and allows the padding to be left off.
TEST(Base64, BadInput) {
  struct Case {
    std::string_view in;
    std::optional<std::string> standard, urlSafe, dataUri;
  };
  const std::nullopt_t no = std::nullopt;
  // "Zm9vYg=" has part of its padding and is refused by all three decoders. "Zm9vY" leaves one
  // character over, too few for a byte. '\f' is skipped as whitespace, but '\v' is refused.
  const Case cases[] = {
      {"Zm9vYg", no, "foob", "foob"},
      {"Zm9vYg=", no, no, no},
      {"Zm9v\nYg==", no, no, "foob"},
      {"Zm9v Yg==", no, no, "foob"},
      {" Zm9v Yg==\r\n\t", no, no, "foob"},
      {"Zm9\n vYmFy\f", no, no, "foobar"},
      {"Zm=vYg==", no, no, no},
      {"Zm9vYg=a", no, no, no},
      {"Zm9vYg===", no, no, no},
      {"Z===", no, no, no},
      {"Z", no, no, no},
      {"Zm9vY", no, no, no},
      {"Zm9_", no, "fo\x7f", no},
      {"+/+/", "\xfb\xff\xbf", no, "\xfb\xff\xbf"},
      {"Zm9v@Yg==", no, no, no},
      {"Zm9v%2BYg==", no, no, no},
      {"Zm9v\vYg==", no, no, no},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Decode(c.in), c.standard) << c.in;
    EXPECT_EQ(base64Decode(c.in, UrlSafe), c.urlSafe) << c.in;
    // The data-URI form takes '+' and '/' but refuses '_', as the "Zm9_" case shows.
    EXPECT_EQ(base64DecodeDataUri(c.in), c.dataUri) << c.in;
  }
}

}  // namespace
}  // namespace corvane
