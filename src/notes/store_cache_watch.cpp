// The vault watch: follows the active store's folder, debounces bursts of
// events, and invalidates the cache for changes this process did not make.
#include "notes/store_cache.h"

#include <system_error>

#include "core/text.h"
#include "notes/store_cache_internal.h"
#include "records/private_files.h"

namespace corvane::notes {

namespace fs = std::filesystem;

// ---- the folder watch

namespace {

// The note a vault entry is: "<id>.md". Other entries (the temporaries
// atomic writes go through, hidden files) are not notes.
std::optional<std::string> noteIdOfEntry(std::string_view name) {
  if (endsWith(name, ".md") && !startsWith(name, ".")) return std::string(name.substr(0, name.size() - 3));
  return std::nullopt;
}

}  // namespace

void StoreCache::watchSource() {
  if (stopping_.load()) return;
  auto folder = options_.notesFolder();
  std::unique_ptr<platform::FolderWatch> old;
  uint64_t serial;
  {
    TimedLock lock(mutex_);
    old = std::move(watch_);
    watchDebounce_.cancel();
    pendingNames_.clear();
    pendingOverflow_ = pendingGone_ = false;
    watchedFolder_ = folder;
    serial = ++watchSerial_;
  }
  old.reset();  // outside the lock: stopping waits for a callback that may be taking it
  if (!folder) return;
  // The built-in folder of a fresh home is ours to create, so it is watched
  // from the start (one that vanished under known notes is left alone).
  std::error_code ec;
  if (!fs::exists(*folder, ec) && records::isInsideDataDirectory(*folder)) {
    bool haveNotes;
    {
      TimedLock lock(mutex_);
      haveNotes = (cache_ && cache_->size() > 0) || !index_.namesEmpty();
    }
    if (!haveNotes) (void)records::ensurePrivateDirectory(*folder);
  }
  std::weak_ptr<StoreCache> weak = weak_from_this();
  auto watch = options_.watcher->watch(*folder, [weak](const platform::FolderChange& change) {
    if (auto self = weak.lock()) self->onFolderChange(change);
  });
  if (!watch) return;  // a folder that cannot be opened has no watch
  std::unique_ptr<platform::FolderWatch> discard;
  {
    TimedLock lock(mutex_);
    if (serial == watchSerial_) watch_ = std::move(*watch);
    else discard = std::move(*watch);  // a newer watchSource() won
  }
}

void StoreCache::ensureWatch() {
  auto folder = options_.notesFolder();
  if (!folder) return;
  bool needed, haveNotes;
  {
    TimedLock lock(mutex_);
    needed = !watch_ || !watch_->alive() || watchedFolder_ != folder;
    haveNotes = (cache_ && cache_->size() > 0) || !index_.namesEmpty();
  }
  if (!needed) return;
  // The built-in folder of a fresh home does not exist yet; watchSource makes
  // it. One that vanished under known notes is not recreated here.
  std::error_code ec;
  if (fs::is_directory(*folder, ec) || (!haveNotes && records::isInsideDataDirectory(*folder))) watchSource();
}

void StoreCache::ensureWatchOnce() {
  if (!watchChecked_.exchange(true)) ensureWatch();
}

void StoreCache::onFolderChange(const platform::FolderChange& change) {
  ensureCacheExitHook();
  std::weak_ptr<StoreCache> weak = weak_from_this();
  TimedLock lock(mutex_);
  const MonoTime seen = clock_.monotonicNow();
  if (pendingNames_.size() + change.names.size() > 4096) pendingOverflow_ = true;
  else
    for (const auto& name : change.names) pendingNames_.emplace_back(name, seen);
  pendingOverflow_ = pendingOverflow_ || change.overflow;
  pendingGone_ = pendingGone_ || change.folderGone;
  // Every event restarts the wait: a burst ends in one refetch.
  watchDebounce_ = watchQueue_->postDelayed(kWatchDebounce, [weak] {
    if (auto self = weak.lock()) self->onWatchSettled();
  });
}

void StoreCache::onWatchSettled() {
  if (stopping_.load()) return;
  std::vector<std::pair<std::string, MonoTime>> names;
  bool overflow, gone;
  std::optional<fs::path> folder;
  bool external = false;
  std::vector<std::string> ids;
  {
    TimedLock lock(mutex_);
    names.swap(pendingNames_);
    overflow = pendingOverflow_;
    gone = pendingGone_;
    pendingOverflow_ = pendingGone_ = false;
    folder = watchedFolder_;
    watchDebounce_.detach();
    external = overflow;
    for (const auto& entry : names)
      if (auto id = noteIdOfEntry(entry.first)) ids.push_back(std::move(*id));
  }
  // Ours when the entry is exactly what this process wrote there (an
  // outside edit a moment later is a different file); the atomic writes'
  // temporaries are followed by an event for the note itself.
  for (const auto& id : ids) {
    if (external) break;
    if (!options_.isOwnWrite(id)) external = true;
  }
  if (gone) {
    std::error_code ec;
    // The vault is gone: keep the last good list; the watch comes back with
    // the folder (ensureWatch after a refresh).
    if (!folder || !fs::is_directory(*folder, ec)) return;
    invalidate();
    watchSource();
    return;
  }
  if (external) invalidate();
}

}  // namespace corvane::notes
