/*
 * Checks selection export end to end: where the export folder lives and how it is shown, writing
 * each format with unique names, spotting formatting, building a request from clipboard flavours,
 * picker keys, and the ExportService flow. The service runs against fakes. FakeDesktop only queues
 * background and main work until drain() runs it, and it logs every visible effect. FakeSource
 * hands back canned selections. FakePicker keeps the pick and cancel callbacks so a test can fire
 * them later. The service tests therefore follow the order saveSelection, drain, pick or cancel,
 * drain.
 */
#include "export/selection_export.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/files.h"
#include "export/auto_format.h"
#include "export_fixtures.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::exports {
namespace {

using corvane::testing::IsOk;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
namespace fs = std::filesystem;

// With no user-dirs file the export folder is Desktop/CorvaneFiles under the home. Once the file
// exists, desktopFolder takes XDG_DESKTOP_DIR from it and expands $HOME.
TEST(ExportFolder, DesktopFromUserDirsElseHome) {
  TempHome home;
  EXPECT_EQ(exportFolder(), home.path() / "Desktop" / "CorvaneFiles");
  // Comment lines and other XDG keys are skipped, so only the desktop entry decides the result.
  home.write(".config/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(desktopFolder(), home.path() / "Schreibtisch");
  home.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  EXPECT_EQ(desktopFolder(), fs::path("/srv/desk"));
  // A value that resolves to the home itself is not used as the desktop; the default home/Desktop
  // is returned instead.
  home.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  EXPECT_EQ(desktopFolder(), home.path() / "Desktop");
}

// folderForDisplay swaps the home prefix for "~" only when the path, with ".." collapsed, lies
// inside the home. "<home>-other" shares the home's characters but is a sibling, so the check goes
// by path components rather than string prefix.
TEST(ExportFolder, ShownFromTheHomeWhenInsideIt) {
  TempHome home;
  const fs::path h = home.path();
  struct Case {
    fs::path folder;
    std::string shown;
  } cases[] = {
      {h / "Desktop" / "CorvaneFiles", "~/Desktop/CorvaneFiles"},
      {h / "Schreibtisch" / "CorvaneFiles", "~/Schreibtisch/CorvaneFiles"},
      {h / "x" / ".." / "Desktop" / "CorvaneFiles", "~/Desktop/CorvaneFiles"},
      {"/srv/desk/CorvaneFiles", "/srv/desk/CorvaneFiles"},
      {h.string() + "-other/CorvaneFiles", h.string() + "-other/CorvaneFiles"},  // a sibling sharing the prefix
  };
  for (const auto& c : cases) EXPECT_EQ(folderForDisplay(c.folder), c.shown) << c.folder;
}

// The rich text is a single unstyled run holding the same text as plain, so any formatting in the
// output can only come from autoFormat.
ExportRequest request(std::string plain, std::string ext, bool autoFormat = true) {
  ExportRequest r;
  r.rich.append(plain, RunStyle{});
  r.plain = std::move(plain);
  r.extension = std::move(ext);
  r.autoFormat = autoFormat;
  return r;
}

TEST(ExportDocument, WritesEachFormatWithoutOverwriting) {
  TempDir dir;
  const fs::path folder = dir.path() / "Desk" / "CorvaneFiles";
  const std::string base = "Artifact_2025-03-07_14-05-09";
  // With autoFormat on, the first line becomes a "# " heading and a final newline is added. The
  // txt export below is written byte for byte.
  auto md = exportDocument(request("Meeting Notes\n\n- a\n- b", "md"), folder, uniqueBaseName(folder, base));
  ASSERT_THAT(md, IsOk());
  EXPECT_EQ(md->filename(), base + ".md");
  EXPECT_EQ(readFile(*md).value(), "# Meeting Notes\n\n- a\n- b\n");
  auto txt = exportDocument(request("Meeting Notes\n\n- a", "txt"), folder, uniqueBaseName(folder, base));
  ASSERT_THAT(txt, IsOk());
  // The base is already taken by the .md file, so "-2" is appended even though the extension
  // differs; uniqueness is judged on the stem alone.
  EXPECT_EQ(txt->filename(), base + "-2.txt");
  EXPECT_EQ(readFile(*txt).value(), "Meeting Notes\n\n- a");
  // After ".md" and "-2.txt" exist, the next free stem is "-3".
  EXPECT_EQ(uniqueBaseName(folder, base), base + "-3");

  // Word: the images go beside the document under the document's name.
  ExportRequest withImage = request("x", "docx", false);
  // autoFormat is off here, so only the attachment run affects the output.
  auto png = std::make_shared<Attachment>();
  png->bytes = testing::smallPng();
  withImage.rich.appendAttachment(png, RunStyle{});
  auto docx = exportDocument(withImage, folder, uniqueBaseName(folder, base));
  ASSERT_THAT(docx, IsOk());
  EXPECT_EQ(docx->filename(), base + "-3.docx");
  // A Word document's images are written beside it as <stem>_image1.png rather than only inside
  // the document.
  EXPECT_TRUE(fs::exists(folder / (base + "-3_image1.png")));
  // Rich text with an image becomes a package.
  withImage.extension = "rtf";
  auto rtfd = exportDocument(withImage, folder, uniqueBaseName(folder, base));
  ASSERT_THAT(rtfd, IsOk());
  // Rich text with an attachment is written as a ".rtfd" directory, with the text in TXT.rtf.
  EXPECT_EQ(rtfd->filename(), base + "-4.rtfd");
  EXPECT_TRUE(fs::exists(*rtfd / "TXT.rtf"));
  // Exported files get mode 0644.
  EXPECT_EQ(corvane::testing::modeOf(*md), 0644u);
}

// Here the folder path is a regular file. Every format must fail with a non-empty message and must
// leave no partial file next to it.
TEST(ExportDocument, FailsCleanlyWhenTheFolderIsAFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "CorvaneFiles";
  ASSERT_THAT(writeFileAtomic(folder, "not a folder", 0644), IsOk());
  for (auto ext : {"pdf", "docx", "rtf", "md", "txt"}) {
    auto r = exportDocument(request("Some text.", ext), folder, "Artifact_x");
    ASSERT_FALSE(r.has_value()) << ext;
    EXPECT_FALSE(r.message().empty());
  }
  // Only the blocking file remains in the parent directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// savedLabel skips leading blanks and newlines and joins at most the first two words with one
// space. If the text has no words, it returns the fallback stem.
TEST(ExportDocument, SavedLabelIsTheFirstTwoWords) {
  EXPECT_EQ(savedLabel("  Meeting\n Notes today", "stem"), "Meeting Notes");
  EXPECT_EQ(savedLabel("Supercalifragilistic expialidocious", "stem"), "Supercalifragilistic");
  EXPECT_EQ(savedLabel(" \n", "Artifact_1"), "Artifact_1");
}

TEST(HasFormatting, PlainTextIsNotFormatted) {
  RichText plain;
  RunStyle big;
  big.size = 18;
  plain.append("one font, first run has no previous font", big);
  EXPECT_FALSE(hasFormatting(plain));
  EXPECT_FALSE(hasFormatting(RichText()));
  RunStyle black;
  black.color = Color::black();
  black.size = 18;
  // An explicit black colour counts the same as no colour, and one uniform non-default size is not
  // formatting either.
  plain.append(" black", black);
  EXPECT_FALSE(hasFormatting(plain));

  // Builds two runs, a default one and one with a single attribute changed. Any such difference
  // between runs counts as formatting.
  auto formatted = [](auto change) {
    RichText rt;
    rt.append("a ", RunStyle{});
    RunStyle s;
    change(s);
    rt.append("b", s);
    return hasFormatting(rt);
  };
  EXPECT_TRUE(formatted([](RunStyle& s) { s.weight = 700; }));
  EXPECT_TRUE(formatted([](RunStyle& s) { s.italic = true; }));
  EXPECT_TRUE(formatted([](RunStyle& s) { s.size = 14; }));
  EXPECT_TRUE(formatted([](RunStyle& s) { s.fontName = "Georgia"; }));
  EXPECT_TRUE(formatted([](RunStyle& s) { s.link = "https://x"; }));
  EXPECT_TRUE(formatted([](RunStyle& s) { s.paragraph = std::make_shared<ParagraphStyle>(); }));
  EXPECT_TRUE(formatted([](RunStyle& s) { s.color = Color{1, 0, 0, 1}; }));
  EXPECT_TRUE(formatted([](RunStyle& s) { s.underline = true; }));
}

TEST(MakeExportRequest, TakesTheFirstFlavourWithText) {
  using K = SelectionContent::Kind;
  // The HTML flavour is used even though the plain flavour is listed first. plain becomes the
  // HTML's text, and autoFormat is off because the formatting comes from the source.
  auto r = makeExportRequest({{K::PlainText, "Meeting Notes\n\n- a"}, {K::Html, "<b>Bold</b> words"}}, "md");
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->autoFormat);
  EXPECT_EQ(r->plain, "Bold words");
  EXPECT_EQ(AutoFormat::richTextToMarkdown(r->rich), "**Bold** words\n");
  // An unreadable richer flavour falls back to the plain one.
  r = makeExportRequest({{K::Rtf, "{\\rtf1" + std::string(2000, '{')}, {K::PlainText, "plain"}}, "txt");
  // The 2000 open braces make the RTF unreadable, so the plain flavour is used instead, and it
  // gets autoFormat.
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->autoFormat);
  // An image flavour carries no text, and the plain flavour is empty, so nothing is exportable.
  EXPECT_THAT(makeExportRequest({{K::Image, "\x89PNG"}, {K::PlainText, ""}}, "pdf"),
              corvane::testing::FailedWith("Nothing selected"));
  // When the unreadable RTF is the only flavour, there is no fallback and its nesting error is
  // returned.
  EXPECT_THAT(makeExportRequest({{K::Rtf, "{\\rtf1" + std::string(2000, '{')}}, "pdf"),
              corvane::testing::FailedWith("The rich text is nested too deeply to export."));
}

// Digits 1 to 5 pick pdf, docx, txt, rtf and md in that order, and Escape closes the picker. Any
// other input, including "0", "6", letters and an empty string, passes through with no extension.
TEST(PickerKeys, NumbersPickEscapeClosesOthersPass) {
  struct {
    const char* chars;
    bool escape;
    PickerKey::Action action;
    std::string_view ext;
  } cases[] = {
      {"1", false, PickerKey::Action::Pick, "pdf"},  {"2", false, PickerKey::Action::Pick, "docx"},
      {"3", false, PickerKey::Action::Pick, "txt"},  {"4", false, PickerKey::Action::Pick, "rtf"},
      {"5", false, PickerKey::Action::Pick, "md"},   {"6", false, PickerKey::Action::PassThrough, ""},
      {"0", false, PickerKey::Action::PassThrough, ""}, {"a", false, PickerKey::Action::PassThrough, ""},
      {"", false, PickerKey::Action::PassThrough, ""},  {"", true, PickerKey::Action::Close, ""},
  };
  for (const auto& c : cases) {
    PickerKey k = pickerKeyAction(c.chars, c.escape);
    EXPECT_EQ(k.action, c.action) << c.chars;
    EXPECT_EQ(k.extension, c.ext) << c.chars;
  }
}

// advance moves the wall and monotonic clocks together. The wall clock starts at a fixed instant,
// so stamp() is stable.
class FakeClock : public Clock {
 public:
  WallTime now() const override { return wall; }
  MonoTime monotonicNow() const override { return mono; }
  void advance(std::chrono::milliseconds d) {
    wall += d;
    mono += d;
  }
  WallTime wall = fromUnixSeconds(1741356309);
  MonoTime mono{std::chrono::hours(1)};
};

class FakeDesktop : public ExportDesktop {
 public:
  bool onboarding = false, trusted = true, backup = true;
  // Each entry is prefixed by its kind (window, event, hud ok/fail, notice), so tests can compare
  // the whole sequence.
  std::vector<std::string> log;  // everything the user would see, in order
  std::deque<std::function<void()>> background, main;
  std::vector<fs::path> backups;
  int documents = 0;

  bool onboardingActive() override { return onboarding; }
  bool accessibilityTrusted() override { return trusted; }
  void showMainWindow() override { log.push_back("window"); }
  void emitEvent(std::string_view name, std::string_view payload) override {
    log.push_back("event " + std::string(name) + " " + std::string(payload));
  }
  void showStatus(const std::string& text, bool success) override {
    log.push_back(std::string(success ? "hud ok " : "hud fail ") + text);
  }
  void postNotice(const std::string& title, const std::string& body) override { log.push_back("notice " + title + " | " + body); }
  void recordDocument() override { ++documents; }
  void backupExport(const fs::path& file) override { backups.push_back(file); }
  bool backupEnabled() override { return backup; }
  void runInBackground(std::function<void()> work) override { background.push_back(std::move(work)); }
  void runOnMain(std::function<void()> work) override { main.push_back(std::move(work)); }
  // Background work runs before main work, and the queues are checked again after every job. Work
  // queued by a job therefore runs in the same drain, and the loop ends only when both queues are
  // empty.
  void drain() {
    while (!background.empty() || !main.empty()) {
      auto& q = !background.empty() ? background : main;
      auto f = std::move(q.front());
      q.pop_front();
      f();
    }
  }
};

class FakeSource : public SelectionSource {
 public:
  std::optional<std::vector<SelectionContent>> copied;
  std::optional<std::string> accessible;
  std::string clipboard;
  int copies = 0;
  // copies counts every capture attempt, which shows whether debouncing or an early stop skipped
  // the capture. nullopt stands for a copy that produced nothing.
  std::optional<std::vector<SelectionContent>> copySelection() override {
    ++copies;
    return copied;
  }
  std::optional<std::string> accessibleSelection() override { return accessible; }
  void setClipboardText(const std::string& text) override { clipboard = text; }
};

class FakePicker : public FormatPicker {
 public:
  std::function<void(std::string_view)> pick;
  std::function<void()> cancel;
  int shown = 0;
  // Stores the callbacks instead of calling them; the test decides when to pick or cancel.
  void show(std::function<void(std::string_view)> onPick, std::function<void()> onCancel) override {
    ++shown;
    pick = std::move(onPick);
    cancel = std::move(onCancel);
  }
};

struct ServiceFixture : ::testing::Test {
  TempHome home;  // the notice names the folder inside it
  fs::path folder = home.path() / "Desktop" / "CorvaneFiles";
  FakeClock clock;
  FakeDesktop desktop;
  FakeSource source;
  FakePicker picker;
  // The folder provider reads the member at call time, so a test may change folder after the
  // service is built.
  ExportService service{desktop, source, picker, clock, [this] { return folder; }};
  fs::path file(const std::string& name) { return folder / name; }
  // The clock does not move between the export and this call, so this gives the base name the
  // service used.
  std::string stamp() { return artifactBaseName(clock.now()); }
};

// A press under half a second after the previous press is dropped, and an ignored press also
// restarts the window. The third press is 600 ms after the first but only 300 ms after the second,
// so it is dropped too.
TEST_F(ServiceFixture, PressesCloserThanHalfASecondAreIgnored) {
  source.copied = std::vector<SelectionContent>{{SelectionContent::Kind::PlainText, "x"}};
  service.saveSelection();
  clock.advance(std::chrono::milliseconds(300));
  service.saveSelection();
  clock.advance(std::chrono::milliseconds(300));
  service.saveSelection();  // 0.6 s after the first, 0.3 s after the last
  desktop.drain();
  EXPECT_EQ(source.copies, 1);
  // 600 ms after the last press, the window has passed and a second capture happens.
  clock.advance(std::chrono::milliseconds(600));
  service.saveSelection();
  desktop.drain();
  EXPECT_EQ(source.copies, 2);
}

// Onboarding and a missing accessibility permission each end the flow before copySelection is
// called.
TEST_F(ServiceFixture, OnboardingAndPermissionStopBeforeCapture) {
  desktop.onboarding = true;
  service.saveSelection();
  desktop.onboarding = false;
  desktop.trusted = false;
  clock.advance(std::chrono::seconds(1));
  service.saveSelection();
  desktop.drain();
  EXPECT_EQ(source.copies, 0);
  // The onboarding case only emits an onboarding event. The permission case shows the main window
  // first, then asks for the accessibility permission.
  EXPECT_EQ(desktop.log, (std::vector<std::string>{"event onboard:action null", "window",
                                                   "event perm:needed {\"kind\":\"accessibility\"}"}));
}

TEST_F(ServiceFixture, PickedMarkdownIsWrittenAndReported) {
  source.copied = std::vector<SelectionContent>{{SelectionContent::Kind::PlainText, "Meeting Notes\n\n- a\n- b"}};
  service.saveSelection();
  desktop.drain();
  ASSERT_EQ(picker.shown, 1);
  picker.pick("md");
  desktop.drain();
  const std::string name = stamp() + ".md";
  EXPECT_EQ(readFile(file(name)).value(), "# Meeting Notes\n\n- a\n- b\n");
  // The status shows the first two words of the text. The notice names the file, the folder as
  // shown with "~", and the upper-cased extension. An onboarding event follows a successful save.
  EXPECT_EQ(desktop.log, (std::vector<std::string>{
                             "hud ok \xE2\x9C\x93 Saved Meeting Notes",
                             "notice \xE2\x9C\x93 Saved " + name + " | Exported to ~/Desktop/CorvaneFiles as MD.",
                             "event onboard:action null"}));
  // A successful save records one document and backs up exactly the written file.
  EXPECT_EQ(desktop.documents, 1);
  EXPECT_EQ(desktop.backups, std::vector<fs::path>{file(name)});
}

// With no copied content, the accessible selection is used and also placed on the clipboard.
TEST_F(ServiceFixture, AccessibleSelectionIsTheFallbackAndCancelWritesNothing) {
  source.accessible = "from the accessibility bus";
  desktop.backup = false;
  service.saveSelection();
  desktop.drain();
  EXPECT_EQ(source.clipboard, "from the accessibility bus");
  ASSERT_EQ(picker.shown, 1);
  picker.cancel();
  desktop.drain();
  // Cancelling creates no folder and shows nothing.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(desktop.log.empty());
}

TEST_F(ServiceFixture, NothingSelectedAndFailuresAreReported) {
  service.saveSelection();  // no clipboard change, no accessible text
  desktop.drain();
  source.copied = std::vector<SelectionContent>{{SelectionContent::Kind::Image, "\x89PNG"}};
  // The clock moves on before each new press so the debounce does not swallow it.
  clock.advance(std::chrono::seconds(1));
  service.saveSelection();
  desktop.drain();
  EXPECT_EQ(picker.shown, 0);
  // Both cases report the same failure, and the picker is never shown.
  EXPECT_EQ(desktop.log, (std::vector<std::string>{"hud fail \xE2\x9C\x95 Nothing selected", "hud fail \xE2\x9C\x95 Nothing selected"}));

  desktop.log.clear();
  fs::create_directories(folder.parent_path());
  // The export folder's path is taken by a regular file, so writing the pdf must fail.
  ASSERT_THAT(writeFileAtomic(folder, "a file", 0644), IsOk());
  source.copied = std::vector<SelectionContent>{{SelectionContent::Kind::PlainText, "text"}};
  clock.advance(std::chrono::seconds(1));
  service.saveSelection();
  desktop.drain();
  picker.pick("pdf");
  desktop.drain();
  ASSERT_EQ(desktop.log.size(), 2u);
  EXPECT_EQ(desktop.log[0], "hud fail \xE2\x9C\x95 Export failed");
  // A failed export shows a failing status, posts a notice whose body is not checked here, and
  // records no document.
  EXPECT_TRUE(desktop.log[1].starts_with("notice \xE2\x9C\x97 Export failed | ")) << desktop.log[1];
  EXPECT_EQ(desktop.documents, 0);
}

}  // namespace
}  // namespace corvane::exports
