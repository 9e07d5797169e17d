#pragma once
// The desktop Trash (the freedesktop.org trash the file managers share): a
// deleted note's file is moved there with a note of where it came from, so it
// can be put back by Undo or later from the file manager.
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/result.h"

namespace corvane::platform {

struct TrashedFile {
  std::filesystem::path original;  // where the file was
  std::filesystem::path file;      // <trash>/files/<name>
  std::filesystem::path info;      // <trash>/info/<name>.trashinfo
};

// The home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::filesystem::path homeTrashDirectory();

// Moves `file` into the home trash under a name no other trashed file has
// ("note.md", "note.2.md", …), writing its .trashinfo first (Path, and the
// local DeletionDate of `when`). A file on another file system than the trash
// is not moved and the failure says so; nothing is ever deleted.
Result<TrashedFile> moveToTrash(const std::filesystem::path& file, WallTime when);
Result<TrashedFile> moveToTrash(const std::filesystem::path& file, WallTime when,
                                const std::filesystem::path& trashDirectory);

// The most recently trashed file that came from `original` (matched on the
// Path= line of its .trashinfo), for putting it back later — also after a
// restart; "not in the Trash" when there is none.
Result<TrashedFile> findInTrash(const std::filesystem::path& original);
Result<TrashedFile> findInTrash(const std::filesystem::path& original,
                                const std::filesystem::path& trashDirectory);

// Puts a trashed file back where it was and drops its .trashinfo. Refused
// when something now exists at the original path.
Result<void> restoreFromTrash(const TrashedFile& item);

}  // namespace corvane::platform
