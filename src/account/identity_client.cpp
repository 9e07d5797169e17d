/*
 * Talks to the hosted identity service through JSON POSTs. call builds each request from the
 * configuration, accepts only a 2xx status with an object answer, and turns error bodies into
 * short one-line messages. The sign-in methods pass call's answer through sessionFrom, which maps
 * the service's field names onto a Session and stamps its expiry from the injected clock. refresh
 * updates an existing Session in place, and sessionToJson and sessionFromJson carry a Session to
 * and from its stored text.
 */
#include "account/identity_client.h"

#include <algorithm>
#include <charconv>

#include "core/json.h"
#include "core/text.h"
#include "core/url.h"

namespace corvane::account {

namespace {
// Passed to the sender as maxResponseBytes on every call.
constexpr size_t kMaxAnswerBytes = 256 * 1024;

// Gives the empty string both for a missing key and for a value that is not a string, so callers
// treat the two alike.
std::string textMember(const Json& o, const char* key) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A token lifetime from the server ("3600"): anything unreadable means the
// usual hour, and the value is bounded so the milliseconds never overflow.
int64_t lifetimeSeconds(const std::string& text) {
  // kLongest is 366 days, 31,622,400 seconds; times 1000 it stays far inside int64_t, and a
  // negative value clamps to 0, a token already expired.
  constexpr int64_t kUsual = 3600, kLongest = int64_t{366} * 24 * 3600;
  int64_t value = kUsual;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A unit as in "90s" leaves end short of the text and gives 3600; an empty string fails the
  // parse and also gives 3600.
  if (error != std::errc() || end != text.data() + text.size()) return kUsual;
  return std::clamp<int64_t>(value, 0, kLongest);
}

// A server's error text becomes a sign-in status near the pointer: one line,
// a few hundred characters at most.
constexpr size_t kMaxErrorCharacters = 200;
std::string shortErrorText(std::string_view text) {
  std::string line;
  bool space = false;
  for (char c : trimUnicodeWhitespace(text)) {
    if (isCLocaleSpace(c)) {
      space = true;
      continue;
    }
    // Runs of whitespace collapse to one space, written only before the next non-space character,
    // so no trailing space is left.
    if (space && !line.empty()) line += ' ';
    space = false;
    line += c;
    // A code point takes at most 4 bytes in UTF-8, so 800 bytes always hold the first 200.
    if (line.size() > 4 * kMaxErrorCharacters) break;  // enough to cut from
  }
  std::string_view cut = prefixCodePoints(line, kMaxErrorCharacters);
  // A text of exactly 200 code points comes back whole; a longer one is cut at 200 and gets the
  // ellipsis.
  if (cut.size() == line.size()) return line;
  return std::string(cut) + "…";
}
}  // namespace

Json sessionToJson(const Session& s) {
  Json o = toJson(s.user);
  o["idToken"] = s.idToken;
  o["refreshToken"] = s.refreshToken;
  o["expiresAt"] = s.expiresAtMs;
  return o;
}

// A missing or non-integer expiresAt leaves 0; a record without a uid is rejected, while empty
// tokens are accepted.
std::optional<Session> sessionFromJson(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Session s;
  s.user.uid = textMember(*parsed, "uid");
  s.user.email = textMember(*parsed, "email");
  s.user.displayName = textMember(*parsed, "displayName");
  s.user.provider = textMember(*parsed, "provider");
  s.idToken = textMember(*parsed, "idToken");
  s.refreshToken = textMember(*parsed, "refreshToken");
  if (auto it = parsed->find("expiresAt"); it != parsed->end() && it->is_number_integer()) s.expiresAtMs = it->get<int64_t>();
  if (s.user.uid.empty()) return std::nullopt;
  return s;
}

// A message that shortens to nothing falls back to the status line, so status 503 gives "The
// server answered with status 503.".
std::string serviceErrorDescription(const HttpResponse& response) {
  auto parsed = parseJson(response.body);
  if (parsed && parsed->is_object()) {
    if (auto e = parsed->find("error"); e != parsed->end()) {
      if (e->is_object()) {
        std::string message = shortErrorText(textMember(*e, "message"));
        if (!message.empty()) return message;
      } else if (e->is_string()) {
        std::string message = shortErrorText(e->get<std::string>());
        if (!message.empty()) return message;
      }
    }
  }
  return "The server answered with status " + std::to_string(response.status) + ".";
}

Result<Json> IdentityClient::call(std::string_view method, const Json& body, Duration wait) {
  HttpRequest request;
  request.method = "POST";
  // The method becomes a path segment, as in identityURL + "/token"; only the API key is
  // percent-encoded.
  request.url = config_.identityURL + "/" + std::string(method) + "?key=" + percentEncode(config_.apiKey);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dumpCompact(body);
  // The same wait bounds the request's timeout and is also handed to the sender.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
  request.maxResponseBytes = kMaxAnswerBytes;
  CORVANE_TRY_ASSIGN(response, http_(request, wait));
  // Any status outside 200–299 fails, a redirect included.
  if (response.status < 200 || response.status > 299) return fail(serviceErrorDescription(response));
  auto parsed = parseJson(response.body);
  // A 2xx body that is not a JSON object fails instead of passing as an empty answer.
  if (!parsed || !parsed->is_object()) return fail("The sign-in service's answer could not be read.");
  return std::move(*parsed);
}

Result<Session> IdentityClient::sessionFrom(const Json& answer) {
  Session s;
  s.user.uid = textMember(answer, "localId");
  s.user.email = textMember(answer, "email");
  s.user.displayName = textMember(answer, "displayName");
  s.user.provider = providerFromId(textMember(answer, "providerId"));
  s.idToken = textMember(answer, "idToken");
  s.refreshToken = textMember(answer, "refreshToken");
  // With expiresIn "3600" and a clock at 1,000,000 ms, the expiry is 1,000,000 + 3,600,000 =
  // 4,600,000 ms.
  s.expiresAtMs = unixMillis(clock_.now()) + lifetimeSeconds(textMember(answer, "expiresIn")) * 1000;
  if (s.user.uid.empty()) return fail("");  // no user and no error
  return s;
}

Result<Session> IdentityClient::signInWithIdp(std::string_view providerId, const Json& credential, Duration wait) {
  Json body = credential;
  // Set after copying the credential, so it overrides any providerId the credential carries.
  body["providerId"] = std::string(providerId);
  CORVANE_TRY_ASSIGN(answer, call("accounts:signInWithIdp", body, wait));
  return sessionFrom(answer);
}

Result<void> IdentityClient::sendSignInLink(std::string_view email, Duration wait) {
  Json body = Json::object();
  body["requestType"] = "EMAIL_SIGNIN";
  body["email"] = std::string(email);
  body["continueUrl"] = config_.siteURL + "/auth/email-link/";
  body["canHandleCodeInApp"] = true;
  CORVANE_TRY(call("accounts:sendOobCode", body, wait));
  return ok();
}

bool IdentityClient::isSignInLink(std::string_view link) const {
  auto url = parseUrl(link);
  // Both mode=signIn and a non-empty oobCode must appear, in any order, before the link counts.
  if (!url || !url->query || !checkRequestAddress(link)) return false;
  bool signIn = false, code = false;
  for (const auto& [name, value] : queryItems(*url->query)) {
    if (name == "mode" && value == "signIn") signIn = true;
    if (name == "oobCode" && value && !value->empty()) code = true;
  }
  return signIn && code;
}

Result<Session> IdentityClient::signInWithEmailLink(std::string_view email, std::string_view link, Duration wait) {
  std::string oobCode;
  // Only the first oobCode counts; a link without one sends an empty code.
  if (auto url = parseUrl(link); url && url->query)
    for (const auto& [name, value] : queryItems(*url->query))
      if (name == "oobCode" && value && oobCode.empty()) oobCode = *value;
  Json body = Json::object();
  body["email"] = std::string(email);
  body["oobCode"] = oobCode;
  CORVANE_TRY_ASSIGN(answer, call("accounts:signInWithEmailLink", body, wait));
  return sessionFrom(answer);
}

Result<void> IdentityClient::refresh(Session& session, Duration wait) {
  Json body = Json::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = session.refreshToken;
  CORVANE_TRY_ASSIGN(answer, call("token", body, wait));
  std::string idToken = textMember(answer, "id_token");
  // Without an id_token the session is left untouched.
  if (idToken.empty()) return fail("The sign-in service gave no identity token.");
  session.idToken = idToken;
  // An empty or missing refresh_token keeps the stored one; a non-empty one replaces it.
  if (auto r = textMember(answer, "refresh_token"); !r.empty()) session.refreshToken = r;
  // The token endpoint answers in snake_case (id_token, expires_in), unlike the camelCase sign-in
  // answers.
  session.expiresAtMs = unixMillis(clock_.now()) + lifetimeSeconds(textMember(answer, "expires_in")) * 1000;
  return ok();
}

}  // namespace corvane::account
