/*
 * Tests capturing a desktop selection and backing up exported files. ScriptedSource plays the
 * platform selection source: it reports a fixed front app, returns whatever copy result or
 * accessible text a test sets, and logs which window each read or copy targeted. DesktopSelection
 * turns that copy result into an ordered list of flavours. The backup fixture builds a media
 * librarian and an attachment backup index on a fake clock inside a temporary home, and checks
 * that backUpExportedFile records only a non-empty regular file.
 */
#include "shell/export_action.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "media/media_librarian.h"
#include "notes/attachment_backup_index.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using Kind = exports::SelectionContent::Kind;

struct ScriptedSource : platform::SelectionSource {
  platform::CopyResult copied;
  std::optional<std::string> accessible;
  std::vector<uint64_t> asked;  // the window each call was about
  // Every call reports window 42, so asked gains one 42 per read or copy; the pid and name are
  // never checked.
  platform::FrontAppSnapshot frontApp() override { return {.pid = 7, .name = "Writer", .window = 42}; }
  std::optional<std::string> readSelection(const platform::FrontAppSnapshot& app) override {
    asked.push_back(app.window);
    return accessible;
  }
  platform::CopyResult copySelection(const platform::FrontAppSnapshot& app) override {
    asked.push_back(app.window);
    return copied;
  }
};

// Reduces the flavours to their kinds, so a case compares only their order and not their payloads.
std::vector<Kind> kinds(const std::vector<exports::SelectionContent>& flavours) {
  std::vector<Kind> out;
  for (const auto& f : flavours) out.push_back(f.kind);
  return out;
}

// HTML is read before RTF, which is only a stand-in when no HTML came; text
// always follows; a copy with no text of any kind is "nothing copied".
TEST(DesktopSelection, OffersHtmlThenRtfThenTextFromTheCopy) {
  const std::optional<std::string> none;
  // want is nullopt where copySelection must return nothing; otherwise it lists the kinds in their
  // expected order.
  struct Case {
    std::optional<std::string> text, html, rtf, link;
    std::optional<std::vector<Kind>> want;
  } cases[] = {
      {"Bold words", "<b>Bold</b> words", none, none, {{Kind::Html, Kind::PlainText}}},
      {"Bold words", none, "{\\rtf1 \\b Bold\\b0  words}", none, {{Kind::Rtf, Kind::PlainText}}},
      {"Bold words", "<b>Bold</b> words", "{\\rtf1 x}", none, {{Kind::Html, Kind::PlainText}}},
      {"plain", none, none, "https://example.com/", {{Kind::PlainText}}},
      {none, "<p>only markup</p>", none, none, {{Kind::Html}}},
      {"", "", "", none, std::nullopt},
      {none, none, none, "https://example.com/", std::nullopt},
  };
  // The fourth case shows that a pasteboard link adds no flavour, and the sixth that empty strings
  // count as absent, so the all-empty copy and the link-only copy both give nullopt.
  for (const auto& c : cases) {
    auto source = std::make_shared<ScriptedSource>();
    // Each case gets a fresh source, so copied fields never carry over from one case to the next.
    source->copied = {.text = c.text, .pasteboardLink = c.link, .html = c.html, .rtf = c.rtf};
    DesktopSelection selection(source);
    auto flavours = selection.copySelection();
    // Presence is checked first so the kind comparison runs only when both sides hold a list; the
    // streamed text names the failing case, with "-" for a case with no text.
    ASSERT_EQ(flavours.has_value(), c.want.has_value()) << c.text.value_or("-");
    if (flavours) {
      EXPECT_EQ(kinds(*flavours), *c.want) << c.text.value_or("-");
    }
  }
  auto source = std::make_shared<ScriptedSource>();
  source->accessible = "selected through accessibility";
  DesktopSelection selection(source);
  EXPECT_EQ(selection.accessibleSelection(), "selected through accessibility");
  selection.setClipboardText("ignored");  // the user's clipboard stays as it was
  (void)selection.copySelection();
  // One accessibility read and one copy, both aimed at the front window 42; setClipboardText added
  // no entry to the log.
  EXPECT_EQ(source->asked, (std::vector<uint64_t>{42, 42}));
  EXPECT_FALSE(DesktopSelection(nullptr).copySelection());
}

class ExportBackupTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::FakeScheduler clock;
  // Declared after home, so home.path() is already valid when this initialiser runs; reordering
  // the members would break that.
  fs::path indexFile = home.path() / "index.json";
  std::shared_ptr<media::MediaLibrarian> library =
      std::make_shared<media::MediaLibrarian>(clock.createQueue("media"), clock);
  std::shared_ptr<notes::AttachmentBackupIndex> index =
      std::make_shared<notes::AttachmentBackupIndex>(indexFile, std::make_shared<SerialQueue>("test.index"), clock);

  // Drains work still queued on the fake clock while the library and index still exist, since
  // members are destroyed only after TearDown.
  void TearDown() override { clock.runUntilIdle(); }
};

TEST_F(ExportBackupTest, StoresTheDocumentAndRecordsItButSkipsEmptyFilesAndPackages) {
  const fs::path folder = home.path() / "Desktop" / "CorvaneFiles";
  // A directory named like a document; backing it up must add no entry.
  fs::create_directories(folder / "Artifact_2025-03-07_14-05-09.rtfd");
  ASSERT_TRUE(writeFileAtomic(folder / "Artifact_2025-03-07_14-05-09.pdf", "%PDF-1.5 bytes"));
  ASSERT_TRUE(writeFileAtomic(folder / "Artifact_2025-03-07_14-05-10.txt", ""));

  backUpExportedFile(folder / "Artifact_2025-03-07_14-05-09.pdf", *library, *index);
  backUpExportedFile(folder / "Artifact_2025-03-07_14-05-10.txt", *library, *index);
  backUpExportedFile(folder / "Artifact_2025-03-07_14-05-09.rtfd", *library, *index);
  backUpExportedFile(folder / "missing.docx", *library, *index);

  auto entries = index->entries();
  // Only the PDF is recorded: the empty text file, the directory and the missing file leave the
  // index unchanged.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Artifact_2025-03-07_14-05-09.pdf");
  EXPECT_EQ(entries[0].source, notes::AttachmentBackupIndex::Source::Export);
  // The token keeps the export's extension and names the stored copy inside the media directory,
  // whose bytes must match the original.
  EXPECT_TRUE(entries[0].token.ends_with(".pdf"));
  EXPECT_EQ(*readFile(media::mediaDirectory() / entries[0].token), "%PDF-1.5 bytes");
}

}  // namespace
}  // namespace corvane::shell
