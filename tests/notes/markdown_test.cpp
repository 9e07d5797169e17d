/*
 * Tests the Markdown conversion in both directions. toMarkup renders a note file as the page's
 * markup and toPlainText gives its text. fromMarkup writes markup back, using the original file as
 * the base so untouched parts keep their bytes. Round-trip checks send markup through throughPage,
 * a parse and re-serialise as the page does, before fromMarkup, so an unchanged note must come
 * back byte-identical. corpus supplies 300 seeded notes shared by the round-trip tests, while the
 * other tests each pin one behaviour: ticking a task, title style, images handed to an ImageSink,
 * appended clips, malformed input and the spec examples.
 */
#include "notes/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "notes/markup_tree.h"
#include "testing/matchers.h"

namespace corvane::notes::markdown {
namespace {

using corvane::testing::FailedWith;
using ::testing::HasSubstr;
using ::testing::Not;

// What the page does to markup before it sends it back: parses it and
// serialises the tree again.
std::string throughPage(std::string_view markup) {
  std::string out;
  for (const auto& n : parseMarkup(markup)) out += serializeMarkup(n);
  return out;
}

// The untouched file is the base, so any byte that differs from it in the result is one the writer
// failed to keep; no image sink is given, since none of these inputs carry images.
Result<std::string> saveUnchanged(std::string_view file) {
  return fromMarkup(throughPage(toMarkup(file)), file, "fallback", nullptr);
}

// Splits after each '\n' and keeps it on its line, so "a\nb" gives "a\n" and "b", and empty text
// gives no lines. A blank line is exactly "\n", which the paragraph-change test relies on.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a line end is taken up to the end of the text: nl is set to the final
    // index so nl + 1 - at reaches it.
    if (nl == std::string_view::npos) nl = text.size() - 1;
    lines.emplace_back(text.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  return lines;
}

TEST(MarkdownRead, RendersBlocksAndVaultSyntax) {
  const struct {
    const char* file;
    const char* expected;  // a piece of the markup
  } cases[] = {
      {"# Plan\n\nSome **bold** and *it* and ~~gone~~.\n", "<div>Some <b>bold</b> and <i>it</i> and <s>gone</s>.</div>"},
      {"# Plan\n## Sub\n", "<h2>Sub</h2>"},
      {"# Plan\n- [ ] buy milk\n- [x] eggs\n",
       "<ul><li><span class=\"todo\" data-done=\"0\">☐</span> buy milk</li><li><span class=\"todo\" "
       "data-done=\"1\">☑</span> eggs</li></ul>"},
      {"# Plan\nSee [[Meeting notes|the meeting]].\n",
       "<a class=\"wikilink\" data-wikilink=\"Meeting notes\">the meeting</a>"},
      {"# Plan\n![[menu.png]]\n", "<img class=\"wiki-embed\" alt=\"menu.png\" src=\"app://local/__vault/menu.png\">"},
      {"# Plan\n![a](<img/a b.png>)\n", "src=\"app://local/__vault/img/a%20b.png\""},
      {"# Plan\n```js\nlet a = 1 < 2;\n```\n", "<pre><code class=\"language-js\">let a = 1 &lt; 2;</code></pre>"},
      {"# Plan\n| a | b |\n|---|---|\n| 1 | 2 |\n", "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td>"},
      {"# Plan\n> [!note] careful\n", "<blockquote><div>[!note] careful</div></blockquote>"},
      {"# Plan\nA #tag, ==mark== and $x$ [^1].\n", "A #tag, ==mark== and $x$ [^1]."},
      {"# Plan\nSee <https://example.com/a>.\n", "<a href=\"https://example.com/a\">https://example.com/a</a>"},
      {"# Plan\nA <span style=\"color:#d8324a\">red</span> word.\n", "<span style=\"color:#d8324a\">red</span>"},
      {"# Plan\n<script>alert(1)</script>\n", "<pre class=\"md-html\">&lt;script&gt;alert(1)&lt;/script&gt;</pre>"},
      {"---\ntags: [a]\n---\n# Plan\nbody\n", "<div>Plan</div><div>body</div>"},
  };
  // Each expected value is only a fragment of the markup; the second check holds for every case,
  // so front matter never reaches the page.
  for (const auto& c : cases) {
    std::string markup = toMarkup(c.file);
    EXPECT_THAT(markup, HasSubstr(c.expected)) << c.file;
    EXPECT_THAT(markup, Not(HasSubstr("tags:"))) << c.file;
  }
}

TEST(MarkdownRead, PlainTextKeepsTextBetweenAngleBrackets) {
  // Angle brackets that do not open a tag stay as text, an autolink loses only its brackets, and a
  // task marker stays as typed.
  EXPECT_EQ(toPlainText("# T\nif a < b and c > d then <https://x.org>\n- [ ] milk\n"),
            "T\nif a < b and c > d then https://x.org\n- [ ] milk");
  EXPECT_EQ(toPlainText("---\nk: v\n---\n# T\n**b** [[N|label]]\n"), "T\nb label");
}

// Prose is read without the parser (the listing reads every note); it must
// read as the parser reads it. A trailing comment line sends the same text
// through the parser: a comment shows nothing and ends a paragraph.
TEST(MarkdownRead, PlainProseReadsAsTheParserReadsIt) {
  const std::string bodies[] = {
      "one line\n",
      "  two   spaces inside  \n   three leading\n\n\nnext paragraph  \nhard break above\n",
      "Prices (in $) rose 12% in 2024; why? \"Quoted\", it's fine/ok {x} ^ y!\n2024 was a year\n",
      "+ plus item\n", "2) another\n", "3. third\n", "- dash\n", "text\n---\n", "text\n-\n", "para\n\n    code  \nafter\n",
      "see www.example.org and WWW.example.org\n", "UTF-8: café, проект, 会議, 🚀\n",
      "no-break\xC2\xA0space \xC2\xA0\nand\xE3\x80\x80ideographic\n", "\xEF\xBB\xBFmark first\n", "bad \xFF byte\n",
      "tab\there\n", "crlf\r\nline\r\n", "last line without end", "   \n  \n",
  };
  // Each body follows a title line, so it is read as prose rather than as the title.
  for (const std::string& body : bodies) {
    const std::string file = "# T\n" + body;
    EXPECT_EQ(toPlainText(file), toPlainText(file + "\n<!-- -->")) << body;
  }
}

TEST(MarkdownRead, LegacyMarkupFilesReadAsMarkup) {
  // Markup following a plain title line, or starting the file, counts as legacy; a Markdown
  // heading followed by an HTML block does not, and legacy text is passed through unchanged.
  EXPECT_TRUE(isLegacyMarkup("Title\n<div>line</div><div><br></div>"));
  EXPECT_TRUE(isLegacyMarkup("<div>Title</div><div>line</div>"));
  EXPECT_FALSE(isLegacyMarkup("# Title\n<div>\nan HTML block\n</div>\n"));
  EXPECT_EQ(toMarkup("Title\n<div>line</div>"), "Title\n<div>line</div>");
  EXPECT_EQ(titleOf("<div>Title</div><div>line</div>"), "Title");
}

// Notes as people write them, varied in every way the writer must keep.
std::vector<std::string> corpus() {
  const char* pieces[] = {
      "Some text with **bold**, __bold__, *em*, _em_ and `code`.\n",
      "A line\nwith a soft break and trailing spaces  \nhard break.\n",
      "* star item\n* another\n    * nested four\n",
      "+ plus item\n\n+ loose item\n",
      "1) paren list\n2) two\n",
      "- [ ] open task\n- [X] done task\n  continuation\n",
      "> [!warning] Callout\n> body of it\n>\n> more\n",
      "```python\ndef f():\n    return 1\n```\n",
      "~~~\ntilde fence\n~~~\n",
      "    indented code\n    more\n",
      "| a | b |\n|:--|--:|\n| 1 | 2 |\n| x \\| y | z |\n",
      "<div align=\"center\">\n  <b>html</b>\n</div>\n",
      "Setext heading\n==============\n",
      "***\n",
      "[ref]: https://example.com \"Title\"\nUse [ref] here.\n",
      "Footnote[^1].\n\n[^1]: The note.\n",
      "Math $a^2$ and $$\\int x$$ and ==marked== #tag [[Link#Head|label]] ![[pic.png|300]]\n",
      "Unicode: café, 日本語, emoji 🎉, rtl שלום.\n",
      "Tabs\tinside\tline and  double  spaces.\n",
      "\n\n\n",
      "Escapes: \\*not em\\* and \\[not link\\] and 2*3*4.\n",
      "Link [text](https://example.com/a_(b)) and <mailto:a@b.c> and www.example.org.\n",
      "<!-- a comment -->\n",
      "Line with trailing backslash\\\nnext\n",
  };
  // The fixed seed makes every run build the same 300 notes, so a failure names a note that can be
  // rebuilt.
  std::mt19937 rng(42);
  std::vector<std::string> notes;
  for (int n = 0; n < 300; ++n) {
    std::string text;
    // Every third note gets front matter, every fourth a plain title line, and every fifth no
    // blank line after its title; note 0 meets all of these, plus the two rules below.
    if (n % 3 == 0) text += "---\ntitle: Note " + std::to_string(n) + "\ntags: [x, y]\n---\n";
    text += n % 4 == 0 ? "Plain title " + std::to_string(n) + "\n" : "# Heading title " + std::to_string(n) + "\n";
    if (n % 5 != 0) text += "\n";
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
      text += pieces[rng() % std::size(pieces)];
      // Two draws in three add a blank line after the piece, so pieces are sometimes joined into
      // one block and sometimes kept apart.
      if (rng() % 3) text += "\n";
    }
    // Every seventh note ends without a line end, and every sixth has each '\n' turned into
    // "\r\n".
    if (n % 7 == 0 && !text.empty() && text.back() == '\n') text.pop_back();  // no final line end
    if (n % 6 == 0) text = std::regex_replace(text, std::regex("\n"), "\r\n");
    notes.push_back(std::move(text));
  }
  return notes;
}

TEST(MarkdownRoundTrip, UnchangedNotesStayByteIdentical) {
  for (const std::string& note : corpus()) {
    auto saved = saveUnchanged(note);
    ASSERT_TRUE(saved.has_value()) << saved.error() << "\n" << note;
    EXPECT_EQ(*saved, note);
  }
}

TEST(MarkdownRoundTrip, OneChangedParagraphChangesOnlyItsLines) {
  int checked = 0;
  for (const std::string& note : corpus()) {
    // Notes with CRLF endings are left out of this check.
    if (note.find("\r\n") != std::string::npos) continue;
    std::string markup = toMarkup(note);
    const std::string from = "<div>Some text with ";
    size_t at = markup.find(from);
    // Only notes containing the first corpus piece as a paragraph can be edited, which is why the
    // test requires more than 20 checked notes at the end.
    if (at == std::string::npos) continue;
    markup.replace(at, from.size(), "<div>Some CHANGED text with ");
    auto saved = fromMarkup(throughPage(markup), note, "fallback", nullptr);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // A line diff: what differs is one run of lines inside that paragraph.
    auto before = linesOf(note), after = linesOf(*saved);
    // The edit changes text inside one line, so the number of lines must stay the same.
    ASSERT_EQ(before.size(), after.size()) << *saved;
    // Trimming the shared leading and trailing lines leaves the run that differs, and that run
    // must hold no blank line, so the change stayed inside its paragraph.
    size_t first = 0, last = before.size();
    while (first < last && before[first] == after[first]) ++first;
    while (last > first && before[last - 1] == after[last - 1]) --last;
    ASSERT_LT(first, last) << *saved;
    EXPECT_THAT(after[first], HasSubstr("CHANGED"));
    for (size_t i = first; i < last; ++i) EXPECT_NE(before[i], "\n") << "a change outside the paragraph:\n" << *saved;
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

TEST(MarkdownWrite, TickingATaskChangesOnlyTheBox) {
  const std::string note = "---\na: 1\n---\n# List\n\n* [ ] one\n* [ ]   two  spaced\n* [x] three\n\nafter\n";
  std::string markup = toMarkup(note);
  // The second search starts just past the first match, so it finds the box of the second task;
  // its 13 characters are the whole data-done="0" attribute.
  size_t second = markup.find("data-done=\"0\"", markup.find("data-done=\"0\"") + 1);
  markup.replace(second, 13, "data-done=\"1\"");
  EXPECT_EQ(fromMarkup(throughPage(markup), note, "", nullptr).value(),
            "---\na: 1\n---\n# List\n\n* [ ] one\n* [x]   two  spaced\n* [x] three\n\nafter\n");
}

TEST(MarkdownWrite, NewBlocksFollowTheFileAndTypedMarkersStartBlocks) {
  const std::string note = "# Title\r\n\r\n* a\r\n";
  std::string markup = toMarkup(note) +
                       "<div>- typed item</div><div># Typed heading</div><div>2*3*4 and [x]</div>"
                       "<div>A <span style=\"color:#3346d6\">blue</span> <u>under</u></div>";
  // New blocks take the file's CRLF endings. A typed "- " or "# " starts a list item or a heading,
  // while literal * and [ are escaped so they are not read as emphasis or a link.
  auto saved = fromMarkup(markup, note, "", nullptr);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved,
            "# Title\r\n\r\n* a\r\n- typed item\r\n# Typed heading\r\n2\\*3\\*4 and \\[x\\]\r\n"
            "A <span style=\"color:#3346d6\">blue</span> <u>under</u>\r\n");
  // Read again, the colour and underline are elements, not text.
  EXPECT_THAT(toMarkup(*saved), HasSubstr("<span style=\"color:#3346d6\">blue</span> <u>under</u>"));
}

TEST(MarkdownWrite, TitleLineKeepsItsStyle) {
  // The title is rewritten in the old title's style: a heading stays a heading, a plain line stays
  // plain, and closing hashes are dropped.
  EXPECT_EQ(fromMarkup("<div>New</div><div>body</div>", "# Old\nbody\n", "", nullptr).value(), "# New\nbody\n");
  EXPECT_EQ(fromMarkup("<div>New</div><div>body</div>", "Old\nbody\n", "", nullptr).value(), "New\nbody\n");
  EXPECT_EQ(fromMarkup("<div>New</div>", "---\nk: v\n---\n## Old ##\n", "", nullptr).value(), "---\nk: v\n---\n## New\n");
  // An empty file listed under its id gains a title line only with a body.
  EXPECT_EQ(fromMarkup("<div>my-id</div>", "", "my-id", nullptr).value(), "");
  EXPECT_EQ(fromMarkup("<div>my-id</div><div>text</div>", "", "my-id", nullptr).value(), "# my-id\n\ntext\n");
}

TEST(MarkdownWrite, ImagesBecomeFilesAndTemporaryOnesAreRefused) {
  std::vector<std::string> stored;
  ImageSink sink = [&](std::string_view uri) -> Result<std::string> {
    stored.emplace_back(uri);
    return std::string("attachments/Pasted%20image%2020261213161530.png");
  };
  // The data URI goes to the sink, and the path the sink returns becomes the image reference in
  // the file.
  auto saved = fromMarkup("<div>T</div><div><img src=\"data:image/png;base64,AAAA\"></div>", "# T\n", "", sink);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, "# T\n![](attachments/Pasted%20image%2020261213161530.png)\n");
  EXPECT_EQ(stored.size(), 1u);
  // When the file is read again, the stored relative path is served under the vault prefix.
  EXPECT_THAT(toMarkup(*saved), HasSubstr("src=\"app://local/__vault/attachments/Pasted%20image%2020261213161530.png\""));

  // A blob address cannot be turned into a file, so the save fails with a message that asks for
  // the image to be pasted again.
  EXPECT_THAT(fromMarkup("<div>T</div><div><img src=\"blob:app://local/1-2\"></div>", "# T\n", "", sink),
              FailedWith("An image in this note has only a temporary address and cannot be saved; paste it again."));
}

TEST(MarkdownWrite, AppendsClipsAsMarkdownBlocks) {
  auto appended = appendMarkup("# Raw Clips\nold clip",
                               "<div>A <b>quoted</b> line</div><div><a href=\"https://ex.org/p\">Source page</a></div>",
                               nullptr);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  // A clip is separated from the old text by a blank line, and its bold and link are written as
  // Markdown syntax.
  EXPECT_EQ(*appended, "# Raw Clips\nold clip\n\nA **quoted** line\n[Source page](https://ex.org/p)\n");
  // A note an earlier version wrote as markup becomes Markdown as it is appended to.
  EXPECT_EQ(appendMarkup("Clips\n<div>one</div><div><b>two</b></div>", "<div>three</div>", nullptr).value(),
            "Clips\n\none\n**two**\n\nthree\n");
  // With an empty body, a new note is only its heading line.
  EXPECT_EQ(newNoteText("Shopping", "", nullptr).value(), "# Shopping\n");
}

TEST(MarkdownBadInput, IsShownAndKept) {
  // The inputs include unclosed front matter, an unbalanced fence, a one-mebibyte line, an embed
  // path containing "..", an unclosed HTML block and CRLF endings; each must render something and
  // save back unchanged.
  const std::string inputs[] = {
      "---\nnever: closes\n# T\nbody\n",
      "# T\n```\nunbalanced fence\n\nmore\n",
      "# T\n" + std::string(1 << 20, 'x') + "\n",
      "# T\n[[missing note]] and ![[../../etc/passwd.png]]\n",
      "# T\n<div>\n<p>html block\n",
      "# T\r\nCRLF\r\n\r\n- a\r\n",
  };
  for (const auto& in : inputs) {
    EXPECT_FALSE(toMarkup(in).empty());
    auto saved = saveUnchanged(in);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, in);
  }
}

// The CommonMark and GFM examples that Debian's cmark-gfm ships: each reads
// without a crash and, saved unchanged, stays byte-identical.
TEST(MarkdownSpecExamples, ReadAndRoundTrip) {
  // The decompressed spec is read from a gzip pipe; if the file is absent, the output stays short
  // and the size check below fails with a hint.
  FILE* p = ::popen("gzip -dc /usr/share/doc/cmark-gfm/spec.txt.gz 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string spec;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) spec.append(buf, n);
  ::pclose(p);
  ASSERT_GT(spec.size(), 100000u) << "the cmark-gfm package (scripts/debian-packages.txt) ships the examples";
  const std::string fence(32, '`');
  size_t at = 0;
  int examples = 0;
  while ((at = spec.find(fence + " example", at)) != std::string::npos) {
    // The Markdown part starts on the line after the opening fence and ends at the "\n.\n"
    // separator. The search begins at start - 1 so that an empty part, where the separator
    // directly follows the fence line, gives dot == start - 1 and an empty md. Example: for the
    // part "a\n", dot is the index of that '\n', and the length dot + 1 - start is 2.
    size_t start = spec.find('\n', at) + 1;
    size_t dot = spec.find("\n.\n", start - 1);
    at = spec.find(fence, dot);
    std::string md = spec.substr(start, dot + 1 - start);
    // Each occurrence of that three-byte sequence is replaced with a tab before the example is
    // used.
    for (size_t t; (t = md.find("\xE2\x86\x92")) != std::string::npos;) md.replace(t, 3, "\t");
    const std::string file = "# Example\n" + md;
    EXPECT_FALSE(toMarkup(file).empty());
    (void)toPlainText(file);
    auto saved = saveUnchanged(file);
    ASSERT_TRUE(saved.has_value()) << saved.error() << "\n" << md;
    EXPECT_EQ(*saved, file) << md;
    ++examples;
  }
  // The count guards against the scan matching few or no examples, which would let the loop pass
  // without testing anything.
  EXPECT_GT(examples, 600);
}

}  // namespace
}  // namespace corvane::notes::markdown
