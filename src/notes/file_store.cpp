#include "notes/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <functional>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "media/note_images.h"
#include "notes/markdown.h"
#include "notes/markdown_internal.h"
#include "notes/markup.h"
#include "platform/trash.h"
#include "records/app_log.h"
#include "records/notices.h"
#include "records/private_files.h"

namespace corvane::notes {

namespace {

constexpr const char* kInvalidId = "invalid note id";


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
  text.resize(std::min(expected, limit) + 1);
  size_t used = 0;
  while (true) {
    if (used == text.size()) {
      if (used > limit) break;
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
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
  UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (f.fd < 0) {
    ReadOutcome out;
    out.missing = errno == ENOENT;
    out.message = errnoMessage(errno);
    return out;
  }
  return readOpenFile(f.fd, limit, false);
}

using markdown::detail::trimSpacesAndTabs;

std::string_view firstNonEmptyLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    // Unicode white space (U+2028, no-break space, …) counts as blank here as
    // it does for the title itself, so naming and renaming agree on the line.
    std::string_view line =
        trimUnicodeWhitespace(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

using markdown::contentStart;
using markdown::detail::headingText;

// The first line of `text` that has something to show, as a title, and the
// text after it.
std::pair<std::string_view, std::string_view> titleLine(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view title = headingText(trimSpacesAndTabs(text.substr(start, end - start)));
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A line of only other white space (a form feed, U+2028) would name the
    // card with nothing visible, and renaming, which skips such lines, would
    // then rewrite a different line than the one shown.
    if (!title.empty() && !trimUnicodeWhitespace(title).empty()) return {title, rest};
    start = end + 1;
  }
  return {};
}

// The listing's name and preview of a file. The name is its first non-empty
// line (a heading without its marks); when that line is markup (a body saved
// by the tray as "<div>Title</div>…"), the first line of its plain text
// instead, so cards never show raw tags. The preview is the plain text after
// the title line.
Note listedNote(std::string id, std::string_view text, std::string_view plain) {
  Note note;
  note.name = markdown::titleOf(text);
  if (note.name.empty()) note.name = id;
  note.preview = previewText(titleLine(plain).second, "");
  note.id = std::move(id);
  return note;
}

Note listedNote(std::string id, std::string_view text) {
  // The preview is the plain text after the title line, read from the
  // Markdown's structure (or an earlier version's markup), never by deleting
  // whatever stands between "<" and ">".
  return listedNote(std::move(id), text, markdown::toPlainText(text));
}

// Every character that is not an ASCII letter or digit gives one "-".
std::string asciiIdCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
      ++i;
    } else {
      decodeCodePoint(text, i);
      out += '-';
    }
  }
  return out;
}

// Letters outside ASCII become their closest ASCII spelling (accents dropped,
// other scripts romanised), so ids stay within the id rule.
std::string transliterateToAscii(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(text);
  static std::mutex mutex;
  static std::unique_ptr<icu::Transliterator> transliterator;
  static bool tried = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!tried) {
    tried = true;
    UErrorCode status = U_ZERO_ERROR;
    transliterator.reset(
        icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII"), UTRANS_FORWARD, status));
    if (U_FAILURE(status)) transliterator.reset();
  }
  if (!transliterator) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  transliterator->transliterate(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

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

std::mutex& ownWritesMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, FileIdentity>& ownWrites() {
  static auto* writes = new std::unordered_map<std::string, FileIdentity>();
  return *writes;
}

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

}  // namespace

namespace {
// A file name as it can be shown: invalid UTF-8 becomes U+FFFD and control
// characters become "?".
std::string displayableFileName(std::string_view name) {
  std::string clean = sanitizeUtf8(name), out;
  for (size_t i = 0; i < clean.size();) {
    const char32_t c = decodeCodePoint(clean, i);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) out += '?';
    else appendCodePoint(out, c);
  }
  return out;
}

// Markdown files a listing had to leave out because their names cannot be
// note ids. The user hears of each new set once per folder, not on every
// listing, and never not at all.
void reportUnlistedFiles(const fs::path& root, std::vector<std::string> names) {
  static std::mutex mutex;
  static auto* reported = new std::unordered_map<std::string, std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  {
    std::lock_guard lock(mutex);
    auto& last = (*reported)[root.string()];
    if (last == names) return;
    last = names;
  }
  if (names.empty()) return;
  std::string list;
  for (size_t i = 0; i < names.size() && i < 5; ++i) list += (i ? ", \"" : "\"") + displayableFileName(names[i]) + "\"";
  if (names.size() > 5) list += ", …";
  const std::string count = std::to_string(names.size()) + (names.size() == 1 ? " file" : " files");
  records::appLog(records::LogLevel::Warn, "notes",
         count + " in " + root.string() + " not shown: the names hold control characters or are not UTF-8: " + list);
  records::postUserNotice("Some notes are not shown",
                 count + " in the notes folder " + (names.size() == 1 ? "has a name" : "have names") +
                     " Corvane cannot show (control characters or not UTF-8): " + list + ". Rename " +
                     (names.size() == 1 ? "it" : "them") + " in the file manager to see " +
                     (names.size() == 1 ? "it." : "them."));
}
}  // namespace

void setLeasesForTesting(bool available) { leasesAvailable.store(available); }

bool isWellFormedNoteId(std::string_view id) {
  if (id.empty() || id.size() > kMaxNoteIdBytes) return false;
  if (id.front() == '.') return false;  // also ".", ".." and hidden files
  if (!isValidUtf8(id)) return false;
  for (size_t i = 0; i < id.size();) {
    const char32_t c = decodeCodePoint(id, i);
    // A tab is allowed: file systems and other editors accept it in names.
    if (c == '/' || c == '\\' || (c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  }
  return true;
}

std::string noteIdStem(std::string_view name) {
  std::string id = asciiIdCharacters(transliterateToAscii(sanitizeUtf8(name)));
  size_t b = id.find_first_not_of('-');
  if (b == std::string::npos) return "note";
  size_t e = id.find_last_not_of('-');
  id = toLowerAscii(std::string_view(id).substr(b, e - b + 1));
  if (id.size() > 60) id.resize(60);
  return id;
}

std::string replaceTitle(std::string_view text, std::string_view oldTitle, std::string_view newName) {
  std::string_view o = trimUnicodeWhitespace(oldTitle);
  // `s` is the text from its first character that is not white space.
  std::string_view trimmed = trimUnicodeWhitespace(text);
  size_t lead = trimmed.empty() ? text.size() : static_cast<size_t>(trimmed.data() - text.data());
  std::string_view s = text.substr(lead);
  // Titles inside markup are markup text: escape them.
  auto markupTitle = [&] { return "<div>" + escapeHtmlText(newName) + "</div>"; };

  if (!o.empty()) {
    if (startsWith(text, o)) {
      std::string_view rest = text.substr(o.size());
      if (startsWith(rest, "\n")) return std::string(newName) + "\n" + std::string(rest.substr(1));
      if (startsWith(rest, "\r\n")) return std::string(newName) + "\r\n" + std::string(rest.substr(2));
      if (rest.empty()) return std::string(newName) + "\n";
    }
    if (startsWith(s, "<div>")) {
      size_t close = s.find("</div>", 5);
      // A division nested in the title's ("<div>Title<div>line two</div>…")
      // ends the title's text; what follows it is body and is kept.
      size_t nested = s.find("<div", 5);
      if (nested != std::string_view::npos && nested < close) {
        std::string inner = htmlToText(s.substr(5, nested - 5));
        if (comparableTitle(inner) == comparableTitle(o))
          return std::string(text.substr(0, lead)) + "<div>" + escapeHtmlText(newName) + std::string(s.substr(nested));
      } else if (close != std::string_view::npos) {
        std::string inner = htmlToText(s.substr(5, close - 5));
        if (comparableTitle(inner) == comparableTitle(o))
          return std::string(text.substr(0, lead)) + markupTitle() + std::string(s.substr(close + 6));
      }
    }
  }
  if (startsWith(s, "<")) return markupTitle() + std::string(text);
  return std::string(newName) + "\n" + std::string(text);
}

std::string renamedText(std::string_view text, std::string_view newName) {
  // Front matter and a byte-order mark stay where they are; a heading keeps
  // its marks.
  const size_t start = contentStart(text);
  std::string_view head = text.substr(0, start), content = text.substr(start);
  // Front matter that closes at the very end of the file has no line end of
  // its own: the title must not be glued onto its closing fence.
  std::string fence;
  if (!head.empty() && head.back() != '\n' && content.empty()) fence = "\n";
  std::string_view raw = firstNonEmptyLine(content);
  if (!raw.empty() && raw.front() == '#' && headingText(raw) != raw) {
    size_t marks = raw.find_first_not_of('#');
    const size_t at = static_cast<size_t>(raw.data() - content.data());
    size_t lineEnd = content.find('\n', at);
    if (lineEnd == std::string_view::npos) lineEnd = content.size();
    else if (lineEnd > at && content[lineEnd - 1] == '\r') --lineEnd;
    return std::string(head) + std::string(content.substr(0, at)) + std::string(raw.substr(0, marks)) + " " +
           std::string(newName) + std::string(content.substr(lineEnd));
  }
  std::string plain = htmlToText(content);
  std::string oldTitle(titleLine(plain).first);
  return std::string(head) + fence + replaceTitle(content, oldTitle, newName);
}

bool isOwnNoteWrite(const std::filesystem::path& file) {
  const FileIdentity now = identityAt(file);
  std::lock_guard lock(ownWritesMutex());
  auto it = ownWrites().find(file.string());
  return it != ownWrites().end() && it->second == now;
}

FileStore::FileStore(std::filesystem::path root) : root_(std::move(root)) {}

fs::path FileStore::attachmentFolder() const {
  // The vault's own setting: "/" is the vault itself, "./" (or "./sub") is
  // beside the note, which for notes directly in the folder is the folder.
  std::string setting = "attachments";
  if (auto config = readRegularFile(root_ / ".obsidian" / "app.json", 1 << 20, false)) {
    if (auto json = parseJson(*config); json && json->is_object()) {
      if (const Json* value = member(*json, "attachmentFolderPath"); value && value->is_string())
        setting = value->get<std::string>();
    }
  }
  std::string_view rel = setting;
  while (startsWith(rel, "./")) rel.remove_prefix(2);
  while (startsWith(rel, "/")) rel.remove_prefix(1);
  while (endsWith(rel, "/")) rel.remove_suffix(1);
  if (rel == ".") rel = "";
  // A setting that leads out of the folder is not followed.
  for (const auto& part : fs::path(rel))
    if (part == "..") return root_ / "attachments";
  return rel.empty() ? root_ : root_ / std::string(rel);
}

Result<std::string> FileStore::storePastedImage(std::string_view dataUri) const {
  auto image = media::decodePastedImage(dataUri);
  if (!image) return fail("The pasted image could not be read, or it is larger than 40 MB.");
  CORVANE_TRY(ensureFolder());
  const fs::path folder = attachmentFolder();
  std::error_code ec;
  // Beside the built-in notes the folder is as private as they are.
  if (records::isInsideDataDirectory(folder)) {
    if (auto made = records::ensurePrivateDirectory(folder); !made)
      return fail("cannot save the pasted image: " + made.error());
  } else {
    fs::create_directories(folder, ec);
    if (ec) return fail("cannot save the pasted image: " + ec.message());
  }
  // The folder must stay inside the notes folder with links resolved.
  fs::path resolvedRoot = fs::canonical(root_, ec), resolved = fs::canonical(folder, ec);
  if (ec) return fail("cannot save the pasted image: " + ec.message());
  auto [r, f] = std::mismatch(resolvedRoot.begin(), resolvedRoot.end(), resolved.begin(), resolved.end());
  if (r != resolvedRoot.end()) return fail("cannot save the pasted image: the attachment folder is outside the notes folder");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  for (int n = 1; n < 1000; ++n) {
    std::string name = "Pasted image " + std::string(stamp) + (n == 1 ? "" : " " + std::to_string(n)) + "." +
                       (image->extension.empty() ? "png" : image->extension);
    CORVANE_TRY_ASSIGN(created, createFileAtomic(resolved / name, image->bytes, 0600));
    if (!created) continue;
    std::string rel = fs::relative(resolved / name, resolvedRoot, ec).generic_string();
    if (ec) return fail("cannot save the pasted image: " + ec.message());
    return markdown::encodePath(rel);
  }
  return fail("cannot save the pasted image: " + errnoMessage(EEXIST));
}

std::function<Result<std::string>(std::string_view)> FileStore::imageSink() const {
  return [store = *this](std::string_view dataUri) { return store.storePastedImage(dataUri); };
}

Result<void> FileStore::ensureFolder() const {
  if (records::isInsideDataDirectory(root_)) {
    auto made = records::ensurePrivateDirectory(root_);
    if (!made) return fail("cannot create notes dir: " + made.error());
    return ok();
  }
  // A folder the user chose is never created: when it is missing its drive
  // may be unplugged, and notes saved to a new folder on the main disk would
  // vanish under the mount point once the drive is back.
  std::error_code ec;
  if (!fs::is_directory(root_, ec)) return fail("The notes folder " + root_.string() + " is not available");
  // Temporaries of interrupted writes, once per folder and process.
  static std::mutex sweptMutex;
  static auto* swept = new std::set<std::string>();
  bool first;
  {
    std::lock_guard lock(sweptMutex);
    first = swept->insert(root_.string()).second;
  }
  if (first) sweepAtomicWriteTemporaries(root_, records::kTemporaryMinAgeSeconds);
  return ok();
}

Result<std::filesystem::path> FileStore::noteFile(const std::string& id) const {
  if (!isWellFormedNoteId(id)) return fail(kInvalidId);
  std::error_code ec;
  fs::path absoluteRoot = fs::absolute(root_, ec);
  if (ec) return fail(kInvalidId);
  fs::path resolvedRoot = fs::weakly_canonical(absoluteRoot, ec);
  if (ec) return fail(kInvalidId);
  // Follow links at the last component by hand: weakly_canonical leaves a
  // dangling link unresolved, and a write through it would land wherever it
  // points.
  fs::path candidate = resolvedRoot / (id + ".md");
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == 40) return fail(kInvalidId);
    fs::path target = fs::read_symlink(candidate, ec);
    if (ec) return fail(kInvalidId);
    candidate = target.is_absolute() ? target : candidate.parent_path() / target;
    fs::path directory = fs::weakly_canonical(candidate.parent_path(), ec);
    if (ec) return fail(kInvalidId);
    candidate = directory / candidate.filename();
  }
  fs::path file = fs::weakly_canonical(candidate, ec);
  if (ec) return fail(kInvalidId);
  // Exactly one component below the root: links that lead elsewhere (out of
  // the folder or into a sub-folder) are refused.
  if (file.parent_path() != resolvedRoot || file.filename().empty()) return fail(kInvalidId);
  return file;
}

Result<std::string> FileStore::readNote(const std::filesystem::path& file) const {
  ReadOutcome read = readNoteFile(file, kBodyReadLimit);
  if (!read.ok) return fail("cannot read note: " + read.message);
  return std::move(read.text);
}

Result<std::vector<Note>> FileStore::listNotes(int64_t limit) { return listNotes(limit, SIZE_MAX); }

Result<std::vector<Note>> FileStore::listNotes(int64_t limit, size_t previewBytes) {
  return listNotes(limit, previewBytes, nullptr);
}

uint64_t fileStamp(int64_t size, int64_t modifiedSec, int64_t modifiedNsec) {
  uint64_t h = static_cast<uint64_t>(modifiedSec) * 1000000000u + static_cast<uint64_t>(modifiedNsec);
  h ^= (static_cast<uint64_t>(size) + 0x9E3779B97F4A7C15u) * 0xBF58476D1CE4E5B9u;
  return h == 0 ? 1 : h;
}

Result<std::optional<FileStore::IndexRead>> FileStore::readForIndex(const std::string& id) const {
  auto file = noteFile(id);
  if (!file) return std::optional<IndexRead>();
  ReadOutcome read = readNoteFile(*file, kBodyReadLimit);
  // Entries a listing skips are no notes either.
  if (read.missing || read.notAFile) return std::optional<IndexRead>();
  if (!read.ok) return fail("cannot read note: " + read.message);
  IndexRead out;
  out.plain = markdown::toPlainText(read.text);
  out.listed = listedNote(id, read.text, out.plain);
  out.stamp = read.stamp;
  out.modifiedNs = read.modifiedNs;
  return std::optional<IndexRead>(std::move(out));
}

Result<std::vector<Note>> FileStore::listNotes(int64_t limit, size_t previewBytes, std::vector<uint64_t>* stamps) {
  return listEntries(limit, previewBytes, stamps, nullptr);
}

Result<std::vector<FileStore::ListedStamp>> FileStore::listStamps() {
  std::vector<ListedStamp> out;
  CORVANE_TRY(listEntries(0, 0, nullptr, &out));
  return out;
}

Result<std::vector<Note>> FileStore::listEntries(int64_t limit, size_t previewBytes, std::vector<uint64_t>* stamps,
                                                 std::vector<ListedStamp>* statsOnly) {
  CORVANE_TRY(ensureFolder());
  std::error_code ec;
  fs::path resolvedRoot = fs::canonical(fs::absolute(root_, ec), ec);
  if (ec) return fail("cannot read notes dir");
  UniqueFd dirFd(::open(resolvedRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return fail("cannot read notes dir");
  int streamFd = ::dup(dirFd.fd);
  DIR* dir = streamFd >= 0 ? ::fdopendir(streamFd) : nullptr;
  if (!dir) {
    if (streamFd >= 0) ::close(streamFd);
    return fail("cannot read notes dir");
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);

  // First the dates only (one stat per entry), then the texts of the notes
  // that are kept: a grid of 12 from a vault of 40,000 reads 12 files.
  struct Entry {
    std::string id;
    std::string fileName;
    fs::path resolved;  // for links: the file they lead to
    bool link = false;
    struct timespec modified {};
    int64_t size = 0;
  };
  std::vector<Entry> entries;
  std::vector<std::string> unlisted;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view fileName = entry->d_name;
    if (fileName.size() <= 3 || !endsWith(fileName, ".md")) continue;
    std::string id(fileName.substr(0, fileName.size() - 3));
    if (!isWellFormedNoteId(id)) {
      // Hidden files stay hidden; any other note file left out is reported.
      if (id.front() != '.') unlisted.emplace_back(fileName);
      continue;
    }

    unsigned char type = entry->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(dirFd.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_DIR;
    }
    Entry e;
    e.id = std::move(id);
    e.fileName = std::string(fileName);
    if (type == DT_REG) {
      e.modified = st.st_mtim;
      e.size = st.st_size;
    } else if (type == DT_LNK) {
      // A link is a note only when it resolves to a file directly in the
      // folder (the id rule's location check).
      fs::path resolved = fs::canonical(resolvedRoot / fileName, ec);
      if (ec || resolved.parent_path() != resolvedRoot) continue;
      if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      e.link = true;
      e.resolved = std::move(resolved);
      e.modified = st.st_mtim;
      e.size = st.st_size;
    } else {
      continue;  // sub-folders, FIFOs, sockets, devices
    }
    entries.push_back(std::move(e));
  }
  reportUnlistedFiles(root_, std::move(unlisted));

  auto newer = [](const Entry& a, const Entry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.id < b.id;
  };
  size_t keep = entries.size();
  if (limit > 0 && static_cast<uint64_t>(limit) < keep) {
    keep = static_cast<size_t>(limit);
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end(), newer);
  } else {
    std::sort(entries.begin(), entries.end(), newer);
  }
  if (statsOnly) {
    statsOnly->reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
      Entry& e = entries[i];
      // DT_REG entries are stat'ed by fstatat above, so size and time are known.
      statsOnly->push_back(
          ListedStamp{std::move(e.id), fileStamp(e.size, e.modified.tv_sec, e.modified.tv_nsec)});
    }
    return std::vector<Note>();
  }
  std::vector<Note> notes;
  notes.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    Entry& e = entries[i];
    int fd = e.link ? ::open(e.resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)
                    : ::openat(dirFd.fd, e.fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    std::string text;
    uint64_t stamp = 0;
    if (fd >= 0) {
      // Unreadable (or replaced by something else meanwhile): listed under its id.
      UniqueFd file(fd);
      ReadOutcome read = readOpenFile(fd, kListingReadLimit, true);
      if (read.ok) text = std::move(read.text);
      stamp = read.stamp;
    }
    if (stamps) stamps->push_back(stamp);
    Note note = listedNote(std::move(e.id), text);
    if (note.preview.size() > previewBytes) note.preview = std::string(prefixBytesAtBoundary(note.preview, previewBytes));
    note.age = static_cast<int64_t>(i);
    notes.push_back(std::move(note));
  }
  return notes;
}

Result<std::string> FileStore::body(const std::string& id) {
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
    if (text) out.emplace_back(id, std::move(*text));
  }
  return out;
}

std::map<std::string, std::string> FileStore::bodies(const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const std::string& id : ids) {
    auto text = body(id);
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

Result<void> FileStore::appendHTML(const std::string& id, const std::string& html) {
  CORVANE_TRY(ensureFolder());
  CORVANE_TRY_ASSIGN(file, noteFile(id));
  auto images = imageSink();
  return modifyNoteFile(file, true, "cannot append to note: ", [&](const std::string& current) {
    return markdown::appendMarkup(current, html, images);
  });
}

Result<SetBodyOutcome> FileStore::setBody(const std::string& id, const std::string& html, bool force) {
  CORVANE_TRY(ensureFolder());
  CORVANE_TRY_ASSIGN(file, noteFile(id));
  // Goes through the same read as an edit: a file that cannot be read as
  // text is left alone instead of being replaced unseen.
  // The editor's markup goes back into the user's Markdown: unchanged blocks
  // keep their bytes, pasted images become files beside the notes.
  auto images = imageSink();
  CORVANE_TRY(modifyNoteFile(file, true, "cannot write note: ", [&](const std::string& current) {
    return markdown::fromMarkup(html, current, id, images);
  }));
  return SetBodyOutcome{};
}

Result<std::string> FileStore::createNote(const std::string& name, const std::string& html) {
  CORVANE_TRY(ensureFolder());
  const std::string stem = noteIdStem(name);
  CORVANE_TRY_ASSIGN(text, markdown::newNoteText(name, html, imageSink()));
  // The names already taken, from one listing: each try below writes and
  // syncs a file, far too slow to find the first free one among thousands.
  std::set<std::string> taken;
  if (DIR* dir = ::opendir(root_.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view fileName = entry->d_name;
      if (startsWith(fileName, stem) && endsWith(fileName, ".md"))
        taken.emplace(fileName.substr(0, fileName.size() - 3));
    }
    ::closedir(dir);
  }
  for (int n = 1; n <= 100000; ++n) {
    std::string id = n == 1 ? stem : stem + "-" + std::to_string(n);
    if (taken.count(id)) continue;
    CORVANE_TRY_ASSIGN(file, noteFile(id));
    // Two notes created at once with the same title must not overwrite each
    // other, and a crash must not leave an empty note behind.
    CORVANE_TRY_ASSIGN(created, createFileAtomic(file, text, 0600));
    if (!created) continue;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) recordOwnWrite(file, FileIdentity::of(st));
    return id;
  }
  return fail(errnoMessage(EEXIST));
}

Result<void> FileStore::renameNote(const std::string& id, const std::string& name) {
  CORVANE_TRY_ASSIGN(file, noteFile(id));
  return modifyNoteFile(file, true, "", [&](const std::string& current) { return renamedText(current, name); });
}

Result<void> FileStore::deleteNote(const std::string& id) {
  CORVANE_TRY_ASSIGN(file, noteFile(id));
  // The folder entry itself goes: when it is a link to another note in the
  // folder, that note stays.
  fs::path entry = file.parent_path() / (id + ".md");
  // The user's own file goes to the desktop Trash, never away for good, so it
  // can be put back from the file manager.
  auto trashed = platform::moveToTrash(entry, std::chrono::system_clock::now());
  if (!trashed) return fail("cannot delete note: " + trashed.error());
  recordOwnWrite(entry, FileIdentity{});
  return ok();
}

Result<void> FileStore::restoreNote(const std::string& id) {
  CORVANE_TRY_ASSIGN(file, noteFile(id));
  const fs::path entry = file.parent_path() / (id + ".md");
  auto trashed = platform::findInTrash(entry);
  if (!trashed) return fail("cannot restore note: " + trashed.error());
  CORVANE_TRY(platform::restoreFromTrash(*trashed));
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0) recordOwnWrite(entry, FileIdentity::of(st));
  return ok();
}

Result<std::vector<Note>> FileStore::searchNames(const std::string& query) {
  CORVANE_TRY_ASSIGN(all, listNotes(0));
  std::string q = lowerCaseText(query);
  std::vector<Note> out;
  for (Note& note : all)
    if (lowerCaseText(note.name).find(q) != std::string::npos) out.push_back(std::move(note));
  return out;
}

Result<std::vector<Note>> FileStore::searchNotes(const std::string& query) {
  CORVANE_TRY_ASSIGN(all, listNotes(0));
  std::string q = lowerCaseText(query);
  std::vector<Note> out;
  for (Note& note : all) {
    bool hit = lowerCaseText(note.name).find(q) != std::string::npos ||
               lowerCaseText(note.preview).find(q) != std::string::npos;
    // The preview is cut: a longer note is searched through its whole text.
    if (!hit && note.preview.size() >= kPreviewTextLimit) {
      auto text = plainText(note.id);
      hit = text && lowerCaseText(*text).find(q) != std::string::npos;
    }
    if (hit) out.push_back(std::move(note));
  }
  return out;
}

Result<std::vector<Note>> FileStore::findNotes(const std::vector<std::string>& ids,
                                               const std::vector<std::string>& names) {
  CORVANE_TRY_ASSIGN(all, listNotes(0));
  std::set<std::string> idSet(ids.begin(), ids.end());
  std::set<std::string> nameSet(names.begin(), names.end());
  std::vector<Note> out;
  for (Note& note : all)
    if (idSet.count(note.id) || nameSet.count(note.name)) out.push_back(std::move(note));
  return out;
}

}  // namespace corvane::notes
