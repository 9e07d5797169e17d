#pragma once
// Usage statistics commands: "get_stats" and "get_insights".
#include <memory>

#include "bridge/command.h"
#include "insights/stats.h"

namespace corvane::insights {
// The two commands answer from `stats`.
void installInsightsCommands(bridge::Router& router, std::shared_ptr<Stats> stats);
}  // namespace corvane::insights
