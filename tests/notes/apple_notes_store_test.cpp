// The Apple Notes store against the simulated Notes application (a real
// process, reached through the osascript runner), and its exit mapping with a
// scripted runner.
#include "notes/apple_notes_store.h"

#include <unistd.h>
#include <vips/vips8>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_runner.h"
#include "core/files.h"
#include "core/json.h"
#include "media/media_librarian.h"
#include "media/note_images.h"
#include "notes/apple_scripts.h"
#include "notes/file_store.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::notes {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds an in-memory JPEG of the given size in which every pixel has the value 120 in all three
// bands. libvips is initialised once per process by the static lambda. EXPECT_TRUE runs on every
// call, so a failed initialisation is reported in each test that asks for an image. The buffer
// libvips allocates is copied into the string and then released with g_free.
std::string jpegBytes(int width, int height) {
  static bool ready = [] { return VIPS_INIT("corvane-test") == 0; }();
  EXPECT_TRUE(ready);
  vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 120;
  void* buffer = nullptr;
  size_t length = 0;
  image.write_to_buffer(".jpg", &buffer, &length);
  std::string bytes(static_cast<char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// The simulator binary is expected in the same folder as the running test executable. If the /proc
// link cannot be read, ec is set and the parent path is empty, which leaves the bare relative
// name. SetUp then finds that name missing and skips the test.
fs::path simulatorPath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "corvane-notes-sim";
}

// Sets an environment variable for the lifetime of the object. The destructor puts back the
// earlier value, or unsets the variable if it had none. Nested instances for one name must be
// destroyed in reverse order, which scoping gives, so that each one restores the value it
// replaced.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // old_ stays empty when the variable was unset, so the destructor removes it rather than
    // leaving it set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not owned and not copied: the caller's string must outlive the object. Every use here passes a
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Each test gets its own temporary folder holding the simulator's state file, its journal, a
// private TMPDIR and the backup index. The store talks to the simulator through OsascriptRunner.
// Its environment callbacks read titles, record id replacements into replaced and store media
// through library.
class AppleNotesSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = simulatorPath();
    if (!fs::exists(sim)) GTEST_SKIP() << "corvane-notes-sim is not built beside the test";
    // Both the store's script runs and admin() start the simulator as a child process, and the
    // child inherits this variable. They therefore share one state file, and journal() reads the
    // journal kept beside it.
    stateEnv.emplace("CORVANE_NOTES_SIM_STATE", (dir.path() / "state.json").string());
    // The store's temporary files go to a folder of this test's own, where the
    // checks for leftovers look: cases running beside it have their own.
    fs::create_directories(dir.path() / "tmp");
    // fs::temp_directory_path reads TMPDIR. The leftover checks in the large-body and backup tests
    // therefore scan only this folder.
    tmpEnv.emplace("TMPDIR", (dir.path() / "tmp").string());
    index = std::make_shared<AttachmentBackupIndex>(dir.path() / "attachment-backup-index.json",
                                                    std::make_shared<SerialQueue>("test.index"), systemClock());
    AppleNotesEnvironment env;
    // Answers only for ids a test has put into titles; every other id gets nullopt. This lets a
    // test decide which notes may be recovered by title.
    env.titleForId = [this](const std::string& id) -> std::optional<std::string> {
      auto it = titles.find(id);
      if (it == titles.end()) return std::nullopt;
      return it->second;
    };
    // Collects each (old id, new id) pair the store reports after it finds a moved note by its
    // title.
    env.idReplaced = [this](const std::string& a, const std::string& b) { replaced.emplace_back(a, b); };
    env.storeMedia = [this](std::string_view bytes, std::string_view ext) { return library.storeMedia(bytes, ext); };
    env.index = index;
    // The store is created last, after every callback target above it exists.
    store = std::make_unique<AppleNotesStore>(std::make_shared<OsascriptRunner>(sim.string()), env);
  }

  // Does nothing when SetUp skipped, because store is then null. Otherwise every journal line must
  // name a template, which means the simulator recognised each script it was sent.
  void TearDown() override {
    if (!store) return;
    // Every script the store sent is one the simulator knows.
    for (const Json& line : journal()) EXPECT_FALSE(line["template"].is_null()) << line["script"];
  }

  // Runs the simulator with --admin in front of the arguments and a 10-second limit, and expects
  // exit status 0. It returns stdout with trailing newlines removed, so "add" yields the bare new
  // id and "dump" yields the JSON text.
  std::string admin(std::vector<std::string> args) {
    args.insert(args.begin(), "--admin");
    platform::RunOptions options;
    options.executable = sim.string();
    options.arguments = args;
    options.timeLimit = 10;
    auto result = platform::ProcessRunner::run(options);
    EXPECT_EQ(result.status, 0) << result.stderrText;
    std::string out = result.stdoutText;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The parse result is dereferenced without a check, so unparseable dump output stops the test.
  Json state() { return *parseJson(admin({"dump"})); }

  // Scans every note in a fresh dump and returns a default Json when no note has this id.
  Json noteState(const std::string& id) {
    Json all = state();
    for (const Json& note : all["notes"])
      if (note["id"] == id) return note;
    return Json();
  }

  // One JSON object per script the simulator ran, in order. A missing journal file gives an empty
  // list, because the stream reads nothing.
  std::vector<Json> journal() {
    std::vector<Json> lines;
    std::ifstream in(dir.path() / "state.json.journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(*parseJson(line));
    return lines;
  }

  // "?" stands for a script that matched no template, so an unknown script shows up in sequence
  // comparisons.
  std::vector<std::string> templatesSent() {
    std::vector<std::string> names;
    for (const Json& line : journal()) names.push_back(line["template"].is_null() ? "?" : line["template"].get<std::string>());
    return names;
  }

  // After this call, templatesSent() and journal() report only the scripts sent afterwards.
  void clearJournal() { fs::remove(dir.path() / "state.json.journal.jsonl"); }

  // Writes a 32x24 JPEG next to the state file, then adds a note made of a title div, a "text" div
  // and that image as an attachment. Returns the new note's id.
  std::string addImageNote(const std::string& title) {
    fs::path image = dir.path() / (title + ".jpg");
    (void)writeFileAtomic(image, jpegBytes(32, 24));
    return admin({"add", "<div>" + title + "</div><div>text</div>", "attach=image:" + image.string()});
  }

  // Members are built in declaration order and destroyed in reverse. scheduler exists before
  // library uses it. store is destroyed first, before the maps and index its callbacks use and
  // before the environment variables are restored.
  testing::TempHome home;
  testing::TempDir dir;
  testing::FakeScheduler scheduler;
  media::MediaLibrarian library{scheduler.createQueue("media"), scheduler};
  fs::path sim;
  std::optional<ScopedEnv> stateEnv;
  std::optional<ScopedEnv> tmpEnv;
  std::map<std::string, std::string> titles;
  std::vector<std::pair<std::string, std::string>> replaced;
  std::shared_ptr<AttachmentBackupIndex> index;
  std::unique_ptr<AppleNotesStore> store;
};

// Ages ascending: Fresh 5, Gone A 10, Newer 15, Gone B 20, Recent 30. The limit of 5 takes those
// five newest, and dropping the two in Recently Deleted leaves three, newest first. So the limit
// is applied before the trash is filtered out.
TEST_F(AppleNotesSimTest, ListingSkipsRecentlyDeletedAfterTheLimit) {
  for (int i = 0; i < 6; ++i) admin({"add", "<div>Old " + std::to_string(i) + "</div>", "age=" + std::to_string(1000 + i)});
  admin({"add", "<div>Gone A</div>", "folder=Recently Deleted", "age=10"});
  admin({"add", "<div>Gone B</div>", "folder=Recently Deleted", "age=20"});
  admin({"add", "<div>Fresh</div>", "age=5"});
  admin({"add", "<div>Recent</div>", "age=30"});
  admin({"add", "<div>Newer</div>", "age=15"});

  auto five = store->listNotes(5);
  ASSERT_TRUE(five) << five.error();
  ASSERT_EQ(five->size(), 3u);
  EXPECT_EQ((*five)[0].name, "Fresh");
  EXPECT_EQ((*five)[1].name, "Newer");
  EXPECT_EQ((*five)[2].name, "Recent");
  EXPECT_LT((*five)[0].age, (*five)[1].age);
  EXPECT_LT((*five)[0].age, -1'000'000'000);  // seconds on the 1970 scale

  // A limit of 0 means no limit: 11 notes minus the 2 in the trash gives 9.
  auto all = store->listNotes(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 9u);
}

// Quotes, backslashes, ampersands and angle brackets in titles must survive the script's string
// quoting in both directions. findNotes with an exact title finds the renamed note.
TEST_F(AppleNotesSimTest, AwkwardTitlesSurviveCreateRenameAndList) {
  auto id = store->createNote("Say \"hi\" C:\\dir", "<div>body</div>");
  ASSERT_TRUE(id) << id.error();
  auto listed = store->listNotes(0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *id);
  EXPECT_EQ((*listed)[0].name, "Say \"hi\" C:\\dir");

  ASSERT_TRUE(store->renameNote(*id, "R&D <draft> \"2\" \\"));
  EXPECT_EQ((*store->listNotes(0))[0].name, "R&D <draft> \"2\" \\");
  EXPECT_EQ(store->findNotes({}, {"R&D <draft> \"2\" \\"})->size(), 1u);

  // The title is text in the markup: it is escaped, not parsed.
  auto rd = store->createNote("R&D <draft>", "");
  ASSERT_TRUE(rd);
  EXPECT_EQ(noteState(*rd)["body"], "<div>R&amp;D &lt;draft&gt;</div>");
  EXPECT_EQ(noteState(*rd)["name"], "R&D <draft>");

  // NUL cannot travel in a process argument; it is left out rather than
  // cutting the script short.
  auto nul = store->createNote(std::string("Nul\0Name", 8), std::string("<div>x\0y</div>", 14));
  ASSERT_TRUE(nul) << nul.error();
  EXPECT_EQ(noteState(*nul)["body"], "<div>NulName</div><div>xy</div>");
}

// The tricky body contains RS and US, the characters the store uses to split multi-note replies.
// It also has quotes, a backslash and CRLF. Single reads and batch reads must return it byte for
// byte.
TEST_F(AppleNotesSimTest, BodiesWithSeparatorsQuotesAndLineBreaksRoundTrip) {
  std::string a = admin({"add", "<div>A</div>"});
  std::string b = admin({"add", "<div>B</div>"});
  std::string tricky = "<div>A</div><div>q\"uote\" back\\slash \x1e rs \x1f us\r\nCRLF</div>";
  ASSERT_TRUE(store->setBody(a, tricky, false));
  EXPECT_EQ(*store->body(a), tricky);
  EXPECT_EQ(store->bodies({a}).at(a), tricky);

  // Two ids whose reply holds an extra RS: the pieces cannot be trusted, so
  // each half (one id each) is asked again and read whole.
  clearJournal();
  auto texts = store->plainTexts({a, b});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].first, a);
  EXPECT_THAT(texts[0].second, HasSubstr("back\\slash \x1e rs \x1f us\r\nCRLF"));
  EXPECT_EQ(texts[1], (std::pair<std::string, std::string>{b, "B"}));
  // One batch call for both ids, then one call for each half; with two ids, each half holds a
  // single id.
  EXPECT_EQ(templatesSent(), (std::vector<std::string>{"plaintexts", "plaintexts", "plaintexts"}));
  auto both = store->bodies({a, b});
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at(a), tricky);
}

// In the stored note, the image tag becomes the placeholder; reading it back turns the placeholder
// into the tag again. The plain text read must not contain the string "Corvane photo".
TEST_F(AppleNotesSimTest, ImagesTravelAsPlaceholders) {
  std::string id = admin({"add", "<div>Pics</div>"});
  const std::string token = "0123456789abcdef0123456789abcdef.jpg";
  ASSERT_TRUE(store->setBody(id, "<div>Pics</div><div>" + media::imageTag(token, 640) + "</div>", false));
  EXPECT_EQ(noteState(id)["body"], "<div>Pics</div><div>" + media::placeholder(token, 640) + "</div>");
  EXPECT_EQ(*store->body(id), "<div>Pics</div><div>" + media::imageTag(token, 640) + "</div>");
  EXPECT_EQ(store->bodies({id}).at(id), "<div>Pics</div><div>" + media::imageTag(token, 640) + "</div>");
  EXPECT_EQ(store->plainText(id)->find("Corvane photo"), std::string::npos);
}

TEST_F(AppleNotesSimTest, LargeBodyGoesThroughAScriptFile) {
  std::string id = admin({"add", "<div>Big</div>"});
  // 200 KiB of text plus a quote and a backslash. This pushes the script past kMaxArgumentBytes,
  // so it cannot travel as a process argument. The journal check below confirms a script that long
  // was run.
  std::string big = "<div>Big</div><div>" + std::string(200 * 1024, 'x') + "\"\\</div>";
  ASSERT_TRUE(store->setBody(id, big, false));
  EXPECT_EQ(*store->body(id), big);
  size_t longest = 0;
  for (const Json& line : journal()) longest = std::max(longest, line["script"].get<std::string>().size());
  EXPECT_GT(longest, OsascriptRunner::kMaxArgumentBytes);
  // No CorvaneScript- file may remain in this test's TMPDIR after the run.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(entry.path().filename().string().rfind("CorvaneScript-", 0), std::string::npos) << entry.path();
}

TEST_F(AppleNotesSimTest, FailingBatchOfNineIsRetriedAsFourAndFive) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(admin({"add", "<div>N" + std::to_string(i) + "</div><div>t</div>"}));
  // With this fault, the batch of 9 fails while the batches of 4 and 5 succeed. The first half
  // holds the smaller share, 9 / 2 = 4.
  admin({"fault", "batchFailOver", "5"});
  clearJournal();
  auto texts = store->plainTexts(ids);
  EXPECT_EQ(texts.size(), 9u);
  auto sent = journal();
  ASSERT_EQ(sent.size(), 3u);
  // Counts the occurrences of "/ICNote/" in a script. Each note id sent contains that text once,
  // so the count equals the number of ids in the batch.
  auto idsIn = [](const Json& line) {
    std::string s = line["script"];
    size_t n = 0;
    for (size_t at = s.find("/ICNote/"); at != std::string::npos; at = s.find("/ICNote/", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(idsIn(sent[0]), 9u);
  EXPECT_EQ(idsIn(sent[1]), 4u);
  EXPECT_EQ(idsIn(sent[2]), 5u);

  admin({"fault", "batchFailOver", "3"});
  // With the limit at 3, both the 4-id and the 5-id halves fail. The result is empty, which shows
  // a failed half is not split a second time.
  EXPECT_TRUE(store->bodies(ids).empty());  // both halves fail too: nothing, no crash
}

// The move gives the note a new id. An edit sent with the old id fails, the store looks up the
// title through titleForId, finds exactly one note, reports the replacement and applies the edit.
// The appended hr is stored as a div containing U+2E3B.
TEST_F(AppleNotesSimTest, MovedNoteIsRecoveredByTitleForEditsButNotForDelete) {
  std::string id = admin({"add", "<div>Shopping</div>"});
  titles[id] = "Shopping";
  std::string moved = admin({"move", id});
  ASSERT_TRUE(store->appendHTML(id, "<hr class=\"x\">"));
  EXPECT_EQ(replaced, (std::vector<std::pair<std::string, std::string>>{{id, moved}}));
  EXPECT_EQ(noteState(moved)["body"], "<div>Shopping</div><div>\u2E3B</div>");

  // Delete never guesses by title.
  clearJournal();
  // A stale id makes delete fail with kStaleIdToken. Only the delete script is sent; no title
  // lookup follows.
  auto deleted = store->deleteNote(id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), kStaleIdToken);
  EXPECT_EQ(templatesSent(), (std::vector<std::string>{"delete"}));

  // Two notes with that title: no recovery.
  std::string other = admin({"add", "<div>Shopping</div>"});
  std::string twin = admin({"add", "<div>shopping</div>"});
  titles[other] = "Shopping";
  admin({"move", other});
  // Several notes now carry the title "Shopping", so the lookup is ambiguous. The rename fails
  // with the moved-or-deleted message and no replacement is made.
  auto renamed = store->renameNote(other, "Groceries");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), kMovedOrDeletedMessage);
  (void)twin;
}

TEST_F(AppleNotesSimTest, ImageAttachmentIsBackedUpBeforeAForcedSave) {
  std::string id = addImageNote("Trip");
  titles[id] = "Trip";
  auto plain = store->setBody(id, "<div>Trip</div><div>new</div>", false);
  ASSERT_FALSE(plain);
  // The error starts with a marker prefix and then the user-facing sentence; the note body stays
  // untouched.
  EXPECT_EQ(plain.error(), "__note_locked_content__This note has an attachment that saving would remove.");
  EXPECT_EQ(noteState(id)["body"], "<div>Trip</div><div>text</div>");

  // The forced save copies the image through storeMedia into the media library. It records an
  // index entry labelled "<title> — attachment backup", and only then replaces the body.
  auto forced = store->setBody(id, "<div>Trip</div><div>new</div>", true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->nativeAttachmentsBackedUp, 1);
  EXPECT_EQ(noteState(id)["body"], "<div>Trip</div><div>new</div>");
  auto entries = index->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Trip \u2014 attachment backup");
  EXPECT_EQ(entries[0].source, AttachmentBackupIndex::Source::Attachment);
  EXPECT_THAT(entries[0].token, ::testing::EndsWith(".jpg"));
  EXPECT_TRUE(fs::exists(media::mediaDirectory() / entries[0].token));
  // The temporary folder is gone.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(entry.path().filename().string().find("CorvaneAttachmentBackup-" ), std::string::npos)
        << entry.path();
}

// Each attachment kind makes a forced save fail with its own prefixed message: a PDF, an
// attachment that is not downloaded, and an attachment whose backup fails. The body keeps its
// original text, and no index entry is written.
TEST_F(AppleNotesSimTest, ForcedSaveRefusalsLeaveTheNoteUnchanged) {
  struct Case {
    std::string attach;
    std::string message;
  };
  const Case cases[] = {
      {"attach=pdf",
       "__note_nonimage_attachment__This note has an attachment Corvane can't safely preserve \u2014 remove it in "
       "Apple Notes directly, or discard your changes here."},
      {"attach=empty",
       "__note_locked_content__One of this note's attachments isn't downloaded to this Mac yet \u2014 open the note "
       "in Apple Notes to download it, then save again. Nothing was changed."},
      {"attach=unsaveable",
       "__note_locked_content__Couldn't back up this note's attachment(s) \u2014 nothing was changed. Please try "
       "again."},
  };
  for (const Case& c : cases) {
    std::string id = admin({"add", "<div>Doc</div>", c.attach});
    auto saved = store->setBody(id, "<div>Doc</div><div>changed</div>", true);
    ASSERT_FALSE(saved) << c.attach;
    EXPECT_EQ(saved.error(), c.message);
    EXPECT_EQ(noteState(id)["body"], "<div>Doc</div>") << c.attach;
  }
  EXPECT_TRUE(index->entries().empty());
}

// The countFails option makes the attachment count come back unknown. An unknown count is treated
// like a non-zero count: a plain save is refused, and a forced save backs up before writing.
TEST_F(AppleNotesSimTest, UnknownCountsAndEmbeddedObjects) {
  // Counting failed (-1): a plain save is refused, a forced save backs up first.
  fs::path image = dir.path() / "c.jpg";
  (void)writeFileAtomic(image, jpegBytes(16, 16));
  std::string id = admin({"add", "<div>Count</div>", "countFails", "attach=image:" + image.string()});
  auto plain = store->setBody(id, "<div>Count</div>", false);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), HasSubstr("__note_locked_content__"));
  clearJournal();
  auto forced = store->setBody(id, "<div>Count</div><div>b</div>", true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->nativeAttachmentsBackedUp, 1);
  // Order matters: count, back up, then set the body, so the attachment is copied before a save
  // can remove it.
  EXPECT_EQ(templatesSent(), (std::vector<std::string>{"counts", "backup", "set-body"}));

  // An embedded object is refused before anything is counted.
  std::string embed = admin({"add", "<div>E</div><object data=\"x\"></object>"});
  clearJournal();
  auto refused = store->setBody(embed, "<div>E</div>", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "__note_locked_content__This note has an attachment that saving would remove.");
  EXPECT_EQ(templatesSent(), (std::vector<std::string>{"body"}));
}

// The first count fails on the stale id. The store recovers the new id by title and counts again
// under it before the backup and the save, then reports the replacement.
TEST_F(AppleNotesSimTest, ForcedSaveOfAMovedNoteChecksAttachmentsUnderTheNewId) {
  std::string id = addImageNote("Moved");
  titles[id] = "Moved";
  std::string moved = admin({"move", id});
  clearJournal();
  auto forced = store->setBody(id, "<div>Moved</div><div>x</div>", true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->nativeAttachmentsBackedUp, 1);
  EXPECT_EQ(templatesSent(), (std::vector<std::string>{"counts", "lookup-title", "counts", "backup", "set-body"}));
  EXPECT_EQ(replaced, (std::vector<std::pair<std::string, std::string>>{{id, moved}}));
}

// A table does not block a plain save. The table is saved as an .html backup with a "table backup"
// label after the body is written, through a task queued on the index's serial queue.
TEST_F(AppleNotesSimTest, TableIsBackedUpAfterTheSave) {
  std::string id = admin({"add", "<div>Plan</div>"});
  titles[id] = "Plan";
  ASSERT_TRUE(store->setBody(id, "<div>Plan</div><TABLE><tr><td>1</td></tr></TABLE>", false));
  index->flush();
  index->flush();  // the store's task queues the record behind it
  auto entries = index->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Plan \u2014 table backup");
  EXPECT_EQ(entries[0].source, AttachmentBackupIndex::Source::Table);
  EXPECT_THAT(entries[0].token, ::testing::EndsWith(".html"));
}

// Only one fault is active at a time, because each case switches its fault off again. Unreadable
// or non-UTF-8 output gives kUnreadableOutputMessage, and a crash gives the exit-status text. The
// batch read returns an empty map instead of an error.
TEST_F(AppleNotesSimTest, FaultsGiveTheirMessages) {
  admin({"add", "<div>X</div>"});
  struct Case {
    std::string key, value, message;
  };
  const Case cases[] = {
      {"garbage", "true", std::string(kUnreadableOutputMessage)},
      {"nonUtf8", "true", std::string(kUnreadableOutputMessage)},
      {"crash", "true", "osascript exit 6"},
  };
  for (const Case& c : cases) {
    admin({"fault", c.key, c.value});
    auto listed = store->listNotes(0);
    ASSERT_FALSE(listed) << c.key;
    EXPECT_EQ(listed.error(), c.message) << c.key;
    EXPECT_TRUE(store->bodies({"a", "b"}).empty());
    admin({"fault", c.key, "false"});
  }
  // The permission stays denied for the rest of the test. Both listNotes and attachmentCounts
  // fail, and attachmentCounts returns an empty result.
  admin({"set", "permission", "\"denied\""});
  auto denied = store->listNotes(0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), kAuthDeniedToken);
  EXPECT_TRUE(store->attachmentCounts({"x"}).empty());
}

TEST_F(AppleNotesSimTest, SearchesLeaveOutTheTrashAndOtherAccounts) {
  admin({"add", "<div>Project alpha</div>"});
  admin({"add", "<div>Project beta</div>", "folder=Recently Deleted"});
  admin({"add", "<div>Project gamma</div>", "account=On My Mac"});
  admin({"add", "<div>Other</div><div>mentions project</div>"});
  // The title search ignores case and returns only "Project alpha". The text search, which also
  // looks in bodies, returns three of the four notes.
  auto names = store->searchNames("PROJECT");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "Project alpha");
  auto texts = store->searchNotes("project");
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->size(), 3u);
}

TEST_F(AppleNotesSimTest, UnknownScriptIsASyntaxError) {
  platform::RunOptions options;
  options.executable = sim.string();
  // The trailing space keeps the script from matching any template the simulator knows.
  options.arguments = {"-e", "tell application \"Notes\" to get body of note id \"x\" "};  // one space too many
  options.timeLimit = 10;
  auto result = platform::ProcessRunner::run(options);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.stderrText, HasSubstr("(-2741)"));
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["template"].is_null());
  // The null-template line is removed, so TearDown's check that every script was known does not
  // fail.
  clearJournal();
}

TEST_F(AppleNotesSimTest, SlowNotesIsStoppedAtTheLimit) {
  admin({"fault", "delaySeconds", "5"});
  OsascriptRunner runner(sim.string());
  // The simulator waits 5 s, the limit is 0.3 s, and the runner reports status 124.
  ScriptOutcome outcome = runner.run(scripts::listNotes(0), 0.3);
  EXPECT_EQ(outcome.status, 124);
}

TEST_F(AppleNotesSimTest, PermissionAndStoreChoiceFollowTheConfiguredSimulator) {
  {
    // An empty value means no simulator is configured. Permission then reads as granted, and
    // "applenotes" falls back to FileStore.
    ScopedEnv unset("CORVANE_OSASCRIPT", "");
    EXPECT_TRUE(notesAutomationGranted(false));  // nothing to authorise
    EXPECT_TRUE(std::dynamic_pointer_cast<FileStore>(activeNoteStore("applenotes", "")));
  }
  {
    // A stand-in others may rewrite is not trusted.
    fs::path copy = dir.path() / "writable-sim";
    fs::copy_file(sim, copy);
    // The copy is writable by its group, so configuredOsascript rejects it. A relative path is
    // rejected as well.
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
    ScopedEnv writable("CORVANE_OSASCRIPT", copy.string());
    EXPECT_FALSE(configuredOsascript());
    // This scope restores the writable path when it ends, and the outer one then restores the
    // original value.
    ScopedEnv relative("CORVANE_OSASCRIPT", "corvane-notes-sim");
    EXPECT_FALSE(configuredOsascript());
  }
  ScopedEnv configured("CORVANE_OSASCRIPT", sim.string());
  EXPECT_TRUE(std::dynamic_pointer_cast<AppleNotesStore>(activeNoteStore("applenotes", "")));
  // "obsidian" yields a FileStore even while a simulator is configured.
  EXPECT_TRUE(std::dynamic_pointer_cast<FileStore>(activeNoteStore("obsidian", dir.path().string())));
  EXPECT_TRUE(notesAutomationGranted(false));
  admin({"set", "permission", "\"denied\""});
  EXPECT_FALSE(notesAutomationGranted(false));
  admin({"set", "permission", "\"undetermined\""});
  // While permission is undetermined, the result depends on the argument: true gives false, false
  // gives true.
  EXPECT_FALSE(notesAutomationGranted(true));  // the state before the prompt
  EXPECT_TRUE(notesAutomationGranted(false));
}

// The exit mapping, with a runner that answers from a table.
class ScriptedRunner : public ScriptRunner {
 public:
  // Every run returns this outcome, whatever the script and the time limit.
  ScriptOutcome next;
  ScriptOutcome run(const std::string&, double) override { return next; }
};

// Status 124 maps to the timeout message. Status 1 maps by the error number found in stderr to the
// auth or stale-id token; any other status-1 text is trimmed of surrounding whitespace. Any other
// status becomes "osascript exit N" and is also logged as a warning.
TEST(AppleNotesExitTest, FailuresMapToTheirMessages) {
  struct Case {
    int status;
    std::string error;
    std::string message;
  };
  const Case cases[] = {
      {124, "stopped after 30 s", std::string(kNotesTimeoutMessage)},
      {1, "execution error: Not authorized to send Apple events to Notes. (-1743)", std::string(kAuthDeniedToken)},
      {1, "execution error: Can't get note id \"x\". (-1728)", std::string(kStaleIdToken)},
      {1, "  \n some error \n", "some error"},
      {6, "", "osascript exit 6"},
  };
  auto runner = std::make_shared<ScriptedRunner>();
  AppleNotesEnvironment env;
  std::vector<std::string> logged;
  env.logWarning = [&](std::string_view m) { logged.emplace_back(m); };
  AppleNotesStore store(runner, env);
  for (const Case& c : cases) {
    runner->next = ScriptOutcome{c.status, "", c.error, true};
    auto r = store.runScript("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(logged.back(), "osascript exit 6");
  // On success, one trailing newline is removed: "id\n\n" gives "id\n".
  runner->next = ScriptOutcome{0, "id\n\n", "", true};
  EXPECT_EQ(*store.runScript("x"), "id\n");
  // With the last field false, even a zero exit status returns kUnreadableOutputMessage.
  runner->next = ScriptOutcome{0, "", "", false};
  EXPECT_EQ(store.runScript("x").error(), kUnreadableOutputMessage);
}

// Each reply points at a file outside the backup folder: first an absolute system path, then a
// path that climbs out with "..". The note counts one failure and saves no tokens, and storeMedia
// is never called.
TEST(AppleNotesExitTest, BackupPathsOutsideItsFolderAreNotRead) {
  auto runner = std::make_shared<ScriptedRunner>();
  AppleNotesEnvironment env;
  int stored = 0;
  env.storeMedia = [&](std::string_view, std::string_view) -> std::optional<std::string> {
    ++stored;
    return "t.jpg";
  };
  AppleNotesStore store(runner, env);
  // The string is split after "\x1f" because "\x1f0" would be read as a single hex escape.
  const std::string replies[] = {"1\x1f/etc/passwd\x1f" "0\x1e", "1\x1f/tmp/../etc/att_1.dat\x1f" "0\x1e"};
  for (const std::string& reply : replies) {
    runner->next = ScriptOutcome{0, reply, "", true};
    auto backups = store.backupAttachments({"n"});
    ASSERT_EQ(backups.count("n"), 1u);
    EXPECT_EQ(backups["n"].failedCount, 1) << reply;
    EXPECT_TRUE(backups["n"].savedTokens.empty());
  }
  // A reply for the wrong number of notes fails every note.
  runner->next = ScriptOutcome{0, "1\x1f\x1f" "0\x1e", "", true};
  auto two = store.backupAttachments({"a", "b"});
  EXPECT_EQ(two["a"].failedCount, 1);
  EXPECT_EQ(two["b"].failedCount, 1);
  EXPECT_EQ(stored, 0);
}

}  // namespace
}  // namespace corvane::notes
