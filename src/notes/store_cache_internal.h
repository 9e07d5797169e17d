#pragma once
// Shared between the files that implement StoreCache; not for other modules.
#include <cstdint>
#include <string_view>

namespace corvane::notes {

// Emits through the installed event sink (the bridge's emitEvent by default).
void emitCacheEvent(std::string_view name, std::string_view payload);
// Registers, once, the exit hook that stops the caches still alive; every
// job start calls it first.
void ensureCacheExitHook();
// A grid size the web view may ask for: 1 to 60.
int64_t clampGridCap(int64_t n);
// Listing or reading a whole vault leaves megabytes of scratch memory free but
// resident (freed in small pieces between the index's own); hands the whole
// free pages back once such a job is done.
void releaseFreedMemory();

}  // namespace corvane::notes
