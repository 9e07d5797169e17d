#pragma once
// The plain text of markup, as the notes, the update feed's release notes and
// anything else that shows markup as text need it.
#include <string>
#include <string_view>

namespace corvane {

// Plain text of markup: line ends from block ends and <br>, "\n⸻\n" for rules,
// all other tags dropped (a "<" that starts no tag is text, as in a browser),
// the five basic entities decoded once, ends trimmed. Text that is not UTF-8
// is repaired (U+FFFD) first. Linear in the input.
std::string htmlToText(std::string_view html);

}  // namespace corvane
