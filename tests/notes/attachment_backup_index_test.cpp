/*
 * Tests AttachmentBackupIndex, which appends entries to a JSON file and keeps the previous version
 * as a .bak copy, both written with mode 0600. When the main file does not parse, reads fall back
 * to the copy. A file changed from outside is read again before the next append, and entries that
 * are not objects or carry an unknown source are dropped. NUL bytes left at the end of the file
 * are ignored, and appends go in front of them.
 */
#include "notes/attachment_backup_index.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::notes {
namespace {

namespace fs = std::filesystem;

class AttachmentBackupIndexTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeScheduler clock;
  // The "sub" folder does not exist yet, so the first record must create it.
  fs::path file = dir.path() / "sub" / "attachment-backup-index.json";
  fs::path backup = dir.path() / "sub" / "attachment-backup-index.json.bak";
  // index is declared last so that dir, clock and both paths exist before it is constructed.
  AttachmentBackupIndex index{file, std::make_shared<SerialQueue>("test.index"), clock};
};

TEST_F(AttachmentBackupIndexTest, AppendsKeepsThePreviousFileAndWritesPrivately) {
  index.record("a.jpg", "Trip \u2014 attachment backup", AttachmentBackupIndex::Source::Attachment);
  index.record("b.html", "note \u2014 table backup", AttachmentBackupIndex::Source::Table);
  index.record("c.pdf", "Report", AttachmentBackupIndex::Source::Export);
  auto entries = index.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].token, "c.pdf");
  EXPECT_EQ(entries[0].backedUpAt.size(), 20u);  // 2025-03-01T09:30:12Z
  EXPECT_EQ(entries[0].backedUpAt.back(), 'Z');
  EXPECT_EQ(testing::modeOf(file) & 0777, 0600u);
  EXPECT_EQ(testing::modeOf(backup) & 0777, 0600u);
  // The copy holds the state before the last rewrite: two entries out of three.
  auto previous = decodeBackupIndex(*readFile(backup));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->size(), 2u);
  auto text = *readFile(file);
  EXPECT_NE(text.find("\"source\":\"table\""), std::string::npos);
  EXPECT_NE(text.find("{\"token\":\"a.jpg\",\"label\""), std::string::npos);
}

TEST_F(AttachmentBackupIndexTest, DamagedIndexFallsBackToItsCopy) {
  index.record("a.jpg", "A", AttachmentBackupIndex::Source::Attachment);
  index.record("b.jpg", "B", AttachmentBackupIndex::Source::Attachment);
  index.flush();
  ASSERT_TRUE(writeFileAtomic(file, "[{\"token\": broken"));
  auto entries = index.entries();
  // After a and b were flushed, the copy holds only [a], and that is what the damaged file falls
  // back to.
  ASSERT_EQ(entries.size(), 1u);  // the copy made before the last rewrite
  EXPECT_EQ(entries[0].token, "a.jpg");
  // The next record builds on the copy and leaves the copy as it was.
  index.record("c.jpg", "C", AttachmentBackupIndex::Source::Attachment);
  entries = index.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].token, "c.jpg");
  // The copy still holds one entry, so the damaged file was not copied over it.
  EXPECT_EQ(decodeBackupIndex(*readFile(backup))->size(), 1u);
}

TEST_F(AttachmentBackupIndexTest, ChangesMadeByOthersAreReadAgain) {
  index.record("a.jpg", "A", AttachmentBackupIndex::Source::Attachment);
  index.flush();
  ASSERT_TRUE(writeFileAtomic(file, "[\n  {\"token\": \"x.jpg\", \"label\": \"X\", \"source\": \"export\", "
                                    "\"backedUpAt\": \"t\"}, 5, {\"token\": \"y\", \"source\": \"bogus\"}\n]\n"));
  index.record("b.jpg", "B", AttachmentBackupIndex::Source::Attachment);
  auto entries = index.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].token, "x.jpg");
  // b.jpg is appended to the re-read content, not to the cached [a.jpg].
  EXPECT_EQ(entries[1].token, "b.jpg");
}

TEST_F(AttachmentBackupIndexTest, AnIndexEndingInNulBytesKeepsEveryLaterEntry) {
  // A crash can leave a file's tail zeroed. Such a file still reads (the JSON
  // reader stops at the NUL); appends go before the zeros, never after them,
  // where every later entry would be invisible.
  index.record("a.jpg", "A", AttachmentBackupIndex::Source::Attachment);
  index.flush();
  const std::string whole = *readFile(file);
  for (const std::string& tail : {std::string(1, '\0'), std::string(64, '\0'), std::string("\0\0]\0,{\"x\":1}", 11),
                                  std::string("\n\0  ", 4)}) {
    SCOPED_TRACE(::testing::PrintToString(tail));
    // Each pass resets the file to the single a.jpg entry plus a tail, so the count starts at 1
    // every time.
    ASSERT_TRUE(writeFileAtomic(file, whole + tail));
    ASSERT_EQ(index.entries().size(), 1u);
    index.record("b.jpg", "B", AttachmentBackupIndex::Source::Attachment);
    index.record("c.jpg", "C", AttachmentBackupIndex::Source::Attachment);
    auto entries = index.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].token, "c.jpg");
    // After the appends, no NUL remains anywhere in the file.
    EXPECT_EQ(readFile(file)->find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::notes
