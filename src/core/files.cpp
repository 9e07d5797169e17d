/*
 * Reads and writes files through POSIX calls and reports failures as Result errors built from
 * errno. Every writer first fills a temporary file named by temporaryFor in the target's folder
 * and fsyncs it. It then moves that file into place by rename, exchange or hard link, and fsyncs
 * the folder. The writers differ in how they treat an existing file and in optional callbacks that
 * can veto or undo the move. Readers open non-blocking and check the file type before reading, so
 * FIFOs and devices are refused instead of hanging. Helpers also move damaged files aside, sweep
 * stale temporaries, create folders and search PATH-style lists.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/crypto.h"

namespace corvane {

// The GNU variant may return a static string instead of filling buffer, so the text is copied from
// the returned pointer.
std::string errnoMessage(int error) {
  char buffer[256];
  // GNU strerror_r returns the message pointer.
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

namespace {

Result<void> writeAll(int fd, std::string_view data) {
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at `done`; an EINTR interruption is
  // retried.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoMessage(errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

// Reads an open file; with `regularOnly`, anything but a regular file is
// refused and the descriptor (opened non-blocking) is made blocking first.
Result<std::string> readOpened(int fd, size_t maxBytes, bool regularOnly) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoMessage(errno));
  // The folder check comes first, so folders fail with the EISDIR text whether or not regularOnly
  // is set.
  if (S_ISDIR(st.st_mode)) return fail(errnoMessage(EISDIR));
  if (regularOnly && !S_ISREG(st.st_mode)) return fail("not a regular file");
  if (regularOnly) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  std::string out;
  if (S_ISREG(st.st_mode)) {
    // The size is checked up front, and the loop counts again because the file may grow while it
    // is read.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail("file too large");
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoMessage(errno));
    }
    if (n == 0) break;
    // With maxBytes 100, 90 bytes read and 20 more arriving make 110, which is refused.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return fail("file too large");
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> readFileLimited(const fs::path& path, size_t maxBytes) {
  // Every caller reads a file the system keeps (state, notes, resources): a
  // FIFO or device under that name is refused instead of blocking for ever.
  return readRegularFile(path, maxBytes, true);
}

Result<std::string> readRegularFile(const fs::path& path, size_t maxBytes, bool followLinks) {
  // Non-blocking open: a FIFO must not hang the reader before it is refused.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW)));
  // With O_NOFOLLOW, a link as the last component yields ELOOP, which is reported as "not a
  // regular file".
  if (f.fd < 0) return fail(errno == ELOOP ? std::string("not a regular file") : errnoMessage(errno));
  return readOpened(f.fd, maxBytes, true);
}

Result<std::string> readFile(const fs::path& path) { return readFileLimited(path, SIZE_MAX); }

namespace {
// ".<file>.<12 hex digits>.tmp" beside the file; the file's part is cut so
// the whole name stays within the 255 bytes a name may have.
fs::path temporaryFor(const fs::path& dir, const fs::path& path) {
  // kExtra counts the leading dot, the dot before the digits, 12 digits and ".tmp", which is 18,
  // so the name is cut to 237 bytes.
  constexpr size_t kNameMax = 255, kExtra = 1 + 1 + 12 + 4;
  std::string name = path.filename().string();
  if (name.size() > kNameMax - kExtra) name.resize(kNameMax - kExtra);
  return dir / ("." + name + "." + randomHex(6) + ".tmp");
}

Result<void> writeThroughTemp(const fs::path& path, const fs::path& temp, std::string_view data, mode_t mode,
                              int extraFlags, const BeforeRename& beforeRename = {}, bool* renamed = nullptr) {
  if (renamed) *renamed = false;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  {
    // Callers pass O_EXCL for random names, so an existing file is never reused, or O_TRUNC for a
    // fixed name.
    UniqueFd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, mode));
    if (f.fd < 0) return fail(errnoMessage(errno));
    // The umask may have narrowed the mode; set it exactly.
    if (::fchmod(f.fd, mode) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return fail(errnoMessage(e));
    }
    auto written = writeAll(f.fd, data);
    if (!written) {
      ::unlink(temp.c_str());
      return fail(written.error());
    }
    if (::fsync(f.fd) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return fail(errnoMessage(e));
    }
    // A veto returns success with *renamed still false, which writeFileAtomicChecked reports as
    // false.
    if (beforeRename && !beforeRename(f.fd)) {
      ::unlink(temp.c_str());
      return ok();
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(errnoMessage(e));
  }
  if (renamed) *renamed = true;
  // The folder fsync makes the rename durable; its failure is ignored, since the new file is
  // already in place.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return ok();
}
}  // namespace

Result<bool> writeFileAtomicChecked(const fs::path& path, std::string_view data, mode_t mode,
                                    const BeforeRename& beforeRename) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp = temporaryFor(dir, path);
  bool renamed = false;
  CORVANE_TRY(writeThroughTemp(path, temp, data, mode, O_EXCL, beforeRename, &renamed));
  return renamed;
}

Result<bool> writeFileAtomicExchanged(const fs::path& path, std::string_view data, mode_t mode,
                                      const BeforeRename& beforeRename, const AfterExchange& keep) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp = temporaryFor(dir, path);
  struct stat ours {};
  {
    UniqueFd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (f.fd < 0) return fail(errnoMessage(errno));
    // The fstat records the new file's device and inode, so the undo step can tell whether the
    // name still holds it.
    Result<void> written = ::fchmod(f.fd, mode) == 0 ? writeAll(f.fd, data) : fail(errnoMessage(errno));
    if (written && ::fsync(f.fd) != 0) written = fail(errnoMessage(errno));
    if (written && ::fstat(f.fd, &ours) != 0) written = fail(errnoMessage(errno));
    if (!written) {
      ::unlink(temp.c_str());
      return fail(written.error());
    }
    if (beforeRename && !beforeRename(f.fd)) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  auto syncFolder = [&] {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
  };
  // After the exchange, `path` holds the new data and `temp` names the displaced old file.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    int rc = -1;
    // No file to exchange with: the new one may only take a free name.
    if (errno == ENOENT) {
      // RENAME_NOREPLACE keeps a file that someone created between the two calls; the result is
      // false, not an error.
      rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EEXIST) {
        ::unlink(temp.c_str());
        return false;
      }
    }
    // A file system without exchange: the last look was beforeRename's.
    if (rc != 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return fail(errnoMessage(e));
    }
    syncFolder();
    return true;
  }
  // Without a keep callback the exchange is final, and the displaced file is removed.
  if (!keep || keep(temp)) {
    ::unlink(temp.c_str());
    syncFolder();
    return true;
  }
  // Undo, unless someone has replaced the new file meanwhile: then what they
  // wrote stays and the displaced file goes.
  struct stat now {};
  // If `path` still has our inode, exchanging back restores the old file and puts ours at `temp`;
  // otherwise `temp` still holds the displaced file. Either way `temp` is then removed.
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
    (void)::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  ::unlink(temp.c_str());
  syncFolder();
  return false;
}

Result<fs::path> moveAsideCorrupt(const fs::path& file) {
  // The names tried are ".corrupt", then ".corrupt.2" through ".corrupt.10".
  constexpr int kCopies = 10;
  fs::path oldest;
  struct timespec oldestTime {};
  for (int i = 1; i <= kCopies; ++i) {
    fs::path aside = file;
    aside += i == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(i);
    // RENAME_NOREPLACE makes choosing the name and moving the file one step.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) {
      // EINVAL is read as a file system without RENAME_NOREPLACE.
      if (errno != EINVAL) return fail(errnoMessage(errno));
      // No RENAME_NOREPLACE here: take a free name, accepting the small race.
      std::error_code ec;
      if (fs::exists(aside, ec)) continue;
      if (::rename(file.c_str(), aside.c_str()) != 0) return fail(errnoMessage(errno));
      return aside;
    }
    struct stat st {};
    // The oldest copy is tracked by modification time to the nanosecond, for use when all ten
    // names are taken.
    if (::lstat(aside.c_str(), &st) == 0 &&
        (oldest.empty() || st.st_mtim.tv_sec < oldestTime.tv_sec ||
         (st.st_mtim.tv_sec == oldestTime.tv_sec && st.st_mtim.tv_nsec < oldestTime.tv_nsec))) {
      oldest = aside;
      oldestTime = st.st_mtim;
    }
  }
  // With every name taken, the plain rename replaces the oldest copy.
  if (oldest.empty() || ::rename(file.c_str(), oldest.c_str()) != 0) return fail(errnoMessage(errno));
  return oldest;
}

bool isAtomicWriteTemporaryName(std::string_view name) {
  // "." + file + "." + 12 hex digits + ".tmp", with a file name of at least one byte.
  constexpr size_t kTail = 1 + 12 + 4;
  // The shortest match is 19 bytes, for example ".a.0123456789ab.tmp".
  if (name.size() < 2 + kTail || name.front() != '.' || name.substr(name.size() - 4) != ".tmp") return false;
  std::string_view hex = name.substr(name.size() - kTail + 1, 12);
  if (name[name.size() - kTail] != '.') return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

size_t sweepAtomicWriteTemporaries(const fs::path& folder, int64_t minAgeSeconds) {
  UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return 0;
  std::error_code ec;
  size_t removed = 0;
  const time_t now = ::time(nullptr);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isAtomicWriteTemporaryName(name)) continue;
    struct stat st {};
    // The fstatat runs without following links, so a link named like a temporary is skipped rather
    // than followed.
    if (::fstatat(dirFd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A write still in progress (or one just interrupted) is left alone.
    if (now - st.st_mtime <= minAgeSeconds) continue;
    // The unlinkat goes through the folder descriptor, so it removes the name that was just
    // checked in that same folder.
    if (::unlinkat(dirFd.fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp = temporaryFor(dir, path);
  return writeThroughTemp(path, temp, data, mode, O_EXCL);
}

Result<bool> createFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp = temporaryFor(dir, path);
  {
    UniqueFd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (f.fd < 0) return fail(errnoMessage(errno));
    Result<void> written = ::fchmod(f.fd, mode) == 0 ? writeAll(f.fd, data) : fail(errnoMessage(errno));
    if (written && ::fsync(f.fd) != 0) written = fail(errnoMessage(errno));
    if (!written) {
      ::unlink(temp.c_str());
      return fail(written.error());
    }
  }
  // link() never replaces an existing name, so the file appears whole or not at all.
  if (::link(temp.c_str(), path.c_str()) == 0) {
    ::unlink(temp.c_str());
  } else if (errno == EEXIST) {
    ::unlink(temp.c_str());
    // A taken name is a plain false, not an error.
    return false;
  } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
    // No hard links here (some FUSE and FAT folders): claim the name, then
    // replace the empty claim.
    int claim = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // The claim uses O_EXCL and O_NOFOLLOW, so an existing file or link keeps the name and the
    // result is false.
    if (claim < 0) {
      int e = errno;
      ::unlink(temp.c_str());
      if (e == EEXIST) return false;
      return fail(errnoMessage(e));
    }
    ::close(claim);
    // The rename replaces the empty claim. If it fails, the claim is unlinked too, so no empty
    // file is left behind.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      ::unlink(path.c_str());
      return fail(errnoMessage(e));
    }
  } else {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(errnoMessage(e));
  }
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return true;
}

Result<void> writeFileAtomicVia(const fs::path& path, const fs::path& temp, std::string_view data, mode_t mode) {
  // A temporary left by a crash is simply overwritten.
  return writeThroughTemp(path, temp, data, mode, O_TRUNC);
}

Result<void> appendToFile(const fs::path& path, std::string_view data, mode_t mode) {
  // Non-blocking open: a FIFO without a reader must not stop the writer.
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, mode));
  if (f.fd < 0) return fail(errno == ENXIO ? std::string("not a regular file") : errnoMessage(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errnoMessage(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  int flags = ::fcntl(f.fd, F_GETFL);
  // Blocking is restored so that writeAll runs ordinary blocking writes.
  if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  return writeAll(f.fd, data);
}

Result<void> ensureDirectory(const fs::path& path, mode_t mode) {
  std::error_code ec;
  // An existing folder is accepted as it is, without changing its mode.
  if (fs::is_directory(path, ec)) return ok();
  fs::path parent = path.parent_path();
  // Parents made by create_directories get default permissions; only the last component gets
  // `mode`.
  if (!parent.empty() && parent != path && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoMessage(errno));
  // EEXIST was accepted above, so this check catches a non-folder under the name. The mode mkdir
  // used was narrowed by the umask, and the chmod below sets it exactly.
  if (!fs::is_directory(path, ec)) return fail(errnoMessage(ENOTDIR));
  ::chmod(path.c_str(), mode);
  return ok();
}

std::optional<std::string> findOnPath(std::string_view pathList, std::string_view name, PathSearch how) {
  size_t start = 0;
  while (start <= pathList.size()) {
    // find gives npos for the last entry, and min turns that into size, so the last entry is read
    // and start becomes size + 1. For "/usr/bin:", the entries are "/usr/bin" and an empty one,
    // which is skipped.
    size_t end = std::min(pathList.find(':', start), pathList.size());
    std::string_view dir = pathList.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || (!how.anyFolder && dir.front() != '/')) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    // stat follows links, so a link to a regular file counts.
    if (!how.anyExecutable && (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool fileExists(const fs::path& path) {
  std::error_code ec;
  // Any error, such as a permission failure on a parent, reads as false.
  return fs::exists(path, ec);
}

}  // namespace corvane
