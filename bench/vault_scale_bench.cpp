// The notes core at the scale real users have: a generated vault of
// CORVANE_VAULT_NOTES notes (10,000 by default; 200 in the smoke run) of mixed
// scripts and 4 KB on average (CORVANE_VAULT_WORDS=zipf: words as real text
// has them, see vault_generator.h). Measures the first grid with and without
// "cache.json", the background build of the whole search index (time and
// resident memory after it, and the longest "list_notes" and "search_notes"
// asked for meanwhile, with the CPU time they used and how long they waited
// for the cache's lock, and the longest hold of that lock and where it was
// taken), and "search_notes" through the router (JSON reply
// included) over 20 queries in several scripts, some found nowhere; and, with
// the real folder watch, the start to a complete index against `cat` of the
// folder and how soon and at what CPU cost an outside save is searchable; and a
// start from the saved search index against one that reads the folder.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench_support.h"
#include "bridge/command.h"
#include "core/json.h"
#include "notes/file_store.h"
#include "notes/note_commands.h"
#include "notes/store_cache.h"
#include "notes/timed_mutex.h"
#include "platform/folder_watcher.h"
#include "records/settings.h"
#include "vault_generator.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::notes;
using Clock = std::chrono::steady_clock;

size_t noteCount() {
  if (std::getenv("CORVANE_BENCH_SMOKE")) return 200;
  if (const char* n = std::getenv("CORVANE_VAULT_NOTES")) return static_cast<size_t>(std::atol(n));
  return 10000;
}

double residentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// One line of /proc/self/status in MiB ("RssAnon:", "RssFile:").
double statusMiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atof(line.c_str() + n) / 1024.0;
  return 0;
}

// Background jobs are dropped: the first-grid benchmarks time the caller.
using benchsupport::IdleQueue;
using benchsupport::NoWatcher;

const fs::path& home() {
  static char dir[] = "/tmp/corvane-vault-bench-XXXXXX";
  static const fs::path h = benchsupport::makeBenchHome(dir);
  return h;
}

const fs::path& vault() {
  static const fs::path v = [] {
    fs::path dir = home() / "vault";
    auto generated = bench::generateVault(dir, noteCount());
    std::fprintf(stderr, "vault: %zu notes, %.1f MB of text\n", generated.ids.size(), generated.bytes / 1e6);
    if (!benchsupport::benchSettings()->update([&](records::Settings& s) {
          s.noteSource = "obsidian";
          s.obsidianVaultPath = dir.string();
        }))
      std::abort();
    return dir;
  }();
  return v;
}

StoreCache::Options idleOptions(const fs::path& cacheFile) {
  StoreCache::Options o;
  o.makeQueue = [](const std::string& label) { return std::make_shared<IdleQueue>(label); };
  o.watcher = std::make_shared<NoWatcher>();
  o.cacheFile = cacheFile;
  o.settings = benchsupport::benchSettings();
  return o;
}

void BM_FirstGridWithoutCacheFile(benchmark::State& state) {
  (void)vault();
  for (auto _ : state) {
    auto cache = StoreCache::create(idleOptions(home() / "none.json"));
    auto grid = cache->list(12);
    if (!grid) state.SkipWithError(grid.error().c_str());
    benchmark::DoNotOptimize(encodeNotesJson(*grid));
    state.PauseTiming();
    cache.reset();
    fs::remove(home() / "none.json");
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(noteCount()) + " notes");
}
BENCHMARK(BM_FirstGridWithoutCacheFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FirstGridWithCacheFile(benchmark::State& state) {
  (void)vault();
  const fs::path file = home() / "restart.json";
  {
    auto cache = StoreCache::create(idleOptions(file));
    if (!cache->list(12)) std::abort();
  }
  for (auto _ : state) {
    auto cache = StoreCache::create(idleOptions(file));
    cache->start();
    auto grid = cache->list(12);
    if (!grid) state.SkipWithError(grid.error().c_str());
    benchmark::DoNotOptimize(encodeNotesJson(*grid));
  }
  state.SetLabel(std::to_string(noteCount()) + " notes");
}
BENCHMARK(BM_FirstGridWithCacheFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The whole folder listed as the name index lists it (every note read, its
// name and a 600-byte preview): what the first search waits for. Wall and
// CPU time of the listing alone, warm page cache.
void BM_ListWholeVault(benchmark::State& state) {
  FileStore store(vault());
  for (auto _ : state) {
    auto notes = store.listNotes(0, 600);
    if (!notes || notes->size() != noteCount()) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(notes);
  }
  state.SetLabel(std::to_string(noteCount()) + " notes");
}
BENCHMARK(BM_ListWholeVault)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

// The real cache (its own queues), started as the front ends start it.
void BM_IndexThenSearch(benchmark::State& state) {
  (void)vault();
  const double before = residentMiB();
  StoreCache::Options o;
  o.watcher = std::make_shared<NoWatcher>();
  o.cacheFile = home() / "index.json";
  o.settings = benchsupport::benchSettings();
  auto cache = StoreCache::create(o);
  StoreCache::setEventSink(nullptr);
  // The commands act on this run's cache; the router is made afresh with it.
  bridge::Router router;
  registerNoteCommands(router, cache, benchsupport::benchSettings());

  // While the index builds, the tray keeps asking for its grid and searching:
  // the longest any of these waits is what a user would feel. The first of
  // each is apart: the first grid lists the folder (no cache file here), the
  // first search waits for the names of the whole vault.
  const auto started = Clock::now();
  TimedMutex::resetStats();
  TimedMutex::setHoldTiming(true);
  cache->start();
  double firstGridMs = -1, firstSearchMs = -1, waitGridMs = 0, waitSearchMs = 0, searchCpuMs = 0, gridCpuMs = 0;
  double lockWaitMs = 0;
  const char* typed[] = {"bu", "bud", "budg", "budget", "проект", "zebra"};
  for (size_t round = 0; cache->bodyIndexCount() < noteCount() || cache->busy(); ++round) {
    const auto t0 = Clock::now();
    struct timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const uint64_t waited0 = TimedMutex::threadWaitNs();
    const bool grid = round % 2 == 0;
    auto reply = grid ? router.route("list_notes", Json{{"limit", 12}})
                      : router.route("search_notes", Json{{"query", typed[(round / 2) % 6]}});
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double cpu = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;
    const double waited = (TimedMutex::threadWaitNs() - waited0) / 1e6;
    double& first = grid ? firstGridMs : firstSearchMs;
    double& worst = grid ? waitGridMs : waitSearchMs;
    if (first < 0) {
      first = took;
    } else {
      worst = std::max(worst, took);
      // The machine is shared: the time the command itself spent, and the
      // time it waited for the lock, apart.
      double& worstCpu = grid ? gridCpuMs : searchCpuMs;
      worstCpu = std::max(worstCpu, cpu);
      lockWaitMs = std::max(lockWaitMs, waited);
    }
    if (std::getenv("CORVANE_BENCH_TRACE") && took > 20)
      std::fprintf(stderr, "%s %s took %.1f ms (%.1f ms CPU, %.1f ms lock wait) at %.2f s (%zu bodies)\n", grid ? "list_notes" : "search_notes", grid ? "" : typed[(round / 2) % 6], took, cpu, waited,
                   std::chrono::duration<double>(Clock::now() - started).count(), cache->bodyIndexCount());
    if (!reply) state.SkipWithError(reply.error().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Clock::now() - started > std::chrono::minutes(10)) {
      state.SkipWithError("index not built in 10 minutes");
      return;
    }
  }
  const double indexSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  TimedMutex::setHoldTiming(false);
  const TimedMutex::Stats locks = TimedMutex::stats();
  std::fprintf(stderr, "while indexing: lock held at most %.2f ms (%s:%u); %llu contended takes, %.1f ms waited in all, %.2f ms at most\n",
               locks.maxHoldNs / 1e6, locks.maxHoldFile, locks.maxHoldLine, static_cast<unsigned long long>(locks.takes),
               locks.waitNs / 1e6, locks.maxWaitNs / 1e6);
  const double after = residentMiB();

  const char* queries[] = {"budget",        "会議",         "проект встреча", "σχέδιο",      "مشروع",
                           "café review",   "🚀",           "zebra",          "xylophone quartz", "nowhere found here",
                           "launch 17",     "Réunion",      "naïve façade",   "議事録 予定",  "회의",
                           "sprint garden recipe", "unmatchedword", "invoice", "über",          "qqqq"};
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (const char* q : queries) {
      const auto t0 = Clock::now();
      auto reply = router.route("search_notes", Json{{"query", q}});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!reply) state.SkipWithError(reply.error().c_str());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["index_s"] = indexSeconds;
  state.counters["indexing_first_grid_ms"] = firstGridMs;
  state.counters["indexing_first_search_ms"] = firstSearchMs;
  state.counters["indexing_grid_max_ms"] = waitGridMs;
  state.counters["indexing_search_max_ms"] = waitSearchMs;
  state.counters["indexing_search_max_cpu_ms"] = searchCpuMs;
  state.counters["indexing_grid_max_cpu_ms"] = gridCpuMs;
  state.counters["indexing_cmd_lock_wait_max_ms"] = lockWaitMs;
  state.counters["indexing_lock_hold_max_ms"] = locks.maxHoldNs / 1e6;
  state.counters["rss_MiB"] = after;
  state.counters["rss_grew_MiB"] = after - before;
  state.counters["search_median_ms"] = (ms[9] + ms[10]) / 2;
  state.counters["search_max_ms"] = ms.back();
  state.SetLabel(std::to_string(noteCount()) + " notes");
  cache->shutdown();
}
BENCHMARK(BM_IndexThenSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

double cpuMs(int who) {
  struct timespec t;
  clock_gettime(who, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The reference for whole-folder reads: `cat` of every note, in the same run.
double catFolderSeconds() {
  const auto t0 = Clock::now();
  const std::string command = "find '" + vault().string() + "' -maxdepth 1 -name '*.md' -exec cat {} + > /dev/null";
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Another editor saving notes in the vault, with the real folder watch: from
// the start to a complete index (against `cat` of the folder), then per outside
// save the time until a search finds the saved word and the CPU time the cache
// spent on it (the process's CPU time less the searching thread's), and whether
// a word of an unchanged note was found by every search meanwhile (an
// autosaving editor: one note rewritten every 200 ms).
void BM_OutsideEditSearchable(benchmark::State& state) {
  (void)vault();
  const double catSeconds = catFolderSeconds();
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(vault()))
    if (e.path().extension() == ".md") ids.push_back(e.path().stem().string());
  std::sort(ids.begin(), ids.end());
  StoreCache::Options o;
  o.cacheFile = home() / "edits.json";
  o.settings = benchsupport::benchSettings();
  auto cache = StoreCache::create(o);
  StoreCache::setEventSink(nullptr);
  const auto started = Clock::now();
  cache->start();
  while (!cache->indexStatus().complete || cache->busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double completeSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  // A word of one unchanged note, looked for all along.
  const std::string steady = "steadyqzx";
  {
    std::ofstream(vault() / (ids[0] + ".md"), std::ios::app) << "\n" << steady << "\n";
    const auto t0 = Clock::now();
    while (cache->search(steady).empty() && Clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<double> latency, cpu;
  int searches = 0, misses = 0;
  const uint64_t listings = cache->nameListings();
  int save = 0;
  for (auto _ : state) {
    const std::string& id = ids[1 + static_cast<size_t>(save) % 8];
    const std::string word = "saved" + std::to_string(save++) + "qzx";
    const fs::path file = vault() / (id + ".md");
    const fs::path temporary = vault() / ("." + id + ".md.tmp");
    const double cpu0 = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - cpuMs(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = Clock::now();
    std::ofstream(temporary, std::ios::binary) << "# Autosaved " << id << "\n" << word << " and the rest\n";
    fs::rename(temporary, file);
    bool found = false;
    while (!found && Clock::now() - t0 < std::chrono::seconds(5)) {
      found = !cache->search(word).empty();
      ++searches;
      misses += cache->search(steady).empty();
      if (!found) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back(cpuMs(CLOCK_PROCESS_CPUTIME_ID) - cpuMs(CLOCK_THREAD_CPUTIME_ID) - cpu0);
    if (!found) state.SkipWithError("an outside save was not found in 5 s");
    // The rest of the 200 ms, still searching for the unchanged note.
    while (Clock::now() - t0 < std::chrono::milliseconds(200)) {
      ++searches;
      misses += cache->search(steady).empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::sort(latency.begin(), latency.end());
  if (std::getenv("CORVANE_BENCH_TRACE")) {
    std::fprintf(stderr, "CPU per outside save (ms):");
    for (double c : cpu) std::fprintf(stderr, " %.1f", c);
    std::fprintf(stderr, "\n");
  }
  std::sort(cpu.begin(), cpu.end());
  state.counters["cat_s"] = catSeconds;
  state.counters["start_to_complete_s"] = completeSeconds;
  state.counters["edit_searchable_median_ms"] = latency[latency.size() / 2];
  state.counters["edit_searchable_max_ms"] = latency.back();
  state.counters["edit_cpu_median_ms"] = cpu[cpu.size() / 2];
  state.counters["edit_cpu_max_ms"] = cpu.back();
  state.counters["other_note_found_pct"] = searches ? 100.0 * (searches - misses) / searches : 0;
  state.counters["listings_during_edits"] = static_cast<double>(cache->nameListings() - listings);
  state.counters["rss_MiB"] = residentMiB();
  state.SetLabel(std::to_string(noteCount()) + " notes");
  cache->shutdown();
}
BENCHMARK(BM_OutsideEditSearchable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(25);

// A start with the saved search index against one without, in the same run:
// first the index is built from the folder (the time a start took before the
// index was saved) and saved at shutdown, then a new cache starts from the
// saved file over the unchanged folder. Both against `cat` of the folder, with
// resident memory once each index settled.
void BM_StartWithSavedIndex(benchmark::State& state) {
  (void)vault();
  const double catSeconds = catFolderSeconds();
  const fs::path indexFile = home() / "saved-index.bin";
  fs::remove(indexFile);
  auto options = [&] {
    StoreCache::Options o;
    o.cacheFile = home() / "saved.json";
    o.settings = benchsupport::benchSettings();
    o.indexFile = indexFile;
    return o;
  };
  StoreCache::setEventSink(nullptr);
  auto untilComplete = [](StoreCache& cache) {
    while (!cache.indexStatus().complete) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto untilSettled = [](StoreCache& cache) {
    while (!cache.indexStatus().complete || cache.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto seconds = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  double builtSeconds, builtRss, builtAnon, saveSeconds, firstSavedRss, firstSavedAnon;
  size_t firstSavedOwned;
  {
    auto cache = StoreCache::create(options());
    const auto t0 = Clock::now();
    cache->start();
    untilSettled(*cache);
    builtSeconds = seconds(t0);
    builtRss = residentMiB();
    builtAnon = statusMiB("RssAnon:");
    // The first index is saved as soon as it is built; from then on its
    // texts are used from the file, as after a saved start.
    const auto t1 = Clock::now();
    cache->saveIndex();
    saveSeconds = seconds(t1);
    firstSavedRss = residentMiB();
    firstSavedAnon = statusMiB("RssAnon:");
    firstSavedOwned = cache->bodiesOwningTexts();
    cache->shutdown();
  }
  malloc_trim(0);  // what the first cache freed goes back before the second starts
  const double rssBefore = residentMiB();
  double completeSeconds = 0, settledSeconds = 0, rss = 0, anon = 0, fileBacked = 0, searchedRss = 0;
  uint64_t loads = 0;
  size_t found = 0;
  for (auto _ : state) {
    auto cache = StoreCache::create(options());
    const auto t0 = Clock::now();
    cache->start();
    untilComplete(*cache);
    completeSeconds = seconds(t0);
    untilSettled(*cache);  // the trigram index built over the loaded texts
    settledSeconds = seconds(t0);
    state.PauseTiming();
    rss = residentMiB();
    anon = statusMiB("RssAnon:");
    fileBacked = statusMiB("RssFile:");
    loads = cache->savedIndexLoads();
    found = cache->search("budget").size();
    // Searches read the texts the trigrams leave, from the mapped file.
    for (const char* q : {"会議", "проект встреча", "café review", "zebra", "launch 17", "naïve façade", "invoice",
                          "über", "qqqq", "sprint garden recipe"})
      benchmark::DoNotOptimize(cache->search(q));
    searchedRss = residentMiB();
    cache->shutdown();
    state.ResumeTiming();
  }
  // One note in a hundred edited while nothing ran: those alone are read again.
  size_t seen = 0, edited = 0;
  for (const auto& e : fs::directory_iterator(vault())) {
    if (e.path().extension() != ".md" || seen++ % 100 != 0) continue;
    std::ofstream(e.path(), std::ios::app) << "\nedited while closed\n";
    ++edited;
  }
  double changedSeconds = 0;
  {
    auto cache = StoreCache::create(options());
    const auto t0 = Clock::now();
    cache->start();
    untilComplete(*cache);
    changedSeconds = seconds(t0);
    if (cache->savedIndexLoads() != 1) loads = 0;
    untilSettled(*cache);
    cache->shutdown();
  }
  if (loads != 1) state.SkipWithError("the saved index was not used");
  if (found == 0) state.SkipWithError("nothing found after loading the saved index");
  state.counters["edited_while_closed"] = static_cast<double>(edited);
  state.counters["saved_start_edited_to_complete_s"] = changedSeconds;
  state.counters["cat_s"] = catSeconds;
  state.counters["built_from_folder_s"] = builtSeconds;
  state.counters["built_rss_MiB"] = builtRss;
  state.counters["first_save_s"] = saveSeconds;
  state.counters["first_saved_rss_MiB"] = firstSavedRss;
  state.counters["first_saved_rss_anon_MiB"] = firstSavedAnon;
  state.counters["first_saved_bodies_in_heap"] = static_cast<double>(firstSavedOwned);
  state.counters["index_file_MB"] = static_cast<double>(fs::file_size(indexFile)) / 1e6;
  state.counters["saved_start_to_complete_s"] = completeSeconds;
  state.counters["saved_start_to_settled_s"] = settledSeconds;
  state.counters["built_rss_anon_MiB"] = builtAnon;
  state.counters["saved_rss_MiB"] = rss;
  state.counters["saved_rss_anon_MiB"] = anon;
  state.counters["saved_rss_file_MiB"] = fileBacked;
  state.counters["saved_rss_after_searches_MiB"] = searchedRss;
  state.counters["rss_before_saved_start_MiB"] = rssBefore;
  state.SetLabel(std::to_string(noteCount()) + " notes");
}
BENCHMARK(BM_StartWithSavedIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
