// "cache.json": the storage form of the cards, and the file's reading and
// writing (see card_file.h).
#include "notes/card_file.h"

#include <utility>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/regex.h"
#include "notes/markup.h"
#include "notes/store_cache.h"
#include "records/app_log.h"
#include "records/private_files.h"

namespace corvane::notes {

// ---- storage form

namespace {

const Regex& localMediaSource() {
  static const Regex re("^app://local/__(?:media|thumb)/[A-Za-z0-9._-]{1,255}$");
  return re;
}
const Regex& imageTagPattern() {
  static const Regex re("<img\\b[^>]*>", Regex::CaseInsensitive);
  return re;
}
const Regex& imageSourcePattern() {
  static const Regex re("src\\s*=\\s*[\"']([^\"']+)[\"']", Regex::CaseInsensitive);
  return re;
}

}  // namespace

Note reduceForStorage(const Note& note) {
  Note out = note;
  out.images.clear();
  for (const auto& src : note.images) {
    // Non-local sources are skipped, not counted: {remote, A, B, C} with A to C local keeps A and
    // B.
    if (out.images.size() == 2) break;
    if (localMediaSource().matches(src)) out.images.push_back(src);
  }
  // A preview with no tag in these spellings is only truncated.
  if (note.previewHTML.find("<img") == std::string::npos && note.previewHTML.find("<IMG") == std::string::npos &&
      note.previewHTML.find("<Img") == std::string::npos) {
    out.previewHTML = truncateMarkup(note.previewHTML, kRichPreviewLimit);
    return out;
  }
  const Regex& imageTag = imageTagPattern();
  const Regex& sourceAttr = imageSourcePattern();
  std::string reduced;
  reduced.reserve(note.previewHTML.size());
  size_t kept = 0, last = 0;
  const std::string_view html = note.previewHTML;
  // Text between tags is copied as is. A tag survives only while fewer than two are kept and its
  // src is local media, with /__media/ rewritten to /__thumb/.
  imageTag.forEach(html, [&](const Regex::Match& m) {
    reduced.append(html.substr(last, m.start() - last));
    last = m.end();
    if (kept < 2) {
      auto src = sourceAttr.firstMatch(m.text());
      if (src && localMediaSource().matches(src->group(1))) {
        std::string tag(m.text());
        for (size_t at = tag.find("/__media/"); at != std::string::npos; at = tag.find("/__media/", at + 9))
          tag.replace(at, 9, "/__thumb/");
        reduced += tag;
        ++kept;
      }
    }
    return true;
  });
  reduced.append(html.substr(last));
  // Truncating after reduction means dropped tags do not use up the limit.
  out.previewHTML = truncateMarkup(reduced, kRichPreviewLimit);
  return out;
}

// ---- the file

CardFile::CardFile(std::filesystem::path file, const TimedMutex& cacheMutex, std::shared_ptr<TaskQueue> queue,
                   Duration delay)
    : file_(std::move(file)), cacheMutex_(cacheMutex), queue_(std::move(queue)), delay_(delay) {}

CachedListPtr CardFile::load() const {
  auto text = readFile(file_);
  if (!text) return nullptr;
  auto json = parseJson(*text);
  if (!json || !json->is_array()) return nullptr;
  return makeCachedList(notesFromJson(*json));
}

// The first ticket is 1, so any real ticket outranks the empty pending_ (seq 0).
CardFile::Ticket CardFile::ticket(CachedListPtr list) {
  cacheMutex_.assertHeld();
  return Ticket{++lastSeq_, std::move(list)};
}

// Reduction and encoding run before mutex_ is taken. Tickets 4 and 5 written out of order then
// leave 5 on disk, as 4 stops at the check.
void CardFile::write(const Ticket& ticket) {
  if (!ticket.list) return;
  std::vector<Note> reduced;
  reduced.reserve(ticket.list->size());
  for (const auto& n : ticket.list->notes()) reduced.push_back(reduceForStorage(n->note()));
  const std::string json = encodeNotesJson(reduced);
  std::lock_guard lock(mutex_);
  if (ticket.seq <= writtenSeq_) return;  // a newer list is on disk already
  // A failed write is logged and otherwise ignored: the next change writes again.
  records::logWriteFailure(records::writePrivateFile(json, file_), "note_cache", "cache.json not saved");
  writtenSeq_ = ticket.seq;
}

void CardFile::writeSoon(const Ticket& ticket) {
  if (!ticket.list) return;
  std::lock_guard lock(mutex_);
  // Tickets 3 then 4 within one delay leave a single task that writes 4.
  if (ticket.seq > pending_.seq) pending_ = ticket;
  if (later_.active() || stopping_.load()) return;
  std::weak_ptr<CardFile> weak = weak_from_this();
  // The task holds a weak pointer: a queued write does not keep this object alive and does nothing
  // after it is gone.
  later_ = queue_->postDelayed(delay_, [weak] {
    if (auto self = weak.lock()) self->writePending();
  });
}

void CardFile::writePending() {
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    // The running task lets go of later_ before taking the ticket. The exchange leaves an empty
    // ticket, which write ignores.
    later_.detach();
    ticket = std::exchange(pending_, Ticket{});
  }
  write(ticket);  // nothing when a later list was written meanwhile
}

void CardFile::stop() {
  // Set before mutex_ is taken, so a writeSoon that gets the lock after the cancel schedules
  // nothing.
  stopping_.store(true);
  std::lock_guard lock(mutex_);
  later_.cancel();
}

}  // namespace corvane::notes
