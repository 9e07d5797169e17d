#include "account/account_service.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

#include <httplib.h>

#include "bridge/shell_hooks.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "records/app_log.h"

namespace corvane::account {

namespace {

// A waiting command's result: preset, written once by whichever completion
// comes first, then read by the waiter (which may have stopped waiting).
template <class T>
class ResultBox {
 public:
  explicit ResultBox(T preset) : value_(std::move(preset)) {}
  // Only the first call stores its value; later calls return at once, so a second redirect or a
  // late failure cannot replace a result the waiter may already have read.
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (written_) return;
    value_ = std::move(value);
    written_ = true;
    cv_.notify_all();
  }
  // True when a value was set before `wait` ran out; the predicate also covers a set that happened
  // before waiting began and spurious wakeups.
  bool waitFor(Duration wait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, wait, [&] { return written_; });
  }
  // Returns the preset when nothing was set, which is how a timeout reads as the preset failure.
  T get() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  T value_;
  bool written_ = false;
};

// Function-local statics, built on first use, so the presenter slot and its mutex exist whenever
// they are first called.
std::mutex& presenterMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& presenterSlot() {
  static std::function<void(std::string_view)> slot;
  return slot;
}

// Counts code points by skipping UTF-8 continuation bytes (top bits 10); e.g. a two-byte "é"
// counts once.
size_t utf8Length(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Empty when the key is absent or not a string, so callers only test for emptiness.
std::string textMember(const Json& o, const char* key) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The first item of that name that has a value.
std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::optional<std::string>>>& items,
                                      std::string_view name) {
  // An item with the name but no value is skipped, so "state&state=x" yields "x".
  for (const auto& [n, v] : items)
    if (n == name && v) return *v;
  return std::nullopt;
}

bool isAuthCallback(const Url& url, std::string_view path) {
  return url.scheme == "corvane" && url.host == "auth" && url.path == path && !url.user && !url.password && !url.port;
}

// Each key and value is percent-encoded and pairs are joined with '&', e.g. {{"a","1"},{"b","2"}}
// gives "a=1&b=2"; no fields give an empty string.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += percentEncode(k) + "=" + percentEncode(v);
  }
  return out;
}

// Served to the browser tab once the loopback redirect with the right state has been taken.
constexpr char kLoopbackPage[] =
    "<!doctype html><meta charset=utf-8><title>Corvane</title>"
    "<p>You can close this tab and return to Corvane.</p>";

}  // namespace

void setStatusPresenter(std::function<void(std::string_view)> presenter) {
  std::lock_guard lock(presenterMutex());
  presenterSlot() = std::move(presenter);
}

// The presenter is copied out and called outside the lock, so a presenter that calls
// setStatusPresenter or showStatus itself does not deadlock.
void showStatus(std::string_view text) {
  std::function<void(std::string_view)> presenter;
  {
    std::lock_guard lock(presenterMutex());
    presenter = presenterSlot();
  }
  if (presenter) presenter(text);
  else records::appLog(records::LogLevel::Info, "account", text);
}

bool openInBrowser(const std::string& url, platform::ChildCollector& children) {
  std::vector<std::string> argv;
  if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
    // $BROWSER may carry arguments; split at spaces.
    std::string words(browser);
    size_t start = 0;
    // Splits at single spaces and drops empty words, e.g. BROWSER="opener  --tab" gives [opener,
    // --tab, url].
    while (start < words.size()) {
      size_t end = words.find(' ', start);
      if (end == std::string::npos) end = words.size();
      if (end > start) argv.push_back(words.substr(start, end - start));
      start = end + 1;
    }
  } else {
    argv.push_back("xdg-open");
  }
  // A $BROWSER of only spaces leaves no command; failing here keeps the URL from being run as the
  // program.
  if (argv.empty()) return false;
  argv.push_back(url);
  return platform::launchDetached(argv, children);
}

// Fills each missing collaborator with its default; without a config client_ stays null,
// configured() is false and every flow returns early.
AccountService::AccountService(std::optional<AuthConfig> config, AccountEnvironment environment)
    : env_(std::move(environment)) {
  if (!env_.http) env_.http = defaultHttpSender();
  // The opener keeps its own copy of the children pointer; with no collector it returns false
  // instead of launching.
  if (!env_.openBrowser) env_.openBrowser = [children = env_.children](const std::string& url) {
    return children && openInBrowser(url, *children);
  };
  if (!env_.showStatus) env_.showStatus = [](std::string_view text) { showStatus(text); };
  if (!env_.runOnMain) env_.runOnMain = [](Task task) { mainQueue().runSync(std::move(task)); };
  if (!env_.postToMain) env_.postToMain = [](Task task) { mainQueue().post(std::move(task)); };
  if (!env_.window) env_.window = [] {
    auto hooks = bridge::shellHooks();
    return hooks.panelHost ? hooks.panelHost() : nullptr;
  };
  if (!env_.clock) env_.clock = &systemClock();
  // Built last, so it receives the HTTP sender and clock defaults filled in above.
  if (config) client_ = std::make_unique<IdentityClient>(std::move(*config), env_.http, *env_.clock);
}

// Background redemptions and link sign-ins capture this, so they must finish before the members
// they use are destroyed.
AccountService::~AccountService() { waitForCallbackWork(); }

void AccountService::loadStoredSession() {
  // A failed read or an absent entry leaves session_ empty; because of the once flag the keychain
  // is not read again, even when it changes later.
  std::call_once(sessionLoaded_, [this] {
    auto stored = env_.keychain->read(kSessionKeychainName);
    if (!stored || !*stored) return;
    std::lock_guard lock(sessionMutex_);
    session_ = sessionFromJson(**stored);
  });
}

std::optional<AuthUser> AccountService::currentUser() {
  if (!configured()) return std::nullopt;
  loadStoredSession();
  std::lock_guard lock(sessionMutex_);
  if (!session_) return std::nullopt;
  return session_->user;
}

std::optional<std::string> AccountService::identityToken(Duration wait) {
  if (!configured()) return std::nullopt;
  loadStoredSession();
  std::optional<Session> session;
  {
    std::lock_guard lock(sessionMutex_);
    if (!session_) return std::nullopt;
    // A token with more than a minute left is used as it is.
    if (!session_->idToken.empty() && session_->expiresAtMs - 60'000 > unixMillis(env_.clock->now()))
      return session_->idToken;
    // Reached when the token is empty or has a minute or less left, e.g. expiresAtMs 1,000,000 at
    // now 950,000 gives 940,000, which is not greater, so a refresh follows; the copy is refreshed
    // outside the lock so other callers are not held up by the network.
    session = session_;
  }
  if (session->refreshToken.empty()) return std::nullopt;
  // On success refresh has updated the copy, whose new idToken is returned below.
  if (!client_->refresh(*session, wait)) return std::nullopt;
  {
    std::lock_guard lock(sessionMutex_);
    // Signed out (or in as someone else) meanwhile: the refreshed token is not theirs.
    if (!session_ || session_->user.uid != session->user.uid) return std::nullopt;
    session_ = session;
  }
  // A keychain failure is only logged; the refreshed token is still returned from memory.
  records::logWriteFailure(env_.keychain->write(kSessionKeychainName, dumpCompact(sessionToJson(*session))), "account",
                           "refreshed credentials not stored");
  return session->idToken;
}

void AccountService::setStateListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex_);
  listener_ = std::move(listener);
}

// Copied under the lock and called outside it, so the listener may call back into the service.
void AccountService::notifyStateChanged() {
  std::function<void()> listener;
  {
    std::lock_guard lock(listenerMutex_);
    listener = listener_;
  }
  if (listener) listener();
}

void AccountService::storeSession(std::optional<Session> session) {
  loadStoredSession();  // so that a later first read cannot bring back the replaced one
  {
    std::lock_guard lock(sessionMutex_);
    session_ = session;
  }
  // Keychain failures are logged, not returned: the in-memory session has already changed and the
  // listener is still notified.
  if (session) {
    if (auto written = env_.keychain->write(kSessionKeychainName, dumpCompact(sessionToJson(*session))); !written)
      records::appLog(records::LogLevel::Error, "account", "credentials not stored: " + written.error());
  } else {
    if (auto removed = env_.keychain->remove(kSessionKeychainName); !removed)
      records::appLog(records::LogLevel::Error, "account", "credentials not removed: " + removed.error());
  }
  notifyStateChanged();
}

// An empty error means no user came back; any other error is prefixed, e.g. "bad code" becomes
// "Sign-in failed: bad code". The provider is set before storing, so it is saved with the session.
Result<AuthUser> AccountService::finishSignIn(Result<Session> outcome, std::string_view provider) {
  if (!outcome) {
    if (outcome.error().empty()) return fail(std::string(kNoUser));
    return fail("Sign-in failed: " + outcome.error());
  }
  outcome->user.provider = std::string(provider);
  storeSession(*outcome);
  return outcome->user;
}

bool AccountService::haveWindow() {
  void* window = nullptr;
  // runOnMain waits until the task ran, so the captured local is set before it is read.
  env_.runOnMain([&] { window = env_.window ? env_.window() : nullptr; });
  return window != nullptr;
}

void AccountService::status(std::string_view text) {
  // The text is copied into a string because the view may not outlive the posted task.
  env_.postToMain([this, message = std::string(text)] { env_.showStatus(message); });
}

void AccountService::runInBackground(Task task) { callbacks_.post(std::move(task)); }

void AccountService::waitForCallbackWork() { callbacks_.waitIdle(); }

// ---- Google: desktop OAuth with a loopback redirect

Result<AuthUser> AccountService::signInGoogle() {
  // The window check comes first, so a build without accounts still reports kNoWindow when there
  // is no window.
  if (!haveWindow()) return fail(std::string(kNoWindow));
  if (!configured()) return fail(std::string(kNotSetUp));
  const AuthConfig& config = client_->config();
  if (config.googleClientId.empty() || config.googleAuthURL.empty() || config.googleTokenURL.empty())
    return fail("Google sign-in failed: Google sign-in isn't set up in this build.");
  // One deadline covers the browser wait, the token exchange and the final identity sign-in.
  MonoTime deadline = std::chrono::steady_clock::now() + env_.signInWait;

  std::string state = randomToken(40);
  std::string verifier = randomToken(64);
  // Ok(code) or the failure to report.
  auto box = std::make_shared<ResultBox<Result<std::string>>>(fail(std::string(kSignInTimedOut)));

  // The handler may run on the listener's thread after the waiter has stopped, so it shares the
  // box instead of referring to a local.
  httplib::Server listener;
  listener.Get("/", [box, state](const httplib::Request& req, httplib::Response& res) {
    // Only the redirect of this sign-in counts; anything else is refused.
    if (req.get_param_value("state") != state) {
      res.status = 400;
      res.set_content("Unknown sign-in.", "text/plain");
      return;
    }
    // An error parameter wins over a code, and a redirect with neither still ends the wait with
    // kGoogleNoToken.
    if (std::string error = req.get_param_value("error"); !error.empty()) box->set(fail("Google sign-in failed: " + error));
    else if (std::string code = req.get_param_value("code"); !code.empty()) box->set(code);
    else box->set(fail(std::string(kGoogleNoToken)));
    res.set_content(kLoopbackPage, "text/html; charset=utf-8");
  });
  int port = listener.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("Google sign-in failed: the sign-in listener could not start.");
  // Captures listener by reference; the thread is joined below, and no return lies between here
  // and the join.
  std::thread serving([&] { listener.listen_after_bind(); });
  std::string redirectUri = "http://127.0.0.1:" + std::to_string(port) + "/";

  // Joins with '&' when the authorization URL already carries a query, else with '?'.
  std::string url = config.googleAuthURL + (config.googleAuthURL.find('?') == std::string::npos ? "?" : "&") +
                    formEncode({{"client_id", config.googleClientId},
                                {"redirect_uri", redirectUri},
                                {"response_type", "code"},
                                {"scope", "openid email profile"},
                                {"code_challenge", codeChallenge(verifier)},
                                {"code_challenge_method", "S256"},
                                {"state", state}});
  bool opened = false;
  // A URL refused by checkRequestAddress is never opened, and the sign-in then fails at once as if
  // the browser had failed.
  if (checkRequestAddress(url)) env_.runOnMain([&] { opened = env_.openBrowser(url); });
  if (!opened) box->set(fail("Google sign-in failed: the browser could not be opened."));
  // Waits only for the time that is left, never a negative duration; stop then ends the accept
  // loop so the thread can be joined.
  box->waitFor(std::max(Duration(0), deadline - std::chrono::steady_clock::now()));
  listener.stop();
  serving.join();
  auto code = box->get();
  if (!code) return fail(code.error());

  // At least one second, so the exchange and the identity call get a usable timeout even after the
  // deadline, e.g. 0.2 s left gives 1 s.
  auto remaining = [&] {
    return std::max<Duration>(std::chrono::seconds(1), deadline - std::chrono::steady_clock::now());
  };
  HttpRequest exchange;
  exchange.method = "POST";
  exchange.url = config.googleTokenURL;
  exchange.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  exchange.body = formEncode({{"grant_type", "authorization_code"},
                              {"code", *code},
                              {"client_id", config.googleClientId},
                              {"code_verifier", verifier},
                              {"redirect_uri", redirectUri}});
  exchange.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(remaining());
  exchange.maxResponseBytes = 256 * 1024;
  auto answer = env_.http(exchange, remaining());
  // An HTTP timeout reads as the same sign-in timeout as a browser that never redirected.
  if (!answer) return fail(answer.error() == kHttpTimedOut ? std::string(kSignInTimedOut)
                                                           : "Google sign-in failed: " + answer.error());
  // The error text comes from error_description, then error, then serviceErrorDescription of the
  // whole response.
  if (answer->status < 200 || answer->status > 299) {
    auto parsed = parseJson(answer->body);
    std::string description = parsed && parsed->is_object() ? textMember(*parsed, "error_description") : "";
    if (description.empty() && parsed && parsed->is_object()) description = textMember(*parsed, "error");
    if (description.empty()) description = serviceErrorDescription(*answer);
    return fail("Google sign-in failed: " + description);
  }
  auto tokens = parseJson(answer->body);
  std::string idToken = tokens && tokens->is_object() ? textMember(*tokens, "id_token") : "";
  if (idToken.empty()) return fail(std::string(kGoogleNoToken));
  Json credential = Json::object();
  credential["idToken"] = idToken;
  // The access token may be empty; only the ID token is required.
  credential["accessToken"] = textMember(*tokens, "access_token");
  return finishSignIn(client_->signInWithIdp("google.com", credential, remaining()), "google");
}

// ---- Apple: hosted start page, callback, code redemption

Result<AuthUser> AccountService::signInApple() {
  if (!haveWindow()) return fail(std::string(kNoWindow));
  if (!configured()) return fail(std::string(kNotSetUp));
  std::string state = randomToken(40);
  std::string verifier = randomToken(64);
  std::string challenge = codeChallenge(verifier);
  // Preset to the timeout failure, which get returns when no callback arrives in time.
  auto box = std::make_shared<ResultBox<Result<AuthUser>>>(fail(std::string(kSignInTimedOut)));

  // Runs on the main thread and waits, so the flow sits in the slot before the browser opens and a
  // quick callback finds it.
  env_.runOnMain([&] {
    auto flow = std::make_shared<PendingAppleWebFlow>();
    flow->state = state;
    flow->verifier = verifier;
    flow->completion = [box](Result<AuthUser> result) { box->set(std::move(result)); };
    std::shared_ptr<PendingAppleWebFlow> previous;
    {
      std::lock_guard lock(appleMutex_);
      previous = std::exchange(appleSlot_, flow);
    }
    // A flow already pending is failed outside the lock; its completion only sets that flow's box.
    if (previous) previous->completion(fail(std::string(kAppleRestarted)));
    std::string url = client_->config().siteURL + "/auth/apple/?challenge=" + percentEncode(challenge) +
                      "&state=" + percentEncode(state);
    // completePending clears the slot and sets the box at once, so the wait below returns
    // immediately.
    if (!checkRequestAddress(url) || !env_.openBrowser(url)) completePending(state, fail(std::string(kAppleNoBrowser)));
  });

  if (!box->waitFor(env_.signInWait)) {
    // A late callback for this state is then treated as expired.
    std::lock_guard lock(appleMutex_);
    if (appleSlot_ && appleSlot_->state == state) appleSlot_.reset();
  }
  // Either the callback's result or the timeout preset.
  return box->get();
}

// The slot is cleared under the lock before the completion runs, so each flow completes at most
// once and any state but the current one is ignored.
void AccountService::completePending(const std::string& state, Result<AuthUser> result) {
  std::shared_ptr<PendingAppleWebFlow> flow;
  {
    std::lock_guard lock(appleMutex_);
    if (!appleSlot_ || appleSlot_->state != state) return;
    flow = std::exchange(appleSlot_, nullptr);
  }
  flow->completion(std::move(result));
}

bool AccountService::handleAppleCallback(std::string_view text) {
  auto url = parseUrl(text);
  // False only when this is not an Apple callback, a fragment included, so handleOpenURL can try
  // others; every other case counts as handled, even when ignored.
  if (!url || !isAuthCallback(*url, "/apple") || url->fragment) return false;
  auto items = queryItems(url->query.value_or(""));
  auto state = firstValue(items, "state");
  if (!state || state->empty()) {
    records::appLog(records::LogLevel::Error, "sign_in_apple", "callback carried no state — ignored");
    return true;
  }
  std::string verifier;
  {
    std::lock_guard lock(appleMutex_);
    if (!appleSlot_ || appleSlot_->state != *state) {
      records::appLog(records::LogLevel::Error, "sign_in_apple",
                      "callback ignored — no matching pending flow (timed out or superseded)");
      status(kStatusExpired);
      return true;
    }
    // The browser may deliver the callback twice; one redemption is enough.
    if (appleSlot_->redeeming) return true;
    // Copied under the lock because the slot may be replaced or cleared once it is released.
    verifier = appleSlot_->verifier;
  }
  if (auto error = firstValue(items, "error"); error && !error->empty()) {
    completePending(*state, fail("Apple sign-in failed: " + *error));
    return true;
  }
  auto code = firstValue(items, "code");
  if (!code || code->empty()) {
    completePending(*state, fail(std::string(kAppleNoCode)));
    return true;
  }
  {
    // Checked again because the lock was released: the flow may have timed out, or a second
    // delivery may have set redeeming, in between.
    std::lock_guard lock(appleMutex_);
    if (!appleSlot_ || appleSlot_->state != *state || appleSlot_->redeeming) return true;
    appleSlot_->redeeming = true;
  }
  // Runs off the delivering thread; the values are copied because the slot may be gone by the time
  // the task runs.
  runInBackground([this, code = *code, state = *state, verifier] { redeemAppleCode(code, state, verifier); });
  return true;
}

void AccountService::redeemAppleCode(std::string code, std::string state, std::string verifier) {
  HttpRequest request;
  request.method = "POST";
  request.url = client_->config().functionsURL + "/redeemNativeAppleCode";
  request.headers.emplace_back("Content-Type", "application/json");
  Json body = Json::object();
  body["code"] = code;
  body["verifier"] = verifier;
  body["state"] = state;
  request.body = dumpCompact(body);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(env_.redeemTimeout);
  request.maxResponseBytes = 256 * 1024;
  // The overall wait is one second longer than the request timeout.
  auto response = env_.http(request, env_.redeemTimeout + std::chrono::seconds(1));
  if (!response) {
    completePending(state, fail("Apple sign-in couldn't complete: " + response.error()));
    return;
  }
  // A status other than 200 becomes a parse failure, so every bad answer ends at
  // kAppleInvalidCode.
  auto parsed = response->status == 200 ? parseJson(response->body) : Result<Json>(fail("status"));
  const Json* token = parsed && parsed->is_object() ? member(*parsed, "appleIdToken") : nullptr;
  const Json* nonce = parsed && parsed->is_object() ? member(*parsed, "rawNonce") : nullptr;
  // Both members must be strings and the token non-empty; the nonce may be empty.
  if (!token || !nonce || !token->is_string() || !nonce->is_string() || token->get<std::string>().empty()) {
    completePending(state, fail(std::string(kAppleInvalidCode)));
    return;
  }
  Json credential = Json::object();
  credential["idToken"] = token->get<std::string>();
  credential["rawNonce"] = nonce->get<std::string>();
  // finishSignIn stores the session before completePending hands the result to the waiting
  // signInApple.
  completePending(state, finishSignIn(client_->signInWithIdp("apple.com", credential, env_.redeemTimeout), "apple"));
}

// ---- E-mail link

Result<void> AccountService::signInEmail(std::string_view raw) {
  std::string address(trimCLocaleSpace(raw));
  std::transform(address.begin(), address.end(), address.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // White space inside an address is never plausible (it would only bounce).
  bool inner = std::any_of(address.begin(), address.end(), isCLocaleSpace);
  // Shape checks only: some '@' and some '.' anywhere, no inner space, at most 320 code points.
  if (inner || address.find('@') == std::string::npos || address.find('.') == std::string::npos ||
      utf8Length(address) > 320)
    return fail(std::string(kInvalidEmail));
  // The address is checked before configuration, so a bad address is reported even in a build
  // without accounts.
  if (!configured()) return fail(std::string(kNotSetUp));

  auto sent = client_->sendSignInLink(address, env_.emailWait);
  if (!sent) {
    if (sent.error() == kHttpTimedOut) return fail(std::string(kLinkTimedOut));
    return fail("Couldn't send the sign-in link: " + sent.error());
  }
  // Kept in the defaults so the link can be completed later, possibly in another run; a failure to
  // store is only logged and the call still succeeds.
  if (auto stored = env_.defaults->set(kPendingEmailKey, address); !stored)
    records::appLog(records::LogLevel::Error, "sign_in_email", "pending address not stored: " + stored.error());
  return ok();
}

void AccountService::completeEmailLink(std::string_view link) {
  if (!configured() || link.empty() || !client_->isSignInLink(link)) {
    status(kStatusLinkInvalid);
    return;
  }
  auto email = env_.defaults->getString(kPendingEmailKey);
  if (!email || email->empty()) {
    status(kStatusNoPendingEmail);
    return;
  }
  // The network call waits at most emailWait, and its outcome is shown on the main queue.
  runInBackground([this, email = *email, link = std::string(link)] {
    auto outcome = finishSignIn(client_->signInWithEmailLink(email, link, env_.emailWait), "email");
    env_.postToMain([this, outcome] {
      if (outcome) {
        // The pending address is removed only after a success, so after a failure another link can
        // still be completed with it.
        records::logWriteFailure(env_.defaults->remove(kPendingEmailKey), "sign_in_email",
                                 "pending address not removed");
        env_.showStatus(kStatusSignedIn);
      } else {
        // finishSignIn says "Sign-in failed: …"; the status carries the description.
        std::string description = outcome.error();
        // E.g. "Sign-in failed: expired" becomes "✕ Sign-in failed: expired"; errors without the
        // prefix, such as kNoUser, are kept whole.
        if (description.rfind("Sign-in failed: ", 0) == 0) description.erase(0, 16);
        env_.showStatus("✕ Sign-in failed: " + description);
      }
    });
  });
}

// Apple callbacks are tried first; an e-mail callback with no link passes an empty link, which
// completeEmailLink reports as invalid.
bool AccountService::handleOpenURL(std::string_view text) {
  auto url = parseUrl(text);
  if (!url) return false;
  if (handleAppleCallback(text)) return true;
  if (!isAuthCallback(*url, "/email")) return false;
  std::string link = firstValue(queryItems(url->query.value_or("")), "link").value_or("");
  // Showing the window is posted to the main queue, and the link work starts without waiting for
  // it.
  env_.postToMain([] {
    if (auto show = bridge::shellHooks().showWindow) show();
  });
  completeEmailLink(link);
  return true;
}

void AccountService::signOut() {
  // Without a config there is no session to clear and no listener is told.
  if (!configured()) return;
  // Signing out is local: the stored session goes, and the listener announces it.
  storeSession(std::nullopt);
}

// Every other collaborator takes its default in the constructor, and the config comes from
// loadAuthConfig.
std::shared_ptr<AccountService> makeAccountService(std::shared_ptr<platform::Keychain> keychain,
                                                   std::shared_ptr<platform::UserDefaults> defaults,
                                                   std::shared_ptr<platform::ChildCollector> children) {
  AccountEnvironment env;
  env.keychain = std::move(keychain);
  env.defaults = std::move(defaults);
  env.children = std::move(children);
  return std::make_shared<AccountService>(loadAuthConfig(), std::move(env));
}

}  // namespace corvane::account
