// Image references inside bodies: the three forms convert into each other
// without a fault on any input, tokens read from URLs are always safe file
// names, and Base64 round-trips.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "media/media_librarian.h"
#include "media/note_images.h"

using corvane::fuzzing::check;
using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)corvane::fuzzing::privateHome();  // data URIs may be stored
  static const media::MediaStorer store = media::mediaStorer(media::makeMediaLibrarian());
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string collapsed = media::collapseImages(store, text);
  for (auto prefix : media::kPlaceholderPrefixes) (void)media::expandPlaceholders(text, prefix);
  (void)media::stripPlaceholders(text);
  (void)media::imageSource(text);
  if (auto w = media::imageWidth(text)) check(*w > 0, "width above 0");
  if (auto token = media::tokenFromURL(text); token && media::isMediaToken(*token)) {
    check(token->find('/') == std::string::npos && token->find("..") == std::string::npos, "token is a file name");
    const std::string tag = media::imageTag(*token, size);
    check(media::tokenFromURL(*media::imageSource(tag)) == token, "display tag keeps its token");
    const std::string stored = media::collapseImages(store, tag);
    check(media::expandPlaceholders(stored, media::kPlaceholderPrefix).find(*token) != std::string::npos,
          "storage form keeps its token");
  }
  (void)media::extensionForDataUrl(text.substr(0, 64));
  (void)media::extensionForImageType(text.substr(0, 64));
  (void)media::mimeTypeForExtension(text.substr(0, 16));
  // (Non-zero bits before the padding are accepted, so only the bytes round-trip.)
  if (auto decoded = base64Decode(text)) {
    check(base64Decode(base64Encode(*decoded)) == decoded, "Base64 round trip");
    check(base64DecodeDataUri(text) == decoded, "a data URI reads what the strict form reads");
  }
  const std::optional<std::string> bytes{std::string(text)};
  check(base64Decode(base64Encode(text)) == bytes, "Base64 round trip of any bytes");
  check(base64Decode(base64Encode(text, Base64Alphabet::UrlSafe), Base64Alphabet::UrlSafe) == bytes,
        "URL-safe round trip of any bytes");
  check(base64DecodeDataUri(base64Encode(text)) == bytes, "data URI round trip of any bytes");
  return 0;
}
