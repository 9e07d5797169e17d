// corvane-cli: the headless front end. Runs bridge commands through the same
// validator, router and queues as the page does, one at a time from the command
// line or as a bridge over standard streams.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "account/commands.h"
#include "account/log_upload.h"
#include "app/services.h"
#include "bridge/validator.h"
#include "cli/runner.h"
#include "cli/subcommands.h"
#include "core/queue.h"
#include "core/version.h"
#include "export/export_document.h"
#include "media/web_scheme_handler.h"
#include "notes/note_store.h"
#include "platform/user_defaults.h"
#include "records/app_log.h"
#include "records/settings.h"

namespace corvane::cli {
namespace {

// A fetch serves the active notes folder's images as the desktop does, the
// folder chosen in the settings file.
int fetchCommand(const std::vector<std::string>& args) {
  auto settings = std::make_shared<records::SettingsStore>();
  return media::runFetchCommand(args, [settings] { return notes::activeNotesFolders(settings->load()); });
}

// What the sign-in subcommands need: the account over the defaults file and
// the keychain (and a collector for the browser it opens) and the settings
// (the account object's lock flag, the upload's telemetry choice), not the
// whole of this run's services (statistics, updates, cloud sync).
struct AccountOnly {
  std::shared_ptr<records::SettingsStore> settings = std::make_shared<records::SettingsStore>();
  std::shared_ptr<platform::UserDefaults> defaults = platform::makeFileUserDefaults();
  std::shared_ptr<account::AccountService> account =
      account::makeAccountService(app::makeKeychain(), defaults, platform::makeChildCollector());
};

// Extra tools, each implemented in its subsystem's library.
const std::vector<Subcommand> kSubcommands = {
    {"fetch", "fetch URL [--out FILE]", "run an app://local/ request; print status and headers", &fetchCommand},
    {"export-file", "export-file OPTIONS",
     "--format pdf|docx|rtf|md|txt (--text|--html|--rtf) FILE --out DIR: write a document",
     &exports::runExportFileCommand},
    {"open-url", "open-url URL", "hand a corvane://auth/… sign-in callback over, as the desktop does",
     [](const std::vector<std::string>& args) {
       AccountOnly only;
       return account::runOpenUrlCommand(args, *only.account, only.settings);
     }},
    {"upload-logs", "upload-logs", "send one batch of pending log warnings now, as the upload timer does",
     [](const std::vector<std::string>& args) {
       AccountOnly only;
       return account::runUploadLogsCommand(args, only.account, *only.defaults, *records::installedAppLog(),
                                            only.settings);
     }},
};

// The services of this run, their log installed for the rest of it. Never
// destroyed: a cloud sync pass may still be running when the process exits,
// and destroying its ledger would wait for it.
const app::Services& processServices() {
  static const auto* services = new std::shared_ptr<app::Services>([] {
    auto made = app::makeServices();
    records::installAppLog(made->appLog);
    return made;
  }());
  return **services;
}

void printHelp(std::FILE* out) {
  std::fputs(
      "Usage:\n"
      "  corvane-cli CMD [ARGS_JSON]        run one bridge command\n"
      "  corvane-cli --stdio                bridge over standard input and output\n"
      "  corvane-cli --commands             list the command names\n",
      out);
  for (const auto& sub : kSubcommands) std::fprintf(out, "  corvane-cli %-22.*s %.*s\n",
                                                    static_cast<int>(sub.usage.size()), sub.usage.data(),
                                                    static_cast<int>(sub.summary.size()), sub.summary.data());
  std::fputs(
      "  corvane-cli --help                 this text\n"
      "  corvane-cli --version              print the version\n"
      "\n"
      "CMD [ARGS_JSON]\n"
      "  Validates ARGS_JSON (a JSON object, default {}) against CMD's schema, runs the\n"
      "  command and prints its reply payload (JSON text) on stdout with exit status 0,\n"
      "  or the failure message on stderr with exit status 1. ARGS_JSON that is not a\n"
      "  JSON object is a usage error (exit status 2).\n"
      "    corvane-cli get_settings\n"
      "    corvane-cli set_grid_count '{\"count\":3}'\n"
      "\n"
      "--stdio\n"
      "  Reads one message per line, {\"callId\":N,\"cmd\":\"…\",\"args\":{…}}, as if posted\n"
      "  by the page (main frame of app://local), and writes one line per script the\n"
      "  page would receive: replies window.__cvResolve(N, true|false, …); and events\n"
      "  window.__cvEmit(\"name\", …);. Replies come in completion order (match them\n"
      "  by callId); malformed messages get no reply. Failed commands are written to\n"
      "  the application log. Exits at end of input once every call is answered.\n"
      "\n"
      "Environment\n"
      "  HOME                   the data directory is $HOME/Corvane, so\n"
      "                         HOME=$(mktemp -d) corvane-cli … is a clean installation\n"
      "  XDG_DATA_HOME          application-support folder (default ~/.local/share),\n"
      "                         with the application log in Corvane/logs\n"
      "  CORVANE_CHOOSE_FOLDER  the folder the folder panel answers (unset: cancelled)\n"
      "  CORVANE_CHOOSE_FILE    the file the import panel answers (unset: cancelled)\n"
      "  CORVANE_APPROVE_AI     the answer to the AI tool approval: allow (unset or\n"
      "                         anything else: cancel)\n"
      "  CORVANE_RESOURCE_DIR   folder holding auth.json and cloud.json (the hosted\n"
      "                         backend); without them accounts are not set up\n"
      "  BROWSER                command that opens sign-in pages (default xdg-open)\n"
      "Sign-in statuses (shown near the pointer in the desktop) are printed on stderr\n"
      "as \"status: …\". In --stdio mode a line {\"openURL\":\"corvane://auth/…\"} hands a\n"
      "sign-in callback to the running bridge.\n",
      out);
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    printHelp(stderr);
    return 2;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    printHelp(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("corvane-cli %.*s\n", static_cast<int>(appVersion().size()), appVersion().data());
    return 0;
  }
  if (first == "--commands") {
    for (auto name : bridge::IPCValidator::commandNames())
      std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    return 0;
  }
  installCliShellHooks();
  if (first == "--stdio") {
    if (args.size() != 1) {
      std::fputs("corvane-cli: --stdio takes no further arguments\n", stderr);
      return 2;
    }
    return runStdioBridge(processServices());
  }
  for (const auto& sub : kSubcommands) {
    if (first != sub.name) continue;
    // A tool makes only what it needs, but logs as the commands do.
    records::installAppLog(records::makeAppLog());
    return sub.run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!first.empty() && first[0] == '-') {
    std::fprintf(stderr, "corvane-cli: unknown option %s (see --help)\n", first.c_str());
    return 2;
  }
  if (args.size() > 2) {
    std::fputs("corvane-cli: expected CMD [ARGS_JSON] (quote the JSON as one argument)\n", stderr);
    return 2;
  }
  return runOneCommand(processServices(), first,
                       args.size() == 2 ? std::optional<std::string>(args[1]) : std::nullopt);
}

}  // namespace
}  // namespace corvane::cli

int main(int argc, char** argv) {
  corvane::mainQueue().bindToCurrentThread();
  return corvane::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
