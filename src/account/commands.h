#pragma once
// The account's bridge commands and its entry points for the front ends.
#include <memory>
#include <string>
#include <string_view>

#include "account/account_service.h"
#include "bridge/command.h"
#include "core/json_fwd.h"
#include "insights/cloud_ledger.h"
#include "platform/user_defaults.h"
#include "records/app_log.h"
#include "records/settings.h"

namespace corvane::account {

// {"enabled","signedIn","email","provider","biometric"} of `account`, the
// lock's choice from `settings`.
Json accountObject(AccountService& account, records::SettingsStore& settings);

// Registers "sign_in_google", "sign_in_apple", "sign_in_email", "sign_out"
// (account sign-in group) and "get_account", "refresh_account" (statistics and
// account group) over `account`. "set_biometric_unlock" is the settings
// commands' own. Links `ledger` (the cloud insights sync, which
// "refresh_account" pulls) to the account. The account object they answer
// and announce reads the lock's choice from `settings`.
void installAccountCommands(bridge::Router& router, std::shared_ptr<AccountService> account,
                            std::shared_ptr<insights::CloudLedger> ledger,
                            std::shared_ptr<records::SettingsStore> settings);

// Start-up work of a long-running front end: announces the account's user
// changes as "account:updated", installs the upload of `log` (its device id
// kept in `defaults`, sent while `settings` allow it) and starts the cloud
// insights sync of `ledger`.
void startAccountServices(std::shared_ptr<AccountService> account, insights::CloudLedger& ledger,
                          platform::UserDefaults& defaults, records::AppLog& log,
                          std::shared_ptr<records::SettingsStore> settings);

// The entry for URL open events (corvane://auth/apple, corvane://auth/email):
// the desktop shell calls it for every URL it is asked to open, on the main
// thread. True when the URL was a sign-in callback; the work it starts runs in
// the background and reports through the status presenter.
bool handleOpenURL(AccountService& account, const std::shared_ptr<records::SettingsStore>& settings,
                   std::string_view url);

// Quit: waits at most 2 seconds for a final cloud sync pass, and for callback
// work (a code redemption, a link sign-in) already under way.
void finishAccountWork(AccountService& account, insights::CloudLedger& ledger);

// corvane-cli open-url URL: hands a URL to handleOpenURL as the shell would and
// waits for what it started.
int runOpenUrlCommand(const std::vector<std::string>& args, AccountService& account,
                      std::shared_ptr<records::SettingsStore> settings);

}  // namespace corvane::account
