/*
 * Tests the note commands end to end through a `bridge::Router`. The fixture builds a settings
 * store, a stats recorder and a `StoreCache` driven by a fake scheduler and folder watcher. The
 * cache is backed by an in-memory store, or by a `FileStore` once `folderStore` is set. The
 * fixture installs shell hooks that record emitted events and answer the file picker, then
 * installs the records and notes commands. Each test runs commands by name with JSON arguments,
 * then checks the answer, the settings lists, the cached grid, the recorded events and the stats
 * counters. Teardown removes the hooks and the event sink before dropping the cache.
 */
#include "notes/note_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "bridge/shell_hooks.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "insights/stats.h"
#include "memory_note_store.h"
#include "notes/commands.h"
#include "notes/file_store.h"
#include "notes/store_cache.h"
#include "platform/fake/fake_folder_watcher.h"
#include "platform/user_defaults.h"
#include "records/commands.h"
#include "records/settings.h"
#include "records/settings_services.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::notes {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using corvane::testing::FailedWith;
using corvane::testing::HasValue;
using testing::MemoryNoteStore;

// Shared fixture: `run` sends a command, while `counters`, `eventCount` and `gridIds` read back
// its effects.
class CommandsTest : public ::testing::Test {
 protected:
  // Events reach `events` by two paths, the `StoreCache` event sink and the shell hook
  // `emitEvent`. Both append under `eventsMutex`, because they may be called from queue threads.
  CommandsTest() {
    settings = std::make_shared<records::SettingsStore>(std::make_shared<SerialQueue>("test.settings"));
    insights::Stats::Options statsOptions;
    statsOptions.queue = std::make_shared<SerialQueue>("test.stats");
    statsOptions.directory = home.path() / "Corvane";
    statsOptions.locale = "en_US";
    stats = std::make_shared<insights::Stats>(statsOptions);

    store = std::make_shared<MemoryNoteStore>();
    StoreCache::Options o;
    o.clock = &sched;
    o.settings = settings;
    // Queues come from the fake scheduler, so the cache's background work runs only when a test
    // advances the fake clock.
    o.makeQueue = [this](const std::string& label) { return sched.createQueue(label); };
    // The store getter is evaluated on every call, so setting `folderStore` in the middle of a
    // test switches the active store.
    o.store = [this] { return folderStore ? folderStore : std::static_pointer_cast<NoteStore>(store); };
    o.notesFolder = [this] { return std::optional<fs::path>(home.path() / "vault"); };
    o.watcher = std::make_shared<platform::FakeFolderWatcher>();
    o.cacheFile = home.path() / "Corvane" / "cache.json";
    cache = StoreCache::create(o);
    StoreCache::setEventSink([this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(eventsMutex);
      events.emplace_back(std::string(name), std::string(payload));
    });
    bridge::ShellHooks hooks;
    hooks.chooseImportFile = [this] { return chosenFile; };
    hooks.emitEvent = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(eventsMutex);
      events.emplace_back(std::string(name), std::string(payload));
    };
    bridge::installShellHooks(hooks);
    records::installRecordsCommands(router, settings, hub, std::make_shared<bridge::FolderAccessBroker>(),
                                    platform::makeFileUserDefaults(), std::make_shared<records::NotificationLog>());
    installNotesCommands(router, cache, settings, *hub,
                         std::make_shared<DraftStore>(home.path() / "Corvane" / "drafts.json", systemClock()), stats);
  }
  // Hooks and the sink are cleared first, so no callback can reach the fixture's members while
  // they are being destroyed.
  ~CommandsTest() override {
    bridge::installShellHooks({});
    StoreCache::resetEventSink();
    cache.reset();
    // A record's file write is queued behind the first flush's marker; the
    // second flush waits for it.
    stats->flush();
    stats->flush();
  }

  bridge::CommandResult run(const std::string& cmd, Json args = Json::object()) { return router.route(cmd, args); }
  // Flushes twice for the reason given in the destructor, then reads the counters.
  insights::StatsData counters() {
    stats->flush();
    stats->flush();
    return stats->snapshot();
  }
  int eventCount(const std::string& name) {
    std::lock_guard lock(eventsMutex);
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; }));
  }
  // Lists the grid through `list_notes`; a failed listing yields an empty vector rather than an
  // error.
  std::vector<std::string> gridIds(int64_t limit = 6) {
    auto r = run("list_notes", {{"limit", limit}});
    std::vector<std::string> ids;
    if (r)
      for (const auto& n : notesFromJson(*parseJson(*r))) ids.push_back(n.id);
    return ids;
  }
  // Writes the file and makes it the picker's next answer for `import_file`.
  fs::path writeImport(const std::string& name, const std::string& content) {
    fs::path p = home.path() / name;
    EXPECT_TRUE(writeFileAtomic(p, content).has_value());
    chosenFile = p.string();
    return p;
  }

  corvane::testing::TempHome home;
  corvane::testing::FakeScheduler sched;
  std::shared_ptr<records::SettingsStore> settings;
  std::shared_ptr<records::SettingsServicesHub> hub = std::make_shared<records::SettingsServicesHub>();
  std::shared_ptr<insights::Stats> stats;
  std::shared_ptr<MemoryNoteStore> store;
  std::shared_ptr<NoteStore> folderStore;  // when set, the active store
  std::shared_ptr<StoreCache> cache;
  bridge::Router router;
  // When empty, the picker acts as cancelled, and `import_file` answers null.
  std::optional<std::string> chosenFile;
  std::mutex eventsMutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// The new note reuses the id "n1". That id is removed from the hidden and pinned lists, while "x"
// stays hidden. The word count covers both the name and the body text.
TEST_F(CommandsTest, CreateNoteClearsReusedIdsPutsTheNoteFirstAndCountsWords) {
  store->put("old", "Old", "<div>Old</div>", 1);
  ASSERT_TRUE(settings->update([](records::Settings& s) {
    s.hidden = {"n1", "x"};
    s.pinned = {"n1"};
  }));
  EXPECT_THAT(run("create_note", {{"name", "Shopping List"}, {"html", "<div>eggs and milk</div>"}}),
              HasValue(std::string("\"n1\"")));
  EXPECT_EQ(settings->load().hidden, std::vector<std::string>{"x"});
  EXPECT_TRUE(settings->load().pinned.empty());
  EXPECT_EQ(gridIds().front(), "n1");
  EXPECT_EQ(eventCount("notes:updated"), 1);
  auto c = counters();
  EXPECT_EQ(c.thoughts, 1);
  EXPECT_EQ(c.words, 5);  // "Shopping List eggs and milk"

  // Without html: no body to hydrate from.
  sched.fastForwardBy(std::chrono::seconds(1));
  EXPECT_THAT(run("create_note", {{"name", "Bare"}}), HasValue(std::string("\"n2\"")));
  auto grid = notesFromJson(*parseJson(*run("list_notes")));
  ASSERT_FALSE(grid.empty());
  EXPECT_EQ(grid.front().id, "n2");
  EXPECT_FALSE(grid.front().bodyHydrated);
}

// With `failWrite` set, every writing command fails with that message. The cached grid, the
// settings, the published events and the thought counter are all left as they were before the
// attempt.
TEST_F(CommandsTest, AFailedStoreWriteChangesNothing) {
  store->put("a", "A", "<div>A</div><div>body</div>", 1);
  ASSERT_TRUE(settings->update([](records::Settings& s) {
    s.hidden = {"a"};
    s.pinned = {"a"};
    s.projects = {{"A", "/p"}};
  }));
  (void)gridIds();
  // Captured after `gridIds()` has filled the cache.
  const auto before = cache->cachedNotes();
  const auto settingsBefore = settings->load();
  const int published = eventCount("notes:updated");
  store->failWrite = "__note_locked_content__This note is locked.";
  const Json a = {{"id", "a"}};
  for (auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"set_note_body", {{"id", "a"}, {"html", "<div>x</div>"}}},
           {"append_note", {{"id", "a"}, {"html", "<div>x y</div>"}}},
           {"create_note", {{"name", "New"}}},
           {"rename_note", {{"id", "a"}, {"name", "B"}}},
           {"delete_note", a}}) {
    EXPECT_THAT(run(cmd, args), FailedWith("__note_locked_content__This note is locked.")) << cmd;
  }
  EXPECT_EQ(cache->cachedNotes(), before);
  EXPECT_EQ(settings->load(), settingsBefore);
  EXPECT_EQ(eventCount("notes:updated"), published);
  EXPECT_EQ(counters().thoughts, 0);
}

// `lastForce` records whether the store was asked to force the write, and "force": true sets it.
TEST_F(CommandsTest, BodyEditsAnswerAndCount) {
  store->put("a", "A", "<div>A</div>", 1);
  EXPECT_THAT(run("set_note_body", {{"id", "a"}, {"html", "<div>A</div><div>new</div>"}}),
              HasValue(std::string("{\"nativeAttachmentsBackedUp\":0}")));
  EXPECT_FALSE(store->lastForce);
  (void)run("set_note_body", {{"id", "a"}, {"html", "<div>A</div>"}, {"force", true}});
  EXPECT_TRUE(store->lastForce);
  EXPECT_THAT(run("append_note", {{"id", "a"}, {"html", "<div>hello  world</div><div>again</div>"}}),
              HasValue(std::string("null")));
  EXPECT_EQ(store->get("a")->body, "<div>A</div><div>hello  world</div><div>again</div>");
  auto c = counters();
  EXPECT_EQ(c.thoughts, 3);
  EXPECT_EQ(c.words, 3);
  EXPECT_THAT(run("get_note_body", {{"id", "a"}}),
              HasValue(std::string("\"<div>A</div><div>hello  world</div><div>again</div>\"")));
  // A body with a byte that is not valid UTF-8 is answered with U+FFFD in its place.
  store->put("bad", "Bad", "caf\xE9", 2);
  EXPECT_THAT(run("get_note_body", {{"id", "bad"}}), HasValue(std::string("\"caf\xEF\xBF\xBD\"")));
  EXPECT_THAT(run("get_note_body", {{"id", "missing"}}), FailedWith("cannot read note: No such file or directory"));
}

// The editor names the version it loaded; a note changed since is never
// written over, and each save answers the version to name next.
TEST_F(CommandsTest, ASaveNamingAnOldVersionIsRefusedAndWritesNothing) {
  store->put("a", "A", "<div>A</div><div>loaded</div>", 1);
  // A version is the SHA-256 hex digest of the body text.
  const std::string loaded = bodyVersion("<div>A</div><div>loaded</div>");
  EXPECT_EQ(loaded, sha256Hex("<div>A</div><div>loaded</div>"));
  auto saved = run("set_note_body", {{"id", "a"}, {"html", "<div>A</div><div>mine</div>"}, {"base", loaded}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string next = bodyVersion("<div>A</div><div>mine</div>");
  // When `base` matches, the answer adds the version of the body just written.
  EXPECT_EQ(*saved, "{\"nativeAttachmentsBackedUp\":0,\"version\":\"" + next + "\"}");

  EXPECT_THAT(run("get_note_version", {{"id", "a"}}), HasValue("{\"version\":\"" + next + "\"}"));

  // Another program appends; a save still naming `next` is refused.
  store->put("a", "A", "<div>A</div><div>mine</div><div>outside</div>", 2);
  EXPECT_THAT(run("get_note_version", {{"id", "a"}}),
              HasValue("{\"version\":\"" + bodyVersion("<div>A</div><div>mine</div><div>outside</div>") + "\"}"));
  // The stored body no longer hashes to `next`, so the save is refused with `kChangedOnDisk` and
  // the body is left unchanged.
  EXPECT_THAT(run("set_note_body", {{"id", "a"}, {"html", "<div>A</div><div>mine!</div>"}, {"base", next}}),
              FailedWith(std::string(kChangedOnDisk)));
  EXPECT_EQ(store->get("a")->body, "<div>A</div><div>mine</div><div>outside</div>");
  // Only the one accepted save has been counted so far.
  EXPECT_EQ(counters().thoughts, 1);

  // Without a check (null) the save goes through and still answers its version.
  auto unchecked = run("set_note_body", {{"id", "a"}, {"html", "<div>A</div><div>x</div>"}, {"base", nullptr}});
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_THAT(*unchecked, ::testing::HasSubstr(bodyVersion("<div>A</div><div>x</div>")));
  // A body that is not UTF-8 is named as the page received it.
  EXPECT_EQ(bodyVersion("caf\xE9"), sha256Hex("caf\xEF\xBF\xBD"));
  // An unknown id fails as a read error, even when a base is given.
  EXPECT_THAT(run("set_note_body", {{"id", "gone"}, {"html", "<div>x</div>"}, {"base", next}}),
              FailedWith("cannot read note: No such file or directory"));
}

// Deleting removes the id from the pinned, hidden and card-order lists. Renaming moves the project
// entry from the old note name to the new one.
TEST_F(CommandsTest, DeleteAndRenameKeepTheSettingsListsConsistent) {
  store->put("a", "Alpha", "<div>Alpha</div>", 1);
  store->put("b", "Beta", "<div>Beta</div>", 2);
  ASSERT_TRUE(settings->update([](records::Settings& s) {
    s.pinned = {"a", "b"};
    s.hidden = {"a"};
    s.cardOrder = {"b", "a"};
    s.projects = {{"Beta", "/work/beta"}};
  }));
  (void)gridIds();
  EXPECT_THAT(run("delete_note", {{"id", "a"}}), HasValue(std::string("null")));
  auto s = settings->load();
  EXPECT_EQ(s.pinned, std::vector<std::string>{"b"});
  EXPECT_TRUE(s.hidden.empty());
  EXPECT_EQ(s.cardOrder, std::vector<std::string>{"b"});
  const auto remaining = cache->cachedNotes();
  ASSERT_TRUE(remaining.has_value());
  for (const auto& n : *remaining) EXPECT_NE(n.id, "a");

  EXPECT_THAT(run("rename_note", {{"id", "b"}, {"name", "Gamma"}}), HasValue(std::string("null")));
  s = settings->load();
  EXPECT_EQ(s.projects.count("Beta"), 0u);
  EXPECT_EQ(s.projects.at("Gamma"), "/work/beta");
  EXPECT_EQ(notesFromJson(*parseJson(*run("list_notes"))).front().name, "Gamma");
}

// A `FileStore` note is deleted so that it can be restored. Restoring puts the exact original
// bytes back in place, and a second restore finds nothing in the Trash.
TEST_F(CommandsTest, ADeletedFolderNoteComesBackFromTheTrashWithItsBytes) {
  const std::string text = "# Plan\n\n- [ ] keep *this*\n";
  fs::create_directories(home.path() / "vault");
  ASSERT_TRUE(writeFileAtomic(home.path() / "vault" / "plan.md", text).has_value());
  // Set after construction; the cache's store getter picks it up on its next call.
  folderStore = std::make_shared<FileStore>(home.path() / "vault");
  (void)gridIds();

  EXPECT_THAT(run("delete_note", {{"id", "plan"}}), HasValue(std::string(R"({"restorable":true})")));
  EXPECT_FALSE(fs::exists(home.path() / "vault" / "plan.md"));
  EXPECT_THAT(gridIds(), ::testing::IsEmpty());

  EXPECT_THAT(run("restore_deleted_note", {{"id", "plan"}}), HasValue(std::string("null")));
  auto back = readRegularFile(home.path() / "vault" / "plan.md", 1 << 20, false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);
  EXPECT_THAT(gridIds(), ElementsAre("plan"));
  // Nothing left in the Trash to put back.
  auto again = run("restore_deleted_note", {{"id", "plan"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error(), HasSubstr("not in the Trash"));
}

// Blank queries answer "[]" without any work scheduled for the cache. "cafe" finds the note named
// "Café", and a deep search finds text that appears only in a body.
TEST_F(CommandsTest, SearchCommands) {
  store->put("c", "Café", "<div>Café</div><div>au lait</div>", 1);
  store->put("t", "Tea", "<div>Tea</div>", 2);
  (void)gridIds();
  // Taken after the cache is filled, so any new task would come from the searches.
  const size_t pending = sched.pendingTaskCount();
  EXPECT_THAT(run("search_notes", {{"query", " \n  "}}), HasValue(std::string("[]")));
  EXPECT_THAT(run("deep_search_notes", {{"query", "\t"}}), HasValue(std::string("[]")));
  EXPECT_EQ(sched.pendingTaskCount(), pending);  // the cache was not touched
  auto found = run("search_notes", {{"query", "cafe"}});
  ASSERT_TRUE(found.has_value());
  auto notes = notesFromJson(*parseJson(*found));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "Café");
  auto deep = run("deep_search_notes", {{"query", "lait"}});
  ASSERT_TRUE(deep.has_value());
  EXPECT_THAT(*deep, HasSubstr("\"id\":\"c\""));
}

// A cancelled pick answers null. The extension is checked without regard to letter case and is
// shown in lower case, or as "." when there is none. 2,000,000 bytes is still accepted and one
// byte more is refused. Files that are not UTF-8, and files that are not regular files, are
// refused.
TEST_F(CommandsTest, ImportFileChecksTypeSizeAndEncoding) {
  chosenFile.reset();
  EXPECT_THAT(run("import_file"), HasValue(std::string("null")));

  writeImport("notes.PDF", "x");
  EXPECT_THAT(run("import_file"), FailedWith("Only text or .md files can be imported (got .pdf)."));
  writeImport("noextension", "x");
  EXPECT_THAT(run("import_file"), FailedWith("Only text or .md files can be imported (got .)."));

  writeImport("big.txt", std::string(2'000'001, 'a'));
  EXPECT_THAT(run("import_file"), FailedWith("That file is too large to import (over 2 MB)."));
  writeImport("exact.txt", std::string(2'000'000, 'a'));
  EXPECT_TRUE(run("import_file").has_value());

  writeImport("binary.log", std::string("\x89PNG\r\n\x1a\n\xFF\xFE", 10));
  EXPECT_THAT(run("import_file"), FailedWith("Could not read the file as UTF-8 text. It may be binary."));

  // A FIFO named like a text file is refused at once instead of blocking.
  const fs::path fifo = home.path() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  chosenFile = fifo.string();
  EXPECT_THAT(run("import_file"), FailedWith("Only regular files can be imported."));

  sched.fastForwardBy(std::chrono::seconds(1));
  // The ".Markdown" extension is accepted, and the name is the file stem. Lines split at "\r\n",
  // "\r" and "\n", and each line becomes an escaped `<div>` after a first `<div>` holding the
  // name.
  writeImport("Windows Notes.Markdown", "first\r\na < b & c\r\n\r\nlast\rend");
  auto id = run("import_file");
  ASSERT_TRUE(id.has_value());
  const std::string newId = parseJson(*id)->get<std::string>();
  auto stored = store->get(newId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Windows Notes");
  EXPECT_EQ(stored->body,
            "<div>Windows Notes</div><div>first</div><div>a &lt; b &amp; c</div><div></div><div>last</div>"
            "<div>end</div>");
  EXPECT_EQ(gridIds().front(), newId);
  EXPECT_EQ(counters().thoughts, 0);  // imports are not counted
}

// `count_notes` counts only visible notes, here 1 of 2. `list_hidden` previews the hidden note
// without its title line. The hub's services list only visible names, yet `hasNoteNamed` also
// finds hidden notes.
TEST_F(CommandsTest, SettingsCommandsAskTheCache) {
  store->put("a", "Alpha", "<div>Alpha</div><div>secret</div>", 1);
  store->put("b", "Beta", "<div>Beta</div>", 2);
  ASSERT_TRUE(settings->update([](records::Settings& s) { s.hidden = {"a"}; }));
  (void)gridIds();
  EXPECT_THAT(run("count_notes"), HasValue(std::string("1")));
  auto hidden = run("list_hidden");
  ASSERT_TRUE(hidden.has_value());
  auto notes = notesFromJson(*parseJson(*hidden));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].preview, "secret");
  auto services = hub->current();
  EXPECT_EQ(services.noteNames(40), std::vector<std::string>{"Beta"});
  EXPECT_TRUE(services.hasNoteNamed("Alpha"));

  // A source switch drops the cache; the next listing comes from the store again.
  const int listings = store->listCalls;
  // Clears the cached grid, so the next listing asks the store again.
  services.noteSourceChanged();
  EXPECT_FALSE(cache->cachedNotes().has_value());
  (void)gridIds();
  EXPECT_GT(store->listCalls, listings);
}

// The first 24 creations emit no milestone; the 25th emits exactly one.
TEST_F(CommandsTest, TheTwentyFifthThoughtIsAMilestone) {
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(run("create_note", {{"name", "Thought " + std::to_string(i)}}));
  stats->flush();
  EXPECT_EQ(eventCount("stat:milestone"), 0);
  ASSERT_TRUE(run("create_note", {{"name", "Thought 25"}}));
  stats->flush();
  // Held while reading `events`, because callbacks may still append to it.
  std::lock_guard lock(eventsMutex);
  std::vector<std::string> milestones;
  for (const auto& e : events)
    if (e.first == "stat:milestone") milestones.push_back(e.second);
  ASSERT_EQ(milestones.size(), 1u);
  EXPECT_THAT(milestones[0], HasSubstr("25 thoughts cleared from your head \u2014 kept, not lost."));
}

// Each line of the text becomes one `<div>`, with its text escaped. A trailing newline adds an
// empty division, and empty input gives a single empty one. `countWords` also splits at a no-break
// space.
TEST(ImportedBodyTest, OneDivisionPerLine) {
  EXPECT_EQ(importedBody(""), "<div></div>");
  EXPECT_EQ(importedBody("a\n"), "<div>a</div><div></div>");
  EXPECT_EQ(importedBody("a\r\n\r\nb"), "<div>a</div><div></div><div>b</div>");
  EXPECT_EQ(importedBody("<x>"), "<div>&lt;x&gt;</div>");
  EXPECT_EQ(countWords("  one\ttwo\u00A0three\n"), 3);
  EXPECT_EQ(countWords(" \n "), 0);
}

}  // namespace
}  // namespace corvane::notes
