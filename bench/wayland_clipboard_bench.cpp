// The Wayland copy path's clipboard work under a real compositor (run through
// tests/capture/wayland/wayland_e2e.sh, which starts a headless sway as an
// unprivileged user; bench/wayland_clipboard.sh does that):
// - save and restore of a 10 MB clipboard: every type read from another
//   client's data-control source, then a source of ours set serving them;
//   goal ≤ 150 ms;
// - the restored 10 MB read back by a third client (serving it).
// Reference in the same run: the same 10 MB read once from the other client.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/linux/wayland/wayland_selection.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 10u << 20;

std::string clipboardText() {
  std::string s;
  s.reserve(kBytes);
  for (size_t i = 0; s.size() < kBytes; ++i) s += "line " + std::to_string(i) + " of a large copied document\n";
  s.resize(kBytes);
  return s;
}

struct Clients {
  std::shared_ptr<platform::WaylandClipboard> owner, ours, reader;
  std::string text = clipboardText();
  bool ok = false;
  Clients() {
    platform::WaylandSelectionLimits limits;
    limits.saveTime = std::chrono::seconds(10);
    limits.targetTime = std::chrono::seconds(10);
    limits.readTime = std::chrono::seconds(10);
    auto a = platform::openWaylandClipboard({}, limits);
    auto b = platform::openWaylandClipboard({}, limits);
    auto c = platform::openWaylandClipboard({}, limits);
    if (!a || !b || !c || (*a)->dataControl().empty()) return;
    owner = *a, ours = *b, reader = *c;
    ok = true;
  }
  // The other client holds the 10 MB clipboard again.
  void handBack() {
    owner->restore({{"text/plain;charset=utf-8", text}});
    ours->changeCount();  // its thread has seen the new offer
  }
};

Clients& clients() {
  static Clients c;
  return c;
}

void BM_SaveAndRestore10MB(benchmark::State& state) {
  auto& c = clients();
  if (!c.ok) return state.SkipWithError("no compositor with data-control (run through bench/wayland_clipboard.sh)");
  for (auto _ : state) {
    c.handBack();
    const auto start = Clock::now();
    auto saved = c.ours->save();
    const size_t bytes = saved.empty() ? 0 : saved.front().data.size();
    c.ours->restore(std::move(saved));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (bytes != kBytes) return state.SkipWithError("the saved clipboard was not the whole 10 MB");
  }
}
BENCHMARK(BM_SaveAndRestore10MB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RestoredClipboardReadBack10MB(benchmark::State& state) {
  auto& c = clients();
  if (!c.ok) return state.SkipWithError("no compositor with data-control (run through bench/wayland_clipboard.sh)");
  c.handBack();
  c.ours->restore(c.ours->save());
  for (auto _ : state) {
    auto value = c.reader->read("text/plain;charset=utf-8");
    if (!value || value->size() != kBytes) return state.SkipWithError("the restored clipboard was not served whole");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RestoredClipboardReadBack10MB)->Unit(benchmark::kMillisecond);

// Reference: one read of the same 10 MB straight from the other client.
void BM_ReferenceRead10MB(benchmark::State& state) {
  auto& c = clients();
  if (!c.ok) return state.SkipWithError("no compositor with data-control (run through bench/wayland_clipboard.sh)");
  c.handBack();
  for (auto _ : state) {
    auto value = c.reader->read("text/plain;charset=utf-8");
    if (!value || value->size() != kBytes) return state.SkipWithError("the clipboard was not read whole");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReferenceRead10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
