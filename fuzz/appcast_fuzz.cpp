// The update feed comes from the network: whatever it holds gives a list of
// releases (never a failure), the history the page shows encodes as JSON, and
// comparing the versions it names is a consistent order.
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "integration/appcast.h"

using corvane::fuzzing::check;
using namespace corvane;
using namespace corvane::integration;

namespace {
int sign(int v) { return (v > 0) - (v < 0); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto releases = parseAppcast(xml);
  Json history = historyEntries(releases);
  check(history.is_array() && history.size() <= releases.size(), "one history entry at most per release");
  check(parseJson(dumpCompact(history)).has_value(), "the history encodes as JSON");
  for (const auto& r : releases) {
    (void)parseFeedDate(r.pubDate);
    (void)formatFeedDate(r.pubDate);
    check(compareVersions(r.version, r.version) == 0, "a version equals itself");
    check(sign(compareVersions(r.version, r.shortVersion)) == -sign(compareVersions(r.shortVersion, r.version)),
          "version order is antisymmetric");
  }
  // The raw bytes as two versions too: its two halves.
  const std::string_view a = xml.substr(0, size / 2), b = xml.substr(size / 2);
  check(sign(compareVersions(a, b)) == -sign(compareVersions(b, a)), "version order is antisymmetric");
  (void)parseFeedDate(xml);
  return 0;
}
