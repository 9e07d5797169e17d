/*
 * Serializes a user into the page's JSON, draws random tokens from a 64-character alphabet,
 * derives a PKCE challenge from its verifier, and reduces an identity-provider id to one of three
 * provider names.
 */
#include "account/auth_user.h"

#include "core/base64.h"
#include "core/crypto.h"
#include "core/json.h"

namespace corvane::account {

Json toJson(const AuthUser& user) {
  Json o = Json::object();
  o["uid"] = user.uid;
  o["email"] = user.email;
  o["displayName"] = user.displayName;
  o["provider"] = user.provider;
  return o;
}

std::string randomToken(size_t n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  std::string out;
  out.reserve(n);
  uint8_t buffer[64];
  while (out.size() < n) {
    secureRandom(buffer, sizeof buffer);
    for (uint8_t b : buffer) {
      // Bytes of 64 and above are skipped rather than reduced modulo 64; the size check stops
      // mid-buffer once n characters are in.
      if (b < 64 && out.size() < n) out += kAlphabet[b];
    }
  }
  return out;
}

std::string codeChallenge(std::string_view verifier) {
  Sha256Digest digest = sha256(verifier);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                      Base64Alphabet::UrlSafe);
}

std::string providerFromId(std::string_view providerId) {
  // A substring match, so "apple.com" counts as Apple.
  if (providerId.find("apple") != std::string_view::npos) return "apple";
  if (providerId == "password") return "email";
  // Any other id, an empty one included, falls through to "google".
  return "google";
}

}  // namespace corvane::account
