/*
 * Checks how Settings are read from and written to JSON text, and how SettingsStore caches,
 * persists and recovers them. A parameterized table feeds decodeSettings file texts and compares
 * the result with defaults edited by each case's lambda. The encode tests pin down key order,
 * layout and omitted fields, and a round trip checks that values survive. The store tests run in a
 * temporary home and cover the cache, file modes, damaged or odd files, failed writes, nested
 * updates, project renames and many threads updating at once.
 */
#include "records/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/json.h"
#include "core/paths.h"
#include "platform/user_defaults.h"
#include "records/app_log.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::records {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using corvane::testing::FailedWith;
using corvane::testing::IsOk;
using corvane::testing::modeOf;

// One table row: a file's text, and the edits that turn default Settings into the expected result.
struct DecodeCase {
  const char* name;
  std::string file;
  std::function<void(Settings&)> expected;  // applied to the defaults
};

class SettingsDecode : public ::testing::TestWithParam<DecodeCase> {};

// The table's rules: a grid size is kept only when version 3 and the explicit flag are both
// present, and gridAutoCount is clamped to 1..60. cardOrder loses empty and repeated ids, null
// counts as absent and unknown keys are ignored. One wrong-typed value or unreadable text gives
// defaults for the whole file.
TEST_P(SettingsDecode, LoadsAsExpected) {
  const auto& c = GetParam();
  Settings expected;
  // Starting from default Settings lets each case state only what differs.
  c.expected(expected);
  // The file text is printed with any mismatch.
  EXPECT_EQ(decodeSettings(c.file), expected) << c.file;
}

// Used where the file should decode to plain defaults.
const auto kNothing = [](Settings&) {};
// The keys that mark a grid setting as current; without all of them, the grid size reverts to
// auto.
const std::string kCurrentGrid = R"("gridModeVersion": 3, "gridCountExplicit": true, )";

INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsDecode,
    ::testing::Values(
        DecodeCase{"EmptyObject", "{}", kNothing},
        DecodeCase{"OldGridSizeStartsInAuto", R"({"gridCount": 9})", kNothing},
        DecodeCase{"OldVersionStartsInAuto", R"({"gridCount": 12, "gridCountExplicit": true, "gridModeVersion": 2})",
                   kNothing},
        DecodeCase{"MissingExplicitStartsInAuto", R"({"gridCount": 12, "gridModeVersion": 3})", kNothing},
        DecodeCase{"CurrentGridKept", "{" + kCurrentGrid + R"("gridCount": 12})",
                   [](Settings& s) {
                     // Both the size and the explicit flag survive only because all three grid
                     // keys are present with version 3.
                     s.gridCount = 12;
                     s.gridCountExplicit = true;
                   }},
        DecodeCase{"CurrentAutoKept", R"({"gridModeVersion": 3, "gridCountExplicit": false, "gridCount": 9})",
                   [](Settings& s) { s.gridCount = 9; }},
        DecodeCase{"OddGridSizeBecomesSix", "{" + kCurrentGrid + R"("gridCount": 7})",
                   [](Settings& s) { s.gridCountExplicit = true; }},
        DecodeCase{"GridCountWithZeroFraction", "{" + kCurrentGrid + R"("gridCount": 9.0})",
                   [](Settings& s) {
                     // 9.0 is taken as the whole number 9, whereas the odd size 7 in the case
                     // above became 6 while its explicit flag stayed.
                     s.gridCount = 9;
                     s.gridCountExplicit = true;
                   }},
        DecodeCase{"AutoCountZeroIsOne", R"({"gridAutoCount": 0})", [](Settings& s) { s.gridAutoCount = 1; }},
        DecodeCase{"AutoCountNegativeIsOne", R"({"gridAutoCount": -40})", [](Settings& s) { s.gridAutoCount = 1; }},
        DecodeCase{"AutoCountOneKept", R"({"gridAutoCount": 1})", [](Settings& s) { s.gridAutoCount = 1; }},
        DecodeCase{"AutoCountAboveSixtyIsSixty", R"({"gridAutoCount": 99})",
                   [](Settings& s) { s.gridAutoCount = 60; }},
        DecodeCase{"AutoCountInRangeKept", R"({"gridAutoCount": 17})", [](Settings& s) { s.gridAutoCount = 17; }},
        DecodeCase{"CardOrderCleaned", R"({"cardOrder": ["a", "", "b", "a"]})",
                   [](Settings& s) { s.cardOrder = {"a", "b"}; }},
        DecodeCase{"TrueByDefaultFlags", R"({"configured": true})", [](Settings& s) { s.configured = true; }},
        DecodeCase{"TrueByDefaultFlagsCanBeFalse",
                   R"({"showTips": false, "backupExportsToMediaStore": false, "betaTelemetry": false})",
                   [](Settings& s) {
                     // These three flags default to true, so a file can switch each one off.
                     s.showTips = false;
                     s.backupExportsToMediaStore = false;
                     s.betaTelemetry = false;
                   }},
        DecodeCase{"NullMeansAbsent", R"({"showTips": null, "rawClipsId": null, "pinned": null})", kNothing},
        DecodeCase{"UnknownKeysIgnored", R"({"future": {"x": 1}, "pinned": ["p"]})",
                   [](Settings& s) { s.pinned = {"p"}; }},
        DecodeCase{"EveryField",
                   R"({"models": {"claude": "opus"}, "projects": {"Plan": "/p"}, "pinned": ["a"],
                       "hidden": ["h"], "bindings": {"clip": "Cmd+K"}, "mouse": {"clip": "button4"},
                       "configured": true, "tutorialSeen": true, "initialNotesCreated": true,
                       "termsAccepted": true, "rawClipsId": "r", "followupId": "f",
                       "lastBuiltSpecs": {"Plan": "build"}, "aiProvider": "codex",
                       "approvedAIBinaries": {"codex": "abc"}, "noteSource": "obsidian",
                       "obsidianVaultPath": "/v", "requireBiometricUnlock": true})",
                   [](Settings& s) {
                     // Every field listed in the file is read back as given.
                     s.models = {{"claude", "opus"}};
                     s.projects = {{"Plan", "/p"}};
                     s.pinned = {"a"};
                     s.hidden = {"h"};
                     s.bindings = {{"clip", "Cmd+K"}};
                     s.mouse = {{"clip", "button4"}};
                     s.configured = s.tutorialSeen = s.initialNotesCreated = s.termsAccepted = true;
                     s.rawClipsId = "r";
                     s.followupId = "f";
                     s.lastBuiltSpecs = {{"Plan", "build"}};
                     s.aiProvider = "codex";
                     s.approvedAIBinaries = {{"codex", "abc"}};
                     s.noteSource = "obsidian";
                     s.obsidianVaultPath = "/v";
                     s.requireBiometricUnlock = true;
                   }},
        // Any wrong-typed key throws the whole file away.
        DecodeCase{"TextForBoolean", R"({"pinned": ["a"], "showTips": "yes"})", kNothing},
        DecodeCase{"NumberForBoolean", R"({"pinned": ["a"], "configured": 1})", kNothing},
        DecodeCase{"FractionForInteger", R"({"pinned": ["a"], "gridAutoCount": 6.5})", kNothing},
        DecodeCase{"BooleanForInteger", R"({"pinned": ["a"], "gridCount": true})", kNothing},
        DecodeCase{"HugeInteger", R"({"pinned": ["a"], "gridAutoCount": 18446744073709551615})", kNothing},
        DecodeCase{"NumberInTextArray", R"({"pinned": ["a", 3]})", kNothing},
        DecodeCase{"NumberInTextMap", R"({"pinned": ["a"], "models": {"claude": 4}})", kNothing},
        DecodeCase{"ArrayForMap", R"({"pinned": ["a"], "projects": []})", kNothing},
        DecodeCase{"NumberForOptionalText", R"({"pinned": ["a"], "rawClipsId": 5})", kNothing},
        // Not a settings object at all.
        DecodeCase{"Empty", "", kNothing},
        DecodeCase{"Truncated", R"({"pinned": ["a", "b")", kNothing},
        DecodeCase{"Array", R"(["pinned"])", kNothing},
        DecodeCase{"Binary", std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe", 12), kNothing},
        DecodeCase{"InvalidUtf8InString", "{\"pinned\": [\"a\xff\"]}", kNothing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsDecode, CardOrderIsCappedAtItsLimit) {
  Json order = Json::array();
  // Three more ids than the cap. Decoding keeps the first ones, so n4999 is the last kept and
  // n5000 to n5002 are dropped.
  for (int i = 0; i < 5003; ++i) order.push_back("n" + std::to_string(i));
  Settings s = decodeSettings(dumpCompact(Json{{"cardOrder", order}}));
  ASSERT_EQ(s.cardOrder.size(), Settings::kMaxCardOrder);
  EXPECT_EQ(s.cardOrder.back(), "n4999");
}

TEST(SettingsEncode, SortedPrettyAndWithoutAbsentTexts) {
  Settings s;
  s.followupId = "f";
  s.projects = {{"b", "/2"}, {"a", "/1"}};
  std::string text = encodeSettings(s);
  // Two-space indentation with one key per line, and sorted order puts aiProvider directly before
  // approvedAIBinaries.
  EXPECT_THAT(text, HasSubstr("\n  \"aiProvider\": \"\",\n  \"approvedAIBinaries\": {},\n"));
  EXPECT_THAT(text, HasSubstr("\"followupId\": \"f\""));
  // Optional texts left unset are omitted rather than written as null.
  EXPECT_THAT(text, Not(HasSubstr("rawClipsId")));
  EXPECT_THAT(text, Not(HasSubstr("obsidianVaultPath")));
  EXPECT_THAT(text, Not(HasSubstr("null")));
  // Map keys inside a field are sorted as well, whatever order they were set in.
  EXPECT_LT(text.find("\"a\": \"/1\""), text.find("\"b\": \"/2\""));
  auto parsed = parseJson(text);
  ASSERT_TRUE(parsed.has_value());
  std::string previous;
  // Top-level keys come out in strictly increasing order.
  for (const auto& [key, value] : parsed->items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  // The grid version is written as 3 even for default settings, so a file written here decodes its
  // grid size as current.
  EXPECT_EQ((*parsed)["gridModeVersion"], 3);
  EXPECT_EQ(parsed->size(), 24u);  // 26 fields, two optional texts absent
}

TEST(SettingsEncode, RoundTripsEveryValue) {
  Settings s;
  s.models = {{"gemini", "2.5-pro"}};
  s.pinned = {"x", "y"};
  s.gridCount = 12;
  s.gridCountExplicit = true;
  s.gridAutoCount = 33;
  s.cardOrder = {"c", "a"};
  s.rawClipsId = "raw";
  // Quotes, newlines and a multi-byte UTF-8 sequence check that escaping survives the round trip.
  s.obsidianVaultPath = "/vault \"quoted\"";
  s.showTips = false;
  s.betaTelemetry = false;
  s.lastBuiltSpecs = {{"Plan", "line\nline \xe2\x80\xa8 end"}};
  EXPECT_EQ(decodeSettings(encodeSettings(s)), s);
}

// ---- The store

class SettingsStoreTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::FakeScheduler scheduler;
  // A fresh store for each test, over an empty temporary home.
  SettingsStore store{scheduler.createQueue("com.corvane.settings")};
  // Resolves under the temporary home: the same file the tests read as Corvane/settings.json.
  std::filesystem::path file() const { return dataDirectory() / "settings.json"; }
};

TEST_F(SettingsStoreTest, MissingFileLoadsDefaultsAndWritesNothing) {
  // Loading alone does not create the file.
  EXPECT_EQ(store.load(), Settings{});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsStoreTest, FirstWriteCreatesPrivateFileInPrivateFolder) {
  ASSERT_THAT(store.update([](Settings& s) { s.pinned.push_back("a"); }), IsOk());
  // The data directory is created for its owner only, and the file is readable and writable only
  // by its owner.
  EXPECT_EQ(modeOf(dataDirectory()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(decodeSettings(home.read("Corvane/settings.json")).pinned, std::vector<std::string>{"a"});
}

TEST_F(SettingsStoreTest, ReadsTheFileOnceAndThenServesTheCache) {
  home.write("Corvane/settings.json", R"({"pinned": ["a"]})");
  EXPECT_THAT(store.load().pinned, ElementsAre("a"));
  // A change on disk after the first load is not seen; the store keeps serving what it first read.
  home.write("Corvane/settings.json", R"({"pinned": ["b"]})");
  EXPECT_THAT(store.load().pinned, ElementsAre("a"));
}

TEST_F(SettingsStoreTest, DamagedFilesAreKeptAsideLoggedAndReplacedByDefaults) {
  // A real AppLog writing under the temporary home collects the damage reports that are counted at
  // the end.
  auto log = std::make_shared<AppLog>(systemClock(), scheduler.createQueue("com.corvane.applog"),
                                      [this] { return home.path() / "logs"; });
  ScopedAppLog installed(log);
  int n = 0;
  // Three kinds of damage: truncated JSON, bytes that are not text, and well-formed JSON with one
  // wrong-typed value.
  std::vector<std::string> bads = {std::string("{\"pinned\": [\"a\""), std::string("\0\xff\xfe garbage", 12),
                                   std::string(R"({"pinned": ["keep"], "obsidianVaultPath": "/v", "showTips": "yes"})")};
  for (const std::string& bad : bads) {
    SCOPED_TRACE(n);
    // Every damaged file gets a copy of its own: a later damage never erases an earlier copy.
    const std::string aside = n == 0 ? "settings.json.corrupt" : "settings.json.corrupt." + std::to_string(n + 1);
    // A new store each round, since a store reads the file only once.
    SettingsStore fresh(scheduler.createQueue("com.corvane.settings"));
    home.write("Corvane/settings.json", bad);
    EXPECT_EQ(fresh.load(), Settings{});
    EXPECT_EQ(home.read("Corvane/" + aside), bad);
    EXPECT_EQ(modeOf(dataDirectory() / aside), 0600u);
    // The new file holds only the new change. Even the third file's valid pinned entry is gone,
    // because the whole file was thrown away.
    ASSERT_THAT(fresh.update([](Settings& s) { s.hidden = {"h"}; }), IsOk());
    Settings onDisk = decodeSettings(home.read("Corvane/settings.json"));
    EXPECT_THAT(onDisk.hidden, ElementsAre("h"));
    EXPECT_THAT(onDisk.pinned, IsEmpty());
    EXPECT_EQ(home.read("Corvane/" + aside), bad);  // the next write leaves it alone
    ++n;
  }
  EXPECT_EQ(home.read("Corvane/settings.json.corrupt"), bads[0]) << "the first copy survives later damage";
  log->flush();
  const std::string pending = home.read("logs/pending-upload.jsonl");
  size_t reports = 0;
  // Counts every occurrence of the report message, stepping one past each match.
  for (size_t at = 0; (at = pending.find("settings.json could not be decoded", at)) != std::string::npos; ++at)
    ++reports;
  EXPECT_EQ(reports, 3u) << pending;
  // The reports carry an error field.
  EXPECT_NE(pending.find("\"error\""), std::string::npos) << pending;
}

TEST_F(SettingsStoreTest, DamagedUserDefaultsAreKeptAsideAndReported) {
  std::vector<std::string> reports;
  // The hook receives each message a damaged defaults file produces, so both wording and count can
  // be checked.
  platform::setUserDefaultsDamageHook([&](const std::string& m) { reports.push_back(m); });
  auto defaults = platform::makeFileUserDefaults();
  home.write(".config/corvane/defaults.json", "{\"corvane_configured\": tru");
  // Reading a damaged file gives no value and moves the text aside under the corrupt name.
  EXPECT_EQ(defaults->get("corvane_configured"), std::nullopt);
  EXPECT_EQ(home.read(".config/corvane/defaults.json.corrupt"), "{\"corvane_configured\": tru");
  // A write afterwards starts from empty and leaves the aside copy as it was.
  ASSERT_THAT(defaults->set("corvane_tutorial_seen", true), IsOk());
  EXPECT_TRUE(defaults->getBool("corvane_tutorial_seen"));
  EXPECT_EQ(home.read(".config/corvane/defaults.json.corrupt"), "{\"corvane_configured\": tru");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "defaults.json could not be decoded; kept as defaults.json.corrupt");
  // A second damage gets a copy of its own; the first stays.
  home.write(".config/corvane/defaults.json", "{\"second\": ");
  EXPECT_EQ(defaults->get("second"), std::nullopt);
  EXPECT_EQ(home.read(".config/corvane/defaults.json.corrupt.2"), "{\"second\": ");
  EXPECT_EQ(home.read(".config/corvane/defaults.json.corrupt"), "{\"corvane_configured\": tru");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "defaults.json could not be decoded; kept as defaults.json.corrupt.2");
  platform::setUserDefaultsDamageHook(nullptr);
}

// The front ends' services, the account service and the note store's choice
// each hold their own reader of the one defaults file; a change is a read, an
// edit and a rewrite, so two holders changing it at once must not lose either.
TEST_F(SettingsStoreTest, UserDefaultsHoldersChangingTheFileAtOnceKeepEveryChange) {
  // Two separate objects over the same file stand in for the separate holders.
  auto first = platform::makeFileUserDefaults();
  auto second = platform::makeFileUserDefaults();
  constexpr int kEach = 40;
  auto writeKeys = [](platform::UserDefaults& defaults, const std::string& prefix) {
    // Each thread writes 40 keys under its own prefix; a lost update would leave some keys from
    // one thread missing.
    for (int i = 0; i < kEach; ++i) ASSERT_THAT(defaults.set(prefix + std::to_string(i), i), IsOk());
  };
  std::thread a([&] { writeKeys(*first, "a"); });
  std::thread b([&] { writeKeys(*second, "b"); });
  a.join();
  b.join();
  for (int i = 0; i < kEach; ++i) {
    // Checked through the first holder, so it must also see every key the second one wrote.
    EXPECT_EQ(first->get("a" + std::to_string(i)), Json(i));
    EXPECT_EQ(first->get("b" + std::to_string(i)), Json(i));
  }
}

TEST_F(SettingsStoreTest, AFifoInPlaceOfTheFileLoadsDefaultsWithoutWaiting) {
  // Nobody ever writes into it: a blocking open would hang every command.
  std::filesystem::create_directories(file().parent_path());
  // A named pipe with no writer at the settings path.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(store.load(), Settings{});
  // The update replaces the pipe with a regular file that reads back normally.
  ASSERT_THAT(store.update([](Settings& s) { s.hidden = {"h"}; }), IsOk());
  EXPECT_THAT(decodeSettings(home.read("Corvane/settings.json")).hidden, ElementsAre("h"));
}

TEST_F(SettingsStoreTest, AFolderInPlaceOfTheFileLoadsDefaults) {
  // A directory at the file's path also decodes to defaults.
  std::filesystem::create_directories(file());
  EXPECT_EQ(store.load(), Settings{});
}

TEST_F(SettingsStoreTest, FailedWriteReturnsTheErrorAndKeepsTheChange) {
  // A plain file where the data directory should be: no write can succeed,
  // whoever runs the test.
  home.write("Corvane", "not a folder");
  auto result = store.update([](Settings& s) { s.pinned.push_back("a"); });
  EXPECT_THAT(result, FailedWith("Not a directory"));
  // The change stays in the cache even though the file could not be written.
  EXPECT_THAT(store.load().pinned, ElementsAre("a"));
  // The next change builds on the kept one.
  EXPECT_THAT(store.update([](Settings& s) { s.pinned.push_back("b"); }), FailedWith("Not a directory"));
  EXPECT_THAT(store.load().pinned, ElementsAre("a", "b"));
  // Once the folder is usable again, everything is written.
  std::filesystem::remove(home.path() / "Corvane");
  // An empty change is enough to write the whole kept state once writing works again.
  ASSERT_THAT(store.update([](Settings&) {}), IsOk());
  EXPECT_THAT(decodeSettings(home.read("Corvane/settings.json")).pinned, ElementsAre("a", "b"));
}

TEST_F(SettingsStoreTest, FailedRenameLeavesNoTemporaryFile) {
  // The settings file's name taken by a non-empty folder: the rename fails.
  home.write("Corvane/settings.json/inside", "x");
  EXPECT_THAT(store.update([](Settings& s) { s.pinned = {"new"}; }), Not(IsOk()));
  std::vector<std::string> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(dataDirectory())) {
    leftovers.push_back(entry.path().filename().string());
  }
  // The listing holds only settings.json, so no temporary file from the failed rename was left
  // behind.
  EXPECT_THAT(leftovers, ElementsAre("settings.json"));  // no temporary left behind
}

TEST_F(SettingsStoreTest, NestedUpdateIsRefusedNotLost) {
  Result<void> inner;
  ASSERT_THAT(store.update([&](Settings& s) {
    s.pinned.push_back("outer");
    // The inner update runs while the outer one is in progress and is refused with an error.
    inner = store.update([](Settings& t) { t.pinned.push_back("inner"); });
  }),
              IsOk());
  EXPECT_FALSE(inner.has_value());
  // Only the outer change is stored.
  EXPECT_THAT(store.load().pinned, ElementsAre("outer"));
}

TEST_F(SettingsStoreTest, RenameProjectKeys) {
  auto reset = [&] {
    ASSERT_THAT(store.update([](Settings& s) {
      // Same points at Old's folder, while Taken points elsewhere.
      s.projects = {{"Old", "/o"}, {"Taken", "/t"}, {"Same", "/o"}};
      s.lastBuiltSpecs = {{"Old", "spec"}};
    }),
                IsOk());
  };
  reset();
  // A plain rename: the project and its spec move to the new key, and other projects stay.
  ASSERT_THAT(store.renameProjectKeys("Old", "New"), IsOk());
  EXPECT_EQ(store.load().projects, (std::map<std::string, std::string>{{"New", "/o"}, {"Same", "/o"}, {"Taken", "/t"}}));
  EXPECT_EQ(store.load().lastBuiltSpecs, (std::map<std::string, std::string>{{"New", "spec"}}));

  reset();  // the new title already has another folder: only the old entry goes
  ASSERT_THAT(store.renameProjectKeys("Old", "Taken"), IsOk());
  EXPECT_EQ(store.load().projects, (std::map<std::string, std::string>{{"Same", "/o"}, {"Taken", "/t"}}));
  // lastBuiltSpecs is untouched in this case and keeps Old's entry.
  EXPECT_EQ(store.load().lastBuiltSpecs, (std::map<std::string, std::string>{{"Old", "spec"}}));

  reset();  // same folder under the new title: the entry and its spec move
  ASSERT_THAT(store.renameProjectKeys("Old", "Same"), IsOk());
  EXPECT_EQ(store.load().projects, (std::map<std::string, std::string>{{"Same", "/o"}, {"Taken", "/t"}}));
  EXPECT_EQ(store.load().lastBuiltSpecs, (std::map<std::string, std::string>{{"Same", "spec"}}));

  reset();  // nothing to do
  Settings before = store.load();
  // A missing title, identical names, and an empty name on either side all succeed and change
  // nothing.
  ASSERT_THAT(store.renameProjectKeys("Missing", "New"), IsOk());
  ASSERT_THAT(store.renameProjectKeys("Old", "Old"), IsOk());
  ASSERT_THAT(store.renameProjectKeys("", "New"), IsOk());
  ASSERT_THAT(store.renameProjectKeys("Old", ""), IsOk());
  EXPECT_EQ(store.load(), before);
}

TEST_F(SettingsStoreTest, RemoveFromCardOrderAndUnhide) {
  ASSERT_THAT(store.update([](Settings& s) {
    s.cardOrder = {"a", "b", "c"};
    s.hidden = {"b", "x", "b"};
  }),
              IsOk());
  // removeFromCardOrder drops the id from the order, and unhide removes every copy from hidden.
  ASSERT_THAT(store.removeFromCardOrder("b"), IsOk());
  ASSERT_THAT(store.unhide("b"), IsOk());
  EXPECT_THAT(store.load().cardOrder, ElementsAre("a", "c"));
  EXPECT_THAT(store.load().hidden, ElementsAre("x"));
}

TEST(SettingsStoreConcurrency, UpdatesFromManyThreadsLoseNothing) {
  testing::TempHome home;
  // A real serial queue instead of the fake scheduler, so the threads truly run at once.
  SettingsStore store(std::make_shared<SerialQueue>("com.corvane.settings"));
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // update's result is tested as a boolean, and every failure is counted.
        if (!store.update([&](Settings& s) {
              s.pinned.push_back(id);
              s.gridAutoCount = s.gridAutoCount % 60 + 1;  // a read-modify-write
            })) {
          ++failures;
        }
        (void)store.load();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Settings s = store.load();
  EXPECT_EQ(s.pinned.size(), size_t(kThreads * kEach));
  // Every id appears once, so no update was applied twice.
  EXPECT_EQ(cleanIds(s.pinned).size(), s.pinned.size());
  // Each update maps x to x % 60 + 1. Starting from the default 6, 200 updates give (6 + 200 - 1)
  // % 60 + 1 = 26, which holds only if no read-modify-write was lost.
  EXPECT_EQ(s.gridAutoCount, (6 + kThreads * kEach - 1) % 60 + 1);
  // The file's pinned list matches the cache in order as well as content.
  EXPECT_EQ(decodeSettings(home.read("Corvane/settings.json")).pinned, s.pinned);
}

}  // namespace
}  // namespace corvane::records
