// The folder store's search index saved at one run and loaded at the next:
// an unchanged folder answers complete searches without reading a note, files
// changed meanwhile are read again, and a damaged or foreign index file is
// rebuilt from the folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/files.h"
#include "notes/file_store.h"
#include "notes/saved_index.h"
#include "notes/store_cache.h"
#include "platform/fake/fake_folder_watcher.h"
#include "records/app_log.h"
#include "records/settings.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::notes {

void PrintTo(const StoreCache::IndexedView& v, std::ostream* os);

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<std::string> idsOf(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.id);
  return out;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SavedSearchIndexTest : public ::testing::Test {
 public:
  SavedSearchIndexTest() {
    settings = std::make_shared<records::SettingsStore>(std::make_shared<SerialQueue>("test.settings"),
                                                        home.path() / "Corvane" / "settings.json");
    watcher = std::make_shared<platform::FakeFolderWatcher>();
    vault = home.path() / "vault";
    fs::create_directories(vault);
    fs::create_directories(home.path() / "Corvane");
    files = std::make_shared<FileStore>(vault);
    indexFile = home.path() / "Corvane" / "search-index.bin";
    StoreCache::setEventSink([](std::string_view, std::string_view) {});
  }
  ~SavedSearchIndexTest() override {
    if (cache) cache->shutdown();
    cache.reset();
    StoreCache::resetEventSink();
    installedLog.reset();
  }

  // Warnings go to the upload file as well as the day's log: read from there.
  void captureLog() {
    log = std::make_shared<records::AppLog>(systemClock(), sched.createQueue("com.corvane.applog"),
                                            [this] { return home.path() / "logs"; });
    installedLog.emplace(log);
  }
  size_t logged(std::string_view text) {
    log->flush();
    const std::string pending = readAll(home.path() / "logs" / "pending-upload.jsonl");
    size_t n = 0;
    for (size_t at = 0; (at = pending.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // `saved`: with the index file (a running app); without, a start that
  // builds everything from the folder (the reference).
  std::shared_ptr<StoreCache> makeCache(const std::string& cacheName, bool saved) {
    StoreCache::Options o;
    o.clock = &sched;
    o.makeQueue = [this](const std::string& label) { return sched.createQueue(label); };
    o.store = [this]() -> std::shared_ptr<NoteStore> { return files; };
    o.loadSettings = [this] { return settings->load(); };
    o.updateSettings = [this](const std::function<void(records::Settings&)>& m) { return settings->update(m); };
    o.notesFolder = [this] { return std::optional<fs::path>(vault); };
    o.watcher = watcher;
    o.cacheFile = home.path() / "Corvane" / cacheName;
    if (saved) o.indexFile = indexFile;
    return StoreCache::create(o);
  }
  void settle(const std::shared_ptr<StoreCache>& c) {
    sched.runUntilIdle();
    sched.fastForwardBy(std::chrono::seconds(1));
    sched.runUntilIdle();
    ASSERT_FALSE(c->busy());
  }
  // A run of the app: start, index, quit (which saves).
  void runOnce() {
    auto c = makeCache("cache.json", true);
    c->start();
    settle(c);
    ASSERT_TRUE(c->indexStatus().complete);
    c->shutdown();
  }
  void startCache() {
    cache = makeCache("cache.json", true);
    cache->start();
  }
  std::vector<StoreCache::IndexedView> freshBuild() {
    auto reference = makeCache("reference.json", false);
    reference->start();
    settle(reference);
    auto contents = reference->indexContents();
    reference->shutdown();
    return contents;
  }

  void write(const std::string& id, const std::string& text) {
    std::ofstream(vault / (id + ".md"), std::ios::binary) << text;
    fs::last_write_time(vault / (id + ".md"), nextTime());
  }
  // New bytes of the same length under the same modification time: the file
  // keeps its stamp, so only reading it could show the change.
  void replaceKeepingStamp(const std::string& id, const std::string& text) {
    const fs::path file = vault / (id + ".md");
    const auto time = fs::last_write_time(file);
    ASSERT_EQ(fs::file_size(file), text.size());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(file, time);
  }
  fs::file_time_type nextTime() {
    clockTick += std::chrono::seconds(1);
    return clockTick;
  }
  void generate(int count) {
    for (int i = 0; i < count; ++i) write(idOf(i), "# Note " + std::to_string(i) + "\nSome Text " + wordOf(i) + "\n");
  }
  static std::string idOf(int i) { return "n" + std::to_string(i); }
  static std::string wordOf(int i) {
    std::string w = "w";
    for (int k = 0, v = i; k < 3; ++k, v /= 26) w += static_cast<char>('a' + v % 26);
    return w + "q";
  }

  corvane::testing::TempHome home;
  corvane::testing::FakeScheduler sched;
  std::shared_ptr<records::SettingsStore> settings;
  std::shared_ptr<platform::FakeFolderWatcher> watcher;
  fs::path vault, indexFile;
  std::shared_ptr<FileStore> files;
  std::shared_ptr<StoreCache> cache;
  std::shared_ptr<records::AppLog> log;
  std::optional<records::ScopedAppLog> installedLog;
  fs::file_time_type clockTick = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
};

TEST_F(SavedSearchIndexTest, AnUnchangedFolderAnswersFromTheSavedIndexWithoutReadingANote) {
  generate(40);
  runOnce();
  ASSERT_TRUE(fs::exists(indexFile));
  EXPECT_EQ(fs::status(indexFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto expected = freshBuild();

  // Every note now holds other words at its old stamp: a start that read a
  // file would find them.
  for (int i = 0; i < 40; ++i) {
    std::string text = "# Note " + std::to_string(i) + "\nSome Text " + wordOf(i) + "\n";
    text.replace(text.find(wordOf(i)), 5, "zzzzz");
    replaceKeepingStamp(idOf(i), text);
  }
  std::vector<std::string> statuses;
  StoreCache::setEventSink([&](std::string_view name, std::string_view payload) {
    if (name == StoreCache::kIndexingEvent) statuses.emplace_back(payload);
  });
  startCache();
  // The first search reads the names itself: from the saved index, complete,
  // so the page is never told the answer may lack notes.
  EXPECT_THAT(idsOf(cache->search(wordOf(7))), ElementsAre("n7"));
  EXPECT_TRUE(cache->indexStatus().complete);
  EXPECT_THAT(statuses, ::testing::IsEmpty());
  EXPECT_EQ(cache->savedIndexLoads(), 1u);
  EXPECT_TRUE(cache->search("zzzzz").empty());
  settle(cache);
  EXPECT_EQ(cache->indexContents(), expected);
  EXPECT_THAT(statuses, ::testing::IsEmpty());
  // The texts are read where the file was mapped; its name going away
  // changes nothing for them.
  fs::remove(indexFile);
  EXPECT_THAT(idsOf(cache->search("some text " + wordOf(12))), ElementsAre("n12"));
  EXPECT_EQ(cache->indexContents(), expected);
  StoreCache::setEventSink([](std::string_view, std::string_view) {});  // `statuses` goes before the cache
}

TEST_F(SavedSearchIndexTest, FilesChangedWhileNotRunningAreReadAgain) {
  struct Case {
    const char* name;
    std::function<void(SavedSearchIndexTest&)> change;
    bool savedUsed = true;
  };
  const std::vector<Case> cases = {
      {"an edit of the same size",
       [](SavedSearchIndexTest& t) { t.write("n3", "# Note 3\nSome Text zebrq\n"); }},
      {"a deletion", [](SavedSearchIndexTest& t) { fs::remove(t.vault / "n4.md"); }},
      {"a new note", [](SavedSearchIndexTest& t) { t.write("fresh", "Fresh\nquokka\n"); }},
      {"a rename", [](SavedSearchIndexTest& t) { fs::rename(t.vault / "n5.md", t.vault / "moved.md"); }},
      {"a rename over another note",
       [](SavedSearchIndexTest& t) { fs::rename(t.vault / "n6.md", t.vault / "n7.md"); }},
      {"an unreadable file",
       [](SavedSearchIndexTest& t) { std::ofstream(t.vault / "n8.md", std::ios::binary) << "Bad \xff\xfe\n"; }},
      {"the folder swapped for a copy of it",
       [](SavedSearchIndexTest& t) {
         const fs::path copy = t.home.path() / "copy";
         fs::copy(t.vault, copy, fs::copy_options::recursive);
         for (const auto& e : fs::directory_iterator(t.vault))
           fs::last_write_time(copy / e.path().filename(), fs::last_write_time(e.path()));
         fs::rename(t.vault, t.home.path() / "old");
         fs::rename(copy, t.vault);
         // Same names, sizes and times: only the folder's identity tells.
         t.replaceKeepingStamp("n9", "# Note 9\nSome Text wjaaq\n");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vault);
    fs::remove_all(home.path() / "old");
    fs::remove(indexFile);
    fs::create_directories(vault);
    generate(20);
    runOnce();
    c.change(*this);
    startCache();
    settle(cache);
    EXPECT_EQ(cache->savedIndexLoads(), c.savedUsed ? 1u : 0u);
    EXPECT_TRUE(cache->indexStatus().complete);
    EXPECT_EQ(cache->indexContents(), freshBuild());
    // The cards follow the folder as well: the grid's listing waits for the
    // name listing at start, and must still run once that is done.
    auto cards = cache->list(50);
    auto reference = makeCache("reference-cards.json", false);
    reference->start();
    settle(reference);
    auto expectedCards = reference->list(50);
    reference->shutdown();
    ASSERT_TRUE(cards && expectedCards);
    EXPECT_EQ(idsOf(*cards), idsOf(*expectedCards));
    cache->shutdown();
    cache.reset();
    // What this run saved is what the next one starts from.
    auto again = makeCache("cache.json", true);
    again->start();
    settle(again);
    EXPECT_EQ(again->savedIndexLoads(), 1u);
    EXPECT_EQ(again->indexContents(), freshBuild());
    again->shutdown();
  }
}

// Without a saved index, the first listing reads every note whole and its
// texts become the bodies (each note is read once): they must be exactly
// what reading the note for the index gives, whatever the note holds.
TEST_F(SavedSearchIndexTest, AFirstStartTakesEachTextFromTheListingsRead) {
  generate(30);
  write("front", "---\ntags: [a]\n---\n# Front Matter\nbody words here\n");
  write("markup", "<div>Markup Title</div><div>x &amp; y</div>");
  write("empty", "");
  write("spans", "a < b and c > d, <https://example.com/x>\n");
  std::ofstream(vault / "bad.md", std::ios::binary) << "Bad \xff\xfe\n";
  fs::create_symlink(vault / "n3.md", vault / "linked.md");
  cache = makeCache("cache.json", false);
  cache->start();
  settle(cache);
  ASSERT_TRUE(cache->indexStatus().complete);
  const auto contents = cache->indexContents();
  ASSERT_EQ(contents.size(), 36u);
  for (const auto& v : contents) {
    SCOPED_TRACE(v.id);
    auto read = files->readForIndex(v.id);
    if (!read) {
      EXPECT_EQ(v.body, std::nullopt);  // unreadable: listed under its id, no text
      continue;
    }
    if (!read->has_value()) {
      ADD_FAILURE() << "listed but not a note";
      continue;
    }
    EXPECT_EQ(v.body, std::optional<std::string>((*read)->plain));
    EXPECT_EQ(v.name, (*read)->listed.name);
  }
  EXPECT_THAT(idsOf(cache->search("example.com")), ElementsAre("spans"));
  EXPECT_THAT(idsOf(cache->search("x & y")), ElementsAre("markup"));
}

TEST_F(SavedSearchIndexTest, ADamagedIndexFileIsRebuiltFromTheFolder) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"cut in the header", [](std::string& b) { b.resize(40); }},
      {"cut in the entries", [](std::string& b) { b.resize(200); }},
      {"cut in the texts", [](std::string& b) { b.resize(b.size() - 10); }},
      {"bad magic", [](std::string& b) { b[1] = '?'; }},
      {"another format", [](std::string& b) { b[8] = static_cast<char>(kSavedIndexFormat + 1); }},
      {"an offset past the end",
       [](std::string& b) {
         uint64_t pathLength;
         std::memcpy(&pathLength, b.data() + 40, sizeof pathLength);
         const size_t record = (72 + pathLength + 7) / 8 * 8;
         b[record + 8 + 6 * 8 + 5] = '\x7f';
       }},
      {"a byte of a note's text changed", [](std::string& b) { b[b.size() - 3] ^= 0x20; }},
  };
  captureLog();
  generate(20);
  runOnce();
  const std::string good = readAll(indexFile);
  const auto expected = freshBuild();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    ASSERT_TRUE(writeFileAtomic(indexFile, bytes, 0600));
    startCache();
    EXPECT_THAT(idsOf(cache->search(wordOf(3))), ElementsAre("n3"));
    settle(cache);
    EXPECT_EQ(cache->savedIndexLoads(), 0u);
    EXPECT_EQ(cache->indexContents(), expected);
    cache->shutdown();
    cache.reset();
    EXPECT_EQ(readAll(indexFile), good);  // rebuilt and saved again
  }
  // Each damaged file was reported, with what was wrong.
  EXPECT_EQ(logged("search-index.bin ignored, the index is rebuilt"), cases.size());
  EXPECT_EQ(logged("rebuilt: bad magic"), 1u);
  EXPECT_EQ(logged("rebuilt: format " + std::to_string(kSavedIndexFormat + 1)), 1u);
  EXPECT_EQ(logged("rebuilt: checksum mismatch"), 4u);  // the cuts in the texts and entries, the offset, the byte
}

TEST_F(SavedSearchIndexTest, ChangesTheWatchSeesAreSavedInTheBackgroundOnceQuiet) {
  generate(20);
  startCache();
  settle(cache);
  sched.fastForwardBy(StoreCache::kIndexSaveQuiet);
  sched.runUntilIdle();
  ASSERT_TRUE(fs::exists(indexFile));
  std::string before = readAll(indexFile);
  auto change = [&](const std::string& id, const std::string& text) {
    write(id, text);
    watcher->fire(vault, std::vector<std::string>{id + ".md"});
    sched.fastForwardBy(std::chrono::milliseconds(100));
  };

  change("n2", "# Note 2\nnarwhal tusk\n");
  EXPECT_THAT(idsOf(cache->search("narwhal")), ElementsAre("n2"));
  sched.fastForwardBy(StoreCache::kIndexSaveQuiet - std::chrono::seconds(2));
  change("n3", "# Note 3\nokapi\n");
  sched.fastForwardBy(std::chrono::seconds(3));
  EXPECT_EQ(readAll(indexFile), before);  // the second change started the quiet period again
  sched.fastForwardBy(StoreCache::kIndexSaveQuiet);
  sched.runUntilIdle();
  EXPECT_NE(readAll(indexFile), before);

  // An editor saving every few seconds never lets the index be quiet: it is
  // saved by the latest moment all the same.
  before = readAll(indexFile);
  const auto every = std::chrono::seconds(4);
  int changes = 0;
  while (readAll(indexFile) == before && changes * every <= StoreCache::kIndexSaveLatest + every) {
    change("n4", "# Note 4\nautosave " + std::to_string(changes) + "\n");
    sched.fastForwardBy(every - std::chrono::milliseconds(100));
    ++changes;
  }
  EXPECT_NE(readAll(indexFile), before);
  EXPECT_GE(changes * every, StoreCache::kIndexSaveLatest);

  // Not shut down (a crash): the next start has what was saved.
  write("n4", "# Note 4\nlast words\n");  // not saved, read again
  auto next = makeCache("cache.json", true);
  next->start();
  settle(next);
  EXPECT_EQ(next->savedIndexLoads(), 1u);
  EXPECT_THAT(idsOf(next->search("narwhal")), ElementsAre("n2"));
  EXPECT_THAT(idsOf(next->search("last words")), ElementsAre("n4"));
  EXPECT_EQ(next->indexContents(), freshBuild());
  next->shutdown();
}

// Once a save lands, the texts in memory are the file's: they are used where
// they lie in it, so a first start's heap goes down to what a start from the
// file holds, and a replaced file's pages are not kept alive by old texts.
TEST_F(SavedSearchIndexTest, SavedTextsAreUsedFromTheFileOnceWritten) {
  generate(30);
  // Index files this process still maps after they were replaced on disk.
  auto replacedFilesMapped = [&] {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
      n += line.find(indexFile.string()) != std::string::npos && line.find("(deleted)") != std::string::npos;
    return n;
  };
  startCache();
  settle(cache);
  // No file yet: the first index is saved soon after it is built.
  sched.fastForwardBy(StoreCache::kFirstIndexSave);
  sched.runUntilIdle();
  ASSERT_TRUE(fs::exists(indexFile));
  EXPECT_EQ(cache->bodiesOwningTexts(), 0u);
  const auto reference = freshBuild();
  EXPECT_EQ(cache->indexContents(), reference);
  EXPECT_THAT(idsOf(cache->search(wordOf(17))), ElementsAre("n17"));

  // An edit holds its own text until the next save.
  write("n2", "# Note 2\nnarwhal tusk\n");
  watcher->fire(vault, std::vector<std::string>{"n2.md"});
  sched.fastForwardBy(std::chrono::milliseconds(100));
  EXPECT_EQ(cache->bodiesOwningTexts(), 1u);
  EXPECT_THAT(idsOf(cache->search("narwhal")), ElementsAre("n2"));
  sched.fastForwardBy(StoreCache::kIndexSaveQuiet);
  sched.runUntilIdle();
  EXPECT_EQ(cache->bodiesOwningTexts(), 0u);
  EXPECT_EQ(replacedFilesMapped(), 0u);
  EXPECT_THAT(idsOf(cache->search("narwhal")), ElementsAre("n2"));
  EXPECT_THAT(idsOf(cache->search(wordOf(17))), ElementsAre("n17"));
  EXPECT_EQ(cache->indexContents(), freshBuild());

  // The file the texts lie in is a good one to start from.
  cache->shutdown();
  cache.reset();
  auto next = makeCache("cache.json", true);
  next->start();
  settle(next);
  EXPECT_EQ(next->savedIndexLoads(), 1u);
  EXPECT_EQ(next->indexContents(), freshBuild());
  next->shutdown();
}

TEST_F(SavedSearchIndexTest, AFailedSaveLeavesTheIndexWorkingAndIsTriedAgain) {
  captureLog();
  generate(10);
  // The index's place is taken by a folder: the write fails.
  fs::create_directories(indexFile / "blocker");
  startCache();
  settle(cache);
  sched.fastForwardBy(StoreCache::kIndexSaveQuiet);
  sched.runUntilIdle();
  EXPECT_THAT(idsOf(cache->search(wordOf(4))), ElementsAre("n4"));
  EXPECT_EQ(logged("search-index.bin not saved"), 1u);
  fs::remove_all(indexFile);
  cache->shutdown();  // the save not made is made at exit
  cache.reset();
  ASSERT_TRUE(fs::is_regular_file(indexFile));
  auto next = makeCache("cache.json", true);
  next->start();
  settle(next);
  EXPECT_EQ(next->savedIndexLoads(), 1u);
  next->shutdown();
}

}  // namespace
}  // namespace corvane::notes
