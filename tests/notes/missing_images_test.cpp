// Media health for a Markdown folder: images a note shows that are not where
// it says, found as the page would load them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "media/web_scheme_handler.h"
#include "notes/file_store.h"
#include "notes/markdown.h"
#include "notes/note_store.h"
#include "testing/temp_home.h"

namespace corvane::notes {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::FieldsAre;

// Paths come back percent-decoded, as the page requests them. Both `![alt](path)` and `![[name]]`
// embeds are included. Remote URLs, embeds of other notes and anything inside a fenced code block
// are left out, and "&" is kept as written.
TEST(FolderImagePaths, ListsLocalImagesAsThePageAsksForThem) {
  // Each case pairs note text with the image paths expected from it.
  const struct {
    const char* text;
    std::vector<std::string> paths;
  } cases[] = {
      {"# T\n\nno images at all\n", {}},
      {"# T\n\n![a](pics/a.png) and ![[b c.png]]\n", {"pics/a.png", "b c.png"}},
      {"# T\n\n![x](my%20pic.png)\n", {"my pic.png"}},
      {"# T\n\n![r](https://example.com/r.png) ![[Other note]]\n", {}},
      {"# T\n\n```\n![code](not-an-image.png)\n```\n", {}},
      {"# T\n\n![amp](a&b.png)\n", {"a&b.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown::folderImagePaths(c.text), c.paths) << c.text;
}

// Only the two references whose files are absent count. An image in `attachments/` is found, and a
// remote URL is never checked. Results are ordered by note id, so "lost" comes before "trip".
TEST(MissingNoteImages, CountsEveryBrokenReferenceAndNothingElse) {
  corvane::testing::TempHome home;
  const fs::path vault = home.path() / "vault";
  home.write("vault/attachments/here.png", "png");
  home.write("vault/my pic.png", "png");
  home.write("vault/trip.md", "# Trip\n\n![[here.png]] ![[gone.png]]\n\n![ok](my%20pic.png)\n");
  home.write("vault/plain.md", "# Plain\n\njust words\n");
  home.write("vault/lost.md", "# Lost\n\n![x](old/lost.jpg)\n\n![r](https://example.com/r.png)\n");
  auto store = std::make_shared<FileStore>(vault);

  // `missingNoteImages` takes a store getter and returns a callable, which is invoked at once
  // here.
  auto missing = missingNoteImages([&] { return std::static_pointer_cast<NoteStore>(store); })();
  ASSERT_EQ(missing.size(), 2u);
  // Fields are the note id, the note title and the path as the note wrote it.
  EXPECT_THAT(missing[0], FieldsAre("lost", "Lost", "old/lost.jpg"));
  EXPECT_THAT(missing[1], FieldsAre("trip", "Trip", "gone.png"));
}

}  // namespace
}  // namespace corvane::notes
