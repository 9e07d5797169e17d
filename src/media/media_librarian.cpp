#include "media/media_librarian.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "records/app_log.h"
#include "records/private_files.h"

namespace corvane::media {

fs::path mediaDirectory() { return dataDirectory() / "Media"; }
fs::path mediaBaseDirectory() { return applicationSupportDirectory(); }
fs::path mediaBackupDirectory() { return mediaBaseDirectory() / "MediaBackup"; }
fs::path mediaManifestPath() { return mediaBaseDirectory() / "media-manifest.json"; }

namespace {

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}


// Size of a regular file (symbolic links followed); nothing when unreadable.
std::optional<int64_t> sizeOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// The digest prefix of a file's content, read in pieces; nothing when unreadable.
std::optional<std::string> fileDigestPrefix(const fs::path& file) {
  UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  auto digest = hash.finish();
  return toHex(digest.data(), 16);
}

// True when the file can be read and its content matches its hashed token.
bool contentMatchesToken(const fs::path& file, std::string_view token) {
  auto prefix = fileDigestPrefix(file);
  return prefix && *prefix == token.substr(0, token.find('.'));
}

// Names of the regular files in a folder (no folders, no symbolic links),
// sorted; a folder that cannot be listed counts as empty.
std::vector<std::string> listFiles(const fs::path& folder, bool includeAll = false) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!includeAll) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A media file that the reconcile pass looks after: a token name that is not
// hidden (hidden names are atomic writes in progress).
bool isLibraryFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), isTokenChar);
}

std::string upperUuid() {
  std::string id = newUuid();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

Result<void> copyContents(int in, int out) {
  std::string buffer(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoMessage(errno));
    }
    if (n == 0) return ok();
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errnoMessage(errno));
      }
      done += static_cast<size_t>(w);
    }
  }
}

}  // namespace

bool isMediaToken(std::string_view token) {
  if (token.empty() || token.find("..") != std::string_view::npos) return false;
  return std::all_of(token.begin(), token.end(), isTokenChar);
}

bool isHashedToken(std::string_view token) {
  std::string_view head = token.substr(0, token.find('.'));
  if (head.size() != 32) return false;
  return std::all_of(head.begin(), head.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digestPrefix(std::string_view bytes) {
  auto digest = sha256(bytes);
  return toHex(digest.data(), 16);
}

Result<void> atomicCopy(const fs::path& source, const fs::path& destination) {
  fs::path temporary = destination.parent_path() / (destination.filename().string() + ".tmp~" + upperUuid());
  auto failWith = [&](int error) -> Result<void> {
    ::unlink(temporary.c_str());
    return fail(errnoMessage(error));
  };
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(errnoMessage(errno));
  {
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail(errnoMessage(errno));
    auto copied = copyContents(in.fd, out.fd);
    if (!copied) {
      ::unlink(temporary.c_str());
      return copied;
    }
    // A backup is only worth having once it is on disk.
    if (::fchmod(out.fd, 0600) != 0 || ::fsync(out.fd) != 0) return failWith(errno);
  }
  // rename replaces an existing destination in one step, so there is never a
  // moment without either copy.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return failWith(errno);
  return ok();
}

Json healthToJson(const MediaHealth& health) {
  Json j = Json::object();
  j["restored"] = health.restored;
  j["missing"] = health.missing;
  return j;
}

std::vector<ManifestEntry> readManifest(const fs::path& file) {
  auto text = readFile(file);
  if (!text) return {};
  return decodeManifest(*text);
}

std::vector<ManifestEntry> decodeManifest(std::string_view text) {
  std::vector<ManifestEntry> entries;
  auto json = parseJson(text);
  if (!json || !json->is_array()) return entries;
  for (const auto& item : *json) {
    if (!item.is_object()) continue;
    const Json* token = member(item, "token");
    if (!token || !token->is_string()) continue;
    ManifestEntry e;
    e.token = token->get<std::string>();
    if (const Json* b = member(item, "bytes"); b && b->is_number_integer()) e.bytes = b->get<int64_t>();
    if (const Json* a = member(item, "addedAt"); a && a->is_string()) e.addedAt = a->get<std::string>();
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<void> writeManifest(const fs::path& file, const std::vector<ManifestEntry>& entries) {
  Json array = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["token"] = e.token;
    j["bytes"] = e.bytes;
    j["addedAt"] = e.addedAt;
    array.push_back(std::move(j));
  }
  return records::writePrivateFile(dumpCompact(array), file);
}

// ---- MediaLibrarian

MediaLibrarian::MediaLibrarian(std::shared_ptr<TaskQueue> queue, const Clock& clock)
    : queue_(std::move(queue)), clock_(clock) {}

MediaLibrarian::~MediaLibrarian() {
  lifetime_.reset();
  queue_.reset();
}

std::string MediaLibrarian::timestamp() const { return isoUtcTimestamp(clock_.now()); }

std::optional<std::string> MediaLibrarian::storeMedia(std::string_view bytes, std::string_view extension) {
  std::string token = digestPrefix(bytes) + "." + std::string(extension);
  if (!isMediaToken(token)) return std::nullopt;
  fs::path file = mediaDirectory() / token;
  auto existing = sizeOf(file);
  if (!existing || *existing != static_cast<int64_t>(bytes.size())) {
    if (!records::writePrivateFile(bytes, file)) return std::nullopt;
  }
  backupMedia(file, token);
  return token;
}

void MediaLibrarian::backupMedia(const fs::path& file, const std::string& token) {
  fs::path backupFolder = mediaBackupDirectory();
  fs::path manifest = mediaManifestPath();
  queue_->post([this, alive = std::weak_ptr<int>(lifetime_), file, token, backupFolder, manifest] {
    if (alive.expired()) return;
    auto size = sizeOf(file);
    if (!size) return;
    fs::path backup = backupFolder / token;
    if (sizeOf(backup) != size) {
      (void)records::ensurePrivateDirectory(backupFolder);  // a failure here fails the copy, which is logged
      records::logWriteFailure(atomicCopy(file, backup), "media", "backup of " + token + " not saved");
    }
    recordInManifest(manifest, token, *size);
  });
}

void MediaLibrarian::recordInManifest(const fs::path& manifest, const std::string& token, int64_t bytes) {
  auto entries = readManifest(manifest);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ManifestEntry& e) { return e.token == token; });
  if (it == entries.end()) {
    entries.push_back(ManifestEntry{token, bytes, timestamp()});
  } else if (it->bytes != bytes) {
    it->bytes = bytes;
  } else {
    return;
  }
  records::logWriteFailure(writeManifest(manifest, entries), "media", "media manifest not saved");
}

void MediaLibrarian::reconcile() {
  queue_->post([this, alive = std::weak_ptr<int>(lifetime_)] {
    if (!alive.expired()) runReconcile();
  });
}

MediaHealth MediaLibrarian::health() const {
  std::lock_guard lock(healthMutex_);
  return health_;
}

namespace {

// The state one reconcile pass builds up, step by step.
struct ReconcilePass {
  fs::path mediaFolder;
  fs::path backupFolder;
  std::vector<ManifestEntry> manifest;
  std::unordered_map<std::string, size_t> index;  // token -> its first manifest entry
  std::unordered_set<std::string> listed;         // media files found on disk
  int64_t restored = 0;
  std::vector<std::string> missing;
  std::function<std::string()> timestamp;

  void addEntry(const std::string& token, int64_t bytes) {
    manifest.push_back(ManifestEntry{token, bytes, timestamp()});
    index.emplace(token, manifest.size() - 1);
  }
};

// Leftovers of interrupted copies.
void removeCopyLeftovers(const ReconcilePass& pass) {
  for (const fs::path& folder : {pass.mediaFolder, pass.backupFolder}) {
    for (const auto& name : listFiles(folder, /*includeAll=*/true)) {
      if (name.find(".tmp~") == std::string::npos) continue;
      std::error_code ec;
      fs::remove_all(folder / name, ec);
    }
  }
}

// One media file: back it up and record it.
void reconcileMediaFile(ReconcilePass& pass, const std::string& name) {
  if (!isLibraryFileName(name)) return;
  fs::path file = pass.mediaFolder / name;
  auto size = sizeOf(file);
  if (!size || *size <= 0) return;
  pass.listed.insert(name);
  fs::path backup = pass.backupFolder / name;
  const bool hashed = isHashedToken(name);
  std::optional<bool> matches;  // content check, done at most once
  auto contentMatches = [&] {
    if (!matches) matches = contentMatchesToken(file, name);
    return *matches;
  };
  auto entry = pass.index.find(name);
  auto backupSize = sizeOf(backup);
  // An older (unhashed) file can only be judged by size: when its backup
  // still has the recorded size, a media file of another size is damaged and
  // must not replace the backup or the record.
  const bool suspectUnhashed = !hashed && entry != pass.index.end() && backupSize && *backupSize > 0 &&
                               pass.manifest[entry->second].bytes == *backupSize && *size != *backupSize;

  // a. Backup.
  if (backupSize != size && !suspectUnhashed) {
    if (!hashed || contentMatches()) {
      (void)records::ensurePrivateDirectory(pass.backupFolder);  // a failure here fails the copy, which is logged
      records::logWriteFailure(atomicCopy(file, backup), "media", "backup of " + name + " not saved");
    } else if (backupSize && contentMatchesToken(backup, name)) {
      // The media file is damaged but its backup is good: put it back.
      if (atomicCopy(backup, file)) {
        ++pass.restored;
        size = backupSize;
        matches = true;
      }
    }
  }

  // b. Manifest.
  if (entry == pass.index.end()) {
    pass.addEntry(name, *size);
  } else if (pass.manifest[entry->second].bytes != *size && !suspectUnhashed) {
    if (!hashed || contentMatches()) pass.manifest[entry->second].bytes = *size;
  }
}

// A backup without a manifest entry (the manifest was lost or unreadable)
// would otherwise never be restored: give it an entry.
void adoptUnrecordedBackups(ReconcilePass& pass) {
  for (const auto& name : listFiles(pass.backupFolder)) {
    if (!isLibraryFileName(name) || pass.listed.count(name) || pass.index.count(name)) continue;
    if (name.find("..") != std::string::npos) continue;
    auto size = sizeOf(pass.backupFolder / name);
    if (!size || *size <= 0) continue;
    pass.addEntry(name, *size);
  }
}

// An entry whose file is gone: restore it from a good backup, else count it missing.
void restoreFromBackup(ReconcilePass& pass, ManifestEntry& e) {
  if (!isMediaToken(e.token)) {
    pass.missing.push_back(e.token);  // never a file name of ours
    return;
  }
  fs::path backup = pass.backupFolder / e.token;
  bool good;
  if (isHashedToken(e.token)) {
    good = contentMatchesToken(backup, e.token);
  } else {
    auto size = sizeOf(backup);
    good = size && *size >= 1 && (e.bytes <= 0 || *size == e.bytes);
  }
  bool copied = false;
  if (good) {
    (void)records::ensurePrivateDirectory(pass.mediaFolder);  // a failure here fails the copy: reported as missing
    copied = atomicCopy(backup, pass.mediaFolder / e.token).has_value();
  }
  if (copied) {
    ++pass.restored;
    auto size = sizeOf(pass.mediaFolder / e.token);
    if (size && *size != e.bytes) e.bytes = *size;
  } else {
    pass.missing.push_back(e.token);
  }
}

}  // namespace

void MediaLibrarian::runReconcile() {
  ReconcilePass pass;
  pass.mediaFolder = mediaDirectory();
  pass.backupFolder = mediaBackupDirectory();
  const fs::path manifestFile = mediaManifestPath();
  pass.timestamp = [this] { return timestamp(); };

  // 1. The manifest; the first entry of a token counts.
  pass.manifest = readManifest(manifestFile);
  for (size_t i = 0; i < pass.manifest.size(); ++i) pass.index.emplace(pass.manifest[i].token, i);

  // 2. Leftovers of interrupted copies.
  removeCopyLeftovers(pass);

  // 3. Every media file: back it up and record it.
  for (const auto& name : listFiles(pass.mediaFolder)) reconcileMediaFile(pass, name);
  adoptUnrecordedBackups(pass);

  // 4. Entries whose file is gone: restore from a good backup.
  for (size_t i = 0; i < pass.manifest.size(); ++i) {
    ManifestEntry& e = pass.manifest[i];
    if (pass.index[e.token] != i || pass.listed.count(e.token)) continue;
    restoreFromBackup(pass, e);
  }

  // 5. and 6.
  records::logWriteFailure(writeManifest(manifestFile, pass.manifest), "media", "media manifest not saved");
  std::lock_guard lock(healthMutex_);
  health_ = MediaHealth{pass.restored, std::move(pass.missing)};
}

// ---- the front end's instance

std::shared_ptr<MediaLibrarian> makeMediaLibrarian() {
  // The media queue's thread uses the crypto library (digests, temporary
  // names). Initialised before the library exists, its exit-time clean-up
  // runs after the library and its thread are gone, so per-thread state is
  // released rather than leaked.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return std::make_shared<MediaLibrarian>(std::make_shared<SerialQueue>("com.corvane.medialibrarian"), systemClock());
}

MediaStorer mediaStorer(std::shared_ptr<MediaLibrarian> library) {
  return [library = std::move(library)](std::string_view bytes, std::string_view extension) {
    return library->storeMedia(bytes, extension);
  };
}

}  // namespace corvane::media
