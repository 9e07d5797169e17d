// The note cache following a folder store through its watch: each change of
// a file updates that note alone, and the index after any sequence of
// changes is the one a fresh start over the folder builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "notes/file_store.h"
#include "notes/store_cache.h"
#include "platform/fake/fake_folder_watcher.h"
#include "records/settings.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::notes {

void PrintTo(const StoreCache::IndexedView& v, std::ostream* os) {
  *os << "{" << v.id << " | " << v.name << " | " << v.listedPreview << " | " << (v.body ? *v.body : "(no body)")
      << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<std::string> idsOf(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.id);
  return out;
}

class FolderChangesTest : public ::testing::Test {
 public:
  FolderChangesTest() {
    settings = std::make_shared<records::SettingsStore>(std::make_shared<SerialQueue>("test.settings"),
                                                        home.path() / "Corvane" / "settings.json");
    watcher = std::make_shared<platform::FakeFolderWatcher>();
    vault = home.path() / "vault";
    fs::create_directories(vault);
    fs::create_directories(home.path() / "Corvane");
    files = std::make_shared<FileStore>(vault);
    StoreCache::setEventSink([](std::string_view, std::string_view) {});
  }
  ~FolderChangesTest() override {
    cache.reset();
    StoreCache::resetEventSink();
  }

  std::shared_ptr<StoreCache> makeCache(const std::string& cacheName) {
    StoreCache::Options o;
    o.clock = &sched;
    o.makeQueue = [this](const std::string& label) { return sched.createQueue(label); };
    o.store = [this]() -> std::shared_ptr<NoteStore> { return files; };
    o.loadSettings = [this] { return settings->load(); };
    o.updateSettings = [this](const std::function<void(records::Settings&)>& m) { return settings->update(m); };
    o.notesFolder = [this] { return std::optional<fs::path>(vault); };
    o.watcher = watcher;
    o.cacheFile = home.path() / "Corvane" / cacheName;
    return StoreCache::create(o);
  }
  void settle(const std::shared_ptr<StoreCache>& c) {
    sched.runUntilIdle();
    sched.fastForwardBy(std::chrono::seconds(1));
    sched.runUntilIdle();
    ASSERT_FALSE(c->busy());
  }
  void startCache() {
    cache = makeCache("cache.json");
    cache->start();
    settle(cache);
  }
  // What a fresh start over the folder as it is now indexes.
  std::vector<StoreCache::IndexedView> freshBuild() {
    auto reference = makeCache("reference.json");
    reference->start();
    settle(reference);
    auto contents = reference->indexContents();
    reference->shutdown();
    return contents;
  }

  // Files written like an editor's save (a temporary renamed over the note),
  // each newer than the last; answers the entries the watch reports.
  std::vector<std::string> write(const std::string& id, const std::string& text) {
    const std::string temporary = "." + id + ".md.tmp";
    std::ofstream(vault / temporary, std::ios::binary) << text;
    fs::last_write_time(vault / temporary, nextTime());
    fs::rename(vault / temporary, vault / (id + ".md"));
    return {temporary, temporary, id + ".md"};
  }
  std::vector<std::string> remove(const std::string& id) {
    fs::remove(vault / (id + ".md"));
    return {id + ".md"};
  }
  std::vector<std::string> rename(const std::string& from, const std::string& to) {
    fs::rename(vault / (from + ".md"), vault / (to + ".md"));
    return {from + ".md", to + ".md"};
  }
  fs::file_time_type nextTime() {
    clockTick += std::chrono::seconds(1);
    return clockTick;
  }
  // `count` notes, the oldest first, each with a word found nowhere else.
  void generate(int count) {
    for (int i = 0; i < count; ++i) write(idOf(i), "# Note " + std::to_string(i) + "\nsome text " + wordOf(i) + "\n");
  }
  static std::string idOf(int i) { return "n" + std::to_string(i); }
  // Three letters between "w" and "q": no word is part of another.
  static std::string wordOf(int i) {
    std::string w = "w";
    for (int k = 0, v = i; k < 3; ++k, v /= 26) w += static_cast<char>('a' + v % 26);
    return w + "q";
  }
  void fire(const std::vector<std::string>& names) { watcher->fire(vault, names); }

  corvane::testing::TempHome home;
  corvane::testing::FakeScheduler sched;
  std::shared_ptr<records::SettingsStore> settings;
  std::shared_ptr<platform::FakeFolderWatcher> watcher;
  fs::path vault;
  std::shared_ptr<FileStore> files;
  std::shared_ptr<StoreCache> cache;
  fs::file_time_type clockTick = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
};

TEST_F(FolderChangesTest, EachSequenceOfChangesLeavesTheIndexAFreshStartBuilds) {
  using Events = std::vector<std::string>;
  struct Case {
    const char* name;
    // Changes the folder; answers the batches of entry names the watch reports.
    std::function<std::vector<Events>(FolderChangesTest&)> change;
  };
  const std::vector<Case> cases = {
      {"an edit", [](FolderChangesTest& t) { return std::vector<Events>{t.write("n5", "# Note 5\nzebra crossing\n")}; }},
      {"a new title",
       [](FolderChangesTest& t) {
         return std::vector<Events>{t.write("n6", "---\ntags: x\n---\n## Another title\nbody\n")};
       }},
      {"a new note", [](FolderChangesTest& t) { return std::vector<Events>{t.write("fresh", "Fresh\nquokka\n")}; }},
      {"a deletion", [](FolderChangesTest& t) { return std::vector<Events>{t.remove("n7")}; }},
      {"a rename", [](FolderChangesTest& t) { return std::vector<Events>{t.rename("n8", "moved")}; }},
      {"a rename over another note", [](FolderChangesTest& t) { return std::vector<Events>{t.rename("n9", "n10")}; }},
      {"created and deleted in one batch",
       [](FolderChangesTest& t) {
         Events e = t.write("brief", "Brief\n");
         for (auto& n : t.remove("brief")) e.push_back(n);
         return std::vector<Events>{e};
       }},
      {"an unreadable file",
       [](FolderChangesTest& t) {
         std::ofstream(t.vault / "n11.md", std::ios::binary) << "Bad \xff\xfe bytes\n";
         return std::vector<Events>{{"n11.md"}};
       }},
      {"not notes", [](FolderChangesTest& t) {
         fs::create_directories(t.vault / "sub.md");
         std::ofstream(t.vault / "readme.txt") << "text";
         return std::vector<Events>{{"sub.md", "readme.txt", ".hidden.md"}};
       }},
      {"a burst of thousands of events",
       [](FolderChangesTest& t) {
         Events e;
         for (int round = 0; round < 60; ++round)
           for (int i = 0; i < 20; ++i)
             for (auto& n : t.write("n" + std::to_string(i), "# Burst " + std::to_string(i) + "\nround " +
                                                                   std::to_string(round) + "\n"))
               e.push_back(n);
         for (int i = 0; i < 5; ++i)
           for (auto& n : t.write("new" + std::to_string(i), "New " + std::to_string(i) + "\n")) e.push_back(n);
         for (int i = 20; i < 23; ++i)
           for (auto& n : t.remove("n" + std::to_string(i))) e.push_back(n);
         // Delivered in pieces as a kernel queue hands them over.
         std::vector<Events> batches;
         for (size_t at = 0; at < e.size(); at += 97)
           batches.emplace_back(e.begin() + static_cast<std::ptrdiff_t>(at),
                                e.begin() + static_cast<std::ptrdiff_t>(std::min(at + 97, e.size())));
         return batches;
       }},
      {"edits spread over time", [](FolderChangesTest& t) {
         std::vector<Events> batches;
         for (int k = 0; k < 5; ++k) batches.push_back(t.write("n3", "# Note 3\nversion " + std::to_string(k) + "\n"));
         batches.push_back(t.rename("n3", "n3-renamed"));
         batches.push_back(t.write("n3", "# Back\nagain\n"));
         return batches;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vault);
    fs::create_directories(vault);
    generate(30);
    startCache();
    const uint64_t listings = cache->nameListings();
    for (const auto& batch : c.change(*this)) {
      fire(batch);
      sched.fastForwardBy(std::chrono::milliseconds(20));
    }
    settle(cache);
    EXPECT_EQ(cache->nameListings(), listings);  // each file read alone, no listing
    EXPECT_EQ(cache->indexContents(), freshBuild());
    cache->shutdown();
    cache.reset();
  }
}

TEST_F(FolderChangesTest, AnAutosavingWriterNeverHidesAnotherNote) {
  constexpr int kNotes = 400;
  generate(kNotes);
  write("draft", "# Draft\nfirst\n");
  startCache();
  const uint64_t listings = cache->nameListings();
  std::mt19937 rng(7);
  int misses = 0, searches = 0;
  // Another editor rewrites one note every 200 ms for 10 s; searches run
  // every 20 ms meanwhile, for a word of some other note each.
  for (int save = 0; save < 50; ++save) {
    const std::string word = "autosave" + std::string(1, static_cast<char>('a' + save % 26)) + std::to_string(save);
    fire(write("draft", "# Draft\n" + word + "\n"));
    for (int step = 0; step < 10; ++step) {
      sched.fastForwardBy(std::chrono::milliseconds(20));
      const int other = static_cast<int>(rng() % kNotes);
      ++searches;
      if (idsOf(cache->search(wordOf(other))) != std::vector<std::string>{idOf(other)}) ++misses;
      // The saved text is found within 100 ms of the save.
      if (step == 4) {
        EXPECT_THAT(idsOf(cache->search(word)), ElementsAre("draft")) << save;
      }
    }
  }
  EXPECT_EQ(misses, 0) << "of " << searches;
  EXPECT_EQ(cache->nameListings(), listings);
  settle(cache);
  EXPECT_EQ(cache->indexContents(), freshBuild());
}

// An editor saving every few hundred milliseconds has the cards written once
// after a pause, with its last save, and a shutdown writes what is pending.
TEST_F(FolderChangesTest, OutsideSavesReachTheCardFileTogether) {
  generate(5);
  startCache();
  const fs::path file = home.path() / "Corvane" / "cache.json";
  auto cards = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const char* word : {"firstsave", "secondsave", "thirdsave"}) {
    fire(write("n2", std::string("# Note 2\n") + word + "\n"));
    sched.fastForwardBy(std::chrono::milliseconds(300));
    EXPECT_THAT(idsOf(cache->search(word)), ElementsAre("n2"));
  }
  EXPECT_EQ(cards().find("save"), std::string::npos);
  sched.fastForwardBy(StoreCache::kCacheFileDelay);
  sched.runUntilIdle();
  EXPECT_EQ(cards().find("secondsave"), std::string::npos);
  EXPECT_NE(cards().find("thirdsave"), std::string::npos);

  fire(write("n4", "# Note 4\nlastsave\n"));
  sched.fastForwardBy(std::chrono::milliseconds(300));
  EXPECT_THAT(idsOf(cache->search("lastsave")), ElementsAre("n4"));
  EXPECT_EQ(cards().find("lastsave"), std::string::npos);
  cache->shutdown();
  EXPECT_NE(cards().find("lastsave"), std::string::npos);
  EXPECT_NE(cards().find("thirdsave"), std::string::npos);
}

TEST_F(FolderChangesTest, LostEventsOrAReplacedFolderAreListedBehindTheOldIndex) {
  generate(20);
  startCache();
  const uint64_t listings = cache->nameListings();
  // Changed while the kernel dropped the events.
  write("n4", "# Note 4\nwalrus\n");
  remove("n5");
  platform::FolderChange lost;
  lost.overflow = true;
  watcher->fire(vault, lost);
  sched.fastForwardBy(std::chrono::milliseconds(60));
  sched.runUntilIdle();
  EXPECT_EQ(cache->nameListings(), listings + 1);
  EXPECT_THAT(idsOf(cache->search("walrus")), ElementsAre("n4"));
  EXPECT_TRUE(cache->search(wordOf(5)).empty());
  EXPECT_EQ(cache->indexContents(), freshBuild());

  // The folder is replaced by another (a sync tool swapping it in): its
  // notes replace the old ones, and the watch follows the new folder.
  const fs::path other = home.path() / "other";
  fs::create_directories(other);
  std::ofstream(other / "swapped.md") << "Swapped\nnarwhal\n";
  fs::rename(vault, home.path() / "old");
  fs::rename(other, vault);
  platform::FolderChange gone;
  gone.folderGone = true;
  watcher->fire(vault, gone);
  EXPECT_THAT(idsOf(cache->search(wordOf(1))), ElementsAre("n1"));  // the old index answers meanwhile
  sched.fastForwardBy(std::chrono::milliseconds(60));
  settle(cache);
  EXPECT_THAT(idsOf(cache->search("narwhal")), ElementsAre("swapped"));
  EXPECT_TRUE(cache->search(wordOf(1)).empty());
  fire(write("later", "Later\nokapi\n"));
  sched.fastForwardBy(std::chrono::milliseconds(60));
  EXPECT_THAT(idsOf(cache->search("okapi")), ElementsAre("later"));
}

// The grid follows the watch: a request after a watched change answers it
// from the cards without listing the folder; lost events bring the listing
// back, once, and the watch keeps the cards again after it.
TEST_F(FolderChangesTest, TheGridIsAnsweredFromTheWatchedCardsUntilEventsAreLost) {
  generate(120);  // more than the cards hold
  startCache();
  // A grid request past the refresh throttle, as the page asks every few seconds.
  auto grid = [&] {
    sched.fastForwardBy(std::chrono::seconds(3));
    auto answer = cache->list(10);
    settle(cache);
    EXPECT_TRUE(answer.has_value());
    return answer.has_value() ? *answer : std::vector<Note>{};
  };
  auto watched = [&](const std::vector<std::string>& names) {
    fire(names);
    sched.fastForwardBy(std::chrono::milliseconds(60));
  };
  (void)grid();
  const uint64_t listings = cache->gridListings();

  watched(write("n3", "# Rewritten\nmoved up\n"));
  auto shown = grid();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().id, "n3");
  EXPECT_EQ(shown.front().name, "Rewritten");
  watched(remove("n118"));
  watched(write("added", "# Added\nnew note\n"));
  shown = grid();
  EXPECT_EQ(idsOf(shown).front(), "added");
  EXPECT_THAT(idsOf(shown), ::testing::Not(::testing::Contains("n118")));
  (void)grid();
  EXPECT_EQ(cache->gridListings(), listings);

  // Changed while the kernel dropped the events.
  write("n4", "# Unseen\nchanged\n");
  platform::FolderChange lost;
  lost.overflow = true;
  watcher->fire(vault, lost);
  sched.fastForwardBy(std::chrono::milliseconds(60));
  shown = grid();
  EXPECT_GT(cache->gridListings(), listings);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().name, "Unseen");
  (void)grid();
  const uint64_t relisted = cache->gridListings();
  watched(write("n5", "# Seen\nagain\n"));
  EXPECT_EQ(grid().front().name, "Seen");
  EXPECT_EQ(cache->gridListings(), relisted);

  // A note pinned meanwhile, older than every card, is fetched for the grid
  // (the request that notices it answers before the fetch).
  ASSERT_TRUE(settings->update([](records::Settings& st) { st.pinned = {"n0"}; }).has_value());
  (void)grid();
  shown = grid();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().id, "n0");
}

TEST_F(FolderChangesTest, WithoutAWatchTheGridIsListedAgain) {
  watcher->refuse(vault);
  generate(20);
  startCache();
  sched.fastForwardBy(std::chrono::seconds(3));
  (void)cache->list(10);
  settle(cache);
  const uint64_t listings = cache->gridListings();
  write("n3", "# Rewritten\nmoved up\n");
  sched.fastForwardBy(std::chrono::seconds(3));
  (void)cache->list(10);
  settle(cache);
  EXPECT_GT(cache->gridListings(), listings);
  auto shown = cache->list(10);
  ASSERT_TRUE(shown.has_value());
  ASSERT_FALSE(shown->empty());
  EXPECT_EQ(shown->front().name, "Rewritten");
}

TEST_F(FolderChangesTest, SearchesSayWhileTheIndexIsPartial) {
  std::mutex mutex;
  std::vector<std::string> statuses;
  StoreCache::setEventSink([&](std::string_view name, std::string_view payload) {
    std::lock_guard lock(mutex);
    if (name == StoreCache::kIndexingEvent) statuses.emplace_back(payload);
  });
  generate(50);
  cache = makeCache("cache.json");
  EXPECT_FALSE(cache->indexStatus().complete);
  // The first search reads the names itself, and with them every note's
  // text (the listing reads each whole): the answer is complete, so the page
  // is not told it may lack notes.
  EXPECT_EQ(idsOf(cache->search("Note 7")).front(), "n7");
  EXPECT_THAT(idsOf(cache->search(wordOf(9))), ElementsAre("n9"));
  EXPECT_EQ(cache->indexStatus(), (StoreCache::IndexStatus{true, 50, 50}));
  EXPECT_THAT(statuses, ::testing::IsEmpty());

  cache->start();
  settle(cache);
  EXPECT_EQ(cache->indexStatus(), (StoreCache::IndexStatus{true, 50, 50}));
  const size_t sent = statuses.size();
  (void)cache->search(wordOf(3));
  fire(write("n3", "# Note 3\nchanged\n"));
  sched.fastForwardBy(std::chrono::milliseconds(60));
  EXPECT_THAT(idsOf(cache->search("changed")), ElementsAre("n3"));
  // A deep search of a complete folder index answers from it, reading nothing.
  std::ofstream(vault / "unseen.md") << "Unseen\nchanged\n";
  EXPECT_THAT(idsOf(cache->deepSearch("changed")), ElementsAre("n3"));
  fs::remove(vault / "unseen.md");
  EXPECT_EQ(statuses.size(), sent);  // complete all along: nothing more to say

  // Lost events: a listing runs behind the old index, which says it is partial.
  platform::FolderChange lost;
  lost.overflow = true;
  watcher->fire(vault, lost);
  settle(cache);
  ASSERT_EQ(statuses.size(), sent + 2);
  EXPECT_EQ(statuses[sent], R"({"complete":false,"indexed":50,"total":50})");
  EXPECT_EQ(statuses.back(), R"({"complete":true,"indexed":50,"total":50})");
}

}  // namespace
}  // namespace corvane::notes
