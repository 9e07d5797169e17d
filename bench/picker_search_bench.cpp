// Finding a note by name at 40,000 notes, per keystroke: the shortlist
// picker's name search (names folded once when the first key is typed, one
// scan per key) against the existing name search ("search_notes", the note
// cache's index) in the same run, and the All notes list's first page.
// Goals: a keystroke in the picker within 10 ms; the first page of rows well
// within the 100 ms the list has to paint its first rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench_support.h"
#include "capture/shortlist_search.h"
#include "core/files.h"
#include "core/json.h"
#include "notes/note_rows.h"
#include "notes/store_cache.h"
#include "records/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

bool smoke() { return std::getenv("CORVANE_BENCH_SMOKE") != nullptr; }
const int kNotes = smoke() ? 2000 : 40000;

// Names as people write them: a few words from a small vocabulary, some with
// accents, a number now and then.
std::string nameFor(std::mt19937& rng, int i) {
  static const char* words[] = {"Meeting", "notes", "Café", "plan", "weekly", "Roadmap", "ideas", "garden",
                                "Überblick", "budget", "trip", "reading", "list", "project", "draft", "review"};
  std::string name;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int w = 0; w < n; ++w) name += (w ? " " : "") + std::string(words[rng() % 16]);
  if (i % 7 == 0) name += " " + std::to_string(i);
  return name;
}

std::shared_ptr<notes::StoreCache> world() {
  static std::shared_ptr<notes::StoreCache> cache = [] {
    static char dir[] = "/tmp/corvane-picker-bench-XXXXXX";
    const fs::path home = benchsupport::makeBenchHome(dir);
    std::mt19937 rng(11);
    std::vector<notes::Note> all;
    for (int i = 0; i < kNotes; ++i) {
      notes::Note n;
      n.id = "note-" + std::to_string(i);
      n.name = nameFor(rng, i);
      n.preview = "first line of " + n.name + "\u2028second line";
      n.age = -i;
      all.push_back(std::move(n));
    }
    const fs::path cacheFile = home / "cache-bench.json";
    if (!writeFileAtomic(cacheFile, dumpCompact(notes::notesToJson(all)))) std::abort();
    notes::StoreCache::Options o;
    o.makeQueue = [](const std::string& label) { return std::make_shared<benchsupport::IdleQueue>(label); };
    o.watcher = std::make_shared<benchsupport::NoWatcher>();
    o.cacheFile = cacheFile;
    o.settings = benchsupport::benchSettings();
    auto c = notes::StoreCache::create(o);
    notes::StoreCache::setEventSink(nullptr);
    c->start();
    return c;
  }();
  return cache;
}

const char* kTyped[] = {"m", "me", "mee", "meet", "meeti", "meetin", "meeting", "meeting n", "meeting no"};

// One keystroke of the picker once its names are folded: one scan, best five.
void BM_PickerKeystroke(benchmark::State& state) {
  capture::ShortlistNameIndex index(world()->knownNotes());
  size_t k = 0, found = 0;
  for (auto _ : state) {
    auto rows = index.best(kTyped[k++ % std::size(kTyped)], capture::kMatchRows);
    found = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(std::to_string(index.size()) + " names, " + std::to_string(found) + " rows");
}
BENCHMARK(BM_PickerKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first key typed: the cache's names read and folded, then the scan.
void BM_PickerFirstKeystroke(benchmark::State& state) {
  auto cache = world();
  for (auto _ : state) {
    capture::ShortlistNameIndex index(cache->knownNotes());
    benchmark::DoNotOptimize(index.best("m", capture::kMatchRows));
  }
}
BENCHMARK(BM_PickerFirstKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the tray's own search over the same notes, per keystroke.
void BM_ExistingNameSearch(benchmark::State& state) {
  auto cache = world();
  size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache->search(kTyped[k++ % std::size(kTyped)]));
}
BENCHMARK(BM_ExistingNameSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// "list_all_notes": the first 200 rows of the All notes list, and a filtered page.
void BM_AllNotesFirstPage(benchmark::State& state) {
  auto cache = world();
  const auto settings = benchsupport::benchSettings()->load();
  for (auto _ : state) {
    auto previews = cache->cachedNotes().value_or(std::vector<notes::Note>{});
    benchmark::DoNotOptimize(dumpCompact(notes::noteRowsPage(cache->knownNotes(), previews, settings, "", 0, 200)));
  }
}
BENCHMARK(BM_AllNotesFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AllNotesFilteredPage(benchmark::State& state) {
  auto cache = world();
  const auto settings = benchsupport::benchSettings()->load();
  for (auto _ : state) {
    auto previews = cache->cachedNotes().value_or(std::vector<notes::Note>{});
    benchmark::DoNotOptimize(dumpCompact(notes::noteRowsPage(cache->knownNotes(), previews, settings, "meet", 0, 200)));
  }
}
BENCHMARK(BM_AllNotesFilteredPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
