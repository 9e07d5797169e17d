#pragma once
// Base64 (RFC 4648): the standard alphabet with padding (data: URIs, images
// handed to the page) and the URL-safe one without padding (tokens, the
// sign-in code challenge).
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /, padded with '=' to a multiple of 4
  UrlSafe,   // A-Z a-z 0-9 - _, never padded
};

// No line breaks.
std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Strict: nothing but the alphabet's characters. Standard wants the padded
// form (length a multiple of 4, at most two '=' and only at the end), UrlSafe
// the unpadded one ('=' refused).
std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

// The payload of a data: URI as browsers read it: ASCII whitespace anywhere is
// skipped (the markup may wrap it) and the padding may be left off; any other
// character refuses the payload, as a browser would show no image for it.
std::optional<std::string> base64DecodeDataUri(std::string_view payload);

}  // namespace corvane
