#pragma once
// Note commands.
#include <memory>

#include "bridge/command.h"
#include "notes/drafts.h"

namespace corvane::notes {
// The note commands and the drafts' commands (on `drafts`), in the notes group.
void installNotesCommands(bridge::Router& router, std::shared_ptr<DraftStore> drafts);
}  // namespace corvane::notes
