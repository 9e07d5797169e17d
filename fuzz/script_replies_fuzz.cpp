// What the Notes application prints comes back through osascript as text the
// store must read: record framing with RS and US, numbers in any locale,
// error output. The first byte picks what the reply answers (and its exit
// status); the rest is the reply. The readers never fail on a reply they
// cannot frame except with a message, and what they return keeps their
// promises. The escaping of texts put into scripts is checked on the same
// bytes: it undoes to the text without its NUL characters.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "notes/apple_notes_store.h"
#include "notes/apple_scripts.h"

using corvane::fuzzing::check;
using namespace corvane;
using namespace corvane::notes;

namespace {

class ReplyRunner final : public ScriptRunner {
 public:
  ReplyRunner(int32_t status, std::string_view reply) : status_(status), reply_(reply) {}
  ScriptOutcome run(const std::string&, double) override {
    ScriptOutcome out;
    out.status = status_;
    (status_ == 0 ? out.output : out.error) = std::string(reply_);
    return out;
  }

 private:
  int32_t status_;
  std::string_view reply_;
};

// Reads a double-quoted AppleScript string body back: "\\" and "\"" only.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

const std::vector<std::string> kIds = {"x-coredata://A/ICNote/p1", "x-coredata://A/ICNote/p2",
                                       "x-coredata://A/ICNote/p3"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The parsers on their own.
  if (auto notes = scripts::parseNoteRecords(reply))
    for (const auto& n : *notes) check(!n.id.empty(), "every note record has an id");
  for (size_t expected = 0; expected <= 3; ++expected) {
    if (auto pieces = scripts::splitPieces(reply, expected)) {
      check(pieces->size() == expected, "as many pieces as ids");
      std::vector<std::string> ids(kIds.begin(), kIds.begin() + static_cast<std::ptrdiff_t>(expected));
      check(scripts::parseBodies(ids, *pieces).size() <= expected, "bodies only for the ids asked");
    }
    std::vector<std::string> ids(kIds.begin(), kIds.begin() + static_cast<std::ptrdiff_t>(expected));
    for (const auto& [id, count] : scripts::parseCounts(ids, reply)) check(count >= -2, "counts at least -2");
    if (auto records = scripts::parseBackupRecords(reply, expected, "/tmp/corvane-backup,1")) {
      check(records->size() == expected, "one backup record per id");
      for (const auto& r : *records) check(r.failCount >= 0, "fail counts are not negative");
    }
  }
  (void)scripts::parseSeconds(reply);
  (void)scripts::isAutomationDenied(reply);
  std::string withoutNul(reply);
  std::erase(withoutNul, '\0');
  const std::string escaped = scripts::escape(reply);
  check(escaped.find('\0') == std::string::npos, "no NUL reaches a script");
  check(unescape(escaped) == withoutNul, "escaping undoes to the text");

  // The store reading the same reply as the answer to its scripts.
  AppleNotesEnvironment env;
  env.titleForId = [](const std::string&) { return std::optional<std::string>(); };
  env.idReplaced = [](const std::string&, const std::string&) {};
  env.storeMedia = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
  env.logWarning = [](std::string_view) {};
  AppleNotesStore store(std::make_shared<ReplyRunner>((mode & 0x80) ? 1 : 0, reply), env);
  switch (mode % 8) {
    case 0: (void)store.listNotes(mode & 0x40 ? 3 : 0); break;
    case 1: (void)store.body(kIds[0]); break;
    case 2: (void)store.plainTexts(kIds); break;
    case 3: check(store.bodies(kIds).size() <= kIds.size(), "bodies only for the ids asked"); break;
    case 4: check(store.attachmentCounts(kIds).size() <= kIds.size(), "counts only for the ids asked"); break;
    case 5: (void)store.searchNotes("plan"); break;
    case 6: (void)store.findNotes({kIds[0]}, {"Plan"}); break;
    default: (void)store.createNote("Plan", "<div>x</div>"); break;
  }
  return 0;
}
