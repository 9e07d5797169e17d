#pragma once
// Writes a vault of N notes as real users have them: mixed scripts (Latin with
// accents, Cyrillic, Greek, CJK, Arabic, emoji), 4 KB of text on average
// (1–7 KB), file names with spaces and non-ASCII letters, some notes with
// YAML front matter and "#" headings, some saved by the tray as markup.
// Deterministic for a seed, so runs compare.
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"

namespace corvane::bench {

inline const std::vector<std::string>& vaultWords() {
  static const std::vector<std::string> words = {
      "meeting", "budget",  "roadmap", "review",   "launch",  "client",  "travel", "draft",  "idea",
      "café",    "Réunion", "über",    "naïve",    "façade",  "проект",  "встреча", "задача", "отчёт",
      "σχέδιο",  "ιδέα",    "会議",    "議事録",   "予定",    "프로젝트", "회의",    "مشروع",  "اجتماع",
      "🚀",      "✅",      "notes",   "schedule", "invoice", "design",  "sprint", "garden", "recipe"};
  return words;
}

// CORVANE_VAULT_WORDS=zipf: a vocabulary as real text has one, 30,000 words
// (made from syllables of each script) drawn by Zipf's law, the common ones
// often and most rarely; the words above stand at ranks 40 to 1,500, so a
// query for one finds some notes rather than nearly all. Otherwise every
// line is drawn evenly from the words above (each note holds most of them:
// every search matches most of the vault, the heaviest case).
inline bool zipfVocabulary() {
  static const bool zipf = [] {
    const char* v = std::getenv("CORVANE_VAULT_WORDS");
    return v != nullptr && std::string(v) == "zipf";
  }();
  return zipf;
}

inline const std::vector<std::string>& zipfWords() {
  static const std::vector<std::string> words = [] {
    const std::vector<std::vector<std::string>> syllables = {
        {"ka", "lo", "mi", "ter", "an", "sul", "ve", "dor", "pra", "ni", "qu", "es"},
        {"ра", "но", "ки", "ст", "ов", "ле", "ми", "ду"},
        {"κα", "λο", "μη", "τε", "ρι", "νο"},
        {"か", "の", "さ", "り", "て", "ま"},
        {"데", "이", "터", "회", "의", "록"}};
    std::mt19937 rng(11);
    std::vector<std::string> out;
    while (out.size() < 30000) {
      const auto& set = syllables[out.size() % 7 < 3 ? 0 : out.size() % syllables.size()];
      std::string w;
      for (size_t k = 0, n = 2 + rng() % 3; k < n; ++k) w += set[rng() % set.size()];
      out.push_back(std::move(w));
    }
    const auto& base = vaultWords();
    for (size_t i = 0; i < base.size(); ++i) out[40 + i * 40] = base[i];
    return out;
  }();
  return words;
}

inline size_t zipfRank(std::mt19937& rng) {
  // Inverse of the cumulative weights 1/r, looked up by bisection.
  static const std::vector<double> cumulative = [] {
    std::vector<double> c(zipfWords().size());
    double sum = 0;
    for (size_t r = 0; r < c.size(); ++r) c[r] = sum += 1.0 / static_cast<double>(r + 1);
    return c;
  }();
  const double u = std::uniform_real_distribution<double>(0, cumulative.back())(rng);
  return static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
}

inline std::string vaultLine(std::mt19937& rng, size_t words) {
  const auto& w = zipfVocabulary() ? zipfWords() : vaultWords();
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += w[zipfVocabulary() ? zipfRank(rng) : rng() % w.size()];
  }
  return out;
}

struct GeneratedVault {
  std::vector<std::string> ids;
  size_t bytes = 0;
};

// Writes `count` notes into `folder` (created); modification times spread
// over a year so the listing has a real order.
inline GeneratedVault generateVault(const std::filesystem::path& folder, size_t count, unsigned seed = 7) {
  std::filesystem::create_directories(folder);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> size(1024, 7168);
  GeneratedVault out;
  const time_t now = ::time(nullptr);
  for (size_t i = 0; i < count; ++i) {
    std::string title = vaultLine(rng, 2 + rng() % 3) + " " + std::to_string(i);
    std::string id = title;
    for (char& c : id)
      if (c == '/' || c == '\\' || c == '.') c = '-';
    while (id.size() > 120) id.pop_back();
    while (!id.empty() && (static_cast<unsigned char>(id.back()) & 0xC0) == 0x80) id.pop_back();
    if (!id.empty() && (static_cast<unsigned char>(id.back()) & 0x80)) id.pop_back();
    std::string text;
    const size_t kind = i % 10;
    if (kind == 0) text += "---\ntags: [work, " + vaultLine(rng, 1) + "]\ncreated: 2025-01-01\n---\n";
    if (kind < 6) text += "# " + title + "\n\n";
    else if (kind < 9) text += title + "\n";
    const size_t target = size(rng);
    if (kind == 9) {
      text += "<div>" + title + "</div>";
      while (text.size() < target) text += "<div>" + vaultLine(rng, 12) + "</div>";
    } else {
      while (text.size() < target) text += vaultLine(rng, 12) + (rng() % 4 == 0 ? "\n\n" : "\n");
    }
    const auto file = folder / (id + ".md");
    // A plain write: a throwaway vault needs no fsync, and 40,000 of them
    // would take longer than the benchmark.
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      if (!out) std::abort();
    }
    struct timeval times[2] = {{now - static_cast<time_t>(rng() % (365 * 86400)), 0}, {}};
    times[1] = times[0];
    ::utimes(file.c_str(), times);
    out.ids.push_back(std::move(id));
    out.bytes += text.size();
  }
  return out;
}

}  // namespace corvane::bench
