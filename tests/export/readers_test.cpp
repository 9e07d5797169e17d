/*
 * Tests the HTML, RTF and plain text readers that turn a selection into RichText runs for export.
 * Each test feeds a literal document and checks both the flattened text and the styles on
 * individual runs, and the first HTML test also converts the result to Markdown. The refusal tests
 * fix the exact user-facing messages for input that is too large, too deeply nested or unreadable.
 * Where hostile markup can be read at bounded cost, it is accepted instead.
 */
#include "export/readers.h"

#include <gtest/gtest.h>

#include "export/auto_format.h"
#include "testing/matchers.h"

namespace corvane::exports {
namespace {

using corvane::testing::FailedWith;
using corvane::testing::IsOk;

TEST(HtmlReader, KeepsContentAndStyleDropsScriptsAndRemoteImages) {
  // One document covers dropped head content and script, whitespace collapse outside pre, list
  // bullets and numbering, a remote and an inline image, and a display:none div.
  auto rt = readHtml(
      "<html><head><title>T</title><style>p{color:red}</style></head><body>"
      "<h1>Heading</h1><script>alert(1)</script>"
      "<p>Some <b>bold</b> and <i>italic</i>   text\n with <a href=\"https://x.org\">a link</a>.</p>"
      "<ul><li>one</li><li>two<ol><li>inner</li></ol></li></ul>"
      "<p>pic <img src=\"https://tracker.example/p.png\"><img src=\"data:image/png;base64,iVBORw0KGgo=\"></p>"
      "<pre>  keep\n  spaces</pre><div style=\"display:none\">hidden</div></body></html>");
  ASSERT_THAT(rt, IsOk());
  // The inline image becomes kAttachmentChar, the remote image leaves nothing, and the hidden
  // div's text is absent.
  EXPECT_EQ(rt->string(),
            "Heading\nSome bold and italic text with a link.\n\xE2\x80\xA2\tone\n\xE2\x80\xA2\ttwo\n1.\tinner\npic " +
                std::string(kAttachmentChar) + "\n  keep\n  spaces");
  for (const auto& run : rt->runs()) EXPECT_TRUE(run.style.paragraph) << "no paragraph style on '" << run.text << "'";
  const auto& runs = rt->runs();
  // The first run is the h1 heading, read as bold at size 24.
  EXPECT_EQ(runs[0].style.size, 24);
  EXPECT_TRUE(runs[0].style.bold());
  bool sawBold = false, sawLink = false, sawImage = false;
  for (const auto& r : runs) {
    sawBold |= r.text == "bold" && r.style.bold();
    sawLink |= r.text == "a link" && r.style.link == "https://x.org";
    // The inline image is recognised by its decoded bytes starting with the PNG signature.
    sawImage |= r.style.attachment && r.style.attachment->bytes.starts_with("\x89PNG");
  }
  EXPECT_TRUE(sawBold);
  EXPECT_TRUE(sawLink);
  EXPECT_TRUE(sawImage);
  int attachments = 0;
  for (const auto& r : runs) attachments += r.style.attachment != nullptr;
  EXPECT_EQ(attachments, 1) << "the line break after an image is text";
  // The bold run, link and nested ordered list must come back as Markdown syntax, with the inner
  // list indented two spaces.
  std::string md = AutoFormat::richTextToMarkdown(*rt);
  EXPECT_NE(md.find("**bold**"), std::string::npos) << md;
  EXPECT_NE(md.find("[a link](https://x.org)"), std::string::npos) << md;
  EXPECT_NE(md.find("\n- one\n- two\n  1. inner\n"), std::string::npos) << md;
}

TEST(HtmlReader, ListItemsWithParagraphsAndTables) {
  auto rt = readHtml("<ul><li><p>first</p></li><li></li><li>third</li></ul>"
                     "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><td>d</td></tr></table>");
  ASSERT_THAT(rt, IsOk());
  // An empty list item still gets its bullet and tab; cells are joined by tabs and rows by
  // newlines, with th treated like td.
  EXPECT_EQ(rt->string(), "\xE2\x80\xA2\tfirst\n\xE2\x80\xA2\t\n\xE2\x80\xA2\tthird\na\tb\nc\td");
}

TEST(HtmlReader, RefusesWhatItCannotReadSafely) {
  // One byte over kMaxHtmlBytes is refused.
  EXPECT_THAT(readHtml(std::string(kMaxHtmlBytes + 1, 'a')), FailedWith("The selection is too large to export."));
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  EXPECT_THAT(readHtml(deep), FailedWith("The selection is nested too deeply to export."));
  // Unclosed paragraphs and list items are closed by the parser, not nesting.
  std::string flat;
  for (int i = 0; i < 5000; ++i) flat += "<p>x<li>y";
  EXPECT_THAT(readHtml(flat), IsOk());
  // Invalid bytes are each replaced by the replacement character rather than failing the read.
  auto broken = readHtml("<p>caf\xE9 \xFF</p>");
  ASSERT_THAT(broken, IsOk());
  EXPECT_EQ(broken->string(), "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

// Hostile shapes that cost the parser quadratic time or the writers
// gigabytes: many attributes on one element, a small PNG claiming a huge
// picture, tags that never close.
TEST(HtmlReader, BoundsWhatHostileMarkupCanCost) {
  // Past 256 attributes an element's further attributes are not read (the
  // parser checks each new one against all before it).
  std::string many = "<p><span";
  // The style attribute comes after 200,000 others, far beyond the 256 read, so its bold must not
  // apply.
  for (int i = 0; i < 200000; ++i) many += " a" + std::to_string(i) + "=\"v\"";
  many += " style=\"font-weight:bold\">late style</span> <b id=\"x\" title='a > b' class=c>bold</b></p>";
  auto read = readHtml(many);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->string(), "late style bold");
  for (const auto& r : read->runs()) {
    if (r.text.starts_with("late")) {
      EXPECT_FALSE(r.style.bold()) << "the 200,001st attribute was read";
    }
    // The b tag mixes double-quoted, single-quoted and unquoted values with a '>' inside quotes,
    // so the tag must end only at the real closing '>'.
    if (r.text == "bold") {
      EXPECT_TRUE(r.style.bold()) << "a quoted '>' ended the tag early";
    }
  }
  // A few attributes, including a style among them, still apply.
  auto few = readHtml("<span a=1 b='2' c style=\"font-weight:bold\">few</span>");
  ASSERT_THAT(few, IsOk());
  EXPECT_TRUE(few->runs().at(0).style.bold());

  // A PNG header claiming 30000×30000 pixels (3.6 GB decoded) is left out, and said so.
  std::string png = "<p>before <img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAdTAAAHUwCAYAAAA=\"> after</p>";
  auto huge = readHtml(png);
  ASSERT_THAT(huge, IsOk());
  // The image is replaced by a bracketed note giving its size, and no run keeps an attachment.
  EXPECT_EQ(huge->string(), "before [image of 30000×30000 pixels left out: too large] after");
  for (const auto& r : huge->runs()) EXPECT_FALSE(r.style.attachment);

  // An inline image's payload may be wrapped over lines; one with anything
  // else in it is left out, as a browser would show none.
  auto attachmentsIn = [](std::string_view payload) {
    auto doc = readHtml("<p>x<img src=\"data:image/png;base64," + std::string(payload) + "\"></p>");
    int count = 0;
    for (const auto& r : doc->runs()) count += r.style.attachment && r.style.attachment->bytes.starts_with("\x89PNG");
    return count;
  };
  // Line breaks and indentation inside the payload are accepted, with or without padding; a '*' or
  // a percent escape drops the image.
  EXPECT_EQ(attachmentsIn("iVBORw0K\n  Ggo="), 1);
  EXPECT_EQ(attachmentsIn("iVBORw0K\r\nGgo"), 1);
  EXPECT_EQ(attachmentsIn("iVBORw0K*Ggo="), 0);
  EXPECT_EQ(attachmentsIn("iVBORw0K%20Ggo="), 0);

  // Half a million tags and no '>': the nesting check reads them in one pass.
  std::string open;
  for (int i = 0; i < 500000; ++i) open += "<a";
  EXPECT_THAT(readHtml(open), FailedWith("The selection is nested too deeply to export."));
}

TEST(RtfReader, ReadsGroupsEscapesFieldsAndSkipsPictures) {
  auto rt = readRtf(
      "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fmodern Courier New;}}"
      "{\\colortbl;\\red255\\green0\\blue0;}"
      "{\\*\\generator Writer;}\\pard\\sa200 Plain {\\b bold} {\\i\\cf1 red} caf\\'e9 \\u8364? euro\\par "
      "{\\f1\\fs20 mono}{\\pict\\pngblip 89504e47}\\line "
      "{\\field{\\*\\fldinst{HYPERLINK \"https://example.org\"}}{\\fldrslt{\\ul site}}} end\\par}");
  ASSERT_THAT(rt, IsOk());
  EXPECT_EQ(rt->string(), "Plain bold red caf\xC3\xA9 \xE2\x82\xAC euro\nmono\nsite end");
  bool bold = false, red = false, mono = false, link = false;
  for (const auto& r : rt->runs()) {
    bold |= r.text == "bold" && r.style.bold();
    // \cf1 is the first real entry of the color table, since entry 0 is empty; red255 green0 blue0
    // scaled to 0..1 gives this color.
    red |= r.text == "red" && r.style.italic && r.style.color == Color{1, 0, 0, 1};
    // \fs counts half-points, so \fs20 gives size 10, and the \fmodern font maps to the monospaced
    // role.
    mono |= r.text.starts_with("mono") && r.style.font == FontRole::Monospaced && r.style.size == 10;
    link |= r.text == "site" && r.style.link == "https://example.org" && r.style.underline;
  }
  EXPECT_TRUE(bold);
  EXPECT_TRUE(red);
  EXPECT_TRUE(mono);
  EXPECT_TRUE(link);
  // \sa200 is in twips, and 200 twips are 10 points.
  EXPECT_EQ(rt->runs().front().style.paragraph->spacingAfter, 10);
}

TEST(RtfReader, RefusesDeepNestingAndNonRtf) {
  std::string deep = "{\\rtf1 ";
  for (int i = 0; i < 10000; ++i) deep += "{";
  // 10,000 open groups exceed the depth limit.
  EXPECT_THAT(readRtf(deep), FailedWith("The rich text is nested too deeply to export."));
  EXPECT_THAT(readRtf("plain"), FailedWith("The rich text could not be read."));
  EXPECT_THAT(readRtf("{\\rtf1 unterminated \\u"), IsOk());
  // \bin4 skips the next four bytes, '}{x}', as data. The 'b' still belongs to the ignored \*
  // group, the following '}' closes it, and only 'a' and 'c' remain.
  auto binary = readRtf("{\\rtf1 a{\\*\\blob\\bin4 }{x}b}c}");
  ASSERT_THAT(binary, IsOk());
  EXPECT_EQ(binary->string(), "ac");
}

TEST(PlainTextReader, RepairsInvalidUtf8) {
  RichText rt = readPlainText("ok \xC3");
  EXPECT_EQ(rt.string(), "ok \xEF\xBF\xBD");
  // Plain text runs use size 12.
  EXPECT_EQ(rt.runs()[0].style.size, 12);
}

}  // namespace
}  // namespace corvane::exports
