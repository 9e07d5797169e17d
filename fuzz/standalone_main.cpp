// A small stand-in for libFuzzer's driver, so every fuzz target also builds
// with GCC in the dev preset (AddressSanitizer + UndefinedBehaviorSanitizer)
// and CI can run it for a few seconds without a clang build of the whole
// tree. It runs each seed, then mutated seeds (bit flips, interesting bytes,
// inserted tokens, cut and repeated ranges, splices) until time is up. The
// real coverage-guided runs are scripts/fuzz.sh.
//
//   fuzzsmoke_NAME [-seconds=N] [-seed=S] [-timeout=T] [-artifact_prefix=P] CORPUS_DIR_OR_FILE...
//
// An input that fails (an invariant, a sanitizer report, a fatal signal, or
// one input running longer than T seconds, default 25) is written to
// P + "crash-" + a hash of it (P defaults to the working folder), and the
// path is printed, so a finding in CI can be run again: fuzzsmoke_NAME FILE
// -seconds=0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present when a sanitizer is linked in: called before it ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being run, for the handlers below.
std::atomic<const uint8_t*> currentData{nullptr};
std::atomic<size_t> currentSize{0};
std::atomic<uint64_t> runCount{0};
std::atomic<bool> kept{false};
char artifactPrefix[3072] = "./";

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void say(const char* s) { writeAll(2, s, std::strlen(s)); }

// Writes the current input to its artifact file and names it on stderr. Only
// async-signal-safe calls: it runs in signal and sanitizer death handlers.
void keepCurrentInput() {
  if (kept.exchange(true)) return;
  const uint8_t* data = currentData.load();
  const size_t size = currentSize.load();
  if (!data) return;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  char path[sizeof artifactPrefix + 32];
  size_t n = std::strlen(artifactPrefix);
  std::memcpy(path, artifactPrefix, n);
  std::memcpy(path + n, "crash-", 6);
  n += 6;
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(h >> shift) & 15];
  path[n] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    say("fuzz smoke: could not write the failing input to ");
    say(path);
    say("\n");
    return;
  }
  writeAll(fd, reinterpret_cast<const char*>(data), size);
  ::close(fd);
  say("fuzz smoke: failing input written to ");
  say(path);
  say("\n");
}

void onFatalSignal(int sig) {
  keepCurrentInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installHandlers() {
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(keepCurrentInput);
  // Only where nothing else (a sanitizer) handles the signal already.
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = onFatalSignal;
    ::sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
}

// One input running longer than `seconds` counts as a hang.
void startWatchdog(double seconds) {
  std::thread([seconds] {
    uint64_t seen = runCount.load();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      uint64_t now = runCount.load();
      if (now != seen || !currentData.load()) {
        seen = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::duration<double>(seconds)) {
        say("fuzz smoke: one input ran longer than the time-out\n");
        keepCurrentInput();
        ::_exit(1);
      }
    }
  }).detach();
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void run(const std::string& input) {
  // A copy of exactly `size` bytes, so reading past the end is caught.
  // (libFuzzer passes a valid pointer for an empty input too.)
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  std::memcpy(bytes.get(), input.data(), input.size());
  currentSize = input.size();
  currentData = bytes.get();
  LLVMFuzzerTestOneInput(bytes.get(), input.size());
  currentData = nullptr;
  ++runCount;
}

const std::string_view kTokens[] = {
    "<div>", "</div>", "<br>", "<img src=\"", "\">", "&amp;", "&#x", ";", "\"", "'", "{", "}", "[", "]", ":", ",",
    "null", "true", "-1", "9007199254740993", "1e308", "\\u0000", "\\ud800", "..", "/", "%2e%2e%2f", "\n", "\r\n",
    "\xE2\x80\xA8", "\xF0\x9F\x93\xB7", "\xC3", "\xFF", "\xE2\x9F\xA6", "\xE2\x9F\xA7", "app://local/__media/",
    "data:image/png;base64,", "style=\"", "font-weight: bold", "---\n",
};

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = "\0\x7f\x80\xff\"<>&%\\"[rng() % 11];
        break;
      case 2: {
        auto t = kTokens[pick(std::size(kTokens))];
        s.insert(pick(s.size() + 1), t);
        break;
      }
      case 3:
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(s.size() - at, 64)));
        }
        break;
      case 4:
        if (!s.empty() && s.size() < (1u << 16)) {
          size_t at = pick(s.size());
          std::string part = s.substr(at, 1 + pick(std::min<size_t>(s.size() - at, 64)));
          for (int i = static_cast<int>(rng() % 16); i >= 0; --i) s.insert(at, part);
        }
        break;
      case 5:
        if (!seeds.empty()) {
          const std::string& other = seeds[pick(seeds.size())];
          s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        }
        break;
      default:
        if (!s.empty()) s.resize(pick(s.size()));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  double timeout = 25;
  uint64_t seed = 1;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) seconds = std::atof(argv[i] + 9);
    else if (a.rfind("-seed=", 0) == 0) seed = std::strtoull(argv[i] + 6, nullptr, 10);
    else if (a.rfind("-timeout=", 0) == 0) timeout = std::atof(argv[i] + 9);
    else if (a.rfind("-artifact_prefix=", 0) == 0) {
      std::string prefix(a.substr(17));
      if (prefix.size() >= sizeof artifactPrefix) return 2;
      std::memcpy(artifactPrefix, prefix.c_str(), prefix.size() + 1);
    }
    else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) seeds.push_back(readAll(e.path()));
    } else {
      seeds.push_back(readAll(a));
    }
  }
  seeds.push_back("");
  installHandlers();
  if (timeout > 0) startWatchdog(timeout);
  for (const auto& s : seeds) run(s);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = seeds.size();
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) run(mutate(seeds[rng() % seeds.size()], seeds, rng));
  }
  std::printf("%llu inputs run (%zu seeds), no finding\n", static_cast<unsigned long long>(runs), seeds.size());
  return 0;
}
