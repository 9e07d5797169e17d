#pragma once
// AI commands: "run_ai", "cancel_ai", "test_ai_provider". Also fills the
// settings services with the AI executable location and availability.
#include <memory>

#include "bridge/command.h"
#include "insights/stats.h"
#include "platform/process_runner.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::notes {
class StoreCache;
}

namespace corvane::ai {
// "run_ai" works on notes through `cache`, takes its provider, model and
// approvals from `settings` and counts each build into `stats`; the tools are
// found and run as `loginShell` finds and starts them; the settings commands
// learn where the tools are and whether any is installed through
// `settingsServices`.
void installAiCommands(bridge::Router& router, std::shared_ptr<insights::Stats> stats,
                       std::shared_ptr<platform::LoginShell> loginShell, std::shared_ptr<notes::StoreCache> cache,
                       std::shared_ptr<records::SettingsStore> settings, records::SettingsServicesHub& settingsServices);
}  // namespace corvane::ai
