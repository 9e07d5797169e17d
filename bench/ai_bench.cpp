// AI runs, each against the reference it is judged by, in the same run:
// - "run_ai" end to end with a tool that exits at once (goal: p50 <= 40 ms
//   after the first call; the first pays the login-shell PATH probe);
// - collecting 6 x 24-megapixel JPEGs from a run folder (goal: <= 350 ms, and
//   per file >= 4x faster than `convert -thumbnail 900x900 -quality 70`);
// - newInstruction on a 2 MB note of 40,000 lines (goal: <= 15 ms);
// - executableDigest of a 200 MB file (goal: within 1.1x of `sha256sum`).
// A run writes five files atomically (each fsynced with its folder), so its
// figure follows the disk; CORVANE_BENCH_TMP=/dev/shm shows the rest.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/ai_run.h"
#include "platform/process_runner.h"
#include "ai/providers.h"
#include "core/files.h"
#include "notes/note_store.h"
#include "notes/store_cache.h"
#include "platform/confirmation_dialog.h"
#include "records/app_log.h"
#include "records/notices.h"
#include "records/settings.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

bool smoke() { return std::getenv("CORVANE_BENCH_SMOKE") != nullptr; }

// A private home for the whole binary, removed at exit.
struct BenchHome {
  fs::path path;
  BenchHome() {
    // CORVANE_BENCH_TMP=/dev/shm separates our own cost from the disk's fsync latency.
    const char* base = std::getenv("CORVANE_BENCH_TMP");
    std::string tmpl = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "corvane-ai-bench-XXXXXX";
    path = ::mkdtemp(tmpl.data());
    ::setenv("HOME", path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path / ".config").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
BenchHome& home() {
  static BenchHome h;
  return h;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of every thread of this process (the image workers and libvips's own).
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

void BM_RunAiWithInstantTool(benchmark::State& state) {
  const fs::path bin = home().path / ".local/bin";
  fs::create_directories(bin);
  (void)writeFileAtomic(bin / "codex", "#!/bin/sh\necho 'SUMMARY: done'\n", 0755);
  platform::installConfirmationDialog(std::make_shared<platform::EnvironmentConfirmation>("CORVANE_BENCH_ALLOW"));
  ::setenv("CORVANE_BENCH_ALLOW", "allow", 1);
  auto settings = std::make_shared<records::SettingsStore>();
  (void)settings->update([](records::Settings& s) { s.aiProvider = "codex"; });
  auto store = notes::activeNoteStore(settings);
  auto id = store->createNote("Bench", "<div>first instruction</div>");
  if (!id) return state.SkipWithError("no note");
  // Builds are not counted here.
  notes::StoreCache::Options cacheOptions;
  cacheOptions.settings = settings;
  ai::AiRunContext context =
      ai::defaultAiRunContext(nullptr, std::make_shared<platform::LoginShell>(platform::defaultLoginShellPath()),
                              notes::StoreCache::create(std::move(cacheOptions)), settings);
  context.bodyChanged = [](const std::string&, const std::string&) {};  // no grid to update here
  context.noteCreated = [](const std::string&, const std::string&, const std::string&) {};
  // The first call probes the login shell's PATH once for the context.
  (void)ai::runAIOnNote("Bench", *id, context);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)store->appendHTML(*id, "<div>instruction " + std::to_string(++n) + "</div>");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto outcome = ai::runAIOnNote("Bench", *id, context);
    samples.push_back(seconds(std::chrono::steady_clock::now() - start));
    if (outcome.failed) state.SkipWithError(outcome.message.c_str());
  }
  records::flushUserNotices();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["p50_ms"] = samples[samples.size() / 2] * 1000;
}
BENCHMARK(BM_RunAiWithInstantTool)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(smoke() ? 3 : 60);

// Six camera-sized JPEGs (6000 x 4000) with real detail, made once.
const fs::path& photoFolder() {
  static fs::path folder = [] {
    fs::path f = home().path / "photos";
    fs::create_directories(f);
    std::string size = smoke() ? "600x400" : "6000x4000";
    std::string first = (f / "image-1.jpg").string();
    std::string cmd = "convert -size " + size + " plasma:fractal -seed 7 -quality 90 '" + first + "'";
    if (std::system(cmd.c_str()) != 0) return fs::path();
    for (int i = 2; i <= 6; ++i) fs::copy_file(first, f / ("image-" + std::to_string(i) + ".jpg"));
    return f;
  }();
  return folder;
}

void BM_CollectSixPhotos(benchmark::State& state) {
  if (photoFolder().empty()) return state.SkipWithError("convert is not available");
  double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    auto images = ai::collectRunImages(photoFolder(), 6);
    if (images.size() != 6) state.SkipWithError("not every photo converted");
    benchmark::DoNotOptimize(images);
  }
  // On a machine shared with other work the wall time stretches; the CPU time
  // of all threads over two cores bounds what an idle machine would take.
  state.counters["cpu_ms_all_threads"] = (processCpuSeconds() - cpuStart) * 1000 / static_cast<double>(state.iterations());
  state.counters["per_file_ms"] =
      benchmark::Counter(6.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectSixPhotos)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(smoke() ? 0.001 : 2.0);

void BM_ConvertThumbnailPerFile(benchmark::State& state) {
  if (photoFolder().empty()) return state.SkipWithError("convert is not available");
  std::string out = (home().path / "thumb.jpg").string();
  for (auto _ : state) {
    std::string cmd = "convert '" + (photoFolder() / "image-1.jpg").string() +
                      "' -thumbnail 900x900 -quality 70 '" + out + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("convert failed");
  }
}
BENCHMARK(BM_ConvertThumbnailPerFile)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(smoke() ? 0.001 : 2.0);

// A 2 MB note of 40,000 lines; the previous build holds all but the last ten.
void BM_NewInstructionTwoMegabytes(benchmark::State& state) {
  std::string previous;
  for (int i = 0; i < 39'990; ++i) {
    std::string line = "line " + std::to_string(i) + " of the note, with some words to make it long enough";
    previous += line + "\n";
  }
  std::string current = previous;
  for (int i = 0; i < 10; ++i) current += "  new instruction number " + std::to_string(i) + " for the assistant\n";
  for (auto _ : state) benchmark::DoNotOptimize(ai::newInstruction(current, previous));
  state.counters["note_bytes"] = static_cast<double>(current.size());
}
BENCHMARK(BM_NewInstructionTwoMegabytes)->Unit(benchmark::kMillisecond);

const fs::path& bigExecutable() {
  static fs::path file = [] {
    fs::path f = home().path / "big-tool";
    size_t size = smoke() ? (8u << 20) : (200u << 20);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(f, std::ios::binary);
    for (size_t written = 0; written < size; written += block.size()) out.write(block.data(), block.size());
    out.close();
    ::chmod(f.c_str(), 0755);
    return f;
  }();
  return file;
}

void BM_ExecutableDigest200MB(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = ai::executableDigest(bigExecutable());
    if (!digest) state.SkipWithError("no digest");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(bigExecutable())));
}
BENCHMARK(BM_ExecutableDigest200MB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(smoke() ? 0.001 : 2.0);

void BM_Sha256sum200MB(benchmark::State& state) {
  platform::RunOptions options;
  options.executable = "/usr/bin/sha256sum";
  options.arguments = {bigExecutable().string()};
  options.timeLimit = 60;
  for (auto _ : state) {
    auto r = platform::ProcessRunner::run(options);
    if (r.status != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(bigExecutable())));
}
BENCHMARK(BM_Sha256sum200MB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(smoke() ? 0.001 : 2.0);

}  // namespace

int main(int argc, char** argv) {
  home();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  records::flushUserNotices();
  records::flushAppLog();
  return 0;
}
