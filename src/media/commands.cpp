/*
 * Registers three bridge commands in the Notes handler group: storing a pasted data URI, returning
 * a stored media file as a Base64 data URI, and reporting media health along with broken note
 * images. A pasted image goes to the injected saver first. Without a saver, it goes to the
 * MediaLibrarian only when the placeholder-store check answers yes; otherwise the reply is null,
 * so the page keeps its data URI. The check is one process-wide function behind a mutex, replaced
 * only through the testing setter.
 */
#include "media/commands.h"

#include <sys/stat.h>

#include <mutex>

#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "media/media_librarian.h"
#include "media/note_images.h"

namespace corvane::media {

namespace {

std::mutex& checkMutex() {
  static std::mutex m;
  return m;
}
std::function<bool()>& placeholderStoreCheck() {
  static std::function<bool()> check;
  return check;
}

bool activeStoreKeepsPlaceholders() {
  // The check is copied out under the lock and called after the lock is released, so a check that
  // itself calls setPlaceholderStoreCheckForTesting does not block on the same non-recursive
  // mutex; an empty check answers false.
  std::function<bool()> check;
  {
    std::lock_guard lock(checkMutex());
    check = placeholderStoreCheck();
  }
  // Every store that notes::activeNoteStore() can choose here is a folder
  // store; a store that writes placeholders plugs in through this check.
  return check ? check() : false;
}

// Non-object arguments, a missing key or a non-string value all give an empty string, which the
// later steps reject (no comma for a data URI, not a media token).
std::string stringArgument(const Json& args, std::string_view key) {
  const Json* value = args.is_object() ? member(args, key) : nullptr;
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bridge::CommandResult persistPastedImage(const Json& args, MediaLibrarian& library, const PastedImageSaver& saver) {
  if (saver) {
    auto url = saver(stringArgument(args, "dataUri"));
    if (!url) return fail(url.error());
    // A saver error becomes a failure carrying its message; an empty answer replies null, leaving
    // the data URI in the page.
    return *url ? bridge::replyJson(Json(**url)) : bridge::replyNull();
  }
  if (!activeStoreKeepsPlaceholders()) return bridge::replyNull();
  auto token = storePastedImage(
      [&library](std::string_view bytes, std::string_view extension) { return library.storeMedia(bytes, extension); },
      stringArgument(args, "dataUri"));
  if (!token) return fail("couldn't store the pasted image");
  return bridge::replyJson(Json(mediaURL(*token)));
}

bridge::CommandResult mediaDataUri(const Json& args) {
  std::string token = stringArgument(args, "token");
  auto file = mediaFile(token);
  if (!file) return fail("bad or missing media token");
  struct stat st {};
  // The size is judged from lstat before any read, so a file over kMaxImageBytes is refused
  // without loading it.
  if (::lstat(file->c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxImageBytes)
    return fail("media file is too large");
  auto bytes = readRegularFile(*file, kMaxImageBytes, false);
  if (!bytes) {
    if (bytes.message() == "file too large") return fail("media file is too large");
    return fail("media file not found");
  }
  size_t dot = token.rfind('.');
  // The extension is the text after the token's last dot: "ab.png" gives "png" and so image/png,
  // while a token with no dot gives an empty extension and application/octet-stream.
  std::string extension = dot == std::string::npos ? std::string() : token.substr(dot + 1);
  return bridge::replyJson(Json("data:" + mimeTypeForExtension(extension) + ";base64," + base64Encode(*bytes)));
}

// Broken images named one by one, up to this many; all are counted.
constexpr size_t kListedMissingNoteImages = 50;

bridge::CommandResult mediaHealth(const MediaLibrarian& library, const NoteImageCheck& noteImages) {
  Json health = healthToJson(library.health());
  const std::vector<MissingNoteImage> missing = noteImages ? noteImages() : std::vector<MissingNoteImage>();
  Json listed = Json::array();
  // With 120 missing images, 50 are listed and brokenInNotesCount is 120.
  for (size_t i = 0; i < missing.size() && i < kListedMissingNoteImages; ++i)
    listed.push_back(Json::object({{"id", missing[i].noteId}, {"name", missing[i].noteName}, {"image", missing[i].image}}));
  health["brokenInNotes"] = std::move(listed);
  health["brokenInNotesCount"] = missing.size();
  if (compactJsonSize(health) == SIZE_MAX) return bridge::replyNull();
  return bridge::replyJson(health);
}

}  // namespace

void setPlaceholderStoreCheckForTesting(std::function<bool()> check) {
  std::lock_guard lock(checkMutex());
  placeholderStoreCheck() = std::move(check);
}

void installMediaCommands(bridge::Router& router, std::shared_ptr<MediaLibrarian> library, PastedImageSaver saver,
                          NoteImageCheck noteImages) {
  using bridge::HandlerGroup;
  router.add(HandlerGroup::Notes, "persist_pasted_image",
             [library, saver = std::move(saver)](const Json& args) { return persistPastedImage(args, *library, saver); });
  router.add(HandlerGroup::Notes, "get_media_data_uri", mediaDataUri);
  router.add(HandlerGroup::Notes, "get_media_health",
             [library, noteImages = std::move(noteImages)](const Json&) { return mediaHealth(*library, noteImages); });
}

}  // namespace corvane::media
