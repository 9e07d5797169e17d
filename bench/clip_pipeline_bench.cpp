// A clip from the hotkey to the note file, in-process on fakes: the clip
// trigger (debounce, log line) hands the clip to the pipeline on its serial
// queue, which reads the selection from a fake source, takes the link from a
// fake lookup, resolves "Raw Clips" and appends through the real folder store
// into a private HOME; the sample ends when the appended note file is on disk.
// - accessibility path: the selected text as accessibility gives it;
// - copy path: a copied table (sanitised HTML) with the page link beside it.
// The desktop's own waits (modifiers, Ctrl+C, the X server) are not in these
// figures: they measure what the pipeline adds to the note write.
// Reference in the same run, sample for sample interleaved (the disk's flush
// dominates both and drifts with the machine's load): the folder store's own
// append of the same block to another note of the same size (the floor of any
// clip), reported as ref_p50_us/ref_p95_us. Goal: the pipeline's p50 within
// 1 ms of the reference's p50 (added_p50_us ≤ 1000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "capture/clip_pipeline.h"
#include "capture/clip_source.h"
#include "capture/clip_trigger.h"
#include "core/queue.h"
#include "notes/file_store.h"

namespace {

using namespace corvane;
using namespace corvane::capture;
using Steady = std::chrono::steady_clock;

bool smoke() { return std::getenv("CORVANE_BENCH_SMOKE") != nullptr; }
int samples() {
  if (const char* n = std::getenv("CORVANE_BENCH_SAMPLES")) return std::max(1, std::atoi(n));
  return smoke() ? 5 : 300;
}

// Every reading is a second later than the one before, so no debounce of the
// trigger or the pipeline ever drops a sample.
class SteppingClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonicNow() const override { return MonoTime(std::chrono::seconds(++ticks_)); }

 private:
  mutable std::atomic<int64_t> ticks_{1000};
};

class FakeSelection final : public platform::SelectionSource {
 public:
  std::optional<std::string> selected;
  platform::CopyResult copied;
  platform::FrontAppSnapshot frontApp() override { return {4242, "Firefox", "firefox", 7}; }
  std::optional<std::string> readSelection(const platform::FrontAppSnapshot&) override { return selected; }
  platform::CopyResult copySelection(const platform::FrontAppSnapshot&) override { return copied; }
};

class FakeLookup final : public platform::SourceLinkLookup {
 public:
  platform::SourceLookupResult lookUp(const platform::FrontAppSnapshot&) override {
    return {"https://example.com/articles/42?ref=clip&lang=en", std::nullopt, false};
  }
};

class QuietHUD final : public ClipHUD {
 public:
  void show(const std::string&, bool) override {}
};

const std::filesystem::path& home() {
  static char pattern[] = "/tmp/corvane-clip-bench-XXXXXX";
  static const auto h = benchsupport::makeBenchHome(pattern);
  return h;
}

const std::string kText =
    "Selected text from a page, a few sentences long, with  white\tspace\n\nto fold and a word count to take: "
    "the quick brown fox jumps over the lazy dog, twice over, and once more for good measure.";

std::string tableHTML() {
  std::string html = "<meta charset=\"utf-8\"><table style=\"border:1px\">";
  for (int r = 0; r < 20; ++r) {
    html += "<tr>";
    for (int c = 0; c < 4; ++c) html += "<td colspan=\"1\" style=\"color:red\" onclick=\"x()\">cell " + std::to_string(c) + "</td>";
    html += "</tr>";
  }
  return html + "</table>";
}

double quantile(std::vector<double> micros, double q) {
  std::sort(micros.begin(), micros.end());
  return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
}

void report(benchmark::State& state, const std::vector<double>& micros, const std::vector<double>& reference) {
  if (micros.empty() || reference.empty()) return state.SkipWithError("no sample");
  state.counters["p50_us"] = quantile(micros, 0.50);
  state.counters["p95_us"] = quantile(micros, 0.95);
  state.counters["ref_p50_us"] = quantile(reference, 0.50);
  state.counters["ref_p95_us"] = quantile(reference, 0.95);
  state.counters["added_p50_us"] = quantile(micros, 0.50) - quantile(reference, 0.50);
}

double since(Steady::time_point t) { return std::chrono::duration<double, std::micro>(Steady::now() - t).count(); }

void hotkeyToNoteFile(benchmark::State& state, bool copyPath) {
  const auto root = home() / (copyPath ? "NotesCopy" : "NotesAx");
  std::filesystem::create_directories(root);
  auto store = std::make_shared<notes::FileStore>(root);
  auto selection = std::make_shared<FakeSelection>();
  if (copyPath) selection->copied = {kText, "https://example.com/table", tableHTML()};
  else selection->selected = kText;

  SteppingClock clock;
  records::Settings settings;
  std::mutex settingsMutex;
  ClipServices s;
  s.store = [store] { return store; };
  s.knownNotes = [] { return std::vector<notes::Note>{}; };
  s.noteCreated = [](const std::string&, const std::string&) {};
  s.bodyChanged = [](const std::string&, const std::string&) {};
  s.loadSettings = [&] {
    std::lock_guard lock(settingsMutex);
    return settings;
  };
  s.updateSettings = [&](const std::function<void(records::Settings&)>& change) -> Result<void> {
    std::lock_guard lock(settingsMutex);
    change(settings);
    return ok();
  };
  s.recordStats = [](int64_t, int64_t, int64_t) {};
  s.recordDestination = [](const std::string&, const std::string&) {};
  s.onboardingActive = [] { return false; };
  s.trusted = [] { return true; };
  s.fallbackFile = home() / "Desktop" / "Corvane" / "clips-fallback.txt";
  s.outboxFile = home() / "Corvane" / "clips-outbox.jsonl";
  s.linkWait = std::chrono::seconds(2);

  auto queue = std::make_shared<SerialQueue>("com.corvane.clip");
  ClipPipeline pipeline(clock, queue, selection, std::make_shared<FakeLookup>(), std::make_shared<QuietHUD>(), s);
  ClipTrigger trigger(clock);
  trigger.setSink([&](const ClipTarget& target, const std::string& source) { pipeline.submit(target, source); });

  // The reference: the same composed block appended straight to a note of its own.
  notes::FileStore referenceStore(root);
  auto referenceId = referenceStore.createNote("Reference", "");
  if (!referenceId) return state.SkipWithError(referenceId.error().c_str());
  const std::string block = composeClip(normalizeClipText(kText), "https://example.com/articles/42?ref=clip&lang=en",
                                        copyPath ? std::optional<std::string>(sanitizeClipHTML(tableHTML()))
                                                 : std::nullopt);

  std::vector<double> micros, reference;
  for (auto _ : state) {
    for (int i = 0; i < samples(); ++i) {
      auto start = Steady::now();
      trigger.clip(ClipTarget::defaultNote(), "keyboard", false);
      pipeline.flush();
      micros.push_back(since(start));
      start = Steady::now();
      if (!referenceStore.appendHTML(*referenceId, block)) return state.SkipWithError("append failed");
      reference.push_back(since(start));
    }
  }
  if (!settings.rawClipsId || !std::filesystem::exists(root / (*settings.rawClipsId + ".md")))
    return state.SkipWithError("the clip did not reach the note file");
  report(state, micros, reference);
}

void BM_HotkeyToNoteFile_Accessibility(benchmark::State& state) { hotkeyToNoteFile(state, false); }
BENCHMARK(BM_HotkeyToNoteFile_Accessibility)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HotkeyToNoteFile_CopyPath(benchmark::State& state) { hotkeyToNoteFile(state, true); }
BENCHMARK(BM_HotkeyToNoteFile_CopyPath)->Iterations(1)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
