#pragma once
// File helpers. Every file the system persists goes through writeFileAtomic:
// a temporary file in the same folder, fsync, rename, fsync of the folder, so a
// crash leaves either the old or the new content, never a torn file.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane {

namespace fs = std::filesystem;

// Owns an open file descriptor (or -1) and closes it when destroyed or reset.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The error text of errno, as the user sees it ("No such file or directory").
std::string errnoMessage(int error);

// Both read regular files only (links followed): a FIFO, device or socket
// under the name fails with "not a regular file" without blocking.
Result<std::string> readFile(const fs::path& path);
// Reads at most maxBytes; fails with "file too large" beyond.
Result<std::string> readFileLimited(const fs::path& path, size_t maxBytes);

// Reads at most maxBytes of a regular file; anything else (FIFO, device,
// socket, folder, and without `followLinks` a symbolic link) fails with "not
// a regular file" without blocking.
Result<std::string> readRegularFile(const fs::path& path, size_t maxBytes, bool followLinks);

// Writes data atomically with the given permission bits (applied to the
// temporary file before it is renamed into place).
Result<void> writeFileAtomic(const fs::path& path, std::string_view data, mode_t mode = 0600);

// Like writeFileAtomic, with a last look before the rename: `beforeRename`
// gets the written temporary's descriptor and returns false to give up (the
// temporary is removed, the file left as it is). True when the file was
// replaced.
using BeforeRename = std::function<bool(int tempFd)>;
Result<bool> writeFileAtomicChecked(const fs::path& path, std::string_view data, mode_t mode,
                                    const BeforeRename& beforeRename);

// Like writeFileAtomicChecked, but the new file is exchanged with the old one
// (renameat2 RENAME_EXCHANGE) so what it displaced can still be looked at:
// `keep` gets the displaced file's path and returns true to finish (the
// displaced file is removed) or false to undo the exchange (when nobody has
// replaced the new file meanwhile). True when the file was replaced and kept.
// Where the folder cannot exchange, a plain rename after `beforeRename`.
using AfterExchange = std::function<bool(const fs::path& displaced)>;
Result<bool> writeFileAtomicExchanged(const fs::path& path, std::string_view data, mode_t mode,
                                      const BeforeRename& beforeRename, const AfterExchange& keep);

// Whether `name` is one of the temporary names the atomic writers above use
// (".<file>.<12 hex digits>.tmp").
bool isAtomicWriteTemporaryName(std::string_view name);

// Removes this program's temporary files (isAtomicWriteTemporaryName) left in
// `folder` by interrupted writes, when last changed more than `minAgeSeconds`
// ago; nothing else is touched. The number removed.
size_t sweepAtomicWriteTemporaries(const fs::path& folder, int64_t minAgeSeconds = 60);

// Moves a damaged file aside as "<name>.corrupt", or "<name>.corrupt.2" …
// "<name>.corrupt.10" when earlier copies are there, so a second damage never
// erases the first copy; with all ten taken the oldest is replaced. The path
// it now has.
Result<fs::path> moveAsideCorrupt(const fs::path& file);

// The same through a temporary file of a fixed name (in the same folder), for
// files whose single writer is known; a failed write removes the temporary
// and leaves the former content in place.
Result<void> writeFileAtomicVia(const fs::path& path, const fs::path& temp, std::string_view data,
                                mode_t mode = 0600);

// Creates a file that must not exist yet, atomically: it appears with all of
// `data` or not at all (a crash never leaves it empty). False when the name
// is taken.
Result<bool> createFileAtomic(const fs::path& path, std::string_view data, mode_t mode = 0600);

// Appends to a file, creating it with `mode`; not atomic, for logs only.
// Anything but a regular file is refused without blocking.
Result<void> appendToFile(const fs::path& path, std::string_view data, mode_t mode = 0600);

// Creates the folder and missing parents; the last component gets `mode`.
Result<void> ensureDirectory(const fs::path& path, mode_t mode = 0700);

bool fileExists(const fs::path& path);

// How findOnPath looks: by default only absolute folders of the list count and
// only a regular file (links followed) the process may execute is an answer;
// `anyFolder` also tries relative folders, `anyExecutable` accepts whatever
// access(X_OK) accepts (a searchable folder too).
struct PathSearch {
  bool anyFolder = false;
  bool anyExecutable = false;
};
// The first "<folder>/<name>" along a PATH-style list ("/usr/bin:/bin");
// empty entries are skipped.
std::optional<std::string> findOnPath(std::string_view pathList, std::string_view name, PathSearch how = {});

}  // namespace corvane
