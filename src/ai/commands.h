#pragma once
// AI commands: "run_ai", "cancel_ai", "test_ai_provider". Also fills the
// settings services with the AI executable location and availability.
#include <memory>

#include "bridge/command.h"
#include "insights/stats.h"

namespace corvane::ai {
// "run_ai" counts each build into `stats`.
void installAiCommands(bridge::Router& router, std::shared_ptr<insights::Stats> stats);
}  // namespace corvane::ai
