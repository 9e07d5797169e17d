// The note cache's object: the event sink and the image normaliser, the exit
// hook, construction, shutdown and start-up. The rest of StoreCache lives
// beside it, one file per responsibility: store_cache_grid (selection and
// grid size), store_cache_refresh (cold list, refresh, merge),
// store_cache_hydrate (card hydration, attachment check),
// store_cache_updates (changes from the commands), store_cache_reading (known
// and hidden notes), store_cache_search (the index jobs and search),
// store_cache_watch (the vault watch) and store_cache_saved_index
// ("search-index.bin"). The parts the cache owns are files of their own:
// CardFile ("cache.json"), IndexSaver (the saved index's writer) and
// WatchBatch (the watch's unread changes); README.md lists their locks.
#include "notes/store_cache.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "bridge/shell_hooks.h"
#include "core/paths.h"
#include "notes/file_store.h"
#include "notes/markup.h"
#include "notes/store_cache_internal.h"

namespace corvane::notes {

namespace fs = std::filesystem;

// ---- event sink, image normaliser and exit hook

namespace {

// Every cache made, held weakly: the exit hook shuts down those still alive
// (a front end's, kept until the process ends).
struct LiveCaches {
  std::mutex mutex;
  std::vector<std::weak_ptr<StoreCache>> caches;
};
LiveCaches& liveCaches() {
  static LiveCaches live;
  return live;
}

void shutdownLiveCaches() {
  std::vector<std::shared_ptr<StoreCache>> alive;
  {
    auto& live = liveCaches();
    std::lock_guard lock(live.mutex);
    for (const auto& weak : live.caches)
      if (auto cache = weak.lock()) alive.push_back(std::move(cache));
  }
  for (const auto& cache : alive) cache->shutdown();
}

struct SinkSlot {
  std::mutex mutex;
  bool useDefault = true;
  StoreCache::EventSink sink;
};
SinkSlot& sinkSlot() {
  static SinkSlot slot;
  return slot;
}

}  // namespace

void emitCacheEvent(std::string_view name, std::string_view payload) {
  StoreCache::EventSink sink;
  bool useDefault;
  {
    auto& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    useDefault = slot.useDefault;
    sink = slot.sink;
  }
  if (useDefault) bridge::emitEvent(name, payload);
  else if (sink) sink(name, payload);
}

// Background jobs may still run when the process exits. The first time one is
// started, everything with static storage that jobs touch has been created
// (the store's own by the command that came first, ours and the markup's
// here), so a hook registered now runs before any of it is destroyed: it
// stops every cache still alive and waits for their running jobs.
void ensureCacheExitHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)liveCaches();
    (void)systemClock();
    (void)bridge::shellHooks();
    (void)reduceForStorage(Note{"", "", "", false, 0, {"x"}, "<img src=\"x\">", false, false});
    const std::string sample = "<div>T</div><div><b>b</b> &amp; <img src=\"x\"> - [ ] t</div><hr>";
    (void)richPreview(sample);
    (void)previewText(htmlToText(sample), "T");
    (void)imageSources(sample, 2);
    (void)truncateMarkup(sample, 10);
    (void)fold("\u00C9");
    std::atexit(shutdownLiveCaches);
  });
}

void StoreCache::setEventSink(EventSink sink) {
  auto& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  slot.useDefault = false;
  slot.sink = std::move(sink);
}

void StoreCache::resetEventSink() {
  auto& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  slot.useDefault = true;
  slot.sink = nullptr;
}

// ---- construction

std::shared_ptr<StoreCache> StoreCache::create() { return create(Options{}); }

std::shared_ptr<StoreCache> StoreCache::create(Options options) {
  std::shared_ptr<StoreCache> cache(new StoreCache(std::move(options)));
  auto& live = liveCaches();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.caches, [](const std::weak_ptr<StoreCache>& weak) { return weak.expired(); });
  live.caches.push_back(cache);
  return cache;
}

StoreCache::StoreCache(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : systemClock()) {
  if (!options_.makeQueue)
    options_.makeQueue = [](const std::string& label) -> std::shared_ptr<TaskQueue> {
      return std::make_shared<SerialQueue>(label);
    };
  if (!options_.settings && (!options_.loadSettings || !options_.updateSettings))
    options_.settings = std::make_shared<records::SettingsStore>();
  if (!options_.loadSettings) options_.loadSettings = [s = options_.settings] { return s->load(); };
  if (!options_.updateSettings)
    options_.updateSettings = [s = options_.settings](const std::function<void(records::Settings&)>& m) {
      return s->update(m);
    };
  // A Notes store made for this cache asks it for titles and refetches it.
  if (!options_.store)
    options_.store = [this] {
      const auto s = settings();
      return activeNoteStore(s.noteSource, s.obsidianVaultPath.value_or(""), weak_from_this(), options_.settings);
    };
  if (!options_.notesFolder)
    options_.notesFolder = [this]() -> std::optional<fs::path> {
      const auto s = settings();
      if (s.noteSource == "obsidian" && s.obsidianVaultPath && !s.obsidianVaultPath->empty())
        return fs::path(*s.obsidianVaultPath);
      return defaultNotesFolder();
    };
  if (!options_.watcher) options_.watcher = platform::makeInotifyFolderWatcher();
  if (options_.cacheFile.empty()) {
    options_.cacheFile = dataDirectory() / "cache.json";
    if (options_.indexFile.empty()) options_.indexFile = dataDirectory() / "search-index.bin";
  }
  if (!options_.normalizeImages) options_.normalizeImages = [](std::string_view html) { return std::string(html); };
  if (!options_.isOwnWrite)
    options_.isOwnWrite = [this](const std::string& id) {
      std::optional<fs::path> folder;
      {
        TimedLock lock(mutex_);
        folder = watchedFolder_;
      }
      if (!folder) return false;
      auto file = FileStore(*folder).noteFile(id);
      return file && isOwnNoteWrite(*file);
    };

  refreshQueue_ = options_.makeQueue("com.corvane.cache-refresh");
  nameQueue_ = options_.makeQueue("com.corvane.cache-names");
  indexQueue_ = options_.makeQueue("com.corvane.cache-index");
  attachmentQueue_ = options_.makeQueue("com.corvane.cache-attachments");
  watchQueue_ = options_.makeQueue("com.corvane.cache-watch");
  saveQueue_ = options_.makeQueue("com.corvane.cache-save");
  cardFile_ = std::make_shared<CardFile>(options_.cacheFile, mutex_, saveQueue_, kCacheFileDelay);
  indexSaver_ = std::make_unique<IndexSaver>(options_.indexFile, mutex_, saveQueue_);
}

StoreCache::~StoreCache() {
  // Stop the watch before the queues go; pending delayed tasks are cancelled
  // by their handles.
  std::unique_ptr<platform::FolderWatch> watch;
  {
    TimedLock lock(mutex_);
    watch = std::move(watch_);
    watchBatch_.cancelSettle();
    indexPause_.cancel();
    indexSaver_->cancelLocked();
  }
  cardFile_->stop();
  watch.reset();
}

void StoreCache::shutdown() {
  stopping_.store(true);
  std::unique_ptr<platform::FolderWatch> watch;
  {
    TimedLock lock(mutex_);
    watch = std::move(watch_);
    watchBatch_.cancelSettle();
    indexPause_.cancel();
  }
  watch.reset();
  // Jobs already running finish; queued ones see the flag and return.
  for (const auto& q : {refreshQueue_, nameQueue_, indexQueue_, attachmentQueue_, watchQueue_, saveQueue_})
    q->runSync([] {});
  // A save still waiting for its moment is made now, so the next start finds
  // the index as this run leaves it (nothing is written when it is saved).
  {
    TimedLock lock(mutex_);
    indexSaver_->cancelLocked();
  }
  cardFile_->stop();
  cardFile_->writePending();
  saveIndex();
}

// ---- small helpers

std::shared_ptr<NoteStore> StoreCache::activeStore() { return options_.store(); }
records::Settings StoreCache::settings() { return options_.loadSettings(); }
int64_t StoreCache::nowMs() { return unixMillis(clock_.now()); }
int64_t StoreCache::ageNow() { return ageOfNow(clock_); }

bool StoreCache::folderVanished(bool haveNotes) {
  // A folder store recreates a missing folder and then lists nothing; with
  // notes in hand that would wipe the last good list, so a vanished (or
  // replaced) vault counts as a failed fetch instead.
  if (!haveNotes) return false;
  auto folder = options_.notesFolder();
  if (!folder) return false;
  std::error_code ec;
  return !fs::is_directory(*folder, ec);
}

// ---- start

void StoreCache::loadCacheFile() {
  {
    TimedLock lock(mutex_);
    if (cache_) return;
  }
  auto list = cardFile_->load();
  if (!list) return;
  TimedLock lock(mutex_);
  if (!cache_) cache_ = std::move(list);
}

void StoreCache::start() {
  loadCacheFile();  // a missing or damaged file leaves the cache absent; the refresh rebuilds it
  // With the last run's cards on screen and a saved search index to load, the
  // grid's listing of the folder waits for the name listing: side by side,
  // the two would stat every note at once, and complete searches wait for
  // the second.
  std::error_code ec;
  const bool savedIndex = !options_.indexFile.empty() && fs::is_regular_file(options_.indexFile, ec) &&
                          dynamic_cast<FileStore*>(activeStore().get()) != nullptr;
  bool gridWaits;
  {
    TimedLock lock(mutex_);
    gridWaits = gridAfterNames_ = savedIndex && cache_ && cache_->size() > 0;
  }
  if (!gridWaits) refresh(std::max(gridFetchCap(), FIXED_GRID_WARM_CAP));
  startNameRefresh();
  watchSource();
}

}  // namespace corvane::notes
