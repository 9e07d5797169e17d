#include "media/web_scheme_handler.h"

#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image_fixtures.h"
#include "media/media_librarian.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::media {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// answers counts both responses and failures, so a test can check that each request is answered
// exactly once.
class RecordingTask final : public SchemeTask {
 public:
  explicit RecordingTask(std::optional<std::string> url) : url_(std::move(url)) {}
  std::optional<std::string> url() const override { return url_; }
  void respond(SchemeResponse r) override {
    ++answers;
    response = std::move(r);
  }
  void fail(SchemeFailure f) override {
    ++answers;
    failure = std::move(f);
  }
  std::string contentType() const {
    if (!response) return "<no response>";
    // Headers are matched by exact name, and the first Content-Type wins.
    for (const auto& [name, value] : response->headers)
      if (name == "Content-Type") return value;
    return "<none>";
  }
  // "403 untrusted app origin", "200 text/html; charset=utf-8", "unanswered".
  std::string outcome() const {
    // Failures print the code and then any description; responses print the status and then the
    // Content-Type.
    if (failure) return std::to_string(failure->code) + (failure->description ? " " + *failure->description : "");
    if (response) return std::to_string(response->status) + " " + contentType();
    return "unanswered";
  }

  std::optional<std::string> url_;
  int answers = 0;
  std::optional<SchemeResponse> response;
  std::optional<SchemeFailure> failure;
};

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class WebSchemeHandlerTest : public ::testing::Test {
 protected:
  WebSchemeHandlerTest() {
    put(web / "index.html", "<p>home</p>");
    put(web / "app.js", "js");
    // An uppercase extension still maps to text/css, so the type lookup ignores case.
    put(web / "style.CSS", "css");
    put(web / "fonts" / "a.woff2", "font");
    put(web / "data.bin", "bin");
    // .htm is not in the type table and is served as octet-stream.
    put(web / "old.htm", "htm");
    put(web / "sub" / "page.html", "page");
    put(outside / "secret.txt", "secret");
    // A folder link from inside the root to outside it, and a file link to a file within the root.
    fs::create_directory_symlink(outside, web / "escape");
    fs::create_symlink(web / "app.js", web / "alias.js");
  }

  std::shared_ptr<RecordingTask> fetch(std::optional<std::string> url, bool runQueues = true) {
    auto task = std::make_shared<RecordingTask>(std::move(url));
    handler->start(task);
    if (runQueues) {
      work.runUntilIdle();
      // Work first, because its reads post answers to the main queue, which then delivers them.
      main.runUntilIdle();
    }
    return task;
  }

  testing::TempHome home;
  testing::TempDir dir;
  fs::path web = dir.path() / "share" / "corvane" / "web";
  fs::path outside = dir.path() / "outside";
  testing::FakeScheduler scheduler;  // the media library's queue
  std::shared_ptr<MediaLibrarian> library = std::make_shared<MediaLibrarian>(scheduler.createQueue("media"), scheduler);
  // Separate schedulers let a test run one queue without the other.
  testing::FakeScheduler main, work;
  std::shared_ptr<TaskQueue> mainQueue = main.createQueue("main");
  // The main queue is passed by reference and the work queue as a shared pointer.
  std::shared_ptr<WebSchemeHandler> handler = WebSchemeHandler::create(web, *mainQueue, work.createQueue("work"));
};

TEST_F(WebSchemeHandlerTest, ServesInterfaceFilesWithTheThreeHeaders) {
  auto task = fetch("app://local");
  ASSERT_TRUE(task->response);
  EXPECT_EQ(task->answers, 1);
  EXPECT_EQ(task->response->url, "app://local");
  EXPECT_EQ(task->response->status, 200);
  EXPECT_EQ(task->response->httpVersion, "HTTP/1.1");
  // Exactly three headers, in this order: the type, the app origin for CORS, and no-cache.
  EXPECT_THAT(task->response->headers, ElementsAre(Pair("Content-Type", "text/html; charset=utf-8"),
                                                   Pair("Access-Control-Allow-Origin", "app://local"),
                                                   Pair("Cache-Control", "no-cache")));
  EXPECT_EQ(task->response->body, "<p>home</p>");
  // Both the bare origin and a trailing slash serve index.html.
  EXPECT_EQ(fetch("app://local/")->response->body, "<p>home</p>");
}

TEST_F(WebSchemeHandlerTest, AnswersEachRequestAsTabled) {
  // Scheme and host match without regard to case; query and fragment are dropped; double slashes,
  // dot segments and %2F are resolved before lookup. A bad or NUL-producing escape or no URL gives
  // 400; any port, userinfo, other host, other scheme or missing authority gives 403 untrusted; a
  // path leaving the root, even through escapes or the escape link, gives 403 with the decoded
  // path; a missing file, a folder or a path under a file gives 404.
  struct Case {
    std::optional<std::string> url;
    std::string outcome;
  } cases[] = {
      {"APP://LOCAL/index.html", "200 text/html; charset=utf-8"},
      {"app://local/app.js?v=3#top", "200 text/javascript; charset=utf-8"},
      {"app://local/style.CSS", "200 text/css; charset=utf-8"},
      {"app://local//fonts/a.woff2", "200 font/woff2; charset=utf-8"},
      {"app://local/data.bin", "200 application/octet-stream; charset=utf-8"},
      {"app://local/old.htm", "200 application/octet-stream; charset=utf-8"},
      {"app://local/sub/../sub/page.html", "200 text/html; charset=utf-8"},
      {"app://local/sub%2Fpage.html", "200 text/html; charset=utf-8"},
      {"app://local/alias.js", "200 text/javascript; charset=utf-8"},
      {std::nullopt, "400"},
      {"", "400"},
      {"app://local/%zz", "400"},
      {"app://local/a%00b", "400"},
      {"app://local:8080/", "403 untrusted app origin"},
      {"app://local:/", "403 untrusted app origin"},
      {"app://user@local/", "403 untrusted app origin"},
      {"app://user:pw@local/", "403 untrusted app origin"},
      {"app://other/index.html", "403 untrusted app origin"},
      {"app://local.evil.com/", "403 untrusted app origin"},
      {"https://local/index.html", "403 untrusted app origin"},
      {"app:/index.html", "403 untrusted app origin"},
      {"index.html", "403 untrusted app origin"},
      {"app://local/../outside/secret.txt", "403 forbidden: ../outside/secret.txt"},
      {"app://local/%2e%2e/%2E%2E/outside/secret.txt", "403 forbidden: ../../outside/secret.txt"},
      {"app://local/..%2f..%2foutside%2fsecret.txt", "403 forbidden: ../../outside/secret.txt"},
      {"app://local/escape/secret.txt", "403 forbidden: escape/secret.txt"},
      {"app://local/missing.js", "404 not found: missing.js"},
      {"app://local/sub", "404 not found: sub"},
      {"app://local/index.html/x", "404 not found: index.html/x"},
  };
  for (const auto& c : cases) {
    auto task = fetch(c.url);
    EXPECT_EQ(task->outcome(), c.outcome) << c.url.value_or("<no url>");
    // A count of 1 shows no request is answered twice.
    EXPECT_EQ(task->answers, 1) << c.url.value_or("<no url>");
    if (task->failure) {
      // Every failure carries the app's own error domain.
      EXPECT_EQ(task->failure->domain, "Corvane");
    }
  }
}

TEST_F(WebSchemeHandlerTest, ServesMediaAndThumbnailsOffTheMainThread) {
  std::string jpeg = fixtures::makeImage("jpg", 1200, 900);
  std::string gif = fixtures::makeImage("gif", 40, 30);
  std::string png = fixtures::makeImage("png", 30, 20);
  // The JPEG gets a resized thumbnail, the GIF is served whole, and the PNG becomes a JPEG
  // thumbnail.
  std::string jpgToken = library->storeMedia(jpeg, "jpg").value();
  std::string gifToken = library->storeMedia(gif, "gif").value();
  std::string pngToken = library->storeMedia(png, "png").value();

  auto thumb = fetch("app://local/__thumb/" + jpgToken, /*runQueues=*/false);
  EXPECT_EQ(thumb->outcome(), "unanswered");
  // With neither queue run, the request is held as one live task.
  EXPECT_EQ(handler->liveTaskCount(), 1u);
  work.runUntilIdle();
  EXPECT_EQ(thumb->outcome(), "unanswered") << "answers are delivered on the main queue";
  main.runUntilIdle();
  EXPECT_EQ(thumb->outcome(), "200 image/jpeg; charset=utf-8");
  // 1200x900 scaled to a long side of 480 gives 480x360.
  EXPECT_EQ(fixtures::imageSize(thumb->response->body), std::make_pair(480, 360));
  // Delivering the answer releases the live task.
  EXPECT_EQ(handler->liveTaskCount(), 0u);

  auto full = fetch("app://local/__media/" + jpgToken);
  EXPECT_EQ(full->response->body, jpeg);
  auto gifThumb = fetch("app://local/__thumb/" + gifToken);
  EXPECT_EQ(gifThumb->outcome(), "200 image/gif; charset=utf-8");
  EXPECT_EQ(gifThumb->response->body, gif);
  EXPECT_EQ(fetch("app://local/__thumb/" + pngToken)->outcome(), "200 image/jpeg; charset=utf-8");
  EXPECT_EQ(fetch("app://local/__media/" + pngToken)->outcome(), "200 image/png; charset=utf-8");
  EXPECT_EQ(fetch("app://local/__media/" + pngToken)->response->body, png);

  for (const char* bad : {"__media/missing.png", "__media/..%2F..%2Fetc%2Fpasswd", "__thumb/a%20b.png",
                          "__media/", "__media/thumb"}) {
    auto task = fetch(std::string("app://local/") + bad);
    // Missing, escaping, space-containing, empty and thumb-folder tokens all give 404 no media
    // with the decoded path.
    EXPECT_THAT(task->outcome(), ::testing::StartsWith("404 no media: __")) << bad;
  }
  EXPECT_EQ(fetch("app://local/__media/..%2F..%2Fetc%2Fpasswd")->outcome(), "404 no media: __media/../../etc/passwd");

  // Links planted in the media folder are never followed.
  fs::create_symlink("/etc/hostname", mediaDirectory() / "planted.png");
  // The link's target exists, so the 404 comes from refusing the link itself.
  EXPECT_EQ(fetch("app://local/__media/planted.png")->outcome(), "404 no media: __media/planted.png");
  EXPECT_EQ(fetch("app://local/__thumb/planted.png")->outcome(), "404 no media: __thumb/planted.png");
}

TEST_F(WebSchemeHandlerTest, ServesImagesFromInsideTheNotesFolderOnly) {
  const fs::path notes = dir.path() / "Vault";
  const std::string png = fixtures::makeImage("png", 8, 8);
  put(notes / "img" / "a b.png", png);
  put(notes / "attachments" / "Pasted image 1.png", png);
  put(notes / "note.md", "# secret note");
  put(outside / "private.png", png);
  fs::create_symlink(outside / "private.png", notes / "link.png");
  // Served roots are the notes folder and its attachment folder; a bare file name is found in the
  // attachment folder.
  std::vector<fs::path> folders = {notes, notes / "attachments"};
  // The fourth argument is called for the allowed folders; it captures the vector by reference so
  // the test can change it.
  handler = WebSchemeHandler::create(web, *mainQueue, work.createQueue("work"), [&folders] { return folders; });

  EXPECT_EQ(fetch("app://local/__vault/img/a%20b.png")->response->body, png);
  // "![[Pasted image 1.png]]" names a file of the attachment folder.
  EXPECT_EQ(fetch("app://local/__vault/Pasted%20image%201.png")->outcome(), "200 image/png; charset=utf-8");
  // Refused: a Markdown note, a link leading out, an escaping path, an absolute path, a missing
  // file, and an empty path.
  for (const char* refused : {"__vault/note.md", "__vault/link.png", "__vault/..%2Foutside%2Fprivate.png",
                              "__vault/%2Fetc%2Fhostname", "__vault/missing.png", "__vault/"})
    EXPECT_THAT(fetch(std::string("app://local/") + refused)->outcome(), ::testing::StartsWith("404")) << refused;

  // Folders are asked at each request: none now, nothing served.
  folders.clear();
  EXPECT_THAT(fetch("app://local/__vault/img/a%20b.png")->outcome(), ::testing::StartsWith("404"));
}

TEST_F(WebSchemeHandlerTest, StoppedMediaRequestsAreNeverAnswered) {
  std::string token = library->storeMedia(fixtures::makeImage("png", 10, 10), "png").value();
  std::string url = "app://local/__media/" + token;

  // Stopped before the file was read.
  auto early = fetch(url, false);
  // Stopping before the work queue runs drops the live task at once.
  handler->stop(early);
  EXPECT_EQ(handler->liveTaskCount(), 0u);
  // Stopped after the lookup, before the answer reached the main queue.
  auto late = fetch(url, false);
  work.runUntilIdle();
  // Stopped after the read but before main runs, so the posted answer never reaches this task.
  handler->stop(late);
  // Another request for the same file is still answered.
  auto other = fetch(url, false);
  work.runUntilIdle();
  main.runUntilIdle();
  EXPECT_EQ(early->answers, 0);
  EXPECT_EQ(late->answers, 0);
  // Stopping is per task: a request for the same file, made in between, is answered normally.
  EXPECT_EQ(other->outcome(), "200 image/png; charset=utf-8");

  // Stopping an answered or unknown task does nothing.
  handler->stop(other);
  handler->stop(std::make_shared<RecordingTask>(url));

  // The handler is gone before the answer: nothing is answered.
  auto orphan = fetch(url, false);
  // Dropping the last handler reference before the queues drain leaves the orphan unanswered.
  handler.reset();
  work.runUntilIdle();
  main.runUntilIdle();
  EXPECT_EQ(orphan->answers, 0);
}

TEST(ResourceDirectory, IsShareCorvaneBesideBin) {
  // /proc/self/exe gives the running binary's path; resources are expected in share/corvane beside
  // its bin folder.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(resourceDirectory(), (exe.parent_path().parent_path() / "share" / "corvane").lexically_normal());
  EXPECT_EQ(webRootDirectory(), resourceDirectory() / "web");
}

}  // namespace
}  // namespace corvane::media
