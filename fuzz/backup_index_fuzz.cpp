// "attachment-backup-index.json": decoding keeps what it can use and never
// fails on an array. An append keeps the file's text as its ".bak" copy and
// adds one entry, so every entry read before is read after it, with the new
// one last.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/files.h"
#include "core/queue.h"
#include "fuzz_check.h"
#include "notes/attachment_backup_index.h"

using corvane::fuzzing::check;
using namespace corvane;
using Index = corvane::notes::AttachmentBackupIndex;

namespace {

void put(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = notes::decodeBackupIndex(text);
  if (!decoded) return 0;

  static const auto file = corvane::fuzzing::privateHome() / "attachment-backup-index.json";
  static const auto backup = std::filesystem::path(file.string() + ".bak");
  std::error_code ec;
  std::filesystem::remove(backup, ec);
  put(file, text);
  static const auto queue = std::make_shared<SerialQueue>("fuzz.index");
  Index index(file, queue, systemClock());
  index.record("fuzz.png", "label", Index::Source::Table);
  auto after = index.entries();
  check(!after.empty() && after.back().token == "fuzz.png", "the new entry is read back last");
  check(after.size() == decoded->size() + 1, "an append keeps every earlier entry");
  for (size_t i = 0; i < decoded->size(); ++i) check(after[i] == (*decoded)[i], "earlier entries unchanged");
  auto kept = readFile(backup);
  check(kept && *kept == text, "the previous text is kept as the backup");
  return 0;
}
