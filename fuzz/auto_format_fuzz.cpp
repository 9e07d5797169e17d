// Auto-format takes any copied text. The walk over its lines always ends, the
// blocks keep their shape (one title at most and only first, heading levels
// 1 to 3, list depths 0 to 3, no empty list), both renderings agree with the
// blocks, and the styled result goes through the Markdown, RTF and Word
// writers.
#include <cstdint>
#include <string_view>

#include "export/auto_format.h"
#include "export/writers.h"
#include "fuzz_check.h"

using corvane::fuzzing::check;
using namespace corvane::exports;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto blocks = AutoFormat::parse(text);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    check(b.kind != Block::Kind::Title || i == 0, "a title only first");
    if (b.kind == Block::Kind::Heading) check(b.level >= 1 && b.level <= 3, "heading level 1 to 3");
    if (b.kind == Block::Kind::List) {
      check(!b.items.empty(), "no empty list");
      for (const auto& item : b.items) check(item.level >= 0 && item.level <= 3, "list depth 0 to 3");
    }
  }
  const std::string markdown = AutoFormat::renderMarkdown(text);
  check(markdown == AutoFormat::renderMarkdownBlocks(blocks), "Markdown is the blocks'");
  check(!markdown.empty() && markdown.back() == '\n', "Markdown ends with a line break");
  const RichText rich = AutoFormat::renderRichText(text);
  const RichText fromBlocks = AutoFormat::renderBlocks(blocks);
  check(rich.string() == fromBlocks.string() && rich.runs().size() == fromBlocks.runs().size(),
        "styled text is the blocks'");
  (void)AutoFormat::richTextToMarkdown(rich);
  (void)encodeRtf(rich);
  (void)docxParts(rich);
  return 0;
}
