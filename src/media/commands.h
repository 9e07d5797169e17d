#pragma once
// Media commands: "persist_pasted_image", "get_media_data_uri" and
// "get_media_health" (handler group Notes).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace corvane::media {

class MediaLibrarian;

// Keeps a pasted image (a data: URI) for the active note store the moment it
// is pasted: answers the URL the page puts into its <img>, or nothing when the
// page should keep the data URI and the store keeps it as it saves.
using PastedImageSaver = std::function<Result<std::optional<std::string>>(std::string_view dataUri)>;

// An image a note shows that is not where the note says.
struct MissingNoteImage {
  std::string noteId;
  std::string noteName;
  std::string image;  // as the note names it, relative to its folder
};
// Looks through the active store's notes for such images (the notes layer
// installs it; none installed finds none).
using NoteImageCheck = std::function<std::vector<MissingNoteImage>()>;

// "get_media_health" reports `library`'s last reconcile. Without a saver, a
// pasted image goes to `library` when the active store keeps placeholders,
// and stays in the page otherwise.
void installMediaCommands(bridge::Router& router, std::shared_ptr<MediaLibrarian> library, PastedImageSaver saver = {},
                          NoteImageCheck noteImages = {});

// Whether the active note store keeps images as text placeholders, so a pasted
// image must be stored the moment it is pasted. The folder store, the only
// store this platform has, keeps the page's markup as it is and answers no.
// Replaceable in tests.
void setPlaceholderStoreCheckForTesting(std::function<bool()> check);

}  // namespace corvane::media
