/*
 * Moves files into a per-user Trash laid out as `files/` and `info/` under one root, finds the
 * newest trashed copy of a path, and puts it back. `moveToTrash` first claims a name by creating
 * its `.trashinfo` record, holding the percent-encoded absolute path and the local deletion time,
 * then renames the file under that name into `files/`. `findInTrash` scans `info/` for a record
 * whose `Path=` line equals the wanted path and whose file still exists. `restoreFromTrash` takes
 * that result. The overloads without a root use `homeTrashDirectory()`.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/url.h"
#include "platform/trash.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Path= is the absolute path, percent-encoded except for the separators.
std::string encodedPath(const fs::path& p) {
  std::string out;
  const std::string text = p.string();
  size_t start = 0;
  // `<=` lets a trailing slash give a final empty piece. The leading slash gives an empty first
  // piece, so "/home/u/a" becomes "" "home" "u" "a", joined again with '/' and keeping its leading
  // '/'.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view piece(text.data() + start, (slash == std::string::npos ? text.size() : slash) - start);
    out += percentEncode(piece);
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string deletionDate(WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  // If local time cannot be computed, an all-zero `tm` is formatted instead, so trashing never
  // fails on the date.
  const std::tm local = localCalendarTime(t).value_or(std::tm{});
  char buf[32];
  // Local time without a zone offset; the 19 characters fit in `buf`.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// `create_directories` succeeds on an existing directory, so an existing Trash directory is also
// set to 0700 here; the `chmod` result is not checked.
Result<void> ensureDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return ok();
}

}  // namespace

fs::path homeTrashDirectory() {
  // Only an absolute `XDG_DATA_HOME` is used; an unset, empty or relative value falls back to
  // ~/.local/share/Trash.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / "Trash";
  return homeDirectory() / ".local" / "share" / "Trash";
}

Result<TrashedFile> moveToTrash(const fs::path& file, WallTime when) {
  return moveToTrash(file, when, homeTrashDirectory());
}

Result<TrashedFile> moveToTrash(const fs::path& file, WallTime when, const fs::path& trash) {
  std::error_code ec;
  // `lexically_normal` removes "." and ".." without following symlinks, so the `Path=` text
  // written here matches what `findInTrash` builds for the same argument.
  const fs::path original = fs::absolute(file, ec).lexically_normal();
  if (ec) return fail("cannot find " + file.string() + ": " + ec.message());
  struct stat st {};
  // `lstat` rather than `stat`: a symlink is trashed as itself, even a dangling one. A missing
  // file fails here, before any Trash directory is created.
  if (::lstat(original.c_str(), &st) != 0) return fail("cannot move " + original.string() + " to the Trash: " + errnoText(errno));
  const fs::path files = trash / "files", infos = trash / "info";
  CORVANE_TRY(ensureDirectory(files));
  CORVANE_TRY(ensureDirectory(infos));

  // The info file is created exclusively first: that claims the name against
  // any other program trashing a file of the same name at the same time.
  const std::string stem = original.stem().string(), ext = original.extension().string();
  const std::string body = "[Trash Info]\nPath=" + encodedPath(original) + "\nDeletionDate=" + deletionDate(when) + "\n";
  // Candidates: the file's own name, then stem.n.ext, so "report.txt" is tried as "report.txt",
  // "report.2.txt", "report.3.txt", and so on up to n = 9999.
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? original.filename().string() : stem + "." + std::to_string(n) + ext;
    const fs::path info = infos / (name + ".trashinfo");
    const fs::path target = files / name;
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail("cannot write " + info.string() + ": " + errnoText(errno));
    }
    ssize_t wrote = ::write(fd, body.data(), body.size());
    // `errno` is saved before `fsync` and `close` can overwrite it.
    const int writeErr = errno;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // A short write sets no `errno`, so it is reported as EIO. The record is removed so that no
    // info file remains without its file.
    if (wrote != static_cast<ssize_t>(body.size()) || !synced) {
      ::unlink(info.c_str());
      return fail("cannot write " + info.string() + ": " + errnoText(wrote < 0 ? writeErr : EIO));
    }
    if (fs::exists(fs::symlink_status(target))) {  // a stray file without its info: keep looking
      ::unlink(info.c_str());
      continue;
    }
    // `rename` cannot cross filesystems. On EXDEV the file is left where it was instead of being
    // copied, and the claimed record is removed.
    if (::rename(original.c_str(), target.c_str()) != 0) {
      const int e = errno;
      ::unlink(info.c_str());
      if (e == EXDEV)
        return fail(original.string() + " is on another drive than the Trash (" + trash.string() + "); it was not deleted");
      return fail("cannot move " + original.string() + " to the Trash: " + errnoText(e));
    }
    return TrashedFile{original, target, info};
  }
  return fail("the Trash has too many files named " + original.filename().string());
}

Result<TrashedFile> findInTrash(const fs::path& original) { return findInTrash(original, homeTrashDirectory()); }

Result<TrashedFile> findInTrash(const fs::path& original, const fs::path& trash) {
  std::error_code ec;
  const fs::path wanted = fs::absolute(original, ec).lexically_normal();
  if (ec) return fail("cannot find " + original.string() + ": " + ec.message());
  // Compared as a whole line, so the record must use the same encoding `encodedPath` gives.
  const std::string pathLine = "Path=" + encodedPath(wanted);
  std::optional<TrashedFile> best;
  std::string bestDate;
  for (fs::directory_iterator it(trash / "info", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path info = it->path();
    const std::string name = info.filename().string();
    constexpr std::string_view kSuffix = ".trashinfo";
    // Skips anything that is not a record, including a file named just ".trashinfo".
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    // Info files are a few hundred bytes; anything larger is not one.
    auto text = readRegularFile(info, 64 * 1024, false);
    if (!text) continue;
    std::string date;
    bool matches = false;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + start, end - start);
      // Records written with CRLF line ends still match.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line == pathLine) matches = true;
      if (line.starts_with("DeletionDate=")) date = std::string(line.substr(13));
      start = end + 1;
    }
    const fs::path file = trash / "files" / name.substr(0, name.size() - kSuffix.size());
    // A record whose trashed file is gone is skipped.
    if (!matches || !fs::exists(fs::symlink_status(file, ec))) continue;
    // The dates are local ISO times: text order is time order.
    if (!best || date >= bestDate) {
      best = TrashedFile{wanted, file, info};
      bestDate = date;
    }
  }
  if (!best) return fail(wanted.string() + " is not in the Trash");
  return *best;
}

Result<void> restoreFromTrash(const TrashedFile& item) {
  std::error_code ec;
  // `symlink_status` means a dangling symlink at the original path also blocks the restore.
  if (fs::exists(fs::symlink_status(item.original, ec)))
    return fail(item.original.string() + " exists again; the trashed copy stays in the Trash");
  if (!fs::exists(fs::symlink_status(item.file, ec))) return fail(item.file.string() + " is no longer in the Trash");
  // Recreates parent directories that were removed after trashing.
  fs::create_directories(item.original.parent_path(), ec);
  if (ec) return fail("cannot restore " + item.original.string() + ": " + ec.message());
  // link + unlink instead of rename: a file that appeared meanwhile at the
  // original path is never replaced.
  if (::link(item.file.c_str(), item.original.c_str()) != 0) {
    const int e = errno;
    // When hard links are refused (EPERM, EMLINK) or the paths are on different devices (EXDEV),
    // the file is moved with `rename` instead. Any other error leaves both the file and its record
    // in the Trash.
    if (e != EXDEV && e != EPERM && e != EMLINK) return fail("cannot restore " + item.original.string() + ": " + errnoText(e));
    if (::rename(item.file.c_str(), item.original.c_str()) != 0)
      return fail("cannot restore " + item.original.string() + ": " + errnoText(errno));
  } else {
    ::unlink(item.file.c_str());
  }
  ::unlink(item.info.c_str());
  return ok();
}

}  // namespace corvane::platform
