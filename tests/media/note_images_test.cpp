/*
 * Tests how note images move between stored HTML img tags and a text placeholder form, how data
 * URIs are stored through a MediaStorer, how media tokens are resolved, and how thumbnails are
 * made. The pure string functions run without a fixture. WithLibrary gives a private home and a
 * MediaStorer over a MediaLibrarian on a fake scheduler, so the storing paths write real files.
 * Test images come from fixture generators, so their sizes and orientation are known. Thumbnails
 * go under the media folder's thumb subfolder and are reused until the original's mtime is newer.
 */
#include "media/note_images.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/files.h"
#include "image_fixtures.h"
#include "media/image_codec.h"
#include "media/media_librarian.h"
#include "testing/fake_scheduler.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::media {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using fixtures::imageSize;
using fixtures::makeImage;

// std::string copies of the two prefixes so tests can join them with +.
const std::string kPrefix(kPlaceholderPrefix);
const std::string kLegacy(kLegacyPlaceholderPrefix);

// A home of its own and a library whose backups run when the test says so.
class WithLibrary : public ::testing::Test {
 protected:
  fs::path put(const std::string& token, const std::string& bytes) {
    fs::create_directories(mediaDirectory());
    fs::path p = mediaDirectory() / token;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  testing::TempHome home;
  testing::FakeScheduler scheduler;
  // mediaStorer wraps the shared library into the storer that the collapse and store functions
  // take.
  MediaStorer store = mediaStorer(std::make_shared<MediaLibrarian>(scheduler.createQueue("media"), scheduler));
};

TEST(ImageForms, DisplayAndStorageFormsAreExact) {
  // src holds the thumbnail URL and data-full-src the full media URL; a width adds both an
  // attribute and an inline style.
  EXPECT_EQ(imageTag("abc.png"),
            R"(<img class="note-img" src="app://local/__thumb/abc.png" data-full-src="app://local/__media/abc.png">)");
  EXPECT_EQ(imageTag("abc.png", 320),
            R"(<img class="note-img" src="app://local/__thumb/abc.png" data-full-src="app://local/__media/abc.png")"
            R"( width="320" style="width:320px;height:auto">)");
  // A negative width is treated as no width.
  EXPECT_EQ(imageTag("abc.png", -5), imageTag("abc.png"));
  // The placeholder carries the token and, when given, the width with a w suffix before the
  // closing mark.
  EXPECT_EQ(placeholder("tok.jpg", 640), "\u27E6\U0001F4F7 Corvane photo \u00B7 tok.jpg \u00B7 640w\u27E7");
  EXPECT_EQ(placeholder("tok.jpg"), "\u27E6\U0001F4F7 Corvane photo \u00B7 tok.jpg\u27E7");
}

TEST(ImageForms, AttributesAndTokensAreReadFromTags) {
  // Attribute names match without regard to case, spaces around = are allowed, and both quote
  // styles work.
  EXPECT_EQ(imageSource(R"(<img SRC = "a.png">)"), "a.png");
  EXPECT_EQ(imageSource(R"(<img src='b.png' data-x="y">)"), "b.png");
  EXPECT_EQ(imageSource("<img alt=x>"), std::nullopt);

  // A width attribute of 0 falls through to the style width; style values ignore case and allow a
  // space before px; an overflowing or non-numeric value gives no width.
  struct WidthCase {
    const char* tag;
    std::optional<int64_t> width;
  } widths[] = {
      {R"(<img width="320">)", 320},
      {"<img WIDTH=48>", 48},
      {R"(<img width="0" style="width: 200px">)", 200},
      {R"(<img style="WIDTH:75 px">)", 75},
      {R"(<img width="99999999999999999999999">)", std::nullopt},
      {R"(<img width="auto">)", std::nullopt},
      {"<img>", std::nullopt},
  };
  for (const auto& c : widths) EXPECT_EQ(imageWidth(c.tag), c.width) << c.tag;

  // The token is the last path part after __media/ or __thumb/ on any host, with a query dropped;
  // empty, percent-escaped, nested or unmarked paths give none.
  struct TokenCase {
    const char* url;
    std::optional<std::string> token;
  } tokens[] = {
      {"app://local/__media/abc.png", "abc.png"},
      {"app://local/__thumb/abc.png?v=2", "abc.png"},
      {"https://example.com/x/__media/a_b-c.jpg", "a_b-c.jpg"},
      {"app://local/__media/", std::nullopt},
      {"app://local/__media/a%20b.png", std::nullopt},
      {"app://local/__media/sub/x.png", std::nullopt},
      {"https://example.com/cat.png", std::nullopt},
  };
  for (const auto& c : tokens) EXPECT_EQ(tokenFromURL(c.url), c.token) << c.url;
}

TEST(ImageForms, TypeTables) {
  // Type names match without regard to case; unknown types fall back to png for extensions and to
  // application/octet-stream for MIME types.
  EXPECT_EQ(extensionForDataUrl("data:image/PNG;base64"), "png");
  EXPECT_EQ(extensionForDataUrl("data:image/jpeg;base64"), "jpg");
  EXPECT_EQ(extensionForDataUrl("data:image/svg+xml;base64"), "svg");
  EXPECT_EQ(extensionForDataUrl("data:application/octet-stream;base64"), "png");
  EXPECT_EQ(extensionForImageType("public.heif"), "heic");
  EXPECT_EQ(extensionForImageType("com.microsoft.bmp"), "bmp");
  EXPECT_EQ(extensionForImageType("public.PNG"), "png");
  EXPECT_EQ(extensionForImageType("com.adobe.pdf"), "png");
  EXPECT_EQ(mimeTypeForExtension("JPEG"), "image/jpeg");
  EXPECT_EQ(mimeTypeForExtension("svg"), "image/svg+xml");
  EXPECT_EQ(mimeTypeForExtension("tiff"), "application/octet-stream");
}

TEST_F(WithLibrary, CollapseAndExpandRoundTrip) {
  // Tag and attribute case varies; the thumb URL still yields the token, and width 320 goes into
  // the placeholder.
  std::string html = R"(<p>a</p><IMG class="x" SRC="app://local/__thumb/abc.png" WIDTH="320"><p>b</p>)";
  std::string collapsed = collapseImages(store, html);
  EXPECT_EQ(collapsed, "<p>a</p>" + kPrefix + "abc.png \u00B7 320w\u27E7<p>b</p>");
  EXPECT_EQ(expandPlaceholders(collapsed, kPlaceholderPrefix), "<p>a</p>" + imageTag("abc.png", 320) + "<p>b</p>");
  // The other prefix is left alone by each pass.
  EXPECT_EQ(expandPlaceholders(collapsed, kLegacyPlaceholderPrefix), collapsed);

  EXPECT_EQ(expandPlaceholders("x " + kLegacy + "old.jpg\u27E7 y", kLegacyPlaceholderPrefix),
            "x " + imageTag("old.jpg") + " y");
  // A width of 0 in the placeholder expands to a tag with no width.
  EXPECT_EQ(expandPlaceholders(kLegacy + "old.jpg \u00B7 0w\u27E7", kLegacyPlaceholderPrefix), imageTag("old.jpg"));
  // Not a placeholder: wrong characters in the token.
  std::string notOne = kPrefix + "a b.png\u27E7";
  // A space in the token stops the text from parsing as a placeholder, so normalizeImages leaves
  // it unchanged.
  EXPECT_EQ(normalizeImages(store, notOne), notOne);
}

TEST_F(WithLibrary, CollapseStoresDataUrisAndLeavesTheRest) {
  std::string png = makeImage("png", 8, 8);
  std::string remote = R"(<img src="https://example.com/cat.png" width="10">)";
  // Without ;base64 the data URI is not stored and stays a tag.
  std::string inlineText = R"(<img src="data:image/png,notbase64">)";
  std::string dataTag = "<img src=\"data:image/png;base64," + base64Encode(png) + "\" width=\"64\">";
  std::string collapsed = collapseImages(store, remote + dataTag + inlineText);

  std::string token = sha256Hex(png).substr(0, 32) + ".png";
  // Only the Base64 image is stored and replaced, keeping its width of 64; the remote and
  // non-Base64 tags pass through.
  EXPECT_EQ(collapsed, remote + placeholder(token, 64) + inlineText);
  EXPECT_EQ(readFile(mediaDirectory() / token).value_or(""), png);

  // normalizeImages stores the data URI and expands legacy placeholders, so its output holds tags
  // and no placeholders.
  EXPECT_EQ(normalizeImages(store, remote + dataTag + kLegacy + "z.gif\u27E7"),
            remote + imageTag(token, 64) + imageTag("z.gif"));
}

TEST(ImageForms, StripPlaceholdersKeepsSurroundingText) {
  // The placeholder is removed with nothing in its place, leaving the spaces on both sides of it.
  EXPECT_EQ(stripPlaceholders("one " + kLegacy + "x.png\u27E7 two"), "one  two");
  EXPECT_EQ(stripPlaceholders("a" + kPrefix + "t.jpg \u00B7 12w\u27E7b" + kLegacy + "u.png \u00B7 3w\u27E7c"), "abc");
  EXPECT_EQ(stripPlaceholders("no placeholders"), "no placeholders");
}

TEST_F(WithLibrary, DataUrisThatAreNotBase64ImagesGiveNoToken) {
  std::string png = makeImage("png", 4, 4);
  std::string b64 = base64Encode(png);
  EXPECT_TRUE(storePastedImage(store, "data:image/png;base64," + b64));
  // Whitespace before and after the payload is accepted.
  EXPECT_TRUE(storePastedImage(store, "data:image/png;base64,\n " + b64 + "\r\n"));
  // The extension follows the header, not the content.
  EXPECT_THAT(storePastedImage(store, "data:image/jpeg;base64," + b64).value_or(""), EndsWith(".jpg"));

  // Each case must give no token: no base64 marker, no comma, bad characters, a line break inside
  // the payload, an empty payload, decoded text that is not a recognised image, and SVG.
  struct Case {
    std::string uri;
    const char* why;
  } cases[] = {
      {"data:image/png," + b64, "not base64"},
      {"no comma at all", "no comma"},
      {"data:image/png;base64,@@@@", "bad alphabet"},
      {"data:image/png;base64," + b64.substr(0, 10) + "\n" + b64.substr(10), "line break inside"},
      {"data:image/png;base64,", "empty"},
      {"data:image/png;base64," + base64Encode("just text, not a picture"), "not an image"},
      {"data:image/png;base64," + base64Encode("2 2\n1 2\n3 4\n"), "a text matrix"},
      {"data:image/svg+xml;base64," + base64Encode("<svg xmlns='http://www.w3.org/2000/svg'/>"), "svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(storePastedImage(store, c.uri), std::nullopt) << c.why;
  // storeDataUrl keeps anything Base64 (it is what a note body already holds).
  EXPECT_TRUE(storeDataUrl(store, "data:image/png;base64," + base64Encode("just text, not a picture")));
  // Even storeDataUrl needs the base64 marker.
  EXPECT_EQ(storeDataUrl(store, "data:image/png," + b64), std::nullopt);
}

TEST_F(WithLibrary, DataUrisAreLimitedTo40MiB) {
  // Exactly kMaxImageBytes of decoded data is accepted and one byte more is refused, so the limit
  // applies to the decoded size.
  std::string exact(kMaxImageBytes, 'a');
  EXPECT_TRUE(storeDataUrl(store, "data:image/png;base64," + base64Encode(exact)));
  exact.push_back('a');
  EXPECT_EQ(storeDataUrl(store, "data:image/png;base64," + base64Encode(exact)), std::nullopt);
}

TEST_F(WithLibrary, MediaFileRefusesTokensThatLeaveTheFolder) {
  // put with ../ writes a real file beside the media folder, so its refusal below comes from the
  // name check.
  put("ok.png", "x");
  fs::create_directories(mediaDirectory() / "thumb");
  put("../escape.png", "x");
  EXPECT_EQ(mediaFile("ok.png"), mediaDirectory() / "ok.png");
  // Refused: empty, dot-dot, an escaping path, a slash, a space, a percent escape, a missing file,
  // the thumb folder, and a trailing newline.
  for (const char* bad : {"", "..", "../escape.png", "a/b", "a b.png", "%2e%2e", "missing.png", "thumb", "ok.png\n"})
    EXPECT_EQ(mediaFile(bad), std::nullopt) << bad;
}

TEST_F(WithLibrary, ThumbnailIsASmallUprightJpegMadeOnce) {
  // 1200x800 stored sideways: EXIF orientation 6 turns it to 800x1200.
  put("photo.jpg", makeImage("jpg", 1200, 800, 6));
  auto thumb = thumbnailFile("photo.jpg");
  ASSERT_TRUE(thumb);
  // The thumbnail name is the original name plus .jpg, inside the thumb subfolder.
  EXPECT_EQ(*thumb, mediaDirectory() / "thumb" / "photo.jpg.jpg");
  EXPECT_EQ(testing::modeOf(*thumb), 0600u);
  EXPECT_EQ(testing::modeOf(mediaDirectory() / "thumb"), 0700u);
  std::string jpeg = readFile(*thumb).value_or("");
  // JPEG start-of-image marker.
  EXPECT_THAT(jpeg, StartsWith("\xFF\xD8"));
  // The upright 800x1200 image is scaled so its long side is 480: 800*480/1200 = 320, giving
  // 320x480.
  EXPECT_EQ(imageSize(jpeg), std::make_pair(320, 480));

  // Reused while the original is not newer.
  struct stat first {};
  ::stat(thumb->c_str(), &first);
  EXPECT_EQ(thumbnailFile("photo.jpg"), thumb);
  struct stat second {};
  ::stat(thumb->c_str(), &second);
  // The same inode on the second call shows the thumbnail was not rewritten.
  EXPECT_EQ(second.st_ino, first.st_ino);

  // Remade when the original changes.
  put("photo.jpg", makeImage("jpg", 600, 300));
  // Setting the original's mtime 10 seconds past the thumbnail's makes it newer, so the next call
  // remakes the thumbnail at the same path: 600x300 becomes 480x240.
  struct timeval later[2] = {{first.st_mtim.tv_sec + 10, 0}, {first.st_mtim.tv_sec + 10, 0}};
  ::utimes((mediaDirectory() / "photo.jpg").c_str(), later);
  EXPECT_EQ(thumbnailFile("photo.jpg"), thumb);
  EXPECT_EQ(imageSize(readFile(*thumb).value_or("")), std::make_pair(480, 240));
}

TEST_F(WithLibrary, ThumbnailsOfOtherFormats) {
  put("small.png", makeImage("png", 100, 50, 1, /*alpha=*/true));
  auto small = thumbnailFile("small.png");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->extension(), ".jpg");
  // At 100x50 the image is under the 480 limit and keeps its size; a PNG with alpha still becomes
  // a JPEG.
  EXPECT_EQ(imageSize(readFile(*small).value_or("")), std::make_pair(100, 50)) << "never enlarged";

  put("wide.webp", makeImage("webp", 2000, 500));
  // 2000x500 scaled to a long side of 480 gives 480x120.
  EXPECT_EQ(imageSize(readFile(thumbnailFile("wide.webp").value()).value_or("")), std::make_pair(480, 120));

  // GIF and SVG are served whole.
  put("anim.gif", makeImage("gif", 900, 900));
  put("logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  EXPECT_EQ(thumbnailFile("anim.gif"), mediaDirectory() / "anim.gif");
  // logo.SVG names no file on a case-sensitive file system, so nothing is served.
  EXPECT_EQ(thumbnailFile("logo.SVG"), std::nullopt);
  EXPECT_EQ(thumbnailFile("logo.svg"), mediaDirectory() / "logo.svg");
  EXPECT_EQ(thumbnailFile("../x.png"), std::nullopt);
}

TEST_F(WithLibrary, HostileImagesFailCleanlyAndServeTheOriginal) {
  std::string jpeg = makeImage("jpg", 1600, 1200);
  // None of these four files can become a thumbnail: a cut-off JPEG, a PNG with huge declared
  // dimensions, a PNG signature followed by junk, and a non-image.
  put("truncated.jpg", jpeg.substr(0, jpeg.size() / 3));
  put("bomb.png", fixtures::pngBomb(60000, 60000));
  put("garbage.png", "\x89PNG\r\n\x1a\n but then nothing sensible");
  put("export.pdf", "%PDF-1.4 not for us");
  for (const char* token : {"truncated.jpg", "bomb.png", "garbage.png", "export.pdf"}) {
    // Each one falls back to the original file and leaves no thumbnail behind.
    EXPECT_EQ(thumbnailFile(token), mediaDirectory() / token) << token;
    EXPECT_FALSE(fs::exists(mediaDirectory() / "thumb" / (std::string(token) + ".jpg"))) << token;
  }
  // The low-level maker gives its own reason: the declared dimensions exceed what it will decode.
  EXPECT_THAT(makeJpegThumbnail(mediaDirectory() / "bomb.png", 480, 72), testing::FailedWith("image too large to decode"));
  // The bomb's header reads fine, so pasting it is accepted; only decoding is refused.
  EXPECT_TRUE(isRecognisedImage(fixtures::pngBomb(60000, 60000)));
}

}  // namespace
}  // namespace corvane::media
