/*
 * Registers the AI commands on the router. run_ai runs on a note given by title and optional id,
 * cancel_ai stops the running tool, and test_ai_provider checks a provider's command-line tool.
 * One run context is built at install time and copied into the run_ai handler, so every run shares
 * the same cache, settings, shell and statistics.
 */
#include "ai/commands.h"

#include "ai/ai_run.h"
#include "ai/providers.h"
#include "core/json.h"

namespace corvane::ai {
namespace {

// A missing or non-string member gives nothing, so a missing title becomes "" and a non-string id
// counts as absent.
std::optional<std::string> textArgument(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

void installAiCommands(bridge::Router& router, std::shared_ptr<insights::Stats> stats,
                       std::shared_ptr<platform::LoginShell> loginShell, std::shared_ptr<notes::StoreCache> cache,
                       std::shared_ptr<records::SettingsStore> settings, records::SettingsServicesHub& settingsServices) {
  using bridge::CommandResult;
  using bridge::HandlerGroup;
  installAiSettingsServices(loginShell, settingsServices);
  // Every run's context: the note cache and its store, builds counted into `stats`.
  auto context = defaultAiRunContext(std::move(stats), loginShell, std::move(cache), std::move(settings));
  router.add(HandlerGroup::Ai, "run_ai", [context](const Json& args) -> CommandResult {
    auto outcome = runAIOnNote(textArgument(args, "title").value_or(""), textArgument(args, "id"), context);
    if (outcome.failed) return fail(outcome.message);
    return dumpCompact(Json(outcome.message));
  });
  router.add(HandlerGroup::Ai, "cancel_ai", [](const Json&) -> CommandResult {
    (void)cancelAI();
    return dumpCompact(Json("cancelled"));
  });
  router.add(HandlerGroup::Ai, "test_ai_provider", [loginShell](const Json& args) -> CommandResult {
    // A missing or unknown provider name falls back to a fixed default provider instead of
    // failing.
    auto provider = providerFromName(textArgument(args, "provider").value_or("")).value_or(AIProvider::Claude);
    // Availability is refreshed before each test.
    refreshAIAvailability(loginShell);
    auto tested = testProvider(*loginShell, provider);
    if (tested.failed) return fail(tested.message);
    return dumpCompact(Json(tested.message));
  });
}

}  // namespace corvane::ai
