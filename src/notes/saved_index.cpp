/*
 * Saves the search index's per-note texts as one flat file and reads them back. encodeSavedIndex
 * writes a 72-byte header, the folder path padded to 8 bytes, one fixed-size record per note (a
 * stamp, then offsets and lengths of eight texts), and a blob with every small text first and the
 * bodies after. decodeSavedIndex checks the magic, format, checksum, folder identity and every
 * bound, then returns views into the given bytes, so its entries live only as long as those bytes.
 * MappedFile maps a file read-only to supply such bytes. folderIdentity gives the canonical path,
 * device and inode that both sides compare.
 */
#include "notes/saved_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>

// Inlined: the whole file is hashed at every start, at memory speed.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "core/text.h"
#include "notes/file_store.h"

namespace corvane::notes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "CVSRCHIX";
constexpr size_t kHeaderSize = 72;
constexpr size_t kChecksumAt = 64;
constexpr size_t kTexts = 8;
// Header offsets: magic 0, format 8, header size 12, device 16, inode 24, count 32, path length
// 40, blob offset 48, blob size 56, checksum 64. A record is 8 + 64 + 32 = 104 bytes.
constexpr size_t kRecordSize = 8 + kTexts * 8 + kTexts * 4;

// Values are written in the machine's own byte order; u64At and u32At read them back the same way.
void putU64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void putU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
uint64_t u64At(std::string_view bytes, size_t at) {
  uint64_t v;
  // memcpy reads values that may sit at unaligned offsets.
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
uint32_t u32At(std::string_view bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
// Rounds up to a multiple of 8: align8(75) is 80.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Over every byte but the checksum's own.
uint64_t checksumOf(std::string_view bytes) {
  const uint64_t head = XXH3_64bits(bytes.data(), kChecksumAt);
  // The first 64 bytes are hashed, and that hash seeds the hash of everything after byte 72, so
  // bytes 64 to 71, the checksum itself, never feed in. Callers ensure at least 72 bytes.
  return XXH3_64bits_withSeed(bytes.data() + kHeaderSize, bytes.size() - kHeaderSize, head);
}

}  // namespace

Result<FolderIdentity> folderIdentity(const fs::path& folder) {
  std::error_code ec;
  // Canonical resolves symlinks, so two paths to the same folder compare equal; the device and
  // inode tell a folder replaced at the same path.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail("cannot read notes dir");
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("cannot read notes dir");
  return FolderIdentity{canonical.string(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string encodeSavedIndex(const FolderIdentity& folder, const NameList& names, const BodyMap& bodies) {
  struct Kept {
    const IndexedName* name;
    const IndexedBody* body;
    // In record order; the first six are the small texts.
    std::array<std::string_view, kTexts> texts() const {
      return {name->stub.id,           name->stub.name, name->foldedName, name->foldedPreview(),
              name->previewDifferences(), body->name,      body->folded,     body->differences()};
    }
  };
  constexpr size_t kSmallTexts = kTexts - 2;
  std::vector<Kept> kept;
  kept.reserve(names.size());
  size_t smallSize = 0, blobSize = 0;
  for (const auto& e : names) {
    // Stamp 0 is never saved; the decoder rejects it as malformed.
    if (e->stamp == 0) continue;
    const IndexedBody* body = bodies.get(e->stub.id);
    // A missing body, or one stamped differently from its name entry, is left out.
    if (body == nullptr || body->stamp != e->stamp) continue;
    // Lengths are 32-bit; a note that large (never one the store reads) is read again.
    if (body->folded.size() > UINT32_MAX || body->differences().size() > UINT32_MAX) continue;
    const Kept k{e.get(), body};
    const auto texts = k.texts();
    for (size_t t = 0; t < kTexts; ++t) {
      blobSize += texts[t].size();
      if (t < kSmallTexts) smallSize += texts[t].size();
    }
    kept.push_back(k);
  }
  // A 20-byte path gives entries at align8(92) = 96; with 3 notes the blob starts at 96 + 3 × 104
  // = 408.
  const size_t entriesAt = align8(kHeaderSize + folder.path.size());
  const size_t blobAt = entriesAt + kept.size() * kRecordSize;
  std::string out;
  out.reserve(blobAt + blobSize);
  out.append(kMagic);
  putU32(out, kSavedIndexFormat);
  putU32(out, static_cast<uint32_t>(kHeaderSize));
  putU64(out, folder.device);
  putU64(out, folder.inode);
  putU64(out, kept.size());
  putU64(out, folder.path.size());
  putU64(out, blobAt);
  putU64(out, blobSize);
  putU64(out, 0);  // the checksum, set once the rest is written
  out.append(folder.path);
  // Zero bytes pad the path up to the 8-byte-aligned entries.
  out.resize(entriesAt, '\0');
  // The blob holds every note's small texts first, then the bodies: what a
  // search reads for each hit (names, previews) lies together, and the
  // bodies, read only for candidates, apart.
  uint64_t smallAt = 0, bodyAt = smallSize;
  for (const Kept& k : kept) {
    const auto texts = k.texts();
    putU64(out, k.name->stamp);
    for (size_t t = 0; t < kTexts; ++t) {
      // Picks which of the two cursors this text advances.
      uint64_t& at = t < kSmallTexts ? smallAt : bodyAt;
      putU64(out, at);
      at += texts[t].size();
    }
    for (std::string_view t : texts) putU32(out, static_cast<uint32_t>(t.size()));
  }
  // These two passes must append in the same note and text order the record loop advanced its
  // cursors in, or the offsets point at the wrong texts.
  for (const Kept& k : kept) {
    const auto texts = k.texts();
    for (size_t t = 0; t < kSmallTexts; ++t) out.append(texts[t]);
  }
  for (const Kept& k : kept) {
    const auto texts = k.texts();
    for (size_t t = kSmallTexts; t < kTexts; ++t) out.append(texts[t]);
  }
  // Sealed last, because the checksum covers every byte written before.
  sealSavedIndex(out);
  return out;
}

void sealSavedIndex(std::string& bytes) {
  if (bytes.size() < kHeaderSize) return;
  const uint64_t sum = checksumOf(bytes);
  std::memcpy(bytes.data() + kChecksumAt, &sum, sizeof sum);
}

Result<std::vector<SavedEntry>> decodeSavedIndex(std::string_view bytes, const FolderIdentity& folder) {
  // The size check comes first, so the header reads and checksumOf stay inside the bytes.
  if (bytes.size() < kHeaderSize) return fail("shorter than its header");
  if (bytes.substr(0, kMagic.size()) != kMagic) return fail("bad magic");
  if (const uint32_t format = u32At(bytes, 8); format != kSavedIndexFormat)
    return fail("format " + std::to_string(format));
  if (u32At(bytes, 12) != kHeaderSize) return fail("bad header size");
  // Damage anywhere (a bad sector, a stray write) shows here, so the texts
  // need no check of their own beyond lying inside the file.
  if (u64At(bytes, kChecksumAt) != checksumOf(bytes)) return fail("checksum mismatch");
  const uint64_t device = u64At(bytes, 16), inode = u64At(bytes, 24), count = u64At(bytes, 32),
                 pathLength = u64At(bytes, 40), blobAt = u64At(bytes, 48), blobSize = u64At(bytes, 56);
  // Compared against the remaining size rather than by adding, so a huge length cannot overflow.
  if (pathLength > bytes.size() - kHeaderSize) return fail("folder path out of bounds");
  if (device != folder.device || inode != folder.inode || bytes.substr(kHeaderSize, pathLength) != folder.path)
    return fail("another folder");
  const size_t entriesAt = align8(kHeaderSize + pathLength);
  // Bounded by division, so count × 104 cannot overflow.
  if (entriesAt > bytes.size() || count > (bytes.size() - entriesAt) / kRecordSize)
    return fail("entries out of bounds");
  // The blob must start right after the records and run to the file's end.
  if (blobAt != entriesAt + count * kRecordSize || blobAt > bytes.size() || blobSize != bytes.size() - blobAt)
    return fail("blob out of bounds");
  const std::string_view blob = bytes.substr(blobAt);
  std::vector<SavedEntry> out;
  out.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t at = entriesAt + k * kRecordSize;
    std::array<std::string_view, kTexts> texts;
    for (size_t t = 0; t < kTexts; ++t) {
      const uint64_t offset = u64At(bytes, at + 8 + t * 8);
      const uint32_t length = u32At(bytes, at + 8 + kTexts * 8 + t * 4);
      // Written as length > size − offset so the check itself cannot overflow.
      if (offset > blob.size() || length > blob.size() - offset)
        return fail("entry " + std::to_string(k) + " out of bounds");
      texts[t] = blob.substr(offset, length);
    }
    // The texts are views into `bytes`, not copies.
    SavedEntry e{u64At(bytes, at), texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7]};
    // The id names a file to read: it is checked whatever the checksum says.
    if (e.stamp == 0 || !isWellFormedNoteId(e.id)) return fail("entry " + std::to_string(k) + " malformed");
    out.push_back(e);
  }
  return out;
}

Result<MappedFile> MappedFile::open(const fs::path& file) {
  // O_NOFOLLOW refuses a symlink as the file itself; O_CLOEXEC keeps the descriptor from leaking
  // into child processes.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::generic_category().message(errno));
  struct stat st {};
  MappedFile out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // An empty file is not mapped: data_ stays null and size_ 0.
  if (st.st_size > 0) {
    void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return fail(std::generic_category().message(err));
    }
    out.data_ = data;
    out.size_ = static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  return out;
}

// The moved-from object is emptied so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The current mapping is released before taking the other's.
    if (data_) ::munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void MappedFile::releasePages() const {
  // Drops the mapped pages; the mapping is private and read-only, so later reads load them from
  // the file again.
  if (data_) (void)::madvise(data_, size_, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace corvane::notes
