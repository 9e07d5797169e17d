// The update feed goes through the one HTTP client (core/http.h), under its
// rules: https only (or http to the loopback host), redirects within the same
// origin, a capped body.
#include <algorithm>

#include "core/http.h"
#include "integration/feed_fetcher.h"

namespace corvane::integration {
namespace {

class HttpFeedFetcher final : public FeedFetcher {
 public:
  FetchOutcome get(const std::string& url, std::chrono::milliseconds limit, size_t maxBytes) override {
    HttpRequest request;
    request.url = url;
    request.timeout = limit;
    request.connectTimeout = std::min(limit, request.connectTimeout);
    request.maxResponseBytes = maxBytes;
    request.maxRedirects = 5;
    FetchOutcome out;
    auto answer = httpSend(request);
    if (!answer) {
      if (answer.error() == kHttpTimedOut) out.timedOut = true;
      else if (answer.error() == kHttpTooLarge) out.error = "The update feed is too large.";
      else out.error = answer.error();
      return out;
    }
    out.httpStatus = static_cast<int>(answer->status);
    out.body = std::move(answer->body);
    return out;
  }
};

}  // namespace

std::shared_ptr<FeedFetcher> makeHttpFeedFetcher() { return std::make_shared<HttpFeedFetcher>(); }

}  // namespace corvane::integration
