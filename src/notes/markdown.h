#pragma once
// Markdown notes at the folder store's boundary. The page and the rest of the
// system speak note-body markup ("<div>title</div>" and one element per
// block); a folder note is the user's own Markdown file. Reading renders the
// file's blocks as markup (CommonMark with the GitHub extensions, through
// cmark-gfm); writing converts the editor's markup back and keeps every block
// whose rendering did not change byte for byte, so front matter, spacing,
// markers and unknown syntax survive an edit elsewhere in the note.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::notes::markdown {

// Images in a folder note are addressed relative to the folder through this
// prefix; the resource scheme serves them from inside the folder only.
inline constexpr std::string_view kVaultUrlPrefix = "app://local/__vault/";

// Where a file's own text starts: after a byte-order mark and a leading YAML
// front matter block ("---" up to the next "---" or "..." line). A block that
// never closes is text.
size_t contentStart(std::string_view fileText);

// Whether the file holds the note-body markup an earlier version wrote
// ("Title\n<div>…</div>…" or "<div>Title</div>…" on one line).
bool isLegacyMarkup(std::string_view fileText);

// The note's title as the listing shows it: the first line with something to
// show, a heading without its marks. Empty when the file has none.
std::string titleOf(std::string_view fileText);

// The body the editor edits: "<div>" + title + "</div>" followed by the
// rendered blocks. Legacy markup files are returned as they stand.
std::string toMarkup(std::string_view fileText);

// The folder-relative paths (percent-decoded) of the images the note shows
// from its folder, as the page will ask for them; remote images are not listed.
std::vector<std::string> folderImagePaths(std::string_view fileText);

// Plain text as the index, previews and AI runs read it: the title line, then
// the text of each block (front matter, markup and Markdown marks left out;
// to-dos as "- [ ] " lines).
std::string toPlainText(std::string_view fileText);

// Turns an image that only lives in the page (a data: URI) into a file in the
// folder and answers its path relative to the folder, URL-encoded.
using ImageSink = std::function<Result<std::string>(std::string_view dataUri)>;

// The file text after the editor saved `markup` (title division first) over
// `original`. Blocks whose rendering is unchanged keep their bytes; changed
// ones are written in the file's style; a ticked to-do changes only its box.
// `fallbackTitle` is the name a file without a title line is listed under:
// saving no body under it adds no title line. Fails, leaving nothing to write, when the
// result would not keep the text the editor holds or an image has only a
// page-lifetime address.
Result<std::string> fromMarkup(std::string_view markup, std::string_view original,
                               std::string_view fallbackTitle, const ImageSink& images);

// The file text with markup blocks (a clip, an AI answer) appended as Markdown
// after a blank line.
Result<std::string> appendMarkup(std::string_view original, std::string_view markup, const ImageSink& images);

// A new note: "# name", then the body's blocks.
Result<std::string> newNoteText(std::string_view name, std::string_view markup, const ImageSink& images);

// A folder-relative path as a URL path: characters outside the unreserved
// set are percent-encoded, escapes already present stay.
std::string encodePath(std::string_view path);

}  // namespace corvane::notes::markdown
