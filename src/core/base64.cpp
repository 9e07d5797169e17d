/*
 * Encodes bytes as Base64 text and decodes it back, using either of two alphabets chosen by an
 * enum. Encoding packs each three bytes into 24 bits and emits four 6-bit indexes, then handles a
 * one- or two-byte tail, padding it only for the standard alphabet. All three decoders end in
 * decodeUnpadded, which uses a 256-entry table built at compile time from the alphabet string. The
 * decoders differ only in how they treat padding and whitespace before that call.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace corvane {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view characters(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::UrlSafe ? kUrlSafe : kStandard;
}

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable makeTable(std::string_view chars) {
  DecodeTable t{};
  t.fill(-1);
  // Each alphabet character's slot holds its index 0..63; every other byte stays -1, which
  // decodeUnpadded reads as a refusal.
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = makeTable(kStandard);
constexpr DecodeTable kUrlSafeTable = makeTable(kUrlSafe);

// Unpadded text of the alphabet only. A last group of one character carries
// no whole byte and refuses; the leftover bits of a short group are dropped.
std::optional<std::string> decodeUnpadded(std::string_view text, const DecodeTable& table) {
  // Length mod 4 decides the tail: 0 is whole groups, 2 gives one byte, 3 gives two, and 1 gives
  // only six bits, which is no byte at all.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Older bits keep shifting out of the 32-bit buffer unused; the mask keeps only the 8 bits
      // above the `bits` still pending. For "QQ": 12 bits give 0x41 'A', and the last 4 bits are
      // dropped.
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Up to two '=' at the end of a text whose length is a multiple of 4.
std::string_view withoutPadding(std::string_view text) {
  // A third '=' stays in the text, and the table then refuses it.
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  return text;
}

bool isAsciiWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  std::string_view chars = characters(alphabet);
  bool pad = alphabet == Base64Alphabet::Standard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  if (i < n) {
    bool two = i + 1 < n;
    // A one-byte tail gives two characters and "==", a two-byte tail three and "=": "M" encodes as
    // "TQ==".
    uint32_t v = (uint32_t(in[i]) << 16) | (two ? uint32_t(in[i + 1]) << 8 : 0);
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    if (two) out += chars[(v >> 6) & 63];
    if (pad) out.append(two ? 1 : 2, '=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet) {
  if (alphabet == Base64Alphabet::UrlSafe) return decodeUnpadded(text, kUrlSafeTable);
  if (text.size() % 4 != 0) return std::nullopt;
  return decodeUnpadded(withoutPadding(text), kStandardTable);
}

std::optional<std::string> base64DecodeDataUri(std::string_view payload) {
  std::string compact;
  compact.reserve(payload.size());
  for (char c : payload) {
    if (!isAsciiWhitespace(c)) compact += c;
  }
  std::string_view text = compact;
  // Padding is stripped only from a length that is a multiple of 4, so "TQ=" keeps its '=' and is
  // refused.
  if (text.size() % 4 == 0) text = withoutPadding(text);
  return decodeUnpadded(text, kStandardTable);
}

}  // namespace corvane
