// FileStore's reading: note files opened without following links or
// blocking on FIFOs, read whole (or, for the listing, their first part) as
// UTF-8 text, and the note operations that only read.
#include "notes/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "notes/file_store_internal.h"
#include "notes/markdown.h"

namespace corvane::notes {

namespace file_store_detail {

// Fails with a message when the descriptor cannot be stat'ed, names a directory or other
// non-regular file, is over `limit` without `truncate`, or read fails; it also fails when the
// bytes kept are not valid UTF-8. On success it sets `ok` and moves the text out.
ReadOutcome readOpenFile(int fd, size_t limit, bool truncate) {
  ReadOutcome out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.message = errnoMessage(errno);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.message = errnoMessage(EISDIR);
    out.notAFile = true;
    return out;
  }
  // Stamp and nanosecond mtime are filled before the regular-file check, so a non-regular entry
  // still reports them.
  out.stamp = fileStamp(st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // FIFOs, sockets and devices named like notes are never read (a FIFO
  // would block the reader forever).
  if (!S_ISREG(st.st_mode)) {
    out.notAFile = true;
    out.message = "not a regular file";
    return out;
  }
  size_t expected = static_cast<size_t>(st.st_size);
  if (expected > limit && !truncate) {
    out.message = "file too large";
    return out;
  }
  std::string text;
  // One byte more than min(size, limit) is asked for, so growth past `limit` after the fstat shows
  // up. Example: limit 100 and size 40 give 41 bytes; if the file grew, the buffer doubles to 82,
  // then is capped at 101.
  text.resize(std::min(expected, limit) + 1);
  size_t used = 0;
  while (true) {
    if (used == text.size()) {
      // Holding limit + 1 bytes proves the file is over the limit, so reading stops there.
      if (used > limit) break;
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      out.message = errnoMessage(errno);
      return out;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) {
    if (!truncate) {
      out.message = "file too large";
      return out;
    }
    // When truncating, `prefixBytesAtBoundary` decides how many of the first `limit` bytes stay.
    used = prefixBytesAtBoundary(std::string_view(text.data(), used), limit).size();
  }
  text.resize(used);
  if (!isValidUtf8(text)) {
    out.message = "the file is not valid UTF-8 text";
    return out;
  }
  out.ok = true;
  out.text = std::move(text);
  return out;
}

ReadOutcome readNoteFile(const fs::path& file, size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a symbolic
  // link. ENOENT marks the outcome as missing.
  UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (f.fd < 0) {
    ReadOutcome out;
    out.missing = errno == ENOENT;
    out.message = errnoMessage(errno);
    return out;
  }
  // Note reads never truncate: a file over `limit` is an error.
  return readOpenFile(f.fd, limit, false);
}

}  // namespace file_store_detail

using file_store_detail::ReadOutcome;
using file_store_detail::listedNote;
using file_store_detail::readNoteFile;

uint64_t fileStamp(int64_t size, int64_t modifiedSec, int64_t modifiedNsec) {
  // Mixes mtime in nanoseconds with a multiplied, offset size. A zero result becomes 1, so a stamp
  // is never zero.
  uint64_t h = static_cast<uint64_t>(modifiedSec) * 1000000000u + static_cast<uint64_t>(modifiedNsec);
  h ^= (static_cast<uint64_t>(size) + 0x9E3779B97F4A7C15u) * 0xBF58476D1CE4E5B9u;
  return h == 0 ? 1 : h;
}

Result<std::optional<FileStore::IndexRead>> FileStore::readForIndex(const std::string& id) const {
  auto file = noteFile(id);
  // An id with no file yields an empty optional rather than an error.
  if (!file) return std::optional<IndexRead>();
  ReadOutcome read = readNoteFile(*file, kBodyReadLimit);
  // Entries a listing skips are no notes either.
  if (read.missing || read.notAFile) return std::optional<IndexRead>();
  // Any other read failure, such as too large or not UTF-8, is an error for the caller.
  if (!read.ok) return fail("cannot read note: " + read.message);
  IndexRead out;
  out.plain = markdown::toPlainText(read.text);
  out.listed = listedNote(id, read.text, out.plain);
  out.stamp = read.stamp;
  out.modifiedNs = read.modifiedNs;
  return std::optional<IndexRead>(std::move(out));
}

Result<std::string> FileStore::readNote(const std::filesystem::path& file) const {
  ReadOutcome read = readNoteFile(file, kBodyReadLimit);
  if (!read.ok) return fail("cannot read note: " + read.message);
  return std::move(read.text);
}

Result<std::string> FileStore::body(const std::string& id) {
  // A failure from `noteFile` or `readNote` is returned as this call's error.
  CORVANE_TRY_ASSIGN(file, noteFile(id));
  CORVANE_TRY_ASSIGN(text, readNote(file));
  return markdown::toMarkup(text);
}

Result<std::string> FileStore::plainText(const std::string& id) {
  CORVANE_TRY_ASSIGN(file, noteFile(id));
  CORVANE_TRY_ASSIGN(text, readNote(file));
  return markdown::toPlainText(text);
}

std::vector<std::pair<std::string, std::string>> FileStore::plainTexts(const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& id : ids) {
    auto text = plainText(id);
    // Ids whose text cannot be produced are left out without an error, so the result may be
    // shorter than `ids`.
    if (text) out.emplace_back(id, std::move(*text));
  }
  return out;
}

std::map<std::string, std::string> FileStore::bodies(const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const std::string& id : ids) {
    auto text = body(id);
    // As in `plainTexts`, failing ids get no entry.
    if (text) out[id] = std::move(*text);
  }
  return out;
}

std::map<std::string, int64_t> FileStore::attachmentCounts(const std::vector<std::string>& ids) {
  std::map<std::string, int64_t> out;
  for (const std::string& id : ids) out[id] = 0;
  return out;
}

std::map<std::string, NativeAttachmentBackup> FileStore::backupAttachments(const std::vector<std::string>& ids) {
  return {};
}

}  // namespace corvane::notes
