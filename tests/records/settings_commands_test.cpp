/*
 * Drives the settings commands through a real router and checks each command's JSON reply and the
 * state it leaves behind: the settings store, the in-memory user defaults and the file on disk.
 * The fixture wires one store, one services hub, one folder broker and one defaults object into
 * the router. Each test calls commands by name with JSON text arguments. Hub services and shell
 * hooks start empty, so a test can first show a missing subsystem and then install lambdas in its
 * place. Posted main-queue work runs only when a test calls runReady, and handle expiry follows
 * the fake scheduler's clock.
 */
#include "records/settings_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/folder_access.h"
#include "bridge/shell_hooks.h"
#include "core/json.h"
#include "core/paths.h"
#include "platform/fake/memory_user_defaults.h"
#include "records/settings.h"
#include "records/settings_services.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::records {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using corvane::testing::FailedWith;
using corvane::testing::HasValue;
using corvane::testing::IsOk;

class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)mainQueue();  // the test's thread is the main thread
    // Each test gets a fresh store, so no cached settings carry over from an earlier test.
    store = std::make_shared<SettingsStore>(scheduler.createQueue("com.corvane.settings"));
    defaults = platform::makeMemoryUserDefaults();
    // Clearing the shell hooks first means no folder panel exists until a test installs one, which
    // is why choose_folder answers null when nothing is installed.
    bridge::installShellHooks({});
    // Later hub->update calls in a test still reach the commands installed here, so services can
    // be added after registration.
    installSettingsCommands(router, store, hub, folders, defaults);
  }
  void TearDown() override {
    // Hooks installed by a test capture its locals by reference; clearing them here keeps a later
    // test from calling into a finished test's frame.
    bridge::installShellHooks({});
  }

  // Routes a command with the given JSON text as its arguments.
  bridge::CommandResult run(std::string_view command, std::string_view args = "{}") {
    auto parsed = parseJson(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    // A malformed args string fails the test but still routes an empty object, so the command's
    // own reply is checked anyway.
    return router.route(command, parsed ? *parsed : Json::object());
  }
  // Reads through the store's cache, not the file; tests that need the disk copy decode home.read
  // instead.
  Settings settings() { return store->load(); }
  // Seeds state without going through a command, and stops the test at once if that write fails.
  void set(const std::function<void(Settings&)>& change) { ASSERT_THAT(store->update(change), IsOk()); }

  // Picks `folder` in the folder panel and returns the granted handle.
  std::string chooseFolder(const fs::path& folder) {
    // Installing this set replaces every hook, so any notes-folder hook set earlier is dropped.
    bridge::ShellHooks hooks;
    hooks.chooseProjectFolder = [folder]() -> std::optional<std::string> { return folder.string(); };
    bridge::installShellHooks(hooks);
    auto reply = run("choose_folder");
    EXPECT_TRUE(reply.has_value()) << reply.error();
    // A null or error reply parses as something other than an object, giving an empty handle that
    // later commands reject.
    auto grant = parseJson(reply ? *reply : "null");
    return (grant && grant->is_object()) ? (*grant)["folderHandle"].get<std::string>() : std::string();
  }

  // Declared first, so the temporary home exists before, and outlives, every member that resolves
  // paths under it, since members are destroyed in reverse order.
  testing::TempHome home;
  testing::FakeScheduler scheduler;
  // The broker "choose_folder" grants from and the commands trade handles with.
  std::shared_ptr<bridge::FolderAccessBroker> folders = std::make_shared<bridge::FolderAccessBroker>(scheduler);
  std::shared_ptr<SettingsStore> store;
  // Starts with no services set, so note-cache and file-viewer commands report their subsystem as
  // missing.
  std::shared_ptr<SettingsServicesHub> hub = std::make_shared<SettingsServicesHub>();
  std::shared_ptr<platform::UserDefaults> defaults;
  bridge::Router router;
};

// ---- Pins, hidden notes, grid

TEST_F(SettingsCommandsTest, TogglePinAppendsAndRemoves) {
  // Each toggle answers null. The pin list keeps pin order, and re-pinning appends at the end
  // rather than restoring the old slot: pin a, pin b, unpin a, pin a gives b, a.
  EXPECT_THAT(run("toggle_pin", R"({"id":"a"})"), HasValue("null"));
  EXPECT_THAT(run("toggle_pin", R"({"id":"b"})"), HasValue("null"));
  EXPECT_THAT(settings().pinned, ElementsAre("a", "b"));
  EXPECT_THAT(run("toggle_pin", R"({"id":"a"})"), HasValue("null"));
  EXPECT_THAT(settings().pinned, ElementsAre("b"));
  EXPECT_THAT(run("toggle_pin", R"({"id":"a"})"), HasValue("null"));
  EXPECT_THAT(settings().pinned, ElementsAre("b", "a"));
  // The file on disk matches the cache, so each toggle is written through and not only kept in
  // memory.
  EXPECT_THAT(decodeSettings(home.read("Corvane/settings.json")).pinned, ElementsAre("b", "a"));
}

TEST_F(SettingsCommandsTest, HideUnpinsAndUnhideRemovesEveryCopy) {
  set([](Settings& s) {
    // Duplicates are seeded on purpose, to see how each command treats repeated ids.
    s.pinned = {"a", "b", "a"};
    s.hidden = {"x", "x"};
  });
  // Hiding a removes both pinned copies. The second hide of a adds nothing, so hidden ends as x,
  // x, a with the seeded duplicates untouched.
  EXPECT_THAT(run("hide_note", R"({"id":"a"})"), HasValue("null"));
  EXPECT_THAT(run("hide_note", R"({"id":"a"})"), HasValue("null"));
  EXPECT_THAT(settings().pinned, ElementsAre("b"));
  EXPECT_THAT(settings().hidden, ElementsAre("x", "x", "a"));
  // Unhiding removes every copy of the id, here both x entries.
  EXPECT_THAT(run("unhide_note", R"({"id":"x"})"), HasValue("null"));
  EXPECT_THAT(settings().hidden, ElementsAre("a"));
  EXPECT_THAT(run("unhide_all"), HasValue("null"));
  EXPECT_THAT(settings().hidden, IsEmpty());
}

TEST_F(SettingsCommandsTest, GridCountAndAuto) {
  // Whole numbers outside the allowed sizes all fail with the same message, whether zero, negative
  // or large.
  for (const char* bad : {"8", "0", "-6", "60"}) {
    EXPECT_THAT(run("set_grid_count", std::string(R"({"count":)") + bad + "}"),
                FailedWith("grid size must be Auto, 6, 9, or 12"));
  }
  // A fractional count fails with its own message, not the size message, and leaves the grid in
  // auto.
  EXPECT_THAT(run("set_grid_count", R"({"count":9.5})"), FailedWith("invalid count"));
  EXPECT_FALSE(settings().gridCountExplicit);
  // A whole-valued float such as 12.0 is taken as the integer 12 and marks the count as explicit.
  EXPECT_THAT(run("set_grid_count", R"({"count":12.0})"), HasValue("null"));
  EXPECT_EQ(settings().gridCount, 12);
  EXPECT_TRUE(settings().gridCountExplicit);
  // Returning to auto resets the stored count to 6 as well as clearing the explicit flag.
  EXPECT_THAT(run("set_grid_auto"), HasValue("null"));
  EXPECT_EQ(settings().gridCount, 6);
  EXPECT_FALSE(settings().gridCountExplicit);
}

TEST_F(SettingsCommandsTest, RememberGridStatePutsTheShownIdsFirst) {
  set([](Settings& s) { s.cardOrder = {"a", "b", "c", "d"}; });
  // Shown ids move to the front in the given order with duplicates dropped, and the rest keep
  // their relative order. For example, c, a, c over a, b, c, d gives c, a, b, d.
  EXPECT_THAT(run("remember_grid_state", R"({"ids":["c","a","c"]})"), HasValue("null"));
  EXPECT_THAT(settings().cardOrder, ElementsAre("c", "a", "b", "d"));
  EXPECT_EQ(settings().gridAutoCount, 6);  // no autoCount given
  // An empty list keeps the order but still takes the count.
  EXPECT_THAT(run("remember_grid_state", R"({"ids":[],"autoCount":9})"), HasValue("null"));
  EXPECT_THAT(settings().cardOrder, ElementsAre("c", "a", "b", "d"));
  EXPECT_EQ(settings().gridAutoCount, 9);
}

TEST_F(SettingsCommandsTest, RememberGridStateClampsTheCountOnlyInAuto) {
  struct Case {
    const char* args;
    int64_t expected;
  } cases[] = {{R"({"ids":[],"autoCount":0})", 1},  {R"({"ids":[],"autoCount":99})", 60},
               {R"({"ids":[],"autoCount":-3})", 1}, {R"({"ids":[],"autoCount":24})", 24},
               {R"({"ids":[],"autoCount":null})", 24}};
  // autoCount is clamped to 1..60: 0 and -3 become 1, and 99 becomes 60. Null leaves the previous
  // 24 in place. The cases run in order, so each starts from the count the one before left.
  for (const auto& c : cases) {
    EXPECT_THAT(run("remember_grid_state", c.args), HasValue("null"));
    EXPECT_EQ(settings().gridAutoCount, c.expected) << c.args;
  }
  // With an explicit grid size, the remembered auto count is ignored, so 3 does not replace 24.
  ASSERT_THAT(run("set_grid_count", R"({"count":9})"), HasValue("null"));
  EXPECT_THAT(run("remember_grid_state", R"({"ids":[],"autoCount":3})"), HasValue("null"));
  EXPECT_EQ(settings().gridAutoCount, 24);
}

TEST_F(SettingsCommandsTest, RememberGridStateKeepsAtMostFiveThousandIds) {
  set([](Settings& s) {
    // Fills cardOrder to exactly 5000 entries, so any new id pushes the list over the cap.
    for (int i = 0; i < 5000; ++i) s.cardOrder.push_back("old" + std::to_string(i));
  });
  // The three ids go first (old4999 moves up) and old0 to old4998 follow, 5002 entries in all. The
  // cap drops the last two, old4997 and old4998, so old4996 ends the list.
  EXPECT_THAT(run("remember_grid_state", R"({"ids":["new1","old4999","new2"]})"), HasValue("null"));
  auto order = settings().cardOrder;
  ASSERT_EQ(order.size(), 5000u);
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 4), ElementsAre("new1", "old4999", "new2", "old0"));
  EXPECT_EQ(order.back(), "old4996");
  // cleanIds returning the same size shows the capped list holds no duplicates.
  EXPECT_EQ(cleanIds(order).size(), order.size());
}

// ---- Models, providers, switches

TEST_F(SettingsCommandsTest, SaveModelChecksProviderAndModel) {
  // Model names may contain dots, slashes, colons and underscores.
  EXPECT_THAT(run("save_model", R"({"provider":"claude","model":"claude-opus-4.1"})"), HasValue("null"));
  EXPECT_THAT(run("save_model", R"({"provider":"gemini","model":"models/gemini:2.5_pro"})"), HasValue("null"));
  // Refused: a leading dash, a space, a trailing newline, a non-ASCII letter, an unknown provider,
  // and a known provider spelled with a capital.
  for (const char* args : {R"({"provider":"claude","model":"-x"})", R"({"provider":"claude","model":"a b"})",
                           R"({"provider":"claude","model":"ok\n"})", R"({"provider":"claude","model":"é"})",
                           R"({"provider":"gpt","model":"ok"})", R"({"provider":"Claude","model":"ok"})"}) {
    EXPECT_THAT(run("save_model", args), FailedWith("invalid provider or model")) << args;
  }
  // Only the two valid saves are stored, one per provider key.
  EXPECT_EQ(settings().models,
            (std::map<std::string, std::string>{{"claude", "claude-opus-4.1"}, {"gemini", "models/gemini:2.5_pro"}}));
}

TEST_F(SettingsCommandsTest, AiProvider) {
  // The error names the unknown provider as given.
  EXPECT_THAT(run("set_ai_provider", R"({"provider":"foo"})"), FailedWith("unknown provider: foo"));
  EXPECT_THAT(run("set_ai_provider", R"({"provider":"codex"})"), HasValue("null"));
  EXPECT_EQ(settings().aiProvider, "codex");
}

TEST_F(SettingsCommandsTest, BooleanSwitches) {
  struct Case {
    const char* command;
    const char* args;
    // A pointer to member lets one loop read whichever field each command sets.
    bool Settings::*field;
  } cases[] = {{"set_show_tips", R"({"on":false})", &Settings::showTips},
               {"set_export_backup", R"({"on":false})", &Settings::backupExportsToMediaStore},
               {"set_beta_telemetry", R"({"on":false})", &Settings::betaTelemetry},
               {"set_terms_accepted", R"({"accepted":true})", &Settings::termsAccepted},
               {"set_biometric_unlock", R"({"on":true})", &Settings::requireBiometricUnlock}};
  for (const auto& c : cases) {
    // Each case's argument is the opposite of the field's default, so a flip from before to after
    // shows the command wrote the field.
    bool before = settings().*c.field;
    EXPECT_THAT(run(c.command, c.args), HasValue("null")) << c.command;
    EXPECT_EQ(settings().*c.field, !before) << c.command;
  }
  // A number is not taken as a boolean, even 1.
  EXPECT_THAT(run("set_show_tips", R"({"on":1})"), FailedWith("invalid on"));
}

TEST_F(SettingsCommandsTest, TutorialAndConfiguredFlags) {
  // Each flag is written both to user defaults and to the settings record.
  EXPECT_THAT(run("mark_configured"), HasValue("null"));
  EXPECT_TRUE(defaults->getBool("corvane_configured"));
  EXPECT_TRUE(settings().configured);
  EXPECT_THAT(run("mark_tutorial_seen"), HasValue("null"));
  EXPECT_TRUE(defaults->getBool("corvane_tutorial_seen"));
  EXPECT_TRUE(settings().tutorialSeen);
  set([](Settings& s) { s.showTips = false; });
  // reset_defaults writes false for the tutorial flag both in user defaults and in the record.
  EXPECT_THAT(run("reset_defaults"), HasValue("null"));
  EXPECT_EQ(defaults->get("corvane_tutorial_seen"), Json(false));
  EXPECT_FALSE(settings().tutorialSeen);
  EXPECT_FALSE(settings().showTips);  // nothing else is reset
  EXPECT_TRUE(settings().configured);
}

TEST_F(SettingsCommandsTest, FailedWriteIsTheCommandsFailure) {
  // A plain file where the data directory should be makes every settings write fail with the
  // system's not-a-directory text.
  home.write("Corvane", "a file, not a folder");
  EXPECT_THAT(run("toggle_pin", R"({"id":"a"})"), FailedWith("Not a directory"));
  // mark_configured fails the same way, yet its user-defaults write has already happened, as the
  // last check shows.
  EXPECT_THAT(run("mark_configured"), FailedWith("Not a directory"));
  EXPECT_THAT(settings().pinned, ElementsAre("a"));  // kept in memory
  EXPECT_TRUE(defaults->getBool("corvane_configured"));
}

// ---- The settings view

TEST_F(SettingsCommandsTest, ViewOfTheDefaults) {
  // With no provider set, the view has no aiExecutablePath key, and notesFolder falls back to the
  // Notes folder under the data directory.
  EXPECT_THAT(run("get_settings"),
              HasValue(R"({"models":{},"projects":{},"noteNames":[],"tutorialSeen":false,"gridCount":6,)"
                       R"("gridCountExplicit":false,"gridAutoCount":6,"aiProvider":"","aiProviderAvailable":false,)"
                       R"("noteSource":"","showTips":true,"launchAtLogin":false,"hiddenCount":0,)"
                       R"("termsAccepted":false,"aiAvailable":true,"backupExportsToMediaStore":true,)"
                       R"("betaTelemetry":true,"notesFolder":")" +
                       (dataDirectory() / "Notes").string() + R"("})"));
  // get_settings takes no arguments; any key is refused.
  EXPECT_THAT(run("get_settings", R"({"x":1})"), FailedWith("unexpected argument"));
}

TEST_F(SettingsCommandsTest, ViewReadsTheOtherSubsystems) {
  set([](Settings& s) {
    s.aiProvider = "claude";
    s.hidden = {"h1", "h2"};
    s.tutorialSeen = true;
    s.models = {{"claude", "opus"}};
  });
  std::string asked;
  hub->update([&](SettingsServices& s) {
    // Returns more names than the limit it is given; the view still holds exactly 40, n0 through
    // n39.
    s.noteNames = [](size_t limit) {
      std::vector<std::string> names;
      for (size_t i = 0; i < limit + 5; ++i) names.push_back("n" + std::to_string(i));
      return names;
    };
    // Records which provider the view looks up. A found path makes aiProviderAvailable true and
    // adds aiExecutablePath.
    s.locateAIExecutable = [&](const std::string& provider) -> std::optional<std::string> {
      asked = provider;
      return "/usr/local/bin/claude";
    };
    // aiAvailable comes from this service, replacing the true shown in the defaults view.
    s.aiAvailable = [] { return std::optional<bool>(false); };
    s.launchAtLogin = [] { return true; };
  });
  ASSERT_THAT(defaults->set("corvane_tutorial_seen", false), IsOk());  // the flag wins over the record
  auto reply = run("get_settings");
  ASSERT_TRUE(reply.has_value());
  Json view = *parseJson(*reply);
  EXPECT_EQ(view["noteNames"].size(), 40u);
  EXPECT_EQ(view["noteNames"][39], "n39");
  EXPECT_EQ(view["tutorialSeen"], false);
  EXPECT_EQ(view["aiExecutablePath"], "/usr/local/bin/claude");
  EXPECT_EQ(asked, "claude");
  EXPECT_EQ(view["aiProviderAvailable"], true);
  EXPECT_EQ(view["aiAvailable"], false);
  EXPECT_EQ(view["launchAtLogin"], true);
  // hiddenCount carries the number of hidden ids, not the list itself.
  EXPECT_EQ(view["hiddenCount"], 2);
  EXPECT_EQ(view["models"]["claude"], "opus");
  // The keys come out in a fixed order that is not sorted, with aiExecutablePath between
  // aiProvider and aiProviderAvailable when present.
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("models", "projects", "noteNames", "tutorialSeen", "gridCount", "gridCountExplicit",
                                "gridAutoCount", "aiProvider", "aiExecutablePath", "aiProviderAvailable", "noteSource",
                                "showTips", "launchAtLogin", "hiddenCount", "termsAccepted", "aiAvailable",
                                "backupExportsToMediaStore", "betaTelemetry", "notesFolder"));
}

TEST_F(SettingsCommandsTest, NoteCacheCommandsNeedTheCache) {
  // Without the hub's cache services, both commands fail with the same message instead of
  // answering an empty list or zero.
  EXPECT_THAT(run("list_hidden"), FailedWith("notes are not available"));
  EXPECT_THAT(run("count_notes"), FailedWith("notes are not available"));
  hub->update([](SettingsServices& s) {
    s.hiddenNotes = [] { return Result<Json>(Json::array({Json{{"id", "h"}}})); };
    s.visibleCount = [] { return Result<int64_t>(12); };
  });
  // Once the services exist, their results become the reply: the array as JSON and the count as a
  // bare number.
  EXPECT_THAT(run("list_hidden"), HasValue(R"([{"id":"h"}])"));
  EXPECT_THAT(run("count_notes"), HasValue("12"));
}

TEST_F(SettingsCommandsTest, RevealsTheBackupFolderOnTheMainThread) {
  EXPECT_THAT(run("open_export_backup_folder"), HasValue("null"));  // nothing installed: still null
  std::vector<fs::path> revealed;
  hub->update([&](SettingsServices& s) { s.revealInFileViewer = [&](const fs::path& p) { revealed.push_back(p); }; });
  EXPECT_THAT(run("open_export_backup_folder"), HasValue("null"));
  EXPECT_THAT(revealed, IsEmpty());  // posted, not done yet
  // Running the main queue performs the posted reveal, on the backup folder under the application
  // support directory.
  mainQueue().runReady();
  EXPECT_THAT(revealed, ElementsAre(applicationSupportDirectory() / "MediaBackup"));
}

TEST_F(SettingsCommandsTest, TheNotesFolderInUseIsShownOpenedAndChosenWithItsOwnPanel) {
  // Reads notesFolder from a fresh view on each call, so it follows the current note source.
  auto folderOf = [this] { return (*parseJson(*run("get_settings")))["notesFolder"].get<std::string>(); };
  EXPECT_EQ(folderOf(), (dataDirectory() / "Notes").string());
  // Unlike the backup folder, opening the notes folder with no file viewer installed is an error.
  EXPECT_THAT(run("open_notes_folder"), FailedWith("opening folders is not available here"));
  std::vector<fs::path> revealed;
  hub->update([&](SettingsServices& s) { s.revealInFileViewer = [&](const fs::path& p) { revealed.push_back(p); }; });
  EXPECT_THAT(run("open_notes_folder"), HasValue("null"));
  mainQueue().runReady();
  EXPECT_THAT(revealed, ElementsAre(dataDirectory() / "Notes"));

  // The notes chooser answers "purpose": "notes"; projects keep theirs.
  home.write("Vault/a.md", "A\n");
  home.write("Project/x.txt", "x");
  std::vector<std::string> asked;
  bridge::ShellHooks hooks;
  hooks.chooseNotesFolder = [&]() -> std::optional<std::string> {
    asked.push_back("notes");
    return (home.path() / "Vault").string();
  };
  hooks.chooseProjectFolder = [&]() -> std::optional<std::string> {
    asked.push_back("project");
    return (home.path() / "Project").string();
  };
  bridge::installShellHooks(hooks);
  // The notes purpose goes to the notes hook, while choose_folder with no purpose goes to the
  // project hook, as the asked list records.
  auto grant = parseJson(*run("choose_folder", R"({"purpose":"notes"})"));
  ASSERT_TRUE(grant.has_value());
  EXPECT_THAT(run("choose_folder"), IsOk());
  EXPECT_THAT(asked, ElementsAre("notes", "project"));
  // A vault grant switches notesFolder from the default Notes folder to the chosen vault, and
  // open_notes_folder then reveals that path.
  ASSERT_THAT(run("set_note_source", Json{{"source", "obsidian"}, {"folderHandle", (*grant)["folderHandle"]}}.dump()), IsOk());
  EXPECT_EQ(fs::path(folderOf()).filename(), "Vault");
  EXPECT_THAT(run("open_notes_folder"), HasValue("null"));
  mainQueue().runReady();
  ASSERT_EQ(revealed.size(), 2u);
  EXPECT_EQ(revealed[1].filename(), "Vault");
}

// ---- Folder choice, projects and the note source

TEST_F(SettingsCommandsTest, ChooseFolderAnswersAGrantOrNull) {
  // With no project-folder hook, and again when the panel is cancelled, the reply is null rather
  // than an error.
  EXPECT_THAT(run("choose_folder"), HasValue("null"));  // no panel
  bridge::ShellHooks cancelled;
  cancelled.chooseProjectFolder = []() -> std::optional<std::string> { return std::nullopt; };
  bridge::installShellHooks(cancelled);
  EXPECT_THAT(run("choose_folder"), HasValue("null"));

  home.write("notes.txt", "x");
  bridge::ShellHooks file;
  file.chooseProjectFolder = [&]() -> std::optional<std::string> { return (home.path() / "notes.txt").string(); };
  bridge::installShellHooks(file);
  // A chosen path that is a file, not a directory, is refused before any handle is granted.
  EXPECT_THAT(run("choose_folder"), FailedWith("selected folder is unavailable"));

  fs::create_directories(home.path() / "Projects");
  std::string handle = chooseFolder(home.path() / "Projects");
  // A granted handle is a 36-character string.
  EXPECT_EQ(handle.size(), 36u);
}

TEST_F(SettingsCommandsTest, AHandleServesOneCommand) {
  fs::path folder = home.path() / "Work" / "Plan";
  fs::create_directories(folder);
  std::string handle = chooseFolder(folder);
  // The project is stored under the folder's canonical path.
  EXPECT_THAT(run("add_project", R"({"title":"Plan","folderHandle":")" + handle + R"("})"), HasValue("null"));
  EXPECT_EQ(settings().projects.at("Plan"), fs::canonical(folder).string());
  // The same handle is refused after one use, whichever command presents it, and each command's
  // error names the folder to choose again.
  EXPECT_THAT(run("set_note_source", R"({"source":"obsidian","folderHandle":")" + handle + R"("})"),
              FailedWith("choose the vault folder again"));
  EXPECT_THAT(run("add_project", R"({"title":"Plan","folderHandle":")" + handle + R"("})"),
              FailedWith("choose the project folder again"));
}

TEST_F(SettingsCommandsTest, AddProjectChecksTheFolderStillExists) {
  fs::path folder = home.path() / "Gone";
  fs::create_directories(folder);
  std::string handle = chooseFolder(folder);
  // Removing the folder after the grant makes add_project fail and store nothing; the error gives
  // the canonical path.
  fs::remove(folder);
  EXPECT_THAT(run("add_project", R"({"title":"Plan","folderHandle":")" + handle + R"("})"),
              FailedWith("folder not found: " + fs::canonical(home.path()).string() + "/Gone"));
  EXPECT_TRUE(settings().projects.empty());
}

TEST_F(SettingsCommandsTest, AddProjectWithAnExpiredHandle) {
  fs::create_directories(home.path() / "P");
  std::string handle = chooseFolder(home.path() / "P");
  // After the scheduler moves 601 seconds ahead, the handle is refused with the same message as a
  // used one.
  scheduler.fastForwardBy(std::chrono::seconds(601));
  EXPECT_THAT(run("add_project", R"({"title":"Plan","folderHandle":")" + handle + R"("})"),
              FailedWith("choose the project folder again"));
}

TEST_F(SettingsCommandsTest, AddProjectCreatesTheMissingProjectNote) {
  std::vector<std::string> created, inserted;
  bool exists = false;
  Result<std::string> createResult = std::string("new-id");
  hub->update([&](SettingsServices& s) {
    // Whether the cache already holds a note of this name decides whether createNote runs.
    s.hasNoteNamed = [&](const std::string&) { return exists; };
    s.createNote = [&](const std::string& name) {
      created.push_back(name);
      return createResult;
    };
    s.noteCreated = [&](const std::string& id, const std::string& name) { inserted.push_back(id + ":" + name); };
  });
  set([](Settings& s) { s.hidden = {"new-id", "other"}; });
  fs::create_directories(home.path() / "P");

  // Each add_project call picks the folder afresh, since a handle serves one command only.
  EXPECT_THAT(run("add_project", R"({"title":"Plan","folderHandle":")" + chooseFolder(home.path() / "P") + R"("})"),
              HasValue("null"));
  // The note is created under the project title, and noteCreated receives its id.
  EXPECT_THAT(created, ElementsAre("Plan"));
  EXPECT_THAT(inserted, ElementsAre("new-id:Plan"));
  EXPECT_THAT(settings().hidden, ElementsAre("other"));

  exists = true;  // the cache already has it
  EXPECT_THAT(run("add_project", R"({"title":"Plan","folderHandle":")" + chooseFolder(home.path() / "P") + R"("})"),
              HasValue("null"));
  EXPECT_EQ(created.size(), 1u);

  exists = false;  // creation fails: not the command's failure
  // A failed creation skips noteCreated, but the project itself is still stored.
  createResult = fail("__notes_auth_denied__");
  EXPECT_THAT(run("add_project", R"({"title":"Next","folderHandle":")" + chooseFolder(home.path() / "P") + R"("})"),
              HasValue("null"));
  EXPECT_EQ(inserted.size(), 1u);
  EXPECT_EQ(settings().projects.count("Next"), 1u);
}

TEST_F(SettingsCommandsTest, RemoveProjectDropsItsInstruction) {
  set([](Settings& s) {
    s.projects = {{"Plan", "/p"}, {"Keep", "/k"}};
    s.lastBuiltSpecs = {{"Plan", "spec"}, {"Keep", "k"}};
  });
  // Removing a project also drops its lastBuiltSpecs entry and leaves other projects alone.
  EXPECT_THAT(run("remove_project", R"({"title":"Plan"})"), HasValue("null"));
  EXPECT_EQ(settings().projects, (std::map<std::string, std::string>{{"Keep", "/k"}}));
  EXPECT_EQ(settings().lastBuiltSpecs, (std::map<std::string, std::string>{{"Keep", "k"}}));
}

TEST_F(SettingsCommandsTest, NoteSource) {
  int changes = 0;
  hub->update([&](SettingsServices& s) { s.noteSourceChanged = [&] { ++changes; }; });
  // A vault source needs a handle: missing, null and empty all fail the same way, and an unknown
  // source is named. None of these failures fires noteSourceChanged.
  EXPECT_THAT(run("set_note_source", R"({"source":"obsidian"})"), FailedWith("choose the vault folder again"));
  EXPECT_THAT(run("set_note_source", R"({"source":"obsidian","folderHandle":null})"),
              FailedWith("choose the vault folder again"));
  EXPECT_THAT(run("set_note_source", R"({"source":"obsidian","folderHandle":""})"),
              FailedWith("choose the vault folder again"));
  EXPECT_THAT(run("set_note_source", R"({"source":"evernote"})"), FailedWith("unknown source: evernote"));
  EXPECT_EQ(changes, 0);

  fs::create_directories(home.path() / "Vault");
  // Choosing through a symlink stores the resolved vault path, not the link.
  fs::create_directory_symlink(home.path() / "Vault", home.path() / "VaultLink");
  std::string handle = chooseFolder(home.path() / "VaultLink");
  EXPECT_THAT(run("set_note_source", R"({"source":"obsidian","folderHandle":")" + handle + R"("})"), HasValue("null"));
  EXPECT_EQ(settings().noteSource, "obsidian");
  EXPECT_EQ(settings().obsidianVaultPath, fs::canonical(home.path() / "Vault").string());
  EXPECT_EQ(changes, 1);

  // Switching to another source clears the vault path and fires the change again; the file then
  // holds no vault key at all.
  EXPECT_THAT(run("set_note_source", R"({"source":"applenotes"})"), HasValue("null"));
  EXPECT_EQ(settings().noteSource, "applenotes");
  EXPECT_EQ(settings().obsidianVaultPath, std::nullopt);
  EXPECT_EQ(changes, 2);
  EXPECT_THAT(home.read("Corvane/settings.json"), ::testing::Not(::testing::HasSubstr("obsidianVaultPath")));
}

}  // namespace
}  // namespace corvane::records
