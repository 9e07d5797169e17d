/*
 * Registers two commands in the StatsAndAccount group that answer with the totals and insights
 * JSON of the shared Stats; each handler ignores its argument and keeps that Stats alive.
 */
#include "insights/commands.h"

#include "core/json.h"

namespace corvane::insights {

void installInsightsCommands(bridge::Router& router, std::shared_ptr<Stats> stats) {
  using bridge::CommandResult;
  using bridge::HandlerGroup;
  router.add(HandlerGroup::StatsAndAccount, "get_stats",
             [stats](const Json&) -> CommandResult { return stats->totalsJSON(); });
  router.add(HandlerGroup::StatsAndAccount, "get_insights",
             [stats](const Json&) -> CommandResult { return stats->insightsJSON(); });
}

}  // namespace corvane::insights
