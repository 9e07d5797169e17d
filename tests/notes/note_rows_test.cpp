// The All notes list's rows: every visible note in the grid's order, filtered
// by name, paged, with the first line of the preview.
#include "notes/note_rows.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace corvane::notes {
namespace {

// Sets only id, name, preview and age, leaving every other field at its default. The designated
// initializers must follow the order in which Note declares its fields.
Note note(std::string id, std::string name, int64_t age, std::string preview = {}) {
  return Note{.id = std::move(id), .name = std::move(name), .preview = std::move(preview), .age = age};
}

// Returns the rows' ids in page order; each row must hold a string "id".
std::vector<std::string> ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& r : page["rows"]) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(NoteRows, EveryVisibleNoteInGridOrderFilteredAndPaged) {
  std::vector<Note> known;
  // Notes n0 to n499 get ages -1000 to -501; a smaller age sorts as more recent. n499 is pinned
  // and n0 is hidden, and "mn" and "cafe" have the largest ages, so they come last.
  for (int i = 0; i < 500; ++i) known.push_back(note("n" + std::to_string(i), "Note " + std::to_string(i), -1000 + i));
  known.push_back(note("mn", "Meeting notes", -5));
  known.push_back(note("cafe", "Café menu", -3));
  records::Settings s;
  s.pinned = {"n499"};
  s.hidden = {"n0"};

  // The arguments are the known notes, the cached previews, the settings, the name filter, the
  // offset and the page size.
  auto all = noteRowsPage(known, {}, s, "", 0, 10);
  EXPECT_EQ(all["total"], 501) << "the hidden note is not counted";
  EXPECT_EQ(ids(all)[0], "n499") << "pinned first";
  EXPECT_EQ(all["rows"][0]["pinned"], true);
  EXPECT_EQ(ids(all)[1], "n1") << "then the most recent (smallest age)";
  // The last page reaches the oldest note; paging never runs past the end.
  auto last = noteRowsPage(known, {}, s, "", 495, 10);
  // 501 visible rows starting at offset 495 leave only rows 495 to 500, which is 6 rows.
  EXPECT_EQ(last["rows"].size(), 6u);
  EXPECT_EQ(ids(last).back(), "cafe") << "the oldest (largest age) last";
  EXPECT_TRUE(noteRowsPage(known, {}, s, "", 9999, 10)["rows"].empty());
  // A negative offset still returns a full page of three rows.
  EXPECT_EQ(noteRowsPage(known, {}, s, "", -4, 3)["rows"].size(), 3u);
  EXPECT_EQ(noteRowsPage(known, {}, s, "", 0, 1000000)["rows"].size(), 501u);

  // Matching ignores case.
  EXPECT_EQ(ids(noteRowsPage(known, {}, s, "MEET", 0, 10)), std::vector<std::string>{"mn"});
  // Accents are folded, so "cafe" matches "Café", and a run of spaces only separates the words.
  EXPECT_EQ(ids(noteRowsPage(known, {}, s, "cafe  MENU", 0, 10)), std::vector<std::string>{"cafe"});
  // The names that hold both words are Note 49, 149, 249, 349, 449 and 490 to 499, which makes 1 +
  // 4 + 10 = 15.
  EXPECT_EQ(noteRowsPage(known, {}, s, "note 49", 0, 100)["total"], 15) << "every word anywhere in the name";
}

TEST(NoteRows, PreviewLineIsTheFirstNonBlankLineCut) {
  const std::string longLine(400, 'x');
  // The U+2028 separators split lines: the empty line and the spaces-only line are skipped, so
  // "First line" is the first non-blank line.
  std::vector<Note> known = {note("a", "A", -1, "\u2028  \u2028First line\u2028second"), note("b", "B", -2),
                             note("c", "C", -3)};
  // These cached previews stand in for b's and c's empty previews; c's single 400-character line
  // is longer than the row limit.
  std::vector<Note> previews = {note("b", "B", -2, "From the cache\u2028more"), note("c", "C", -3, longLine)};
  auto page = noteRowsPage(known, previews, {}, "", 0, 10);  // most recent first: c, b, a
  EXPECT_EQ(page["rows"][2]["line"], "First line");
  EXPECT_EQ(page["rows"][1]["line"], "From the cache");
  // The long line is cut to kRowLineLimit bytes.
  EXPECT_EQ(page["rows"][0]["line"].get<std::string>().size(), kRowLineLimit);
  EXPECT_EQ(page["rows"][0]["age"], -3);

  // A note the cache holds whole lends its age; the listing fills the rest.
  std::vector<Note> stubs = {note("s1", "S1", 1), note("s2", "S2", 2)};
  std::vector<std::string> asked;
  // The last argument receives the ids that have no preview yet and returns their texts in the
  // same order. The rows stay in the stubs' age order (s1 before s2), while s2's row shows the
  // cached age.
  auto listed = noteRowsPage(stubs, {note("s2", "S2", -7200, "cached line")}, {}, "", 0, 10,
                             [&asked](const std::vector<std::string>& ids) {
                               asked = ids;
                               return std::vector<std::string>{"listed line\u2028more"};
                             });
  EXPECT_EQ(asked, std::vector<std::string>{"s1"}) << "only the ids nothing else knows";
  EXPECT_EQ(listed["rows"][0]["line"], "listed line");
  EXPECT_EQ(listed["rows"][1]["line"], "cached line");
  EXPECT_EQ(listed["rows"][1]["age"], -7200);
}

}  // namespace
}  // namespace corvane::notes
