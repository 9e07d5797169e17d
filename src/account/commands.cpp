#include "account/commands.h"

#include <cstdio>

#include "account/account_service.h"
#include "account/log_upload.h"
#include "bridge/shell_hooks.h"
#include "core/json.h"
#include "core/queue.h"
#include "insights/cloud_ledger.h"
#include "records/settings.h"

namespace corvane::account {

namespace {
using bridge::CommandResult;
using G = bridge::HandlerGroup;

template <class T>
CommandResult reply(const Result<T>& result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_same_v<T, void>) return bridge::replyNull();
  else return bridge::replyJson(toJson(*result));
}

// The ledger reads the account only during its passes, which run after
// startSync or refreshNow; it is linked when the commands are installed.
void linkCloudLedger(insights::CloudLedger& ledger, const std::shared_ptr<AccountService>& account,
                     const std::shared_ptr<records::SettingsStore>& settings) {
  insights::CloudAccountLink link;
  link.signedIn = [account] { return account->currentUser().has_value(); };
  link.identityToken = [account](Duration wait) { return account->identityToken(wait); };
  link.accountObjectJson = [account, settings] { return dumpCompact(accountObject(*account, *settings)); };
  ledger.setAccountLink(std::move(link));
}

// User changes are announced once the account is in use (a sign-in command, a
// sign-in address, the start-up services); setting the same listener again
// changes nothing. The listener runs on the service itself, so it needs no
// hold on it.
void announceChanges(AccountService& account, const std::shared_ptr<records::SettingsStore>& settings) {
  account.setStateListener([&account, settings] {
    bridge::emitEvent("account:updated", dumpCompact(accountObject(account, *settings)));
  });
}
}  // namespace

Json accountObject(AccountService& account, records::SettingsStore& settings) {
  insights::CloudConfig cloud = insights::loadCloudConfig();
  auto user = account.currentUser();
  Json o = Json::object();
  o["enabled"] = cloud.enabled;
  o["signedIn"] = user.has_value() || !cloud.authToken.empty();
  o["email"] = user ? user->email : std::string();
  o["provider"] = user ? user->provider : std::string();
  o["biometric"] = settings.load().requireBiometricUnlock;
  // Without a sign-in service in this build the page offers no sign-in.
  o["configured"] = account.configured();
  return o;
}

void installAccountCommands(bridge::Router& router, std::shared_ptr<AccountService> account,
                            std::shared_ptr<insights::CloudLedger> ledger,
                            std::shared_ptr<records::SettingsStore> settings) {
  linkCloudLedger(*ledger, account, settings);
  router.add(G::AccountSignIn, "sign_in_google", [account, settings](const Json&) {
    announceChanges(*account, settings);
    return reply(account->signInGoogle());
  });
  router.add(G::AccountSignIn, "sign_in_apple", [account, settings](const Json&) {
    announceChanges(*account, settings);
    return reply(account->signInApple());
  });
  router.add(G::AccountSignIn, "sign_in_email", [account](const Json& args) {
    const Json* email = member(args, "email");
    std::string text = email && email->is_string() ? email->get<std::string>() : std::string();
    return reply(account->signInEmail(text));
  });
  router.add(G::AccountSignIn, "sign_out", [account, settings](const Json&) {
    announceChanges(*account, settings);
    account->signOut();
    return bridge::replyNull();
  });
  router.add(G::StatsAndAccount, "get_account",
             [account, settings](const Json&) { return bridge::replyJson(accountObject(*account, *settings)); });
  router.add(G::StatsAndAccount, "refresh_account", [account, ledger, settings](const Json&) {
    announceChanges(*account, settings);
    ledger->refreshNow(std::chrono::seconds(22));
    return bridge::replyJson(accountObject(*account, *settings));
  });
}

void startAccountServices(std::shared_ptr<AccountService> account, insights::CloudLedger& ledger,
                          platform::UserDefaults& defaults, records::AppLog& log,
                          std::shared_ptr<records::SettingsStore> settings) {
  announceChanges(*account, settings);
  installLogUpload(log, std::move(account), defaults, std::move(settings));
  ledger.startSync();
}

bool handleOpenURL(AccountService& account, const std::shared_ptr<records::SettingsStore>& settings,
                   std::string_view url) {
  announceChanges(account, settings);
  return account.handleOpenURL(url);
}

void finishAccountWork(AccountService& account, insights::CloudLedger& ledger) {
  ledger.flushIfStarted(std::chrono::seconds(2));
  account.waitForCallbackWork();
}

int runOpenUrlCommand(const std::vector<std::string>& args, AccountService& account,
                      std::shared_ptr<records::SettingsStore> settings) {
  if (args.size() != 1) {
    std::fputs("usage: corvane-cli open-url URL\n", stderr);
    return 2;
  }
  std::string url = args[0];
  bool handled = false;
  // The URL arrives on the main thread, as from the shell; the work it starts
  // finishes before the statuses it posted are shown and the process ends.
  // The wait runs off the main thread, which serves the statuses meanwhile.
  SerialQueue waiter("com.corvane.open-url");
  mainQueue().post([&] {
    handled = handleOpenURL(account, settings, url);
    waiter.post([&account] {
      account.waitForCallbackWork();
      mainQueue().post([] { mainQueue().quit(); });
    });
  });
  mainQueue().run();
  while (mainQueue().runReady() == Duration(0)) {
  }
  if (!handled) {
    std::fprintf(stderr, "corvane-cli: not a sign-in address: %s\n", url.c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvane::account
