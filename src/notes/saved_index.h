#pragma once
// The folder store's search index as the last run left it ("search-index.bin"):
// per note its id, file stamp, name entry and body text, folded, so a start
// over an unchanged folder has complete searches without reading a note file.
//
// Layout (native byte order, every number 8 bytes unless said):
//   header   magic "CVSRCHIX", u32 format, u32 header size, folder device,
//            folder inode, entry count, folder path length, blob offset,
//            blob size, checksum (XXH3 of every other byte of the file)
//   path     the folder's canonical path (folder path length bytes)
//   entries  entry count records at the next multiple of 8: stamp, then per
//            text an offset into the blob and a u32 length (see SavedEntry)
//   blob     the texts
// The file ends exactly at the blob's end. Everything is checked before any
// of it is used: a file that fails a check is ignored and the index rebuilt.
// The checksum stands for checking each text (UTF-8, folding differences):
// those checks cost more than a start's whole budget at 40,000 notes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/search_index.h"

namespace corvane::notes {

inline constexpr uint32_t kSavedIndexFormat = 2;

// Which folder an index belongs to: a folder moved away and another put in its
// place has the same path but not the same identity.
struct FolderIdentity {
  std::string path;  // canonical
  uint64_t device = 0, inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
Result<FolderIdentity> folderIdentity(const std::filesystem::path& folder);

// One saved note; the views point into the loaded file.
struct SavedEntry {
  uint64_t stamp = 0;
  std::string_view id, name, foldedName, foldedPreview, previewDifferences, bodyName, folded, differences;
};

// The file's bytes for these pieces: every named note with a stamp whose body
// was read at that same stamp (the others are read again at the next start).
std::string encodeSavedIndex(const FolderIdentity& folder, const NameList& names, const BodyMap& bodies);

// Sets the checksum of encoded bytes (after a change to them, in tests).
void sealSavedIndex(std::string& bytes);

// The entries of a saved index, checked: a failure says what was wrong
// ("bad magic", "format 7", "another folder", "entry 3 out of bounds", …).
Result<std::vector<SavedEntry>> decodeSavedIndex(std::string_view bytes, const FolderIdentity& folder);

// A file mapped read-only; empty when it could not be.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& file);
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  // Lets go of the pages read so far (they are read from the file again when
  // next used): loading reads the whole file once, searches only some of it.
  void releasePages() const;

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace corvane::notes
