/*
 * Exercises IdentityClient against a sender that returns one canned status and body for every
 * request, with a frozen clock. The first test checks how the server's token lifetime, sent as a
 * string, is read and bounded for both sign-in and refresh. The second checks how server error
 * bodies are turned into one short message. The clock is passed by reference, so it must outlive
 * each client built from it.
 */
#include "account/identity_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/json.h"
#include "testing/matchers.h"

namespace corvane::account {
namespace {

using corvane::testing::FailedWith;

// A clock standing still, so lifetimes can be checked exactly.
class StillClock final : public Clock {
 public:
  // A fixed instant, so that the expected expiry is exactly now plus the lifetime.
  WallTime now() const override { return fromUnixSeconds(1'700'000'000); }
  MonoTime monotonicNow() const override { return MonoTime{}; }
};

// Only the identity base URL is set; the other endpoints stay empty. Every request gets the same
// status and body, whatever its URL or contents.
IdentityClient clientAnswering(long status, std::string body, const Clock& clock) {
  AuthConfig config{"key", "http://127.0.0.1:1/identity", "", "", "", "", ""};
  return IdentityClient(config, [status, body](const HttpRequest&, Duration) -> Result<HttpResponse> {
    return HttpResponse{status, body, ""};
  }, clock);
}

// The lifetime is parsed as a whole string. Partial numbers, text, empty input and values past
// int64 all fall back to 3600 seconds. Negative values become 0. Huge values are capped at 366
// days, which is 31,622,400 seconds.
TEST(IdentityClient, TokenLifetimesFromTheServerAreBounded) {
  StillClock clock;
  const int64_t now = unixMillis(clock.now());
  struct Case {
    std::string expiresIn;
    int64_t expectedSeconds;
  } cases[] = {
      {"3600", 3600},
      {"60", 60},
      {"", 3600},
      {"soon", 3600},
      {"12abc", 3600},
      {"-5", 0},
      {"9223372036854775807", int64_t{366} * 24 * 3600},  // would overflow times 1000
      {"99999999999999999999999", 3600},                  // not even an int64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    Json answer = {{"localId", "u"}, {"idToken", "t"}, {"refreshToken", "r"}, {"expiresIn", c.expiresIn}};
    auto client = clientAnswering(200, dumpCompact(answer), clock);
    auto session = client.signInWithIdp("google.com", Json::object(), std::chrono::seconds(1));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->expiresAtMs, now + c.expectedSeconds * 1000);

    // A refresh answer uses the lower-case field names, and its lifetime follows the same bounds
    // as the sign-in answer above.
    Json refreshed = {{"id_token", "t2"}, {"expires_in", c.expiresIn}};
    auto refresher = clientAnswering(200, dumpCompact(refreshed), clock);
    Session s = *session;
    ASSERT_TRUE(refresher.refresh(s, std::chrono::seconds(1)));
    EXPECT_EQ(s.expiresAtMs, now + c.expectedSeconds * 1000);
  }
}

// Whitespace runs collapse to one space, and the message is cut after 200 characters:
// "QUOTA_EXCEEDED: " is 16 characters, plus 184 x's, then an ellipsis.
TEST(IdentityClient, LongServerErrorsAreShortenedToOneLine) {
  StillClock clock;
  std::string huge = "QUOTA_EXCEEDED:\n  " + std::string(100000, 'x');
  auto client = clientAnswering(400, dumpCompact(Json{{"error", {{"message", huge}}}}), clock);
  auto sent = client.sendSignInLink("a@b.co", std::chrono::seconds(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "QUOTA_EXCEEDED: " + std::string(184, 'x') + "…");

  // A plain string error is used as it is. An error that is only whitespace falls back to a
  // sentence naming the HTTP status.
  auto plain = clientAnswering(400, dumpCompact(Json{{"error", "INVALID_EMAIL"}}), clock);
  EXPECT_THAT(plain.sendSignInLink("a@b.co", std::chrono::seconds(1)), FailedWith("INVALID_EMAIL"));
  auto blank = clientAnswering(503, dumpCompact(Json{{"error", " \n "}}), clock);
  EXPECT_THAT(blank.sendSignInLink("a@b.co", std::chrono::seconds(1)),
              FailedWith("The server answered with status 503."));
}

}  // namespace
}  // namespace corvane::account
