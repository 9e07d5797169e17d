// The listing: the folder's note files, newest first, each read for its
// title and preview (or, for a saved index's check, stat'ed only), and the
// searches that go through it.
#include "notes/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/files.h"
#include "core/parallel.h"
#include "core/text.h"
#include "notes/file_store_internal.h"
#include "notes/markdown.h"
#include "notes/markup.h"
#include "records/app_log.h"
#include "records/notices.h"

namespace corvane::notes {

using file_store_detail::ReadOutcome;
using file_store_detail::listedNote;
using file_store_detail::readOpenFile;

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

// One note file of the folder as the first pass sees it: the dates only (one
// stat per entry); the texts are read later, of the notes that are kept.
struct ListingEntry {
  std::string id;
  std::string fileName;
  fs::path resolved;  // for links: the file they lead to
  bool link = false;
  struct timespec modified {};
  int64_t size = 0;
};

// One note file's dates, or nothing when it is not a note file after all
// (gone meanwhile, a sub-folder, a link leading out of the folder).
std::optional<ListingEntry> statNoteEntry(int dirFd, const fs::path& resolvedRoot, std::string id,
                                          std::string fileName, unsigned char type) {
  struct stat st {};
  if (type == DT_UNKNOWN || type == DT_REG) {
    if (::fstatat(dirFd, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_DIR;
  }
  ListingEntry e;
  e.id = std::move(id);
  if (type == DT_REG) {
    e.modified = st.st_mtim;
    e.size = st.st_size;
  } else if (type == DT_LNK) {
    // A link is a note only when it resolves to a file directly in the
    // folder (the id rule's location check).
    std::error_code ec;
    fs::path resolved = fs::canonical(resolvedRoot / fileName, ec);
    if (ec || resolved.parent_path() != resolvedRoot) return std::nullopt;
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    e.link = true;
    e.resolved = std::move(resolved);
    e.modified = st.st_mtim;
    e.size = st.st_size;
  } else {
    return std::nullopt;  // sub-folders, FIFOs, sockets, devices
  }
  e.fileName = std::move(fileName);
  return e;
}

// The folder's note files with their dates, and the names of the Markdown
// files the id rule leaves out.
void scanNoteEntries(int dirFd, DIR* dir, const fs::path& resolvedRoot, std::vector<ListingEntry>& entries,
                     std::vector<std::string>& unlisted) {
  struct Named {
    std::string fileName;
    unsigned char type;
  };
  std::vector<Named> named;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view fileName = entry->d_name;
    if (fileName.size() <= 3 || !endsWith(fileName, ".md")) continue;
    named.push_back(Named{std::string(fileName), entry->d_type});
  }
  // The id rule and a stat per note are most of a large folder's listing
  // (the start of a saved index waits for it): a large folder is checked
  // and stat'ed on two threads.
  std::vector<std::optional<ListingEntry>> found(named.size());
  std::vector<std::string> leftOut[2];
  auto statRange = [&](size_t from, size_t to) {
    std::vector<std::string>& mine = leftOut[from == 0 ? 0 : 1];
    for (size_t k = from; k < to; ++k) {
      std::string id(std::string_view(named[k].fileName).substr(0, named[k].fileName.size() - 3));
      if (!isWellFormedNoteId(id)) {
        // Hidden files stay hidden; any other note file left out is reported.
        if (id.front() != '.') mine.push_back(std::move(named[k].fileName));
        continue;
      }
      found[k] = statNoteEntry(dirFd, resolvedRoot, std::move(id), std::move(named[k].fileName), named[k].type);
    }
  };
  forHalves(named.size(), 2000, statRange);
  for (auto& part : leftOut)
    for (auto& name : part) unlisted.push_back(std::move(name));
  entries.reserve(entries.size() + found.size());
  for (auto& e : found)
    if (e) entries.push_back(std::move(*e));
}

// Puts the newest `limit` entries (all when `limit` is 0) first, in order,
// and answers how many are kept (the others may be dropped). Sorts small keys
// rather than the entries: a whole vault's listing sorts 40,000 of them.
size_t sortNewestFirst(std::vector<ListingEntry>& entries, int64_t limit) {
  struct Key {
    int64_t sec, nsec;
    uint32_t at;
  };
  std::vector<Key> keys(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    keys[i] = Key{entries[i].modified.tv_sec, entries[i].modified.tv_nsec, static_cast<uint32_t>(i)};
  auto newer = [&](const Key& a, const Key& b) {
    if (a.sec != b.sec) return a.sec > b.sec;
    if (a.nsec != b.nsec) return a.nsec > b.nsec;
    return entries[a.at].id < entries[b.at].id;
  };
  size_t keep = entries.size();
  if (limit > 0 && static_cast<uint64_t>(limit) < keep) {
    keep = static_cast<size_t>(limit);
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keep), keys.end(), newer);
  } else {
    std::sort(keys.begin(), keys.end(), newer);
  }
  std::vector<ListingEntry> sorted;
  sorted.reserve(keep);
  for (size_t i = 0; i < keep; ++i) sorted.push_back(std::move(entries[keys[i].at]));
  entries = std::move(sorted);
  return keep;
}

// The first `keep` entries read as the listing shows them; a whole vault's
// listing (a first start reads every note) on two threads.
std::vector<Note> readListedNotes(int dirFd, std::vector<ListingEntry>& entries, size_t keep, size_t previewBytes,
                                  std::vector<uint64_t>* stamps, const FileStore::WholeTexts* texts) {
  std::vector<Note> notes(keep);
  if (stamps) stamps->resize(keep);
  if (texts) texts->begin(keep);
  forHalves(keep, 2000, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      ListingEntry& e = entries[i];
      int fd = e.link ? ::open(e.resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)
                      : ::openat(dirFd, e.fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
      std::string text;
      uint64_t stamp = 0;
      bool read = false;
      if (fd >= 0) {
        // Unreadable (or replaced by something else meanwhile): listed under its id.
        UniqueFd file(fd);
        ReadOutcome outcome = readOpenFile(fd, FileStore::kListingReadLimit, true);
        if (outcome.ok) text = std::move(outcome.text);
        read = outcome.ok;
        stamp = outcome.stamp;
      }
      if (stamps) (*stamps)[i] = stamp;
      // A text cut at the listing's limit is no note's whole text.
      const bool whole = texts != nullptr && read && text.size() + 4 <= FileStore::kListingReadLimit;
      std::string plain = markdown::toPlainText(text);
      Note note = listedNote(std::move(e.id), text, plain);
      if (note.preview.size() > previewBytes)
        note.preview = std::string(prefixBytesAtBoundary(note.preview, previewBytes));
      note.age = static_cast<int64_t>(i);
      if (whole) texts->take(i, note, std::move(plain), stamp);
      notes[i] = std::move(note);
    }
  });
  return notes;
}

}  // namespace

Result<std::vector<Note>> FileStore::listNotes(int64_t limit) { return listNotes(limit, SIZE_MAX); }

Result<std::vector<Note>> FileStore::listNotes(int64_t limit, size_t previewBytes) {
  return listNotes(limit, previewBytes, nullptr);
}

Result<std::vector<Note>> FileStore::listNotes(int64_t limit, size_t previewBytes, std::vector<uint64_t>* stamps,
                                               const WholeTexts* texts) {
  return listEntries(limit, previewBytes, stamps, nullptr, texts);
}

Result<std::vector<FileStore::ListedStamp>> FileStore::listStamps() {
  std::vector<ListedStamp> out;
  CORVANE_TRY(listEntries(0, 0, nullptr, &out));
  return out;
}

Result<std::vector<Note>> FileStore::listEntries(int64_t limit, size_t previewBytes, std::vector<uint64_t>* stamps,
                                                 std::vector<ListedStamp>* statsOnly, const WholeTexts* texts) {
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

  // First the dates only, then the texts of the notes that are kept: a grid
  // of 12 from a vault of 40,000 reads 12 files.
  std::vector<ListingEntry> entries;
  std::vector<std::string> unlisted;
  scanNoteEntries(dirFd.fd, dir, resolvedRoot, entries, unlisted);
  reportUnlistedFiles(root_, std::move(unlisted));

  const size_t keep = sortNewestFirst(entries, limit);
  if (statsOnly) {
    statsOnly->reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
      ListingEntry& e = entries[i];
      // DT_REG entries are stat'ed by fstatat while scanning, so size and time are known.
      statsOnly->push_back(
          ListedStamp{std::move(e.id), fileStamp(e.size, e.modified.tv_sec, e.modified.tv_nsec)});
    }
    return std::vector<Note>();
  }
  return readListedNotes(dirFd.fd, entries, keep, previewBytes, stamps, texts);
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
