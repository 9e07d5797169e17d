// "notifications.json": any text decodes to entries or to nothing; what
// decodes survives an encode and a decode, and pruning keeps at most the
// newest 500 entries of the last 30 days, oldest first.
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "records/notification_log.h"

using corvane::fuzzing::check;
using namespace corvane;
using namespace corvane::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = decodeNotificationLog(std::string_view(reinterpret_cast<const char*>(data), size));
  if (entries.empty()) return 0;
  const std::string once = dumpCompact(encodeNotificationLog(entries));
  auto again = decodeNotificationLog(once);
  // Invalid UTF-8 is replaced on writing, so only the encoded text is stable.
  check(again.size() == entries.size(), "every entry survives a save");
  check(dumpCompact(encodeNotificationLog(again)) == once, "save and reload keep the log");
  for (double now : {0.0, 1.7e12, entries.back().ts}) {
    auto kept = pruneNotificationLog(entries, now);
    check(kept.size() <= kNotificationMaxEntries, "at most 500 kept");
    for (size_t i = 0; i < kept.size(); ++i) {
      check(kept[i].ts >= now - kNotificationMaxAgeMs, "nothing older than 30 days");
      check(i == 0 || kept[i - 1].ts <= kept[i].ts, "oldest first");
    }
  }
  return 0;
}
