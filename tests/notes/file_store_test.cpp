/*
 * Tests FileStore, which keeps each note as a "<id>.md" Markdown file in a notes folder, and the
 * free functions beside it that check and derive ids, rewrite titles, recognise the store's own
 * writes and save pasted images. The fixture binds a store to a Vault folder before SetUp creates
 * that folder, so building a FileStore must not need the folder to exist. Most tests put raw files
 * in place with put and setModified, bypassing the store. They then check what listing, reading,
 * writing, renaming, searching and deleting do with those files, including links, bad names, size
 * limits and writers running at the same time.
 */
#include "notes/file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "platform/trash.h"
#include "records/notices.h"
#include "records/notification_log.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"
#include "testing/without_permission_override.h"

namespace corvane::notes {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailedWith;
using corvane::testing::HasValue;
using corvane::testing::IsOk;
using ::testing::ElementsAre;

class FileStoreTest : public ::testing::Test {
 protected:
  corvane::testing::TempHome home;
  // Members start in declaration order, so vault is set before store is built from it.
  fs::path vault = home.path() / "Vault";
  FileStore store{vault};

  void SetUp() override { fs::create_directories(vault); }

  // Writes the bytes as given, in binary mode so there is no newline translation. The ofstream is
  // a temporary, so it closes when the statement ends, before the store looks at the file.
  void put(const std::string& fileName, const std::string& text) const {
    std::ofstream(vault / fileName, std::ios::binary) << text;
  }
  std::string read(const std::string& fileName) const {
    std::ifstream in(vault / fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sets both the access time and the modification time to the given second. The ordering tests
  // depend on these times.
  void setModified(const std::string& fileName, time_t seconds) const {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes((vault / fileName).c_str(), times), 0);
  }
  // A limit of 0 lists every note (five notes come back from listNotes(0) below, three from
  // listNotes(3)). EXPECT is used here instead of ASSERT because the helper returns a value; on
  // failure it returns an empty list.
  std::vector<std::string> listedIds() {
    std::vector<std::string> ids;
    auto notes = store.listNotes(0);
    EXPECT_TRUE(notes.has_value());
    if (notes)
      for (const Note& n : *notes) ids.push_back(n.id);
    return ids;
  }
};

// Each added "語" is three bytes in UTF-8, so the loop stops at 84 characters, which is 252 bytes.
// Keeping 249 bytes keeps 83 whole characters, and adding "xy" gives 251.
TEST(NoteIdRule, AcceptsTheFileNamesRealVaultsUse) {
  // A file name holds 255 bytes: ids up to 252 (the rest is ".md").
  std::string longest;
  while (longest.size() + 3 <= 252) longest += "語";  // 252 bytes
  std::string cut = longest.substr(0, 249) + "xy";     // 251 bytes
  // Between them, the cases show the rule rejects an empty id, a path separator, a leading dot, a
  // newline, DEL and invalid UTF-8, but allows a tab, spaces, a leading '-' or '_' and any script.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"shopping-list", true},
      {"A.b_c-1", true},
      {"a..b", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), true},  // 43 CJK characters and more were once refused
      {cut, true},
      {longest, true},
      {longest + "z", false},  // 253 bytes
      {"Meeting notes", true},
      {"café", true},
      {"会議メモ 2024", true},
      {"Заметки", true},
      {"ملاحظات", true},
      {"🦊 ideas", true},
      {"e\u0301te\u0301", true},  // combining marks
      {"%41", true},
      {"-x", true},
      {"_x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {".hidden", false},
      {"abc\n", false},
      {"tab\there", true},  // other editors write such names
      {"del\x7f", false},
      {"c1\xC2\x85", false},  // U+0085, a C1 control
      {"Caf\xE9", false},      // not UTF-8
      {std::string(253, 'x'), false},
  };
  // The id is printed on failure, because a bare false would not say which case failed.
  for (const auto& [id, valid] : cases) EXPECT_EQ(isWellFormedNoteId(id), valid) << "id: " << id;
}

// Notices go through a fake queue, so they are delivered only when the scheduler runs. That is why
// the log is read only after runUntilIdle.
TEST_F(FileStoreTest, NoteFilesWhoseNamesCannotBeIdsAreReportedOnceNotHiddenSilently) {
  corvane::testing::FakeScheduler scheduler;
  std::vector<std::string> panel;
  records::setNoticeQueueForTesting(scheduler.createQueue("com.corvane.notices"));
  records::installStatusPanel([&](const std::string& text, bool) { panel.push_back(text); });

  put("ok.md", "Ok");
  put("line\nbreak.md", "A");
  put("Caf\xE9.md", "B");
  put(".hidden.md", "C");  // hidden by the usual rule, not reported
  // ".hidden.md" is left out of the listing but not counted, so the notice below names two files,
  // not three.
  EXPECT_THAT(listedIds(), ElementsAre("ok"));
  EXPECT_THAT(listedIds(), ElementsAre("ok"));  // the same set is not told twice
  scheduler.runUntilIdle();
  // Notices write to the data directory's log.
  records::NotificationLog log;
  auto told = log.read();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(panel, ElementsAre("Some notes are not shown"));
  EXPECT_THAT(told[0].text, ::testing::HasSubstr("2 files in the notes folder"));
  // In the notice, the invalid byte shows as a replacement character and the newline as '?'.
  EXPECT_THAT(told[0].text, ::testing::HasSubstr("\"Caf\uFFFD.md\", \"line?break.md\""));

  // Renamed by the user: the note appears and nothing more is said; a new
  // bad name is told again.
  fs::rename(vault / "line\nbreak.md", vault / "line break.md");
  fs::rename(vault / "Caf\xE9.md", vault / "Café.md");
  // With both files renamed, the listing has "ok", "line break" and "Café". The new
  // control-character name stays out, leaving three notes, and it leads to a second notice that
  // uses the singular wording.
  EXPECT_EQ(listedIds().size(), 3u);
  put("tab\x01.md", "D");
  EXPECT_EQ(listedIds().size(), 3u);
  scheduler.runUntilIdle();
  told = log.read();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_THAT(told[0].text + told[1].text, ::testing::HasSubstr("1 file in the notes folder has a name"));

  // Clears the global hooks so that tests running later do not push into this test's panel or
  // queue.
  records::installStatusPanel(nullptr);
  records::setNoticeQueueForTesting(nullptr);
}

// Each operation must fail with the same message for every id. At the end, a.md is unchanged and
// the folder still holds exactly one entry, so no call created or changed a file.
TEST_F(FileStoreTest, EveryOperationRefusesBadIdsBeforeTouchingFiles) {
  put("a.md", "A");
  const std::vector<std::string> bad = {"../a", "a/b", "..", ".a", "a\nb", "\xFF", std::string(253, 'a'),
                                        std::string("a\0", 2)};
  for (const std::string& id : bad) {
    EXPECT_THAT(store.body(id), FailedWith("invalid note id")) << id;
    EXPECT_THAT(store.plainText(id), FailedWith("invalid note id")) << id;
    EXPECT_THAT(store.appendHTML(id, "x"), FailedWith("invalid note id")) << id;
    EXPECT_THAT(store.setBody(id, "x", false), FailedWith("invalid note id")) << id;
    EXPECT_THAT(store.renameNote(id, "x"), FailedWith("invalid note id")) << id;
    EXPECT_THAT(store.deleteNote(id), FailedWith("invalid note id")) << id;
  }
  // The batch calls skip the bad id without failing, and they still return the good one.
  EXPECT_TRUE(store.plainTexts({"../a", "a"}).size() == 1);
  EXPECT_EQ(store.bodies({"../a", "a"}).size(), 1u);
  EXPECT_EQ(read("a.md"), "A");
  EXPECT_EQ(std::distance(fs::directory_iterator(vault), fs::directory_iterator()), 1);
}

// Three links are made: "evil" points outside the folder, "deeper" points into a subfolder inside
// the vault, and "dangling" has no target. All three are refused for reading and writing, even
// "deeper", though it stays within the vault.
TEST_F(FileStoreTest, LinksLeadingOutOfTheFolderAreRefusedAndNotListed) {
  const fs::path outside = home.path() / "secret.md";
  std::ofstream(outside) << "secret";
  fs::create_directories(vault / "sub");
  std::ofstream(vault / "sub" / "deep.md") << "deep";
  put("real.md", "Real\nbody");
  fs::create_symlink(outside, vault / "evil.md");
  fs::create_symlink("sub/deep.md", vault / "deeper.md");
  fs::create_symlink(home.path() / "missing.md", vault / "dangling.md");
  fs::create_symlink("real.md", vault / "alias.md");

  for (const std::string id : {"evil", "deeper", "dangling"}) {
    EXPECT_THAT(store.body(id), FailedWith("invalid note id")) << id;
    EXPECT_THAT(store.setBody(id, "overwritten", false), FailedWith("invalid note id")) << id;
    EXPECT_THAT(store.appendHTML(id, "more"), FailedWith("invalid note id")) << id;
  }
  std::ifstream in(outside);
  // The file outside is unchanged and the dangling target was not created, so no refused write
  // went through a link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
  EXPECT_FALSE(fs::exists(home.path() / "missing.md"));

  // A link to a note in the folder is that note under a second id.
  EXPECT_THAT(store.body("alias"), HasValue(std::string("<div>Real</div><div>body</div>")));
  // The listing leaves out the three refused links but includes "alias", whose target is a note in
  // the folder.
  auto ids = listedIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre("alias", "real"));
  // Deleting the alias removes the link, not the note it points to.
  ASSERT_THAT(store.deleteNote("alias"), IsOk());
  EXPECT_EQ(read("real.md"), "Real\nbody");
}

// When the notes folder itself is reached through a link to a directory, reads and writes through
// that link still work.
TEST_F(FileStoreTest, RootReachedThroughALinkWorks) {
  const fs::path linkedRoot = home.path() / "LinkedVault";
  fs::create_directory_symlink(vault, linkedRoot);
  FileStore linked(linkedRoot);
  put("a.md", "A");
  EXPECT_THAT(linked.body("a"), HasValue(std::string("<div>A</div>")));
  ASSERT_THAT(linked.setBody("a", "B", false), IsOk());
  EXPECT_EQ(read("a.md"), "B");
}

// Files are put in b, a, c order, so the tied result a, b, c comes from id order and not from
// creation order. Age is the note's place in the list: new is 0 and old is 4.
TEST_F(FileStoreTest, ListsNewestFirstWithEqualDatesInIdOrder) {
  put("b.md", "B");
  put("a.md", "A");
  put("c.md", "C");
  put("new.md", "New");
  put("old.md", "Old");
  setModified("a.md", 1000);
  setModified("b.md", 1000);
  setModified("c.md", 1000);
  setModified("new.md", 2000);
  setModified("old.md", 10);
  auto notes = store.listNotes(0);
  ASSERT_TRUE(notes.has_value());
  std::vector<std::pair<std::string, int64_t>> order;
  for (const Note& n : *notes) order.emplace_back(n.id, n.age);
  EXPECT_THAT(order, ElementsAre(std::pair<std::string, int64_t>{"new", 0}, std::pair<std::string, int64_t>{"a", 1},
                                 std::pair<std::string, int64_t>{"b", 2}, std::pair<std::string, int64_t>{"c", 3},
                                 std::pair<std::string, int64_t>{"old", 4}));

  // A limit only cuts the list short: the third note is still "b" with age 2, as in the full
  // listing.
  auto three = store.listNotes(3);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[2].id, "b");
  EXPECT_EQ((*three)[2].age, 2);
}

// The name is the first non-blank line, trimmed. The preview joins the next lines with U+2028 and
// drops the last newline. Markup is read as text, so "&amp;" turns into "&". An empty or blank
// file is named after its id.
TEST_F(FileStoreTest, ListingFillsNameAndPreviewOnly) {
  put("shop.md", "  Shopping \n- eggs\n- milk\n");
  put("markup.md", "<div>Tray Title</div><div>a &amp; b</div>");
  put("crlf.md", "Windows\r\nline\r\n");
  put("empty.md", "");
  put("blank.md", "\n  \n\t\n");
  auto notes = store.listNotes(0);
  ASSERT_TRUE(notes.has_value());
  std::map<std::string, Note> byId;
  for (const Note& n : *notes) byId[n.id] = n;
  EXPECT_EQ(byId["shop"].name, "Shopping");
  EXPECT_EQ(byId["shop"].preview, "- eggs\u2028- milk");
  EXPECT_EQ(byId["markup"].name, "Tray Title");
  EXPECT_EQ(byId["markup"].preview, "a & b");
  EXPECT_EQ(byId["crlf"].name, "Windows");
  EXPECT_EQ(byId["crlf"].preview, "line");
  EXPECT_EQ(byId["empty"].name, "empty");
  EXPECT_EQ(byId["empty"].preview, "");
  EXPECT_EQ(byId["blank"].name, "blank");
  // Listing fills only the name and preview. The body, images and attachment flags keep their
  // defaults until a note is loaded.
  const Note& shop = byId["shop"];
  EXPECT_FALSE(shop.pinned);
  EXPECT_TRUE(shop.images.empty());
  EXPECT_EQ(shop.previewHTML, "");
  EXPECT_FALSE(shop.bodyHydrated);
  EXPECT_FALSE(shop.nativeAttachmentsHydrated);
}

// Only four of these files are listed. Hidden names, the upper-case ".MD", ".txt", a control
// character, a directory and a FIFO named like notes are all left out. The FIFO case also shows
// that listing and reading it end, since the test would hang if they waited.
TEST_F(FileStoreTest, AwkwardFolderContentsNeverBreakTheListing) {
  put("good.md", "Good");
  put("latin1.md", "Caf\xE9\nbody");   // not UTF-8
  put(".hidden.md", "Hidden");         // id with a leading dot
  put("UPPER.MD", "Upper");            // extension is case-sensitive
  put("notes.txt", "Text");
  put("we ird.md", "Space");           // id with a space: a real name
  put("bad\x01.md", "Control");        // a control character never is
  fs::create_directories(vault / "folder.md");
  ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0600), 0);
  std::string huge = "Huge title\n";
  // The file is larger than the listing read limit, but the name still comes from its first line.
  huge.resize(FileStore::kListingReadLimit + 1024, 'x');
  put("huge.md", huge);

  auto ids = listedIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre("good", "huge", "latin1", "we ird"));
  auto notes = store.listNotes(0);
  ASSERT_TRUE(notes.has_value());
  for (const Note& n : *notes) {
    if (n.id == "latin1") {
      EXPECT_EQ(n.name, "latin1");  // unreadable as UTF-8
    } else if (n.id == "huge") {
      EXPECT_EQ(n.name, "Huge title");
    }
  }
  // A directory and a missing file fail with the system's error text, while the FIFO fails with
  // the store's own message.
  EXPECT_THAT(store.body("latin1"), FailedWith("cannot read note: the file is not valid UTF-8 text"));
  EXPECT_THAT(store.body("pipe"), FailedWith("cannot read note: not a regular file"));
  EXPECT_THAT(store.body("folder"), FailedWith("cannot read note: Is a directory"));
  EXPECT_THAT(store.body("missing"), FailedWith("cannot read note: No such file or directory"));
}

// The test is skipped where permissions cannot be made to apply, because mode 0 would not stop
// such a process from reading the file.
TEST_F(FileStoreTest, UnreadableFileIsListedUnderItsId) {
  corvane::testing::WithoutPermissionOverride asAUser;
  if (!asAUser.permissionsApply()) GTEST_SKIP() << "permissions cannot be made to apply";
  put("locked.md", "Locked title");
  ::chmod((vault / "locked.md").c_str(), 0);
  // A file that cannot be read is still listed, named after its id.
  auto notes = store.listNotes(0);
  ASSERT_TRUE(notes.has_value());
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].name, "locked");
}

// Trimmed "Hello,  World!" turns its comma and two spaces into "---" and drops the trailing "!".
// Ids are cut to 60 characters. A clash adds -2, -3 and so on, and "shopping list" clashes too
// because its stem is the same. "🎉" alone falls back to "note", which the earlier "?!..." already
// took, so it becomes "note-2".
TEST_F(FileStoreTest, CreatesNotesWithDerivedIds) {
  struct Case {
    std::string name, id;
  };
  const std::vector<Case> cases = {
      {"Shopping List", "shopping-list"},
      {"Shopping List", "shopping-list-2"},
      {"shopping list", "shopping-list-3"},
      {"?!...", "note"},
      {"  Hello,  World!  ", "hello---world"},
      {std::string(80, 'Q'), std::string(60, 'q')},
      {"Café olé", "cafe-ole"},
      {"Straße", "strasse"},
      {"Привет мир", "privet-mir"},
      {"🎉 Party", "party"},
      {"🎉", "note-2"},
  };
  for (const auto& c : cases) {
    auto id = store.createNote(c.name, "<div>x</div>");
    EXPECT_THAT(id, HasValue(c.id)) << c.name;
    if (id) {
      // A new note is Markdown: its name as a heading, then the body.
      EXPECT_EQ(read(*id + ".md"), "# " + std::string(trimUnicodeWhitespace(c.name)) + "\n\nx\n");
      // New note files are private to their owner.
      EXPECT_EQ(corvane::testing::modeOf(vault / (*id + ".md")), 0600u);
    }
  }
}

// Each name in another script gives a well-formed id other than the fallback "note", and the same
// id on a second call.
TEST(NoteIdStem, NamesInOtherScriptsGetValidStableIds) {
  for (const std::string& name : std::vector<std::string>{"日本語メモ", "مرحبا", "Ærø", "١٢٣", "Ελληνικά"}) {
    std::string id = noteIdStem(name);
    EXPECT_TRUE(isWellFormedNoteId(id)) << name << " -> " << id;
    EXPECT_NE(id, "note") << name;
    EXPECT_EQ(noteIdStem(name), id);
  }
  EXPECT_EQ(noteIdStem("日本語メモ"), "ri-ben-yumemo");
  EXPECT_EQ(noteIdStem("Caf\xE9"), "caf");  // invalid UTF-8 is repaired first
}

// Eight threads create the same name at once. All ids must be non-empty and different, and each
// file must hold its own thread's body, so no creation overwrote another.
TEST_F(FileStoreTest, CreatingTheSameNameConcurrentlyNeverOverwrites) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { ids[i] = store.createNote("Same", "<div>" + std::to_string(i) + "</div>").value_or(""); });
  for (auto& t : threads) t.join();
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(ids[i].empty());
    EXPECT_EQ(read(ids[i] + ".md"), "# Same\n\n" + std::to_string(i) + "\n");
  }
}

TEST_F(FileStoreTest, AppendAndSetBodyWriteWholeFilesPrivately) {
  // Markup in, Markdown on disk: each append is a block after a blank line.
  ASSERT_THAT(store.appendHTML("fresh", "<div>x</div>"), IsOk());
  EXPECT_EQ(read("fresh.md"), "x\n");
  ASSERT_THAT(store.appendHTML("fresh", "<div><b>y</b></div>"), IsOk());
  EXPECT_EQ(read("fresh.md"), "x\n\n**y**\n");
  EXPECT_EQ(corvane::testing::modeOf(vault / "fresh.md"), 0600u);

  // With true, the first line of "T\nnew" becomes a "# " heading, and the outcome holds 0.
  EXPECT_THAT(store.setBody("other", "T\nnew", true), HasValue(SetBodyOutcome{0}));
  EXPECT_EQ(read("other.md"), "# T\n\nnew\n");
  EXPECT_EQ(corvane::testing::modeOf(vault / "other.md"), 0600u);
  // The plain text joins the two appended blocks with a single newline.
  EXPECT_THAT(store.plainText("fresh"), HasValue(std::string("x\ny")));

  // Appending to a file that is not UTF-8 text would damage it.
  put("binary.md", "\xFF\xFE");
  EXPECT_THAT(store.appendHTML("binary", "x"), FailedWith("cannot read note: the file is not valid UTF-8 text"));
  // Nor is it replaced unseen by a save of what the editor could not show.
  EXPECT_THAT(store.setBody("binary", "x", true), FailedWith("cannot read note: the file is not valid UTF-8 text"));
  EXPECT_EQ(read("binary.md"), "\xFF\xFE");
}

// Six writers, each with its own FileStore, append 40 lines each, while thread 0 renames the note
// at i = 0, 10, 20 and 30.
TEST_F(FileStoreTest, ConcurrentAppendsAndRenamesLoseNothing) {
  put("shared.md", "Title\n");
  constexpr int kThreads = 6, kAppends = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      FileStore own(vault);  // every writer opens the file itself, as another process would
      for (int i = 0; i < kAppends; ++i) {
        EXPECT_THAT(own.appendHTML("shared", "<div>" + std::to_string(t) + ":" + std::to_string(i) + "</div>"), IsOk());
        if (t == 0 && i % 10 == 0) {
          EXPECT_THAT(own.renameNote("shared", "Title " + std::to_string(i)), IsOk());
        }
      }
    });
  for (auto& t : threads) t.join();
  // All 240 lines must be present and the last rename, "Title 30", must start the file, so no
  // write lost another's change. No ".tmp" file may be left behind.
  const std::string text = read("shared.md");
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kAppends; ++i)
      EXPECT_NE(text.find("\n" + std::to_string(t) + ":" + std::to_string(i) + "\n"), std::string::npos) << t << ":" << i;
  EXPECT_TRUE(text.rfind("Title 30\n", 0) == 0) << text.substr(0, 40);
  for (const auto& entry : fs::directory_iterator(vault))
    EXPECT_FALSE(endsWith(entry.path().filename().string(), ".tmp")) << entry.path();
}

// isOwnNoteWrite is true only while the file is as this store last left it. Deleting the note also
// counts, since the file's absence is then the store's own doing.
TEST_F(FileStoreTest, OwnWritesAreKnownByTheFileTheyLeft) {
  ASSERT_THAT(store.setBody("mine", "Mine\nbody", false), IsOk());
  const fs::path file = *store.noteFile("mine");
  EXPECT_TRUE(isOwnNoteWrite(file));
  ASSERT_THAT(store.appendHTML("mine", "<div>more</div>"), IsOk());
  EXPECT_TRUE(isOwnNoteWrite(file));
  // An editor saving the same size a moment later is still someone else.
  std::string text = read("mine.md");
  // Changing one byte keeps the size the same, so this test still fails if the check compares only
  // sizes.
  text[0] = 'X';
  put("mine.md", text);
  EXPECT_FALSE(isOwnNoteWrite(file));
  // A write on top of someone else's change holds their change too.
  ASSERT_THAT(store.appendHTML("mine", "<div>again</div>"), IsOk());
  EXPECT_FALSE(isOwnNoteWrite(file));
  ASSERT_THAT(store.deleteNote("mine"), IsOk());
  EXPECT_TRUE(isOwnNoteWrite(file));
  put("mine.md", "back");
  EXPECT_FALSE(isOwnNoteWrite(file));
  // A note that was never written is not an own write.
  EXPECT_FALSE(isOwnNoteWrite(*store.noteFile("never-written")));
}

// Front matter closed by "---" or "..." is skipped, a leading byte-order mark is dropped, and
// heading marks are trimmed on both sides. "#tag" without a space is plain text, and a bare "#"
// line counts as blank. Front matter with no closing line is read as text. Front matter with
// nothing after it falls back to the id.
TEST_F(FileStoreTest, RealVaultFilesGetSensibleNamesAndPreviews) {
  struct Case {
    std::string file, text, name, preview;
  };
  const std::string frontMatter = "---\npermalink: /docs/x\ntags: [a, b]\n---\n";
  // A single line of 10u << 20 bytes (10,485,760) is expected back whole as the name.
  const std::string longLine(10u << 20, 'w');
  const std::vector<Case> cases = {
      {"Meeting notes.md", frontMatter + "# Weekly sync\n\nAgenda\n", "Weekly sync", "Agenda"},
      {"dots.md", "---\ntitle: x\n...\nBody title\nmore", "Body title", "more"},
      {"bom.md", "\xEF\xBB\xBF<div>Tagged</div><div>text</div>", "Tagged", "text"},
      {"bommd.md", "\xEF\xBB\xBF## Heading ##\nline", "Heading", "line"},
      {"crlf.md", "---\r\na: 1\r\n---\r\n# Windows\r\nrest\r\n", "Windows", "rest"},
      {"tag.md", "#tag is text\nnext", "#tag is text", "next"},
      {"empty heading.md", "#\n\nReal title\nx", "Real title", "x"},
      {"blank lines.md", "\f\n\u2028\n\u00A0\nShown\nx", "Shown", "x"},
      {"unclosed.md", "---\nkey: value\nno end", "---", "key: value\u2028no end"},
      {"only dashes.md", "---", "---", ""},
      {"only front matter.md", frontMatter, "only front matter", ""},
      {"会議メモ.md", "# 週次\n本文", "週次", "本文"},
      {"long.md", longLine, longLine, ""},
  };
  for (const auto& c : cases) put(c.file, c.text);
  auto notes = store.listNotes(0);
  ASSERT_TRUE(notes.has_value());
  ASSERT_EQ(notes->size(), cases.size());
  for (const auto& c : cases) {
    // The three characters removed are ".md".
    const std::string id = c.file.substr(0, c.file.size() - 3);
    auto it = std::find_if(notes->begin(), notes->end(), [&](const Note& n) { return n.id == id; });
    ASSERT_NE(it, notes->end()) << id;
    EXPECT_EQ(it->name, c.name) << id;
    EXPECT_EQ(it->preview, c.preview) << id;
  }
}

// A rename keeps the front matter, the heading level and a leading byte-order mark, and it changes
// only the title text.
TEST_F(FileStoreTest, RenameKeepsFrontMatterAndHeadingMarks) {
  put("m.md", "---\na: 1\n---\n## Old name\nbody\n");
  ASSERT_THAT(store.renameNote("m", "New name"), IsOk());
  EXPECT_EQ(read("m.md"), "---\na: 1\n---\n## New name\nbody\n");
  put("p.md", "\xEF\xBB\xBFPlain\nbody");
  ASSERT_THAT(store.renameNote("p", "Other"), IsOk());
  EXPECT_EQ(read("p.md"), "\xEF\xBB\xBFOther\nbody");
  // Front matter closing at the end of the file gets the title on a line of its own.
  put("f.md", "---\nx\n---");
  ASSERT_THAT(store.renameNote("f", "Titled"), IsOk());
  EXPECT_EQ(read("f.md"), "---\nx\n---\nTitled\n");
  // Lines of other white space and a bare heading mark come before the title.
  put("w.md", "\f\n\n  #\n\n \nA");
  ASSERT_THAT(store.renameNote("w", "Renamed"), IsOk());
  auto listed = store.listNotes(0);
  ASSERT_TRUE(listed.has_value());
  auto w = std::find_if(listed->begin(), listed->end(), [](const Note& n) { return n.id == "w"; });
  ASSERT_NE(w, listed->end());
  EXPECT_EQ(w->name, "Renamed");
}

// The file-size limit is 1024 bytes and SIGXFSZ is ignored, so a 4096-byte write fails with "File
// too large" instead of ending the process.
TEST_F(FileStoreTest, FailedWriteLeavesTheOldFileIntact) {
  put("keep.md", "Old title\nold body");
  // A file-size limit makes the write fail whatever the user's rights are.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = store.setBody("keep", std::string(4096, 'z'), false);
  auto appended = store.appendHTML("keep", std::string(4096, 'z'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_THAT(result, FailedWith("cannot write note: File too large"));
  EXPECT_THAT(appended, FailedWith("cannot append to note: File too large"));
  // The old contents stay and only one entry is left, so the failed writes left neither a partial
  // file nor a temporary one.
  EXPECT_EQ(read("keep.md"), "Old title\nold body");
  EXPECT_EQ(std::distance(fs::directory_iterator(vault), fs::directory_iterator()), 1);  // no temporaries left
}

// A plain first line is replaced and its line ending kept. A text with only the title gains a
// trailing newline. In markup, "old title" matches "<b>Old</b>  Title", so tags, case and doubled
// spaces are ignored when comparing. A title that does not match (even "Oldish") gets a new first
// line. The new name is escaped in markup but not in plain text.
TEST(ReplaceTitle, ReplacesTheTitleLineOrAddsOne) {
  struct Case {
    std::string text, oldTitle, newName, expected;
  };
  const std::vector<Case> cases = {
      {"Old\nbody", "Old", "New", "New\nbody"},
      {"Old\r\nbody", "Old", "New", "New\r\nbody"},
      {"Old", "Old", "New", "New\n"},
      {"  <div>Old</div><div>b</div>", "Old", "New", "  <div>New</div><div>b</div>"},
      {"<div><b>Old</b>  Title</div><div>b</div>", "old title", "New", "<div>New</div><div>b</div>"},
      {"<div>Other</div>", "Old", "New", "<div>New</div><div>Other</div>"},
      {"plain text", "Old", "New", "New\nplain text"},
      {"Oldish\nbody", "Old", "New", "New\nOldish\nbody"},
      {"", "", "New", "New\n"},
      {"<div>Old</div>", "Old", "a<b & c", "<div>a&lt;b &amp; c</div>"},
      {"Old\nbody", "Old", "a<b", "a<b\nbody"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceTitle(c.text, c.oldTitle, c.newName), c.expected) << c.text;
}

TEST_F(FileStoreTest, RenameKeepsTheIdAndReplacesTheTitle) {
  put("n.md", "Old\nbody");
  ASSERT_THAT(store.renameNote("n", "New"), IsOk());
  EXPECT_EQ(read("n.md"), "New\nbody");
  put("m.md", "  <div>Old</div><div>b</div>");
  ASSERT_THAT(store.renameNote("m", "New"), IsOk());
  EXPECT_EQ(read("m.md"), "  <div>New</div><div>b</div>");
  ASSERT_THAT(store.renameNote("missing", "Made"), IsOk());
  EXPECT_EQ(read("missing.md"), "Made\n");
  EXPECT_EQ(corvane::testing::modeOf(vault / "n.md"), 0600u);
}

// The second delete fails and ends with the system's error text for a missing file.
TEST_F(FileStoreTest, DeletingAMissingNoteFails) {
  put("gone.md", "Gone");
  ASSERT_THAT(store.deleteNote("gone"), IsOk());
  EXPECT_FALSE(fs::exists(vault / "gone.md"));
  auto again = store.deleteNote("gone");
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error(), ::testing::StartsWith("cannot delete note: "));
  EXPECT_THAT(again.error(), ::testing::EndsWith("No such file or directory"));
}

// searchNames matches "éco" against "École" regardless of case and looks only at names. So b,
// whose body has "ÉCOLE", is found by searchNotes but not by searchNames.
TEST_F(FileStoreTest, SearchesKeepListingOrderAndAges) {
  put("a.md", "École\nbody one");
  put("b.md", "Groceries\nbuy ÉCOLE supplies");
  put("c.md", "Other\nnothing");
  setModified("a.md", 300);
  setModified("b.md", 200);
  setModified("c.md", 100);

  auto names = store.searchNames("éco");
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].id, "a");

  auto texts = store.searchNotes("école");
  ASSERT_TRUE(texts.has_value());
  ASSERT_EQ(texts->size(), 2u);
  EXPECT_EQ((*texts)[1].id, "b");
  EXPECT_EQ((*texts)[1].age, 1);

  // findNotes matches c by id and b by name. Two spellings of one name still give one result, and
  // results keep listing order and ages (c is 2).
  auto found = store.findNotes({"c"}, {"Groceries", "groceries", "Nope"});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "b");
  EXPECT_EQ((*found)[1].id, "c");
  EXPECT_EQ((*found)[1].age, 2);
}

// The batch calls drop missing and invalid ids instead of failing. attachmentCounts still gives 0
// for "b", which has no file.
TEST_F(FileStoreTest, BestEffortOperationsLeaveOutWhatTheyCannotRead) {
  put("a.md", "<div>A</div><div>x</div>");
  auto texts = store.plainTexts({"a", "missing", "../a"});
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], (std::pair<std::string, std::string>{"a", "A\nx"}));
  EXPECT_EQ(store.bodies({"missing", "a"}).at("a"), "<div>A</div><div>x</div>");
  EXPECT_EQ(store.attachmentCounts({"a", "b"}), (std::map<std::string, int64_t>{{"a", 0}, {"b", 0}}));
  EXPECT_TRUE(store.backupAttachments({"a"}).empty());
}

// Listing fails with a "not available" message, and the missing parent is not created. A path
// beneath a regular file fails the same way.
TEST_F(FileStoreTest, FolderOutsideTheDataDirectoryIsNeverCreatedWhenMissing) {
  // A chosen folder that is missing may be on a drive not plugged in.
  const fs::path missing = home.path() / "New" / "Vault";
  FileStore fresh(missing);
  EXPECT_THAT(fresh.listNotes(0), FailedWith("The notes folder " + missing.string() + " is not available"));
  EXPECT_FALSE(fs::exists(home.path() / "New"));

  std::ofstream(home.path() / "file") << "x";
  FileStore blocked(home.path() / "file" / "Vault");
  EXPECT_THAT(blocked.listNotes(0),
              FailedWith("The notes folder " + (home.path() / "file" / "Vault").string() + " is not available"));
}

}  // namespace
}  // namespace corvane::notes

namespace corvane::notes {
namespace {

// A 1×1 PNG.
const std::string kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// With no config the folder is "attachments". Both "./" and "/" mean the folder root. A path that
// climbs out with "../" falls back to "attachments".
TEST_F(FileStoreTest, PastedImagesAreFilesWhereTheVaultKeepsAttachments) {
  const struct {
    const char* config;  // .obsidian/app.json, or none
    const char* folder;  // expected, relative to the vault
  } cases[] = {
      {nullptr, "attachments"},
      {R"({"attachmentFolderPath":"./"})", ""},
      {R"({"attachmentFolderPath":"/"})", ""},
      {R"({"attachmentFolderPath":"assets/img"})", "assets/img"},
      {R"({"attachmentFolderPath":"../outside"})", "attachments"},
  };
  for (const auto& c : cases) {
    fs::remove_all(vault / ".obsidian");
    fs::create_directories(vault / ".obsidian");
    if (c.config) put(".obsidian/app.json", c.config);
    EXPECT_EQ(store.attachmentFolder(), c.folder[0] ? vault / c.folder : vault) << (c.config ? c.config : "none");
  }
  fs::remove_all(vault / ".obsidian");

  // The pasted image is a file before any save refers to it.
  auto saver = pastedImageSaver([&] { return std::make_shared<FileStore>(vault); }, {});
  // The saver's result holds an error on failure, and on success an optional URL. Spaces in the
  // file name appear as %20, so they are turned back into spaces before the file is checked.
  auto url = saver(kPng);
  ASSERT_TRUE(url.has_value()) << url.error();
  ASSERT_TRUE(url->has_value());
  ASSERT_TRUE(startsWith(**url, "app://local/__vault/attachments/Pasted%20image%20")) << **url;
  const std::string rel = url->value().substr(std::string("app://local/__vault/").size());
  std::string fileName = rel.substr(std::string("attachments/").size());
  for (size_t at; (at = fileName.find("%20")) != std::string::npos;) fileName.replace(at, 3, " ");
  EXPECT_TRUE(fs::is_regular_file(vault / "attachments" / fileName)) << fileName;
  // This second data URL is refused: the outer result holds an error.
  EXPECT_FALSE(saver("data:image/png;base64,aGVsbG8=").has_value());

  // A save that still carries the image inline writes it as a file too; the
  // note holds a relative link, never the data.
  put("pics.md", "# Pics\n");
  // The inline image is written out during the save, and the Markdown link takes the place of the
  // data right after the heading line.
  ASSERT_THAT(store.setBody("pics", "<div>Pics</div><div><img src=\"" + kPng + "\"></div>", false), IsOk());
  const std::string text = read("pics.md");
  EXPECT_EQ(text.find("data:"), std::string::npos) << text;
  EXPECT_TRUE(startsWith(text, "# Pics\n![](attachments/Pasted%20image%20")) << text;
  // Read again (a restart), the editor gets the image from the folder.
  EXPECT_THAT(*store.body("pics"), ::testing::HasSubstr("<img alt=\"\" src=\"app://local/__vault/attachments/Pasted%20image%20"));
}

// The file uses CRLF endings, front matter, task boxes, a wiki link and a code block. The save
// must change only the ticked box and add the new line.
TEST_F(FileStoreTest, AnEditOfAUsersMarkdownNoteChangesOnlyWhatChanged) {
  const std::string original =
      "---\r\ntags: [plan]\r\n---\r\n# Quotes\r\n\r\n* [ ] call Ann\r\n* [ ] book   room\r\n\r\nSee [[Meeting notes|the meeting]] and "
      "**this**.\r\n\r\n```sh\r\nls  -la\r\n```\r\n";
  // Front matter does not reach the editor's body, yet the save below puts it back unchanged.
  put("quotes.md", original);
  std::string body = *store.body("quotes");
  EXPECT_EQ(body.find("tags:"), std::string::npos);
  // The user ticks the second box and adds a line at the end.
  size_t box = body.find("data-done=\"0\"", body.find("data-done=\"0\"") + 1);
  // The search starts one past the first match, so it finds the second box. The 13 replaced
  // characters are exactly `data-done="0"`.
  body.replace(box, 13, "data-done=\"1\"");
  body += "<div>A new line</div>";
  ASSERT_THAT(store.setBody("quotes", body, false), IsOk());
  EXPECT_EQ(read("quotes.md"),
            "---\r\ntags: [plan]\r\n---\r\n# Quotes\r\n\r\n* [ ] call Ann\r\n* [x] book   room\r\n\r\nSee [[Meeting notes|the meeting]] and "
            "**this**.\r\n\r\n```sh\r\nls  -la\r\n```\r\nA new line\r\n");
  // Saved with no change, the file stays byte for byte.
  const std::string now = read("quotes.md");
  // Saving the body as read writes the same bytes, so CRLF endings, spacing and the wiki link
  // survive a round trip.
  ASSERT_THAT(store.setBody("quotes", *store.body("quotes"), false), IsOk());
  EXPECT_EQ(read("quotes.md"), now);
}

// Text inside a nested div after the title is kept when the title is replaced.
TEST(ReplaceTitle, ANestedLineAfterTheTitleIsKept) {
  EXPECT_EQ(replaceTitle("<div>Title<div>line two</div></div>", "Title", "New"), "<div>New<div>line two</div></div>");
  // A title the text does not start with: a new first line, nothing dropped.
  EXPECT_EQ(replaceTitle("<div>Title<div>line two</div></div>", "Titleline two", "New"),
            "<div>New</div><div>Title<div>line two</div></div>");
}

// The file is moved to the home trash's files folder unchanged, and an info entry is written for
// it.
TEST_F(FileStoreTest, DeletingANoteMovesItsFileToTheTrash) {
  put("gone.md", "# Gone\nkept in the trash\n");
  ASSERT_THAT(store.deleteNote("gone"), IsOk());
  EXPECT_FALSE(fs::exists(vault / "gone.md"));
  const fs::path trashed = platform::homeTrashDirectory() / "files" / "gone.md";
  EXPECT_EQ(readFile(trashed).value_or("?"), "# Gone\nkept in the trash\n");
  EXPECT_TRUE(fs::exists(platform::homeTrashDirectory() / "info" / "gone.md.trashinfo"));
}

}  // namespace
}  // namespace corvane::notes
