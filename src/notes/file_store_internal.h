#pragma once
// Shared between the files that implement FileStore; not for other callers.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "notes/note.h"

namespace corvane::notes::file_store_detail {

// The outcome of reading one note file: its text, or why not.
struct ReadOutcome {
  bool ok = false;
  bool missing = false;  // there is no file at all
  std::string text;
  std::string message;   // the error's description when !ok
  bool notAFile = false;  // a folder, FIFO, socket or device: never a note
  uint64_t stamp = 0;    // fileStamp of the file read
  int64_t modifiedNs = 0;
};

// Reads up to `limit` bytes of an open file. With `truncate`, a longer file
// gives its first `limit` bytes (cut at a character boundary) instead of
// failing.
ReadOutcome readOpenFile(int fd, size_t limit, bool truncate);
ReadOutcome readNoteFile(const std::filesystem::path& file, size_t limit);

// The first line of `text` that has something to show, as a title, and the
// text after it.
std::pair<std::string_view, std::string_view> titleLine(std::string_view text);

// The listing's name and preview of a file (from its plain text when given).
Note listedNote(std::string id, std::string_view text, std::string_view plain);
Note listedNote(std::string id, std::string_view text);

// What this process last left at a note path: the file it wrote there
// (device, inode, size, modification time), or nothing after it deleted it.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};

  static FileIdentity of(const struct stat& st) { return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool operator==(const FileIdentity& o) const {
    if (exists != o.exists) return false;
    return !exists || (dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                       mtime.tv_nsec == o.mtime.tv_nsec);
  }
};

FileIdentity identityAt(const std::filesystem::path& file);
void recordOwnWrite(const std::filesystem::path& file, const FileIdentity& identity);

// One read-modify-write of a note file, safe against other writers (see
// file_store_writers.cpp). A missing file reads as empty text when
// `createMissing`; text that cannot be read is never replaced.
Result<void> modifyNoteFile(const std::filesystem::path& file, bool createMissing, const std::string& failure,
                            const std::function<Result<std::string>(const std::string& current)>& change);

}  // namespace corvane::notes::file_store_detail
