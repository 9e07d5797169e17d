/*
 * Exercises the media commands installed on a bridge router. Each test builds JSON arguments and
 * routes them by command name through call, then checks the reply text or the failure message. The
 * fixture's one MediaLibrarian sits on a fake scheduler's queue and serves both the tests' direct
 * storeMedia calls and the routed commands. Queued work such as backups and reconcile therefore
 * runs only when a test drives the scheduler. TempHome gives each test its own media folder.
 */
#include "media/commands.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/json.h"
#include "image_fixtures.h"
#include "media/media_librarian.h"
#include "media/note_images.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::media {
namespace {

using testing::FailedWith;
using testing::HasValue;

class MediaCommandsTest : public ::testing::Test {
 protected:
  // Uses the two-argument form; the test that needs missing note images installs its own router
  // with a callback.
  MediaCommandsTest() { installMediaCommands(router, library); }
  // The placeholder-store check is set through a free function rather than on the fixture, so it
  // is cleared here to keep one test's setting out of the next.
  ~MediaCommandsTest() override { setPlaceholderStoreCheckForTesting(nullptr); }
  bridge::CommandResult call(const std::string& command, const std::string& argsJson) {
    // value() stops the test on malformed argument JSON instead of routing some other object.
    return router.route(command, parseJson(argsJson).value());
  }

  testing::TempHome home;
  testing::FakeScheduler scheduler;
  std::shared_ptr<MediaLibrarian> library = std::make_shared<MediaLibrarian>(scheduler.createQueue("media"), scheduler);
  bridge::Router router;
};

TEST_F(MediaCommandsTest, MediaDataUriRefusesBadTokens) {
  // A separator, a parent-directory name, a space, or a name with no stored file all give the same
  // failure text.
  for (const char* args : {R"({"token":"../x"})", R"({"token":"a/b.png"})", R"({"token":"a b"})",
                           R"({"token":".."})", R"({"token":"missing.png"})"})
    EXPECT_THAT(call("get_media_data_uri", args), FailedWith("bad or missing media token")) << args;
}

TEST_F(MediaCommandsTest, MediaDataUriEncodesTheFile) {
  std::string token = library->storeMedia("\x89PNG fake bytes", "PNG").value();
  EXPECT_THAT(call("get_media_data_uri", R"({"token":")" + token + "\"}"),
              HasValue("\"data:image/png;base64," + base64Encode("\x89PNG fake bytes") + "\""));
  // An extension with no image MIME mapping falls back to application/octet-stream; the body is
  // the Base64 of the stored bytes.
  std::string other = library->storeMedia("raw", "tiff").value();
  EXPECT_THAT(call("get_media_data_uri", R"({"token":")" + other + "\"}"),
              HasValue("\"data:application/octet-stream;base64,cmF3\""));

  // One byte over the limit (a sparse file, so the test stays small).
  fs::path big = mediaDirectory() / "big.png";
  { std::ofstream(big) << ""; }
  // resize_file extends the empty file to kMaxImageBytes + 1 bytes without writing data, so the
  // size check is reached cheaply.
  fs::resize_file(big, kMaxImageBytes + 1);
  EXPECT_THAT(call("get_media_data_uri", R"({"token":"big.png"})"), FailedWith("media file is too large"));

  // A link planted in the media folder serves nothing, wherever it points.
  home.write("secret.png", "private bytes");
  // One link leads outside the media folder and one to a real stored file; both are refused, so
  // any link is rejected whatever its target.
  fs::create_symlink(home.path() / "secret.png", mediaDirectory() / "planted.png");
  fs::create_symlink(mediaDirectory() / token, mediaDirectory() / "inside.png");
  EXPECT_THAT(call("get_media_data_uri", R"({"token":"planted.png"})"), FailedWith("bad or missing media token"));
  EXPECT_THAT(call("get_media_data_uri", R"({"token":"inside.png"})"), FailedWith("bad or missing media token"));
}

TEST_F(MediaCommandsTest, PersistPastedImageAnswersNullForTheFolderStore) {
  std::string uri = "data:image/png;base64," + base64Encode(fixtures::makeImage("png", 4, 4));
  // With no placeholder-store check installed, the reply is JSON null and nothing is written, not
  // even the media folder.
  EXPECT_THAT(call("persist_pasted_image", R"({"dataUri":")" + uri + "\"}"), HasValue("null"));
  EXPECT_FALSE(fs::exists(mediaDirectory()));
}

TEST_F(MediaCommandsTest, PersistPastedImageStoresForAPlaceholderStore) {
  setPlaceholderStoreCheckForTesting([] { return true; });
  std::string png = fixtures::makeImage("png", 4, 4);
  // Expected token: the first 32 hex digits of the SHA-256 of the bytes, a dot, and the extension
  // from the data URI header; the reply wraps it in the __media URL.
  std::string token = sha256Hex(png).substr(0, 32) + ".png";
  EXPECT_THAT(call("persist_pasted_image", R"({"dataUri":"data:image/png;base64,)" + base64Encode(png) + "\"}"),
              HasValue("\"app://local/__media/" + token + "\""));
  EXPECT_TRUE(fs::exists(mediaDirectory() / token));
  // A well-formed Base64 payload is still refused when it is not accepted as an image, even with
  // the placeholder check passing.
  EXPECT_THAT(call("persist_pasted_image", R"({"dataUri":"data:image/png;base64,aGVsbG8="})"),
              FailedWith("couldn't store the pasted image"));
}

TEST_F(MediaCommandsTest, MediaHealthReportsTheLastReconcile) {
  // Before any reconcile, health is all zeros, and this command adds the brokenInNotes fields to
  // the library's own report.
  EXPECT_THAT(call("get_media_health", "{}"),
              HasValue(R"({"restored":0,"missing":[],"brokenInNotes":[],"brokenInNotesCount":0})"));
  std::string kept = library->storeMedia("kept", "png").value();
  std::string lost = library->storeMedia("lost", "png").value();
  // Draining first lets the queued backups finish, so kept still has a backup when its media copy
  // is removed.
  scheduler.runUntilIdle();
  fs::remove(mediaDirectory() / kept);
  fs::remove(mediaDirectory() / lost);
  // lost now has no copy anywhere, so reconcile restores only kept (restored 1) and lists lost as
  // missing.
  fs::remove(mediaBackupDirectory() / lost);
  library->reconcile();
  scheduler.runUntilIdle();
  EXPECT_THAT(call("get_media_health", "{}"),
              HasValue(R"({"restored":1,"missing":[")" + lost + R"("],"brokenInNotes":[],"brokenInNotesCount":0})"));
}

TEST_F(MediaCommandsTest, MediaHealthNamesImagesMissingFromNotesAndCountsThemAll) {
  bridge::Router withNotes;
  // The fourth argument supplies the missing note images; 60 identical entries test the cap.
  installMediaCommands(withNotes, library, {}, [] {
    std::vector<MissingNoteImage> missing(60, MissingNoteImage{"trip", "Trip", "gone.png"});
    return missing;
  });
  auto reply = withNotes.route("get_media_health", Json::object());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  Json health = parseJson(*reply).value();
  EXPECT_EQ(health["brokenInNotesCount"], 60);
  // The list is cut to the first 50 while brokenInNotesCount keeps the full 60.
  ASSERT_EQ(health["brokenInNotes"].size(), 50u);
  EXPECT_EQ(health["brokenInNotes"][0], Json::parse(R"({"id":"trip","name":"Trip","image":"gone.png"})"));
}

}  // namespace
}  // namespace corvane::media
