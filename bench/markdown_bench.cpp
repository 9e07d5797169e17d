// A folder note of 1 MB as users write them (front matter, headings,
// paragraphs with emphasis and links, task lists, code fences, tables,
// wikilinks, embeds, quotes), read into the editor's markup and written back,
// against cmark-gfm itself parsing it and rendering HTML in the same run.
// Goals: Markdown → markup ≤ 20 ms, markup → Markdown with one paragraph
// changed ≤ 30 ms, each within 3× of cmark-gfm. The smoke run uses 100 KB.
//
// Each benchmark also keeps its own per-iteration wall and CPU times; at exit
// the medians and their ratios to cmark-gfm are printed, so one run gives
// every figure.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "notes/markdown.h"

namespace {

using namespace corvane::notes;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {"meeting", "budget",  "roadmap", "review", "launch", "client",   "travel",  "draft",
                              "idea",    "café",    "Réunion", "über",   "naïve",  "проект",   "встреча", "σχέδιο",
                              "会議",    "議事録",  "회의",    "مشروع",  "notes",  "schedule", "invoice", "design",
                              "sprint",  "garden",  "recipe",  "vendor", "follow", "quarter",  "numbers", "owner"};

std::string words(std::mt19937& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// A sentence with the inline syntax a note carries: emphasis, code, links,
// wikilinks, strike, tags, highlights.
std::string sentence(std::mt19937& rng, size_t k) {
  std::string s = words(rng, 4 + rng() % 6);
  switch (rng() % 9) {
    case 0: s += " **" + words(rng, 2) + "**"; break;
    case 1: s += " *" + words(rng, 1) + "*"; break;
    case 2: s += " `value_" + std::to_string(k) + "()`"; break;
    case 3: s += " [" + words(rng, 2) + "](https://example.com/docs/" + std::to_string(k) + "?ref=notes)"; break;
    case 4: s += " [[Project " + std::to_string(k % 97) + "]]"; break;
    case 5: s += " [[Meeting " + std::to_string(k % 31) + "|" + words(rng, 1) + "]]"; break;
    case 6: s += " ~~" + words(rng, 2) + "~~"; break;
    case 7: s += " #tag" + std::to_string(k % 13); break;
    default: s += " ==" + words(rng, 1) + "=="; break;
  }
  s += " " + words(rng, 3 + rng() % 5) + ".";
  return s;
}

std::string paragraph(std::mt19937& rng, size_t k) {
  std::string p;
  const size_t lines = 1 + rng() % 4;
  for (size_t i = 0; i < lines; ++i) {
    if (i) p += '\n';
    p += sentence(rng, k + i);
    if (rng() % 2) p += " " + sentence(rng, k + i + 7);
  }
  return p + "\n";
}

// The note; the paragraph the save benchmark edits is marked with "Edited
// paragraph" halfway through.
std::string makeNote(size_t targetBytes) {
  std::mt19937 rng(25);
  std::string md =
      "---\ntitle: Operations log\ntags: [work, planning, notes]\ncreated: 2026-01-04T09:30\naliases:\n"
      "  - Ops log\n---\n# Operations log\n\n";
  bool marked = false;
  for (size_t k = 0; md.size() < targetBytes; ++k) {
    md += (k % 5 == 0 ? "## " : "### ") + words(rng, 3) + " " + std::to_string(k) + "\n\n";
    md += paragraph(rng, k) + "\n";
    if (!marked && md.size() > targetBytes / 2) {
      md += "Edited paragraph: " + sentence(rng, k) + "\n\n";
      marked = true;
    }
    switch (k % 6) {
      case 0:
        for (size_t i = 0; i < 4 + rng() % 5; ++i) {
          const char* box = i % 3 == 0 ? "- [x] " : "- [ ] ";
          md += box + sentence(rng, k + i) + "\n";
        }
        md += "\n";
        break;
      case 1:
        md += "* " + sentence(rng, k) + "\n* " + sentence(rng, k + 1) + "\n  * " + words(rng, 4) + "\n  * " +
              words(rng, 3) + "\n* " + sentence(rng, k + 2) + "\n\n";
        break;
      case 2:
        md += "```python\ndef step_" + std::to_string(k) + "(items):\n    total = 0\n    for item in items:\n"
              "        total += item.amount  # " + words(rng, 3) + "\n    return total\n```\n\n";
        break;
      case 3:
        md += "| Owner | Item | Due | Amount |\n| --- | :--- | :---: | ---: |\n";
        for (size_t r = 0; r < 3 + rng() % 4; ++r)
          md += "| " + words(rng, 1) + " | " + words(rng, 2) + " | 2026-0" + std::to_string(1 + r % 9) + "-1" +
                std::to_string(r % 9) + " | " + std::to_string(100 + rng() % 9000) + " |\n";
        md += "\n";
        break;
      case 4:
        md += "1. " + sentence(rng, k) + "\n2. " + sentence(rng, k + 1) + "\n3. " + sentence(rng, k + 2) + "\n\n";
        md += "> [!note] " + words(rng, 2) + "\n> " + sentence(rng, k) + "\n\n";
        break;
      default:
        md += "![[diagram " + std::to_string(k) + ".png]]\n\n" + paragraph(rng, k + 3) + "\n---\n\n";
        break;
    }
  }
  return md;
}

size_t noteBytes() { return std::getenv("CORVANE_BENCH_SMOKE") ? 100'000 : 1'000'000; }

const std::string& note() {
  static const std::string n = makeNote(noteBytes());
  return n;
}

const std::string& noteMarkup() {
  static const std::string m = markdown::toMarkup(note());
  return m;
}

const markdown::ImageSink& noImages() {
  static const markdown::ImageSink sink = [](std::string_view) -> corvane::Result<std::string> {
    return corvane::fail("no images in this note");
  };
  return sink;
}

// Per-iteration wall and CPU times by benchmark, for the summary. On a
// shared machine the CPU time is the steadier of the two.
struct Samples {
  std::vector<double> wall, cpu;
};

std::map<std::string, Samples>& samples() {
  static std::map<std::string, Samples> s;
  return s;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

template <typename F>
void timed(benchmark::State& state, const char* name, F&& body) {
  auto& ms = samples()[name];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = threadCpuMs();
    body();
    ms.cpu.push_back(threadCpuMs() - c0);
    ms.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * note().size()));
  state.counters["note_KB"] = static_cast<double>(note().size()) / 1000.0;
}

// The reference: the Debian parser with the same extensions, to HTML.
[[maybe_unused]] void BM_CmarkGfmToHtml(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  const std::string& md = note();
  timed(state, "cmark-gfm to HTML", [&] {
    cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
      cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
    cmark_parser_feed(p, md.data(), md.size());
    cmark_node* doc = cmark_parser_finish(p);
    char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(p));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(doc);
    cmark_parser_free(p);
  });
}
// Under AddressSanitizer the reference crashes freeing the HTML of this note
// (the library is not instrumented, so whatever it overran goes unseen until
// the free); the optimised benchmark build measures it.
#if !defined(__SANITIZE_ADDRESS__)
BENCHMARK(BM_CmarkGfmToHtml)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void BM_MarkdownToMarkup(benchmark::State& state) {
  const std::string& md = note();
  timed(state, "Markdown to markup", [&] { benchmark::DoNotOptimize(markdown::toMarkup(md)); });
}
BENCHMARK(BM_MarkdownToMarkup)->Unit(benchmark::kMillisecond)->UseRealTime();

// How many lines differ between two texts of the same line count (any
// other count: the whole text differs).
size_t changedLines(std::string_view a, std::string_view b) {
  auto lines = [](std::string_view t) {
    std::vector<std::string_view> out;
    for (size_t at = 0; at <= t.size();) {
      size_t nl = t.find('\n', at);
      if (nl == std::string_view::npos) nl = t.size();
      out.push_back(t.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  };
  auto la = lines(a), lb = lines(b);
  if (la.size() != lb.size()) return std::max(la.size(), lb.size());
  size_t n = 0;
  for (size_t i = 0; i < la.size(); ++i) n += la[i] != lb[i];
  return n;
}

// The editor saved the note with one paragraph changed.
void BM_MarkupToMarkdownOneChange(benchmark::State& state) {
  std::string edited = noteMarkup();
  const size_t at = edited.find("Edited paragraph: ");
  if (at == std::string::npos) {
    state.SkipWithError("no paragraph to edit");
    return;
  }
  edited.replace(at, 18, "Changed paragraph, now longer: ");
  {
    auto once = markdown::fromMarkup(edited, note(), "", noImages());
    if (!once || changedLines(note(), *once) != 1 || once->find("Changed paragraph, now longer: ") == std::string::npos) {
      state.SkipWithError(once ? "the save changed more than the paragraph" : once.error().c_str());
      return;
    }
  }
  timed(state, "markup to Markdown, one paragraph changed", [&] {
    benchmark::DoNotOptimize(markdown::fromMarkup(edited, note(), "", noImages()));
  });
}
BENCHMARK(BM_MarkupToMarkdownOneChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opened and saved with no change: the same bytes.
void BM_SaveUnchanged(benchmark::State& state) {
  {
    auto once = markdown::fromMarkup(noteMarkup(), note(), "", noImages());
    if (!once || *once != note()) {
      state.SkipWithError(once ? "an unchanged save changed the file" : once.error().c_str());
      return;
    }
  }
  timed(state, "saved unchanged", [&] {
    benchmark::DoNotOptimize(markdown::fromMarkup(noteMarkup(), note(), "", noImages()));
  });
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the listing and the search index read of every note.
void BM_MarkdownToPlainText(benchmark::State& state) {
  const std::string& md = note();
  timed(state, "Markdown to plain text", [&] { benchmark::DoNotOptimize(markdown::toPlainText(md)); });
}
BENCHMARK(BM_MarkdownToPlainText)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void printSummary() {
  const Samples& ref = samples()["cmark-gfm to HTML"];
  const double refWall = median(ref.wall), refCpu = median(ref.cpu);
  std::printf("\nMedians for a %.0f KB note, per iteration:\n", note().size() / 1000.0);
  std::printf("  %-44s %9s %9s %9s %9s\n", "", "wall ms", "ratio", "CPU ms", "ratio");
  for (const auto& [name, ms] : samples()) {
    const double w = median(ms.wall), c = median(ms.cpu);
    std::printf("  %-44s %9.2f %8.2fx %9.2f %8.2fx  (%zu runs)\n", name.c_str(), w, refWall > 0 ? w / refWall : 0, c,
                refCpu > 0 ? c / refCpu : 0, ms.wall.size());
  }
  std::printf("  (ratios against cmark-gfm parsing the same file and rendering HTML)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
