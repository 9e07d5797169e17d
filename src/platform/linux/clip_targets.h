#pragma once
// Reading the clipboard's page-address targets the same way on X11 and
// Wayland: browsers put the address of the copied page beside the text.
#include <string>

namespace corvane::platform {

// The page-address targets in the order they are trusted.
inline constexpr const char* kClipLinkTargets[] = {"text/x-moz-url-priv", "chromium/x-source-url", "text/x-moz-url",
                                                   "text/uri-list"};

// UTF-16 (with or without a byte-order mark, little-endian by default) to UTF-8.
std::string utf16ToUtf8(const std::string& bytes);
// A link target's text: UTF-16 when it looks like it (Firefox), else UTF-8.
std::string decodeLinkTarget(const std::string& bytes);
// The first non-empty line; with `skipComments`, lines starting with '#' are
// skipped (text/uri-list).
std::string firstLine(const std::string& text, bool skipComments);

// Whether a window class or application id (any case) is a terminal, where
// Ctrl+C interrupts instead of copying and the selection is read as it is.
bool isTerminalClass(const std::string& windowClass);

}  // namespace corvane::platform
