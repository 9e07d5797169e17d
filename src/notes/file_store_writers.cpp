// Writing a note file while others may write it too: cooperating processes
// are kept out by a lock, editors that save in place by a read lease (or,
// without one, by waiting until a suddenly shorter file holds still), and the
// file must still be the one read when the new text replaces it. The files
// this process wrote are remembered, so the vault watch can tell them apart.
#include "notes/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "notes/file_store_internal.h"

namespace corvane::notes {

namespace file_store_detail {

namespace {

std::mutex& ownWritesMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, FileIdentity>& ownWrites() {
  static auto* writes = new std::unordered_map<std::string, FileIdentity>();
  return *writes;
}

}  // namespace

void recordOwnWrite(const fs::path& file, const FileIdentity& identity) {
  std::lock_guard lock(ownWritesMutex());
  auto& writes = ownWrites();
  if (writes.size() > 4096) writes.clear();  // only recent writes matter
  writes[file.string()] = identity;
}

FileIdentity identityAt(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  return FileIdentity::of(st);
}

namespace {

// Writes `text` to `file` atomically, unless the file is no longer `expected`
// (false: someone replaced or changed it since it was read, or `stillSound`
// says a writer has started on it). The new file is exchanged with the old
// one, and the exchange undone when what it displaced is not the file read:
// an editor's save that lands between the last look and the rename is never
// replaced. The written file is remembered as this process's own.
Result<bool> replaceIfUnchanged(const fs::path& file, const std::string& text, const FileIdentity& expected,
                                const std::function<bool()>& stillSound = {}) {
  FileIdentity written;
  auto replaced = writeFileAtomicExchanged(
      file, text, 0600,
      [&](int tempFd) {
        struct stat st {};
        if (::fstat(tempFd, &st) != 0) return false;
        written = FileIdentity::of(st);
        return identityAt(file) == expected && (!stillSound || stillSound());
      },
      [&](const fs::path& displaced) {
        return identityAt(displaced) == expected && (!stillSound || stillSound());
      });
  if (replaced && *replaced) {
    // When the file had changed since this process last wrote it, what is
    // there now also holds someone else's change: not ours alone.
    std::lock_guard lock(ownWritesMutex());
    auto& writes = ownWrites();
    auto it = writes.find(file.string());
    if (it != writes.end() && !(it->second == expected)) {
      writes.erase(it);
    } else {
      if (writes.size() > 4096) writes.clear();  // only recent writes matter
      writes[file.string()] = written;
    }
  }
  return replaced;
}

// Outside writers. A read lease is granted only while no one has the file
// open for writing, and a writer that opens it while the lease is held breaks
// it (its open waits until the lease is given back). Held from before the
// read until after the replacement, it tells whether an editor is (or started)
// writing the file in place. The break is announced with SIGURG, which is
// ignored unless a handler is installed.
enum class LeaseAnswer { Held, Writing, Unavailable };

std::atomic<bool> leasesAvailable{true};

LeaseAnswer takeReadLease(int fd) {
  if (!leasesAvailable.load(std::memory_order_relaxed)) return LeaseAnswer::Unavailable;
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return LeaseAnswer::Unavailable;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return LeaseAnswer::Held;
  // EAGAIN: open for writing somewhere. Otherwise (a file of another owner,
  // a file system without leases) the question cannot be asked.
  return errno == EAGAIN ? LeaseAnswer::Writing : LeaseAnswer::Unavailable;
}

struct LeaseGuard {
  int fd;
  bool held;
  ~LeaseGuard() {
    if (held) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  // False once a writer has tried to open the file.
  bool intact() const { return !held || ::fcntl(fd, F_GETLEASE) == F_RDLCK; }
};

// The size of each note file as this process last read or wrote it.
std::mutex& knownSizesMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, size_t>& knownSizes() {
  static auto* sizes = new std::unordered_map<std::string, size_t>();
  return *sizes;
}
void rememberSize(const fs::path& file, size_t size) {
  std::lock_guard lock(knownSizesMutex());
  auto& sizes = knownSizes();
  if (sizes.size() > 4096) sizes.clear();
  sizes[file.string()] = size;
}
// Empty, or under half of what it held: what an editor that truncates before
// writing leaves for a moment.
bool suddenlyShorter(const fs::path& file, size_t size) {
  std::lock_guard lock(knownSizesMutex());
  auto it = knownSizes().find(file.string());
  return it != knownSizes().end() && it->second > 0 && (size == 0 || size < it->second / 2);
}

// Waits until the file at `file` has stayed the same for a short while (or a
// bound passes): an editor writing in place is given time to finish.
void waitUntilSettled(const fs::path& file) {
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + seconds(2);
  FileIdentity last = identityAt(file);
  auto stableSince = steady_clock::now();
  while (steady_clock::now() < give_up && steady_clock::now() - stableSince < milliseconds(200)) {
    std::this_thread::sleep_for(milliseconds(20));
    FileIdentity now = identityAt(file);
    if (!(now == last)) {
      last = now;
      stableSince = steady_clock::now();
    }
  }
}

}  // namespace

// Runs one read-modify-write of a note file, safe against other writers:
// an advisory lock on the file read keeps cooperating processes out; a read
// lease keeps out (waits for) editors that write in place, so a file caught
// between an editor's truncation and its write is never the base of a change;
// and the file must still be the one read when the new text replaces it
// (checked again under the lock, just before the exchange, and on what the
// exchange displaced); otherwise the change is made again on what is there
// now. A missing file reads as empty text when `createMissing`; text that
// cannot be read is never replaced.
Result<void> modifyNoteFile(const fs::path& file, bool createMissing, const std::string& failure,
                            const std::function<Result<std::string>(const std::string& current)>& change) {
  using namespace std::chrono;
  // An editor holding the note open for writing is waited for this long;
  // after that the change is made with the other checks only.
  const auto writerWaitEnd = steady_clock::now() + seconds(3);
  // The short file last waited for: still unchanged a second later, it is
  // what the file now holds, not an in-place save half done (an editor
  // saving over and over may have begun its next save after a shorter wait).
  std::optional<FileIdentity> shortSeen;
  steady_clock::time_point shortSince;
  const auto settleEnd = steady_clock::now() + seconds(10);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    bool writerBusy = false, settle = false;
    {
      UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
      if (f.fd < 0) {
        if (errno != ENOENT) return fail("cannot read note: " + errnoMessage(errno));
        if (!createMissing) return fail("cannot read note: " + errnoMessage(ENOENT));
        // Nothing to lock yet: the new file must appear only where none is.
        CORVANE_TRY_ASSIGN(text, change(std::string()));
        auto written = replaceIfUnchanged(file, text, FileIdentity{});
        if (!written) return fail(failure + written.error());
        if (*written) {
          rememberSize(file, text.size());
          return ok();
        }
        continue;
      }
      while (::flock(f.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return fail(failure + errnoMessage(errno));
      }
      struct stat st {};
      if (::fstat(f.fd, &st) != 0) return fail("cannot read note: " + errnoMessage(errno));
      const FileIdentity read = FileIdentity::of(st);
      // Replaced while we waited for the lock: the lock is on an old file.
      if (!(identityAt(file) == read)) continue;
      const LeaseAnswer lease = takeReadLease(f.fd);
      if (lease == LeaseAnswer::Writing && steady_clock::now() < writerWaitEnd) {
        // Our lock goes first (closing the file): the writer may be waiting for it.
        writerBusy = true;
      } else {
        LeaseGuard guard{f.fd, lease == LeaseAnswer::Held};
        ReadOutcome current = readOpenFile(f.fd, FileStore::kBodyReadLimit, false);
        if (!current.ok) return fail("cannot read note: " + current.message);
        // Changed by a writer that takes no lock while we read it.
        if (!(identityAt(file) == read)) continue;
        // Without a lease's answer, a note suddenly much shorter than last
        // seen may be an in-place save half done: wait until the file holds
        // still and read again.
        const bool heldStill = shortSeen && *shortSeen == read && steady_clock::now() - shortSince >= seconds(1);
        if (!guard.held && !heldStill && steady_clock::now() < settleEnd && suddenlyShorter(file, current.text.size())) {
          if (!(shortSeen && *shortSeen == read)) shortSince = steady_clock::now();
          shortSeen = read;
          settle = true;
        } else {
          rememberSize(file, current.text.size());
          CORVANE_TRY_ASSIGN(text, change(current.text));
          auto written = replaceIfUnchanged(file, text, read, [&] { return guard.intact(); });
          if (!written) return fail(failure + written.error());
          if (*written) {
            rememberSize(file, text.size());
            return ok();
          }
          // A writer came while the lease was held: let it finish first.
          if (!guard.intact()) writerBusy = true;
        }
      }
    }
    if (settle) waitUntilSettled(file);
    else if (writerBusy) std::this_thread::sleep_for(milliseconds(10));
  }
  return fail(failure + "the file keeps changing");
}

}  // namespace file_store_detail

using file_store_detail::FileIdentity;
using file_store_detail::identityAt;
using file_store_detail::ownWrites;
using file_store_detail::ownWritesMutex;

void setLeasesForTesting(bool available) { file_store_detail::leasesAvailable.store(available); }

bool isOwnNoteWrite(const std::filesystem::path& file) {
  const FileIdentity now = identityAt(file);
  std::lock_guard lock(ownWritesMutex());
  auto it = ownWrites().find(file.string());
  return it != ownWrites().end() && it->second == now;
}

}  // namespace corvane::notes
