// The folder store's folder and its files: where the notes and pasted images
// go, which file an id names, and the note operations that change files.
#include "notes/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "media/note_images.h"
#include "notes/file_store_internal.h"
#include "notes/markdown.h"
#include "platform/trash.h"
#include "records/private_files.h"

namespace corvane::notes {

namespace {

constexpr const char* kInvalidId = "invalid note id";

}  // namespace

using file_store_detail::FileIdentity;
using file_store_detail::modifyNoteFile;
using file_store_detail::recordOwnWrite;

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
  const std::tm local = localCalendarTime(now).value_or(std::tm{});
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

}  // namespace corvane::notes
