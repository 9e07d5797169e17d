#pragma once
// Note commands.
#include <memory>

#include "bridge/command.h"
#include "insights/stats.h"
#include "notes/drafts.h"

namespace corvane::notes {
// The note commands (counting the user's writing into `stats`) and the
// drafts' commands (on `drafts`), in the notes group.
void installNotesCommands(bridge::Router& router, std::shared_ptr<DraftStore> drafts,
                          std::shared_ptr<insights::Stats> stats);
}  // namespace corvane::notes
