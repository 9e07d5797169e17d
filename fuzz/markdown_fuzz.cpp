// Folder notes are the user's own Markdown, written by any editor. Reading
// takes any UTF-8 text; saving what was read with no change gives back the
// very same bytes; a save of the editor's markup with one more line keeps the
// text and reads back.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "fuzz_check.h"
#include "notes/markdown.h"
#include "notes/markup_tree.h"

using corvane::fuzzing::check;
using namespace corvane;
using namespace corvane::notes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The store refuses files that are not UTF-8 before converting anything.
  if (!isValidUtf8(raw)) return 0;
  const std::string markup = markdown::toMarkup(raw);
  check(isValidUtf8(markup), "markup is UTF-8");
  check(isValidUtf8(markdown::toPlainText(raw)), "plain text is UTF-8");
  (void)markdown::titleOf(raw);

  // What the page sends back: the same tree, serialised again.
  std::string page;
  for (const auto& n : parseMarkup(markup)) page += serializeMarkup(n);
  auto unchanged = markdown::fromMarkup(page, raw, "fallback", nullptr);
  if (!markdown::isLegacyMarkup(raw)) {
    check(unchanged.has_value(), "an unchanged note saves");
    check(*unchanged == raw, "an unchanged note saves byte for byte");
  }
  auto grown = markdown::fromMarkup(page + "<div>added line</div>", raw, "fallback", nullptr);
  if (grown) check(markdown::toPlainText(*grown).find("added line") != std::string::npos, "an added line is kept");
  return 0;
}
