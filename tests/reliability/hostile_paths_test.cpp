// Every place a name from outside becomes a path: note ids (from the page, the
// cache file, links), titles that become ids (new notes, imported file names),
// media tokens (from bodies, app://local URLs and "get_media_data_uri"),
// app://local page files, project folder handles and export names. Each is
// refused with its message or confined to its folder, and nothing outside is
// read or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "bridge/folder_access.h"
#include "bridge/shell_hooks.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/queue.h"
#include "export/export_document.h"
#include "media/commands.h"
#include "media/media_librarian.h"
#include "media/note_images.h"
#include "media/web_scheme_handler.h"
#include "notes/file_store.h"
#include "platform/trash.h"
#include "platform/fake/memory_user_defaults.h"
#include "records/settings.h"
#include "records/settings_commands.h"
#include "records/settings_services.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::FailedWith;
using testing::IsOk;

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Everything below `root`, with contents: compared before and after to show
// that nothing outside the folder under test changed.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[it->path().string()] = it->is_regular_file() ? readFile(it->path()).value_or("?") : "<dir>";
  }
  return out;
}

class HostilePaths : public ::testing::Test {
 protected:
  HostilePaths() {
    put(home.path() / "secret.md", "secret\n<div>do not touch</div>");
    put(home.path() / "secret.png", "not an image");
    put(vault / "plan.md", "Plan\n<div>body</div>");
    fs::create_symlink(home.path() / "secret.md", vault / "link.md");
  }
  testing::TempHome home;
  fs::path vault = home.path() / "vault";
  notes::FileStore store{vault};
};

TEST_F(HostilePaths, NoteIdsFromOutsideAreRefusedBeforeAnyFileIsTouched) {
  const std::string ids[] = {
      "",
      ".",
      "..",
      "../secret",
      "../../etc/passwd",
      "/etc/passwd",
      "a/b",
      "a\\b",
      ".hidden",
      std::string("plan\0x", 6),
      "plan\n",
      "link",  // a link in the vault pointing outside it
      // Longer than a file name may be (255 bytes with ".md").
      std::string(253, 'a'),
      std::string(4096, 'a'),
  };
  const auto before = snapshot(home.path(), vault);
  for (const auto& id : ids) {
    SCOPED_TRACE(::testing::PrintToString(id));
    EXPECT_EQ(store.body(id).error(), "invalid note id");
    EXPECT_EQ(store.plainText(id).error(), "invalid note id");
    EXPECT_EQ(store.setBody(id, "<div>x</div>", true).error(), "invalid note id");
    EXPECT_EQ(store.appendHTML(id, "<div>x</div>").error(), "invalid note id");
    EXPECT_EQ(store.renameNote(id, "x").error(), "invalid note id");
    EXPECT_EQ(store.deleteNote(id).error(), "invalid note id");
    EXPECT_TRUE(store.bodies({id}).empty());
  }
  EXPECT_EQ(snapshot(home.path(), vault), before);
  EXPECT_EQ(readFile(vault / "plan.md").value(), "Plan\n<div>body</div>");
  EXPECT_TRUE(fs::is_symlink(vault / "link.md"));
}

TEST_F(HostilePaths, NamesRealVaultsUseStayInsideTheVault) {
  // Percent signs, a leading dash and letters outside ASCII are ordinary file
  // names: they are taken literally, never decoded into a path.
  const std::string ids[] = {"%2e%2e%2fsecret", "..%2fsecret", "%2E%2E", "-rf", "caf\xC3\xA9"};
  const auto before = snapshot(home.path(), vault);
  for (const auto& id : ids) {
    SCOPED_TRACE(::testing::PrintToString(id));
    EXPECT_FALSE(store.body(id).has_value());
    (void)store.setBody(id, "<div>x</div>", true);
    (void)store.appendHTML(id, "<div>y</div>");
    (void)store.renameNote(id, "x");
    if (fs::exists(vault / (id + ".md"))) {
      EXPECT_TRUE(store.deleteNote(id).has_value());
    }
  }
  // Deleted notes went to the desktop Trash, the one place outside the vault
  // a note may go; nothing else outside it changed.
  EXPECT_TRUE(fs::is_directory(platform::homeTrashDirectory() / "files"));
  fs::remove_all(home.path() / ".local");
  EXPECT_EQ(snapshot(home.path(), vault), before);
  EXPECT_EQ(readFile(vault / "plan.md").value(), "Plan\n<div>body</div>");
}

TEST_F(HostilePaths, IdsThatDifferOnlyByCaseOrNormalisationNameTheirOwnFiles) {
  // A vault may hold names that a case-folding or normalising file system
  // would take for one file. Each id reads and writes exactly its own file,
  // and an id with no file of its own reaches no look-alike.
  const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
  put(vault / "PLAN.md", "PLAN\n<div>upper</div>");
  put(vault / (nfc + ".md"), "NFC\n<div>composed</div>");
  put(vault / (nfd + ".md"), "NFD\n<div>decomposed</div>");
  std::map<std::string, std::string> files = {
      {"plan", "Plan\n<div>body</div>"}, {"PLAN", "PLAN\n<div>upper</div>"},
      {nfc, "NFC\n<div>composed</div>"}, {nfd, "NFD\n<div>decomposed</div>"}};
  auto listed = store.listNotes(0);
  ASSERT_TRUE(listed) << listed.error();
  std::set<std::string> ids;
  for (const auto& n : *listed) ids.insert(n.id);
  for (const auto& [id, text] : files) {
    SCOPED_TRACE(::testing::PrintToString(id));
    EXPECT_TRUE(ids.count(id));
    EXPECT_EQ(store.body(id).value_or("?"), text);
  }

  const std::string lookAlikes[] = {"Plan", "pLAN", "CAF\xC3\x89", "Cafe\xCC\x81", "cafe\xCC\x81\xCC\x81"};
  for (const auto& id : lookAlikes) {
    SCOPED_TRACE(::testing::PrintToString(id));
    auto body = store.body(id);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().rfind("cannot read note: ", 0), 0u) << body.error();
    // A write creates the id's own file and leaves every look-alike alone.
    ASSERT_THAT(store.setBody(id, "<div>new</div>", true), IsOk());
    EXPECT_EQ(readFile(vault / (id + ".md")).value_or("?"), "# new\n");
    EXPECT_THAT(store.deleteNote(id), IsOk());
  }
  ASSERT_THAT(store.appendHTML(nfd, "<div>more</div>"), IsOk());
  ASSERT_THAT(store.renameNote("PLAN", "Renamed"), IsOk());
  // Written notes become Markdown; their look-alikes stay as they were.
  files[nfd] = "NFD\n\ndecomposed\n\nmore\n";
  files["PLAN"] = "Renamed\n<div>upper</div>";
  for (const auto& [id, text] : files) EXPECT_EQ(readFile(vault / (id + ".md")).value_or("?"), text) << id;
}

TEST_F(HostilePaths, TitlesAndImportedFileNamesBecomeIdsInsideTheVault) {
  // A new note's (or an imported file's) name only ever gives an id in the vault.
  struct Case {
    std::string name;
    std::string id;
  } cases[] = {
      {"../../etc/passwd", "etc-passwd"},
      {"..", "note"},
      {"/", "note-2"},
      {"%2e%2e%2fsecret", "2e-2e-2fsecret"},
      {"a\\b", "a-b"},
      {std::string("nul\0byte", 8), "nul-byte"},
      {".hidden", "hidden"},
      {std::string(250, 'x'), std::string(60, 'x')},
      {"Plan", "plan-2"},             // differs only by case from "plan"
      {"PLAN", "plan-3"},
      {"Caf\xC3\xA9", "cafe"},        // composed é
      {"Cafe\xCC\x81", "cafe-2"},     // e + combining acute: never overwrites the other
      {"secret", "secret"},           // the name of the file outside: still a new file inside
  };
  const auto before = snapshot(home.path(), vault);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    auto id = store.createNote(c.name, "<div>new</div>");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, c.id);
    EXPECT_TRUE(fs::is_regular_file(vault / (*id + ".md")));
  }
  EXPECT_EQ(snapshot(home.path(), vault), before);
  EXPECT_EQ(readFile(vault / "plan.md").value(), "Plan\n<div>body</div>");
}

TEST_F(HostilePaths, MediaTokensNeverLeaveTheMediaFolder) {
  put(media::mediaDirectory() / "0123456789abcdef0123456789abcdef.png", "png");
  fs::create_symlink(home.path() / "secret.png", media::mediaDirectory() / "evil.png");
  const std::string tokens[] = {
      "", ".", "..", "../secret.png", "..%2fsecret.png", "%2e%2e%2fsecret.png", "/etc/passwd", "a/b.png",
      "thumb", "evil.png", std::string("a\0b.png", 7), std::string(300, 'a') + ".png", "..png",
  };
  for (const auto& t : tokens) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_FALSE(media::mediaFile(t));
    EXPECT_FALSE(media::thumbnailFile(t));
  }
  EXPECT_TRUE(media::mediaFile("0123456789abcdef0123456789abcdef.png"));
}

class RecordingTask final : public media::SchemeTask {
 public:
  explicit RecordingTask(std::string url) : url_(std::move(url)) {}
  std::optional<std::string> url() const override { return url_; }
  void respond(media::SchemeResponse r) override { body = r.body, status = r.status; }
  void fail(media::SchemeFailure f) override { status = f.code, description = f.description.value_or(""); }
  std::string url_, body, description;
  int status = 0;
};

TEST_F(HostilePaths, AppLocalMediaRoutesServeNothingFromOutside) {
  testing::FakeScheduler main, work;
  auto mainQueue = main.createQueue("main");
  auto handler = media::WebSchemeHandler::create(home.path() / "web", *mainQueue, work.createQueue("work"));
  fs::create_symlink(home.path() / "secret.png", (fs::create_directories(media::mediaDirectory()),
                                                  media::mediaDirectory() / "evil.png"));
  const char* urls[] = {
      "app://local/__media/../secret.png",
      "app://local/__media/..%2f..%2fsecret.png",
      "app://local/__media/%2e%2e/%2e%2e/secret.png",
      "app://local/__thumb/..%2F..%2Fsecret.png",
      "app://local/__media/evil.png",
      "app://local/__thumb/evil.png",
      "app://local/__media/%2fetc%2fpasswd",
      "app://local/__media/a%00.png",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto task = std::make_shared<RecordingTask>(url);
    handler->start(task);
    work.runUntilIdle();
    main.runUntilIdle();
    EXPECT_NE(task->status, 200);
    EXPECT_NE(task->status, 0) << "answered";
    EXPECT_EQ(task->body.find("not an image"), std::string::npos);
  }
}

TEST_F(HostilePaths, MediaDataUriServesNothingFromOutside) {
  testing::FakeScheduler scheduler;
  bridge::Router router;
  media::installMediaCommands(router, std::make_shared<media::MediaLibrarian>(scheduler.createQueue("media"), scheduler));
  put(media::mediaDirectory() / "0123456789abcdef0123456789abcdef.png", "png");
  fs::create_symlink(home.path() / "secret.png", media::mediaDirectory() / "evil.png");
  fs::create_symlink(home.path(), media::mediaDirectory() / "up");
  const std::string tokens[] = {
      "../secret.png", "..%2fsecret.png", "%2e%2e%2fsecret.png", "..\\secret.png", "/etc/passwd",
      "up/secret.png", "evil.png", "..png", std::string("a\0b.png", 7), std::string(255, 'a'), "missing.png",
      "0123456789ABCDEF0123456789ABCDEF.PNG",  // the real token in another case
  };
  for (const auto& t : tokens) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_THAT(router.route("get_media_data_uri", {{"token", t}}), FailedWith("bad or missing media token"));
  }
  EXPECT_THAT(router.route("get_media_data_uri", {{"token", "0123456789abcdef0123456789abcdef.png"}}), IsOk());
}

TEST_F(HostilePaths, AppLocalPageFilesStayInTheWebFolder) {
  testing::FakeScheduler main, work;
  const fs::path web = home.path() / "web";
  put(web / "index.html", "<p>home</p>");
  put(home.path() / "web-evil" / "x.txt", "sibling");
  fs::create_directory_symlink(home.path(), web / "out");
  auto mainQueue = main.createQueue("main");
  auto handler = media::WebSchemeHandler::create(web, *mainQueue, work.createQueue("work"));
  struct Case {
    const char* url;
    std::string outcome;  // status and description
  } cases[] = {
      {"app://local/../secret.md", "403 forbidden: ../secret.md"},
      {"app://local/%2e%2e/secret.md", "403 forbidden: ../secret.md"},
      {"app://local/%2E%2E%2Fsecret.md", "403 forbidden: ../secret.md"},
      {"app://local/..%2F..%2F..%2F..%2Fetc%2Fpasswd", "403 forbidden: ../../../../etc/passwd"},
      {"app://local/nothere/..%2f..%2fsecret.md", "403 forbidden: nothere/../../secret.md"},
      {"app://local/out/secret.md", "403 forbidden: out/secret.md"},
      {"app://local/../web-evil/x.txt", "403 forbidden: ../web-evil/x.txt"},
      // Decoded once: what is left is a literal name inside the folder.
      {"app://local/%252e%252e/secret.md", "404 not found: %2e%2e/secret.md"},
      {"app://local/..\\secret.md", "404 not found: ..\\secret.md"},
      {"app://local//etc/passwd", "404 not found: etc/passwd"},
      {"app://local/%2Fetc%2Fpasswd", "404 not found: etc/passwd"},
      {"app://local/index.html%00.png", "400 "},
      {"app://local/%", "400 "},
      {"app://local@evil/secret.md", "403 untrusted app origin"},
      {"app://local:80/index.html", "403 untrusted app origin"},
      {"app://local.evil/index.html", "403 untrusted app origin"},
      {"file:///etc/passwd", "403 untrusted app origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto task = std::make_shared<RecordingTask>(c.url);
    handler->start(task);
    EXPECT_EQ(std::to_string(task->status) + " " + task->description, c.outcome);
    EXPECT_TRUE(task->body.empty());
  }
  auto index = std::make_shared<RecordingTask>("app://local/");
  handler->start(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<p>home</p>");
}

class ProjectHandles : public HostilePaths {
 protected:
  ProjectHandles() {
    (void)mainQueue();  // the test's thread is the main thread
    records::installSettingsCommands(router, settings, std::make_shared<records::SettingsServicesHub>(),
                                     std::make_shared<bridge::FolderAccessBroker>(scheduler),
                                     platform::makeMemoryUserDefaults());
  }
  ~ProjectHandles() override { bridge::installShellHooks({}); }
  bridge::CommandResult run(std::string_view command, const Json& args) { return router.route(command, args); }
  std::string chooseFolder(const fs::path& folder) {
    bridge::ShellHooks hooks;
    hooks.chooseProjectFolder = [folder]() -> std::optional<std::string> { return folder.string(); };
    bridge::installShellHooks(hooks);
    auto grant = parseJson(run("choose_folder", Json::object()).value_or("null"));
    return grant && grant->is_object() ? (*grant)["folderHandle"].get<std::string>() : std::string();
  }
  testing::FakeScheduler scheduler;
  std::shared_ptr<records::SettingsStore> settings =
      std::make_shared<records::SettingsStore>(scheduler.createQueue("com.corvane.settings"));
  bridge::Router router;
};

TEST_F(ProjectHandles, OnlyAGrantedHandleNamesAFolder) {
  // The page names a folder only by a handle the native side granted; paths,
  // altered, used or expired handles name none.
  fs::create_directories(home.path() / "Project");
  const std::string used = chooseFolder(home.path() / "Project");
  ASSERT_EQ(used.size(), 36u);
  ASSERT_THAT(run("add_project", {{"title", "Once"}, {"folderHandle", used}}), IsOk());
  const std::string expired = chooseFolder(home.path() / "Project");
  scheduler.fastForwardBy(std::chrono::seconds(601));
  const std::string live = chooseFolder(home.path() / "Project");
  std::string upper = live;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string handles[] = {
      ".", "..", "../../etc", "/etc", home.path().string(), (home.path() / "Project").string(),
      "~", "~/Project", live + "/..", live + " ", " " + live, upper, used, expired,
      live.substr(0, 35), std::string("\0", 1) + live,
  };
  const auto before = settings->load().projects;
  for (const auto& h : handles) {
    SCOPED_TRACE(::testing::PrintToString(h));
    EXPECT_THAT(run("add_project", {{"title", "Plan"}, {"folderHandle", h}}),
                FailedWith("choose the project folder again"));
    EXPECT_THAT(run("set_note_source", {{"source", "obsidian"}, {"folderHandle", h}}),
                FailedWith("choose the vault folder again"));
  }
  // An empty handle: "add_project" refuses it in the argument check.
  EXPECT_THAT(run("add_project", {{"title", "Plan"}, {"folderHandle", ""}}), FailedWith("invalid folderHandle"));
  EXPECT_THAT(run("set_note_source", {{"source", "obsidian"}, {"folderHandle", ""}}),
              FailedWith("choose the vault folder again"));
  EXPECT_EQ(settings->load().projects, before);
  EXPECT_EQ(settings->load().noteSource, records::Settings{}.noteSource);
  // The live handle still works once, and only for the folder it was granted for.
  EXPECT_THAT(run("add_project", {{"title", "Plan"}, {"folderHandle", live}}), IsOk());
  EXPECT_EQ(settings->load().projects.at("Plan"),
            fs::canonical(home.path() / "Project").string());
}

TEST_F(HostilePaths, ExportNamesStayInTheExportFolder) {
  const fs::path folder = home.path() / "Desktop" / "CorvaneFiles";
  fs::create_directories(folder);
  exports::ExportRequest request;
  request.plain = "text";
  request.extension = "txt";
  for (const std::string& base : std::vector<std::string>{"../escaped", "../../escaped", "/tmp/escaped", "a/../../escaped", "..", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(::testing::PrintToString(base));
    auto written = exports::exportDocument(request, folder, base);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "invalid export name");
  }
  EXPECT_FALSE(fs::exists(home.path() / "Desktop" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(home.path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
}

}  // namespace
}  // namespace corvane
