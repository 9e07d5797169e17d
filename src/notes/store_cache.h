#pragma once
// The note cache: the one object between the note commands and the active
// note store. The store (a folder of files, or a scripted Notes application
// that answers in seconds) is consulted in the background; the tray's grid and
// the search answer from memory.
//
// It keeps the cached note list (persisted to "cache.json" so cards show at
// once after a restart), chooses and orders the grid, hydrates the grid's cards
// (previews, rich previews, images, the native attachment check), keeps the
// name and body-text indexes for search, watches the vault folder, and pushes
// "notes:updated" with a fresh grid.
//
// Threads: the fields below "guarded by mutex_" share one lock (a TimedMutex
// that checks its holder in builds with assertions: the *Locked members call
// assertHeld), held only for in-memory work (never across a store call or a
// file write). "cache.json" is a part of its own, CardFile (card_file.h): the
// cache numbers each list under mutex_ and the part writes it under its own
// lock, never held together with the cache's. "search-index.bin"'s
// writer, IndexSaver (index_saver.h), keeps the save's timing under mutex_
// (checked) and the pieces the file holds under its own lock, which a save
// takes first, the cache's inside it. The watch's batch of unread changes,
// WatchBatch (watch_batch.h), is guarded by mutex_ and checks it. (README.md
// here has the parts and their locks.) Refresh, name refresh, body
// indexing, the attachment check and the watch debounce run on queues of their
// own; each job holds the cache weakly and has a busy flag, so a second start
// while one runs does nothing. invalidate() bumps a generation: a job that
// started before it discards its result and starts over.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/queue.h"
#include "core/result.h"
#include "notes/card_file.h"
#include "notes/index_saver.h"
#include "notes/note.h"
#include "notes/note_store.h"
#include "notes/search_index.h"
#include "notes/timed_mutex.h"
#include "notes/watch_batch.h"
#include "platform/folder_watcher.h"
#include "records/settings.h"

namespace corvane::notes {

class AttachmentBackupIndex;
class FileStore;
class MappedFile;
struct FolderIdentity;

// JSON array of notes, byte for byte what dumpCompact(notesToJson(notes))
// gives, written straight into one string (the grid goes out on every edit).
std::string encodeNotesJson(const std::vector<Note>& notes);

// The tray's selection and order (see StoreCache::grid); all three forms run
// the same selection, the cached list's looking the settings' ids up in it.
std::vector<Note> selectGrid(const std::vector<const Note*>& notes, const records::Settings& settings, int64_t cap);
std::vector<Note> selectGrid(const CachedList& notes, const records::Settings& settings, int64_t cap);

class StoreCache : public std::enable_shared_from_this<StoreCache> {
 public:
  static constexpr int64_t GRID_CAP = 6;
  static constexpr int64_t FIXED_GRID_WARM_CAP = 12;
  static constexpr size_t INDEX_CAP = 300;   // notes per body-indexing batch
  static constexpr size_t BODY_CAP = 4000;   // code points of body text kept per note
  static constexpr size_t PLAIN_CAP = 2000;  // notes in the body-text index at most

  static constexpr int64_t kRefreshThrottleMs = 2000;
  static constexpr int64_t kColdExtra = 12;
  static constexpr int64_t kRefreshExtra = 50;
  static constexpr int64_t kAgeTolerance = 16;
  static constexpr int64_t kRecentWindow = 120;
  static constexpr size_t kAttachmentChunk = 8;
  static constexpr size_t kPlainTextChunk = 80;
  static constexpr size_t kSearchLimit = 40;
  static constexpr size_t kHiddenPreviewChars = 140;
  static constexpr auto kWatchDebounce = std::chrono::milliseconds(800);
  // The folder store's files are re-read one by one: events are gathered for
  // this long after the first of a batch (not restarted by later ones, so a
  // file rewritten all the time is still taken in), then the changed notes
  // alone are read.
  static constexpr auto kFileChangeDelay = std::chrono::milliseconds(50);
  // Distinct entries gathered before a batch counts as a lost track of
  // changes, answered by one background rescan.
  static constexpr size_t kMaxPendingEntries = 20000;
  static constexpr auto kIndexPause = std::chrono::milliseconds(400);
  // The folder store: whole texts, no note cap, bigger batches, short pauses.
  // One run reads the whole vault (storing what it read in doubling steps).
  static constexpr size_t kWholeTextBatch = SIZE_MAX;
  static constexpr size_t kListedPreviewBytes = 600;
  static constexpr auto kWholeTextPause = std::chrono::milliseconds(20);
  // When the saved search index (the whole file) is written: see IndexSaver.
  static constexpr auto kIndexSaveQuiet = IndexSaver::kQuiet;
  static constexpr auto kIndexSaveLatest = IndexSaver::kLatest;
  static constexpr auto kFirstIndexSave = IndexSaver::kFirst;
  // The cards after outside changes are written to "cache.json" this long
  // after the first unwritten one (an editor autosaving every second would
  // otherwise have it rewritten, and synced, with every save), and at
  // shutdown. The file only speeds up the next start's first grid.
  static constexpr auto kCacheFileDelay = std::chrono::seconds(2);

  struct Options {
    const Clock* clock = nullptr;  // the system clock
    // Background queues by label; defaults to a SerialQueue each.
    std::function<std::shared_ptr<TaskQueue>(const std::string& label)> makeQueue;
    // The store for one job; defaults to the one activeNoteStore chooses for
    // the settings' note source (afresh each time), its Notes store tied to
    // this cache and remapping recovered ids in `settings`.
    std::function<std::shared_ptr<NoteStore>()> store;
    // Where the settings are kept: the front end's store; none: a store of
    // this cache's own over "settings.json" in the data directory (unless
    // both functions below are given).
    std::shared_ptr<records::SettingsStore> settings;
    // The settings record and its change; default to `settings`' load and
    // update (tests may keep one in memory).
    std::function<records::Settings()> loadSettings;
    std::function<Result<void>(const std::function<void(records::Settings&)>&)> updateSettings;
    // The folder the active store keeps its notes in (watched, and checked
    // before background listings); defaults to the vault of an "obsidian"
    // source, else the built-in notes folder.
    std::function<std::optional<std::filesystem::path>()> notesFolder;
    std::shared_ptr<platform::FolderWatcher> watcher;  // an inotify watcher of its own
    std::filesystem::path cacheFile;                    // dataDirectory()/"cache.json"
    // The folder store's saved search index; defaults to
    // dataDirectory()/"search-index.bin" when cacheFile is left empty too,
    // else none (nothing saved or loaded).
    std::filesystem::path indexFile;
    // Rewrites the images of a new body before its previews are computed
    // (pasted data images become media references: the app services give
    // media::normalizeImages over their library); defaults to none, the
    // body used as given.
    std::function<std::string(std::string_view html)> normalizeImages;
    // Whether the vault entry of note `id` is exactly what this process wrote
    // there last (its own change, seen again by the watch, needs no refetch);
    // defaults to asking the folder store about the watched folder.
    std::function<bool(const std::string& id)> isOwnWrite;
    // Where the default store's Notes stand-in keeps the images of the
    // bodies it writes and the attachments and tables it backs up (a
    // media::MediaStorer), and where it records the backups; none stores or
    // records nothing.
    std::function<std::optional<std::string>(std::string_view bytes, std::string_view extension)> storeMedia;
    std::shared_ptr<AttachmentBackupIndex> attachmentIndex;
  };

  // A cache still alive at exit is shut down by an exit hook once any cache
  // has run a job, before the process-wide objects its jobs use go (front
  // ends shut theirs down before leaving main all the same).
  static std::shared_ptr<StoreCache> create();
  static std::shared_ptr<StoreCache> create(Options options);
  ~StoreCache();
  StoreCache(const StoreCache&) = delete;
  StoreCache& operator=(const StoreCache&) = delete;

  // Where events go: (name, JSON payload). The default forwards to the
  // bridge's emitEvent (which drops events while no window exists); an empty
  // function emits nothing.
  using EventSink = std::function<void(std::string_view name, std::string_view payload)>;
  static void setEventSink(EventSink sink);
  static void resetEventSink();

  // Loads "cache.json", starts a refresh, the name refresh and the folder watch.
  void start();
  // Stops starting jobs, waits for running ones and stops the watch; saves
  // the search index if it changed. Safe to call again.
  void shutdown();
  // The store for one job (the active one, chosen afresh).
  std::shared_ptr<NoteStore> store() { return activeStore(); }
  // Starts the folder watch if it is not running on the active store's folder.
  void ensureWatch();
  // ensureWatch() the first time only (the commands call it, so a process
  // that never ran the start-up sequence still follows the vault).
  void ensureWatchOnce();
  // The grid, from memory when a cached list exists (a refresh runs behind);
  // a cold cache lists the store and passes its failure on.
  Result<std::vector<Note>> list(std::optional<int64_t> limit);
  int64_t gridFetchCap();
  void rememberRequestedCap(int64_t n);
  // Hidden notes dropped, pinned marked, sorted (pinned first, then notes not
  // yet in the card order newest first, then the card order, then age, then
  // id); pinned and project notes fill the grid first, then the others.
  static std::vector<Note> grid(const std::vector<Note>& notes, const records::Settings& settings, int64_t cap);

  // Updates after the store changed a note (the store call already succeeded).
  void noteCreated(const std::string& id, const std::string& name, const std::string& plainText,
                   const std::optional<std::string>& html, bool announce);
  // Exactly one of appendedText (plain text added) and newHTML (the new body).
  void bodyChanged(const std::string& id, const std::optional<std::string>& appendedText,
                   const std::optional<std::string>& newHTML);
  void titleChanged(const std::string& id, const std::string& name);
  void noteDeleted(const std::string& id);
  // Forgets everything and refetches (source switch, stale ids, vault changes).
  void invalidate();

  // The name index, or the cached list while the index is empty (stubs:
  // id, name, age and, for cached notes, their card fields). These readers
  // and search() list the store's names first when nothing is in memory yet.
  std::vector<Note> knownNotes();
  // Options::storeMedia and Options::attachmentIndex (set once at construction).
  const auto& storeMedia() const { return options_.storeMedia; }
  const std::shared_ptr<AttachmentBackupIndex>& attachmentIndex() const { return options_.attachmentIndex; }
  // Names of the first `limit` known notes.
  std::vector<std::string> knownNames(size_t limit);
  // The preview the store listed for each of `ids` (empty when none), in the
  // order asked: one pass over the names, only the asked ones unfolded.
  std::vector<std::string> listedPreviews(const std::vector<std::string>& ids);
  bool hasNoteNamed(const std::string& name);
  // The hidden notes in the order of Settings.hidden, with short previews.
  std::vector<Note> hiddenNotes();
  // Known notes that are not hidden.
  int64_t visibleCount();
  // (Re)starts the watch on the active store's folder.
  void watchSource();
  // Persists the list and emits "notes:updated" with its grid.
  void publish(const std::vector<Note>& notes);

  // Whether searches see every note whole: the names of the whole store
  // listed and every note's text read (up to the store's caps). While not,
  // `indexed` of `total` notes have their text in the index.
  struct IndexStatus {
    bool complete = false;
    size_t indexed = 0, total = 0;
    bool operator==(const IndexStatus&) const = default;
  };
  IndexStatus indexStatus();
  // "notes:indexing" with {"complete","indexed","total"}: sent with every
  // search answered from an index that is not complete, as indexing goes on,
  // and once when it completes. Pages assume complete until told otherwise.
  static constexpr std::string_view kIndexingEvent = "notes:indexing";

  // Search over the indexes (at most 40 notes, best first).
  std::vector<Note> search(std::string_view query);
  // Asks the store first, indexes its hits, then searches.
  std::vector<Note> deepSearch(std::string_view query);

  // For tests and tools.
  // What the index holds per note, by id: name, listed preview, body text
  // (nullopt without one).
  struct IndexedView {
    std::string id, name, listedPreview;
    std::optional<std::string> body;
    bool operator==(const IndexedView&) const = default;
  };
  std::vector<IndexedView> indexContents();
  std::optional<std::vector<Note>> cachedNotes();
  bool busy();  // any job running or scheduled
  size_t bodyIndexCount();
  // Body texts held in the heap rather than in the saved index file.
  size_t bodiesOwningTexts();
  // Full listings of the store the name index was rebuilt from so far.
  uint64_t nameListings() const { return nameListings_.load(); }
  // Listings of the store the grid's cards were taken from so far.
  uint64_t gridListings() const { return gridListings_.load(); }
  // Starts whose names and texts came from the saved search index.
  uint64_t savedIndexLoads() const { return savedIndexLoads_.load(); }
  // Writes the saved search index now if it differs from what was saved last.
  void saveIndex();

 private:
  explicit StoreCache(Options options);

  using PersistTicket = CardFile::Ticket;

  std::shared_ptr<NoteStore> activeStore();
  records::Settings settings();
  int64_t nowMs();
  int64_t ageNow();
  bool folderVanished(bool haveNotes);

  // Jobs.
  void refresh(int64_t limit);
  void runRefresh(int64_t limit, uint64_t generation);
  // Lists the grid's notes (or keeps the cards the watch kept) and shows
  // them; true when the cache moved to another generation meanwhile.
  bool refreshGrid(int64_t limit, uint64_t generation);
  // The cards of a listing merged into the current ones, with the pinned and
  // project notes it lacks (`found`: those fetched outside the lock).
  CachedListPtr cardsWithListingLocked(const std::vector<Note>& fresh, const std::vector<Note>& found,
                                       const records::Settings& s, uint64_t since);
  // Fills and shows the listed grid; false when the cache moved on meanwhile.
  bool showListedGrid(const CachedListPtr& list, const records::Settings& s, int64_t limit,
                      const std::shared_ptr<NoteStore>& store, uint64_t generation);
  bool waitForNames();
  void startNameRefresh(bool fromSearch = false);
  void runNameRefresh(uint64_t generation);
  // Starts the first grid listing once the name listing no longer needs both cores.
  void releaseWaitingGrid();
  // The listing (or saved index) read and installed as the name index; true
  // when the cache moved to another generation before it went in.
  bool refreshNameIndex(uint64_t generation);
  // Installs a listing over the index as it is, with local changes made since
  // `since` winning; false when the cache moved to another generation.
  bool installListing(uint64_t generation, uint64_t since, const NameList& fresh,
                      const std::shared_ptr<const BodyMap>& savedMap,
                      std::vector<std::pair<std::string, IndexedBodyPtr>>& savedBodies, bool savedUnchanged);
  void installSavedBodiesLocked(const std::shared_ptr<const BodyMap>& savedMap,
                                std::vector<std::pair<std::string, IndexedBodyPtr>>& savedBodies,
                                bool savedUnchanged);
  struct IndexLimits {
    size_t notes;  // notes with body text at most
    size_t text;   // code points kept per note
    size_t batch;  // notes per indexing batch
    Duration pause;
  };
  IndexLimits indexLimits();
  size_t bodyCap();
  void scheduleBodyIndexing(Duration delay);
  void runBodyIndexing();
  // The index pieces an indexing run picks its notes from.
  struct IndexingPieces {
    std::shared_ptr<const NameList> names;
    std::shared_ptr<const BodyMap> bodies;
    CachedListPtr cached;  // only while the name index is empty
    std::unordered_map<std::string, int64_t> unreadable;
  };
  // Marks a run as seeking notes to read and takes the pieces; false when
  // one is running already or enough bodies are stored.
  bool beginBodyIndexing(const IndexLimits& limits, IndexingPieces& pieces, uint64_t& generation);
  // Stores the texts read (and notes the unread ones); false when the cache
  // moved to another generation.
  bool commitBodies(uint64_t generation, std::vector<std::pair<std::string, IndexedBodyPtr>>& prepared,
                    std::vector<std::pair<std::string, int64_t>>& unread);
  bool moreBodiesToIndex(uint64_t generation, bool current, const IndexLimits& limits, IndexingPieces& pieces);
  // Rebuilds the trigram index over the current body texts once enough of them
  // are not covered; `settled` when no indexing batch is due soon;
  // `releaseMemory` hands freed heap pages back (after a whole indexing).
  void buildGramsIfStale(bool settled, bool releaseMemory = false);
  void scheduleGramsCheck();
  void startAttachmentCheck(int64_t limit);
  void runAttachmentCheck(int64_t limit, std::vector<std::pair<std::string, int64_t>> candidates,
                          uint64_t generation);
  void onFolderChange(const platform::FolderChange& change);
  void onWatchSettled();
  // Re-reads these notes of the watched folder store and updates only their
  // name, body and card entries.
  void applyFolderChanges(FileStore& files, const std::vector<std::string>& ids);
  // Lists the whole folder again in the background; the index answers as it
  // is until the new listing is in.
  void rescanFolder();
  // The watch follows every change of the folder store's files, so neither
  // searches nor grid refreshes need to list the folder again.
  bool namesFollowWatch();
  // The grid's cards are kept by the watch: a listing made under the current
  // watch saw every note up to `fetch`, and nothing was lost since.
  bool gridFollowsWatchLocked(int64_t fetch) const;
  IndexStatus indexStatusLocked() const;
  // Sends the status when it is partial, or when it just became complete.
  void announceIndexStatus();
  void warmNamesIfCold();
  // The saved search index of the folder, checked against the folder's
  // stamps: the name index in listing order, with `bodies` filled with every
  // body text (saved, or read again for a note changed since). nullopt when
  // there is no usable saved index; `unchanged` when it is exactly what the
  // file holds.
  std::optional<NameList> namesFromSavedIndex(FileStore& files,
                                              std::vector<std::pair<std::string, IndexedBodyPtr>>& bodies,
                                              bool& unchanged);
  void scheduleIndexSave();
  // After `saved` was written to the index file: the texts it holds are used
  // where they lie in the file, as a start from it would, and the heap's
  // copies (or an older file's pages) are let go. Needs the saver's
  // saveMutex().
  void adoptSavedIndex(SearchSnapshot saved, const FolderIdentity& folder);

  // Helpers (the *Locked ones need mutex_).
  // `since`: the change sequence when the listing started (later local
  // changes win over what it read).
  CachedListPtr mergeFreshLocked(const std::vector<Note>& fresh, const CachedList* old, int64_t recentAge,
                                 uint64_t since) const;
  std::vector<Note> pinnedAndProjectExtrasLocked(const std::vector<Note>& list, const CachedList* old,
                                                 const records::Settings& s, std::vector<std::string>* missingIds,
                                                 std::vector<std::string>* missingNames) const;
  // The pinned and project notes a listing lacks, fetched from the store
  // outside the lock. nullopt when a `generation` is given and the cache has
  // moved on from it meanwhile.
  std::optional<std::vector<Note>> findMissingExtras(NoteStore& store, const std::vector<Note>& listed,
                                                     const records::Settings& s,
                                                     std::optional<uint64_t> generation = std::nullopt);
  CachedListPtr fillPreviewsAndHydrate(CachedListPtr list, const records::Settings& s, int64_t cap,
                                       const std::shared_ptr<NoteStore>& store, uint64_t generation);
  void applyMemosLocked(std::vector<Note>& notes) const;
  // Reads "cache.json" into an absent cache; a missing or damaged file leaves it absent.
  void loadCacheFile();
  PersistTicket ticketLocked(CachedListPtr list) { return cardFile_->ticket(std::move(list)); }
  void persist(const PersistTicket& ticket) { cardFile_->write(ticket); }
  // Persists (now, or soon when `writeSoon`), then emits the grid with the
  // image and rich-preview memos filled in.
  void publishTicket(const PersistTicket& ticket, bool writeSoon = false);
  int64_t gridFetchCapFor(const records::Settings& s);
  void rememberRequestedCap(int64_t n, const records::Settings& s);
  void emitGrid(const CachedListPtr& list, const records::Settings& s, int64_t cap);
  // Records a change the commands made, so a listing that started before it
  // cannot undo it.
  void markLocalChangeLocked(const std::string& id);
  bool changedSinceLocked(const std::string& id, uint64_t seq) const;

  Options options_;
  const Clock& clock_;
  std::shared_ptr<TaskQueue> refreshQueue_, nameQueue_, indexQueue_, attachmentQueue_, watchQueue_;

  TimedMutex mutex_;
  // --- guarded by mutex_
  std::optional<int64_t> lastRequestedGridCap_;
  int64_t cacheFetchLimit_ = 0;
  CachedListPtr cache_;  // null: absent
  bool refreshing_ = false;
  int64_t lastRefreshMs_ = 0;
  std::unordered_map<std::string, std::vector<std::string>> imageMemo_;
  std::unordered_map<std::string, std::string> richMemo_;
  std::unordered_map<std::string, std::vector<std::string>> nativeAttachmentMemo_;
  bool nativeAttachmentRefreshing_ = false;
  SearchIndex index_;  // nameIndex, foldedName, plainMemo, plainAge, foldedBody
  bool indexing_ = false;       // a body indexing run is reading notes
  bool seekingBodies_ = false;  // a run is looking for notes to read
  bool gramsPending_ = false;  // a check is posted or a build is running
  bool nameRefreshing_ = false;
  // The first grid listing waits for the first name listing (see start()).
  bool gridAfterNames_ = false;
  int64_t lastSearchNameRefreshMs_ = 0;
  std::unordered_map<std::string, int64_t> unreadable_;  // id -> age whose plain text could not be read
  TaskHandle indexPause_;
  uint64_t generation_ = 0;
  // The folder watch.
  std::unique_ptr<platform::FolderWatch> watch_;
  std::optional<std::filesystem::path> watchedFolder_;
  bool incrementalWatch_ = false;  // the watched folder is the active folder store's
  // The changes seen and not yet read, their settle task, the watch's serial
  // and the rescan wanted (checks mutex_ itself).
  WatchBatch watchBatch_{mutex_, kMaxPendingEntries};
  // Moves on with every new watch and every rescan; the grid's last listing
  // counts while it was made within the current one.
  uint64_t gridWatchEpoch_ = 1;
  uint64_t gridListedEpoch_ = 0;
  bool announcedComplete_ = true;  // the last status sent said complete (pages start there)
  size_t noteCap_ = SIZE_MAX;      // notes with body text at most (the last job's limits)
  uint64_t changeSeq_ = 0;
  std::unordered_map<std::string, uint64_t> localChanges_;  // id -> changeSeq_ of its last change
  bool namesLoaded_ = false;  // a full name listing of this generation is in the index
  // --- end of guarded fields

  std::atomic<bool> stopping_{false};
  std::atomic<bool> watchChecked_{false};
  std::atomic<uint64_t> nameListings_{0};
  std::atomic<uint64_t> gridListings_{0};
  std::shared_ptr<TaskQueue> saveQueue_;
  std::shared_ptr<CardFile> cardFile_;  // "cache.json", written on saveQueue_ when delayed
  std::atomic<uint64_t> savedIndexLoads_{0};
  // "search-index.bin"'s writer: its timing under mutex_, the pieces the
  // file holds under its own lock.
  std::unique_ptr<IndexSaver> indexSaver_;
};

}  // namespace corvane::notes
