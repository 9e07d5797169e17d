// The shortlist hold: from the hold timer firing to the picker's rows ready
// to draw, with 5,000 notes in the note cache and 90 days of clip
// destinations in the statistics. What runs is the desktop's own path: the
// settings, the cache's known notes, the statistics' top destinations, the
// row choice, the picker opening and every row's label (the panel's text).
// Goal: 30 ms (the GTK panel's map time is logged by the desktop program as
// "picker on screen in … ms" and checked under Xvfb by e2e_picker).
// References in the same run: copying the cache's known notes alone, and the
// statistics' top destinations alone (the two reads the hold cannot avoid).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench_support.h"
#include "capture/mouse_hook.h"
#include "capture/shortlist_controller.h"
#include "core/files.h"
#include "core/json.h"
#include "insights/stats.h"
#include "notes/store_cache.h"
#include "records/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::capture;

bool smoke() { return std::getenv("CORVANE_BENCH_SMOKE") != nullptr; }

// Holds the one delayed task (the hold timer) until the benchmark fires it.
class ManualQueue final : public TaskQueue {
 public:
  void post(Task task) override { task(); }
  TaskHandle postDelayed(Duration, Task task) override {
    pending_ = std::move(task);
    return TaskHandle();
  }
  bool runsTasksInCurrentSequence() const override { return true; }
  const std::string& label() const override { return label_; }
  void fire() {
    auto task = std::move(pending_);
    pending_ = nullptr;
    if (task) task();
  }

 private:
  std::string label_ = "com.corvane.main";
  Task pending_;
};

const int kNotes = smoke() ? 500 : 5000;

// The statistics of the world below; never destroyed, as the desktop's
// services keep theirs.
std::shared_ptr<insights::Stats>& worldStats = *new std::shared_ptr<insights::Stats>();
// The note cache of the world below, kept the same way.
std::shared_ptr<notes::StoreCache>& worldCache = *new std::shared_ptr<notes::StoreCache>();

void setUpWorld() {
  static bool done = [] {
    static char dir[] = "/tmp/corvane-shortlist-bench-XXXXXX";
    const fs::path home = benchsupport::makeBenchHome(dir);
    std::mt19937 rng(5);
    std::vector<notes::Note> notes;
    for (int i = 0; i < kNotes; ++i) {
      notes::Note n;
      n.id = "note-" + std::to_string(i);
      n.name = "Note " + std::to_string(i);
      n.preview = std::string(200, 'p');
      n.previewHTML = "<b>" + std::string(150, 'h') + "</b>";
      n.age = i;
      n.bodyHydrated = n.nativeAttachmentsHydrated = true;
      notes.push_back(std::move(n));
    }
    const fs::path cacheFile = home / "cache-bench.json";
    if (!writeFileAtomic(cacheFile, dumpCompact(notes::notesToJson(notes)))) std::abort();
    notes::StoreCache::Options o;
    o.makeQueue = [](const std::string& label) { return std::make_shared<benchsupport::IdleQueue>(label); };
    o.watcher = std::make_shared<benchsupport::NoWatcher>();
    o.cacheFile = cacheFile;
    o.settings = benchsupport::benchSettings();
    auto cache = notes::StoreCache::create(o);
    notes::StoreCache::setEventSink(nullptr);
    worldCache = cache;
    cache->start();

    // 90 days of clips to a few hundred of those notes, a dozen a day, as the
    // statistics keep them; read by the real instance on its own queue.
    insights::StatsData data;
    const auto now = std::chrono::system_clock::now();
    for (int day = 0; day < 90; ++day) {
      auto& counts = data.destHistory[insights::dayKey(now - std::chrono::hours(24 * day))];
      for (int clip = 0; clip < 12; ++clip) {
        int id = static_cast<int>(rng() % 300) * 13 % kNotes;
        counts["note-" + std::to_string(id)] += 1;
        data.destNames["note-" + std::to_string(id)] = "Note " + std::to_string(id);
      }
    }
    const fs::path statsDir = home / "stats";
    fs::create_directories(statsDir);
    if (!writeFileAtomic(statsDir / "stats.json", insights::encodeStats(data))) std::abort();
    insights::Stats::Options so;
    so.directory = statsDir;
    worldStats = std::make_shared<insights::Stats>(so);
    (void)benchsupport::benchSettings()->update([](records::Settings& s) {
      s.rawClipsId = "note-10";
      s.followupId = "note-20";
    });
    return true;
  }();
  (void)done;
}

void BM_HoldToPickerRows(benchmark::State& state) {
  setUpWorld();
  ManualQueue main;
  auto services = desktopShortlistServices(std::make_shared<MouseHook>(benchsupport::benchSettings()),
                                           benchsupport::benchSettings(), worldStats, worldCache);
  services.grabKeys = [] { return true; };  // no X connection here
  services.releaseKeys = [] {};
  services.clip = [](const ShortlistDestination&) {};
  ShortlistController controller(main, services);
  std::vector<std::string> labels;
  controller.setView([&labels](ShortlistPicker& picker) {
    labels.clear();
    for (size_t i = 0; i < picker.items().size(); ++i) labels.push_back(picker.rowLabel(i));
  });
  for (auto _ : state) {
    controller.pressed();
    main.fire();  // the hold timer
    if (labels.size() != 4) state.SkipWithError("the picker did not open with four rows");
    benchmark::DoNotOptimize(labels);
    controller.cancel();
  }
  controller.pressed();
  main.fire();
  std::string rows;
  for (const auto& l : labels) rows += (rows.empty() ? "" : " | ") + l;
  controller.cancel();
  state.SetLabel(std::to_string(kNotes) + " notes: " + rows);
}
BENCHMARK(BM_HoldToPickerRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KnownNotesOnly(benchmark::State& state) {
  setUpWorld();
  for (auto _ : state) benchmark::DoNotOptimize(worldCache->knownNotes());
}
BENCHMARK(BM_KnownNotesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TopDestinationsOnly(benchmark::State& state) {
  setUpWorld();
  for (auto _ : state) benchmark::DoNotOptimize(worldStats->topDestinations(6));
}
BENCHMARK(BM_TopDestinationsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
