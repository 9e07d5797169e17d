/*
 * Converts Note records and the two store result records to JSON and back, and computes the age
 * sort key. Decoding reads each key through small helpers that fall back to empty text, false or 0
 * when a key is missing or of another type, so any JSON object yields a Note. ageAt turns a
 * wall-clock moment into a negated count of local-time seconds.
 */
#include "notes/note.h"

#include <cmath>
#include <ctime>

#include "core/clock.h"
#include "core/json.h"

namespace corvane::notes {

namespace {

std::string textMember(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool boolMember(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  return v && v->is_boolean() ? v->get<bool>() : false;
}

// A cache written by another tool may carry ages as reals; out-of-range
// values saturate instead of overflowing.
int64_t intMember(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  // A member that is absent, or that finiteSaturatedInteger cannot turn into an integer, reads as
  // 0.
  return v ? finiteSaturatedInteger(*v).value_or(0) : 0;
}

}  // namespace

Json noteToJson(const Note& note) {
  Json j = Json::object();
  j["id"] = note.id;
  j["name"] = note.name;
  j["preview"] = note.preview;
  j["pinned"] = note.pinned;
  j["age"] = note.age;
  j["images"] = note.images;
  j["previewHTML"] = note.previewHTML;
  j["bodyHydrated"] = note.bodyHydrated;
  j["nativeAttachmentsHydrated"] = note.nativeAttachmentsHydrated;
  return j;
}

Note noteFromJson(const Json& json) {
  Note note;
  if (!json.is_object()) return note;
  note.id = textMember(json, "id");
  note.name = textMember(json, "name");
  note.preview = textMember(json, "preview");
  note.pinned = boolMember(json, "pinned");
  note.age = intMember(json, "age");
  // Only an array is read, and its non-string entries are skipped rather than failing the note.
  if (const Json* images = member(json, "images"); images && images->is_array()) {
    for (const Json& image : *images)
      if (image.is_string()) note.images.push_back(image.get<std::string>());
  }
  note.previewHTML = textMember(json, "previewHTML");
  note.bodyHydrated = boolMember(json, "bodyHydrated");
  note.nativeAttachmentsHydrated = boolMember(json, "nativeAttachmentsHydrated");
  return note;
}

Json notesToJson(const std::vector<Note>& notes) {
  Json array = Json::array();
  for (const Note& note : notes) array.push_back(noteToJson(note));
  return array;
}

std::vector<Note> notesFromJson(const Json& json) {
  std::vector<Note> notes;
  if (!json.is_array()) return notes;
  notes.reserve(json.size());
  // Non-object elements are dropped, so the result may be shorter than the array, and the reserve
  // may allocate for elements that are never kept.
  for (const Json& element : json)
    if (element.is_object()) notes.push_back(noteFromJson(element));
  return notes;
}

Json setBodyOutcomeToJson(const SetBodyOutcome& outcome) {
  Json j = Json::object();
  j["nativeAttachmentsBackedUp"] = outcome.nativeAttachmentsBackedUp;
  return j;
}

Json nativeAttachmentBackupToJson(const NativeAttachmentBackup& backup) {
  Json j = Json::object();
  j["savedTokens"] = backup.savedTokens;
  j["blockedByNonImage"] = backup.blockedByNonImage;
  j["failedCount"] = backup.failedCount;
  j["hadEmptyExport"] = backup.hadEmptyExport;
  return j;
}

int64_t ageAt(WallTime time) {
  double seconds = unixSeconds(time);
  // The offset that applies at this moment (daylight saving included), from
  // the current time zone rules: tzset re-reads them, so a zone changed while
  // the program runs is followed (localtime_r alone keeps the first one).
  std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
  const auto local = localCalendarTime(whole);
  // When the local calendar time cannot be found, the offset falls back to 0, as for UTC.
  const long offset = local ? local->tm_gmtoff : 0;
  // For example, 1000.7 seconds at an offset of 3600 gives -(4600.7), which the cast truncates
  // towards zero to -4600. The fraction still counts here, because only the zone lookup used the
  // floored value.
  return static_cast<int64_t>(-(seconds + static_cast<double>(offset)));
}

int64_t ageOfNow(const Clock& clock) { return ageAt(clock.now()); }

}  // namespace corvane::notes
