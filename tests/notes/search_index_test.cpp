#include "notes/search_index.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <random>
#include <set>

#include "core/text.h"
#include "notes/markup.h"

namespace corvane::notes {
namespace {

// Folding done the slow, obvious way over the whole string: the per-code-point
// path with its memo must give the same text.
std::string referenceFold(const std::string& text) {
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(error);
  icu::UnicodeString s = nfd->normalize(icu::UnicodeString::fromUTF8(text), error);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

TEST(FoldTest, RemovesCaseAndDiacriticsButKeepsSpacingMarks) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Café", "cafe"},
      {"Cafe\xCC\x81", "cafe"},  // e + combining acute
      {"ÉCOLE Über", "ecole uber"},
      {"Straße", "strasse"},
      {"İstanbul", "istanbul"},
      {"ΆΛΦΑ", "αλφα"},
      {"Москва Ёлка", "москва елка"},
      {"東京 会議", "東京 会議"},
      // Devanagari: the spacing vowel signs ि and ा (Mc) stay; the
      // non-spacing sign े and the anusvara (Mn) go.
      {"किताबें", "किताब"},
      {"@AZ[`az{", "@az[`az{"},
      {"MiXeD CaSe AcRoSs EiGhT ByTe BlOcKs", "mixed case across eight byte blocks"},
      {"", ""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
}

TEST(FoldTest, MatchesWholeStringNormalisationOnMixedText) {
  const std::string sample =
      "Ärger über Öl, naïve coöperation, Ångström, ﬁnal ligature, Ǆemal, "
      "ΌΣΟΣ ᾳ, Ελληνικά, Привет мир, Ĳssel, Ⅻ, ｆｕｌｌ ｗｉｄｔｈ, 한국어 텍스트, "
      "ভাষা, தமிழ், ไทย, עִבְרִית, العَرَبِيَّة, "
      "emoji 😀 and combining a\xCC\x80\xCC\x81 o\xCC\x88";
  EXPECT_EQ(fold(sample), referenceFold(sample));
  // Twice, so the second pass runs from the memo.
  EXPECT_EQ(fold(sample), referenceFold(sample));
}

TEST(FoldTest, DifferencesGiveThePlainTextBackExactly) {
  std::mt19937 rng(3);
  const std::vector<std::string> pieces = {"Ab", "c", "É", "é", "Ǆ", "ﬁ", "ẞ", "ß", "Привет", "ΌΣ", "会議",
                                           "a\xCC\x80", "\xCC\x81", "\xFF", "\xE4\xBC", "\xEF\xBF\xBD",
                                           "😀", "\n", " ", "ABCDEFGHIJ", "x"};
  // Half the rounds stay valid UTF-8 (the first 13 pieces are invalid or not);
  // every way of writing the differences must be met.
  std::set<char> forms;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (size_t k = rng() % 30; k > 0; --k) {
      const std::string& piece = pieces[rng() % pieces.size()];
      if (round % 2 == 0 && !isValidUtf8(piece)) continue;
      text += piece;
    }
    const FoldedText f = foldKeepingDifferences(text);
    EXPECT_EQ(f.folded, fold(text)) << text;
    EXPECT_EQ(unfold(f.folded, f.differences), text) << text;
    if (!f.differences.empty()) forms.insert(f.differences[0]);
  }
  EXPECT_EQ(forms, (std::set<char>{'c', 'd', 'f'}));
  // Text that folds to itself keeps nothing aside.
  EXPECT_TRUE(foldKeepingDifferences("already folded, cafe").differences.empty());
  EXPECT_EQ(makeIndexedBody("Ärger\nÜber", 1, "", 4000)->text(), "Ärger\nÜber");
}

TEST(ContainsTextTest, AgreesWithPlainFindAcrossBlockBoundaries) {
  std::mt19937 rng(7);
  const std::string alphabet = "abcabzq\xC3\xA9\xD0\xB0\xE4\xBC\x9A ";
  for (int round = 0; round < 400; ++round) {
    std::string hay;
    const size_t n = rng() % 300;
    for (size_t i = 0; i < n; ++i) hay += alphabet[rng() % alphabet.size()];
    std::string needle;
    const size_t k = 1 + rng() % 6;
    if (!hay.empty() && rng() % 2 == 0) {
      size_t at = rng() % hay.size();
      needle = hay.substr(at, k);
    } else {
      for (size_t i = 0; i < k; ++i) needle += alphabet[rng() % alphabet.size()];
    }
    const bool found = hay.find(needle) != std::string::npos;
    EXPECT_EQ(containsText(hay, needle), found) << hay << " / " << needle;
    // The byte-pair prefilter may let a text through, never turn a match away.
    if (found) {
      EXPECT_TRUE(BytePairSet(hay).mayContain(TextFinder(needle))) << hay << " / " << needle;
    }
  }
  // A match in the very last bytes, after the wide loop stops.
  std::string tail(200, 'x');
  tail += "needle";
  EXPECT_TRUE(containsText(tail, "needle"));
  EXPECT_FALSE(containsText(tail, "needles"));
  EXPECT_TRUE(containsText(tail, ""));
  EXPECT_FALSE(BytePairSet(tail).mayContain(TextFinder("zebra")));
}

TEST(SearchScoreTest, WordsAreRunsOfLettersAndNumbers) {
  EXPECT_TRUE(hasWordStartingWith("weekly plan-meeting", "meet"));
  EXPECT_TRUE(hasWordStartingWith("q3 plan", "q3"));
  EXPECT_FALSE(hasWordStartingWith("replanning", "plan"));
  EXPECT_FALSE(hasWordStartingWith("plan-meeting", "plan-"));
  EXPECT_TRUE(hasWordStartingWith("über·café", "café"));
}

// ---- searchNotes over a snapshot

Note stub(std::string id, std::string name, int64_t age, std::string preview = {}) {
  Note n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.age = age;
  n.preview = std::move(preview);
  return n;
}

class SearchFixture : public ::testing::Test {
 protected:
  void listNames(const std::vector<Note>& notes) {
    NameList names;
    for (const auto& n : notes) names.push_back(makeIndexedName(n));
    index.replaceNames(std::move(names), -1'000'000'000'000);
  }
  void putBody(const std::string& id, const std::string& text, int64_t age, const std::string& name) {
    index.putBodies({{id, makeIndexedBody(text, age, name, 4000)}});
  }
  std::vector<std::string> ids(std::string_view query, size_t limit = 40) {
    std::vector<std::string> out;
    for (const auto& n : searchNotes(SearchSnapshot{index.names(), index.bodies(), cached}, query, limit))
      out.push_back(n.id);
    return out;
  }
  SearchIndex index;
  CachedListPtr cached;
};

TEST_F(SearchFixture, FindsByFoldedNameAndBodyWithEveryToken) {
  listNames({stub("c", "Café", 1), stub("p", "Plan for Q3", 2), stub("x", "Other", 3)});
  putBody("p", "Plan for Q3\nAgenda: the Meeting on Monday", 2, "Plan for Q3");
  EXPECT_EQ(ids("cafe"), std::vector<std::string>{"c"});
  EXPECT_EQ(ids("CAFÉ"), std::vector<std::string>{"c"});
  EXPECT_EQ(ids("plan meeting"), std::vector<std::string>{"p"});
  EXPECT_TRUE(ids("plan nothing").empty());
  EXPECT_TRUE(ids("   ").empty());
}

TEST_F(SearchFixture, RanksExactThenPrefixThenWordThenContainsThenAge) {
  listNames({stub("contains", "Replanning", 1), stub("word", "Weekly plan", 5), stub("prefix", "Plan ahead", 9),
             stub("exact", "plan", 20), stub("word-newer", "Monthly plan", 4)});
  EXPECT_EQ(ids("Plan"), (std::vector<std::string>{"exact", "prefix", "word-newer", "word", "contains"}));
}

TEST_F(SearchFixture, PreviewMatchesAddTenPerToken) {
  listNames({stub("a", "Groceries", 1, "buy milk"), stub("b", "Groceries", 2, "buy milk and bread")});
  // Same name score; b's preview holds both tokens.
  EXPECT_EQ(ids("groceries bread"), std::vector<std::string>{"b"});
  EXPECT_EQ(ids("milk"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids("buy bread"), std::vector<std::string>{"b"});
}

TEST_F(SearchFixture, ReturnsAtMostTheLimitBestFirst) {
  std::vector<Note> notes;
  for (int i = 0; i < 60; ++i) notes.push_back(stub("n" + std::to_string(i), "report " + std::to_string(i), i));
  notes.push_back(stub("best", "report", 100));
  listNames(notes);
  auto found = ids("report");
  ASSERT_EQ(found.size(), 40u);
  EXPECT_EQ(found[0], "best");
  EXPECT_EQ(found[1], "n0");
  EXPECT_EQ(found[39], "n38");
}

// The ranking may take a word found in the body for one in the card preview
// derived from it; on random bodies (titles kept or dropped, line ends, tabs,
// replacement characters) it must order exactly as scoring the preview does.
TEST_F(SearchFixture, RankingMatchesScoringThePreviewItself) {
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"ab", "ba", "Ab", "c", " ", "\n", "\r\n", "\t", "\uFFFC", "\u2028", "é", "б"};
  for (int round = 0; round < 60; ++round) {
    SearchIndex fresh;
    index = std::move(fresh);
    std::vector<Note> notes;
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < 12; ++i) {
      std::string name = rng() % 2 ? "ab" : "c b";
      std::string text = rng() % 2 ? name + "\n" : std::string();
      for (int k = 0; k < 12; ++k) text += pieces[rng() % pieces.size()];
      notes.push_back(stub("n" + std::to_string(i), name, static_cast<int64_t>(rng() % 4)));
      bodies[notes.back().id] = text;
    }
    listNames(notes);
    for (const auto& n : notes) putBody(n.id, bodies[n.id], n.age, n.name);
    for (const std::string query : {"ab", "b a", "ba c", "é", "ab\tba", "b", "b\na", "a\r\nb", "b\u2028a"}) {
      auto found = searchNotes(SearchSnapshot{index.names(), index.bodies(), nullptr}, query, 40);
      const std::string fq = fold(query);
      const auto tokens = queryTokens(fq);
      std::vector<std::pair<int64_t, int64_t>> keys;
      for (const auto& n : found)
        keys.emplace_back(-searchScore(fold(n.name), fq, tokens, fold(previewText(bodies[n.id], n.name))), n.age);
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "round " << round << " query " << query;
      for (const auto& n : found) EXPECT_EQ(n.preview, previewText(bodies[n.id], n.name));
    }
  }
}

TEST_F(SearchFixture, CachedNotesSupplyPreviewsAndBodiesFillEmptyOnes) {
  listNames({stub("a", "Alpha", 1), stub("b", "Beta", 2)});
  Note cachedA = stub("a", "Alpha", 1, "from the grid");
  cachedA.images = {"app://local/__thumb/x.png"};
  cached = makeCachedList({cachedA});
  putBody("b", "Beta\nsecond line\nthird", 2, "Beta");
  auto found = searchNotes(SearchSnapshot{index.names(), index.bodies(), cached}, "a", 40);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "a");
  EXPECT_EQ(found[0].preview, "from the grid");
  EXPECT_EQ(found[0].images, cachedA.images);
  EXPECT_EQ(found[1].preview, "second line\u2028third");
  // The cached preview is searched when a note has no body text.
  EXPECT_EQ(ids("grid"), std::vector<std::string>{"a"});
}

TEST_F(SearchFixture, SearchesTheCachedListBeforeTheFirstNameRefresh) {
  cached = makeCachedList({stub("a", "Café au lait", 1, "morning"), stub("b", "Tea", 2)});
  EXPECT_EQ(ids("cafe"), std::vector<std::string>{"a"});
  EXPECT_EQ(ids("morning"), std::vector<std::string>{"a"});
}

TEST_F(SearchFixture, BodyTextIsCappedAtFourThousandCodePoints) {
  listNames({stub("a", "Long", 1)});
  std::string text(3999, 'x');
  text += "é" + std::string("tail-beyond-the-cap");
  putBody("a", text, 1, "Long");
  EXPECT_EQ(ids("xe"), std::vector<std::string>{"a"});
  EXPECT_TRUE(ids("tail").empty());
}

TEST_F(SearchFixture, NameRefreshDropsChangedBodiesAndKeepsRecentNotes) {
  const int64_t now = -1'768'478'400;
  listNames({stub("a", "A", 10), stub("b", "B", 11)});
  putBody("a", "A\nalpha body", 10, "A");
  putBody("b", "B\nbeta body", 11, "B");
  index.putNameFront(makeIndexedName(stub("new", "Fresh", now + 5)));
  putBody("new", "Fresh\nfresh body", now + 5, "Fresh");

  // The store lists b with a new age and does not list the new note yet.
  NameList fresh{makeIndexedName(stub("a", "A", 10)), makeIndexedName(stub("b", "B", 12))};
  index.replaceNames(std::move(fresh), now);
  EXPECT_NE(index.body("a"), nullptr);
  EXPECT_EQ(index.body("b"), nullptr);
  EXPECT_NE(index.body("new"), nullptr);
  EXPECT_NE(index.name("new"), nullptr);

  // Two minutes later it is no longer recent and goes.
  index.replaceNames({makeIndexedName(stub("a", "A", 10))}, now - 121);
  EXPECT_EQ(index.name("new"), nullptr);
  EXPECT_EQ(index.body("new"), nullptr);
}

TEST_F(SearchFixture, RenameAndRemoveKeepOlderSnapshotsIntact) {
  listNames({stub("a", "Old title", 1)});
  putBody("a", "Old title\nbody", 1, "Old title");
  SearchSnapshot before{index.names(), index.bodies(), cached};
  index.rename("a", "New title");
  EXPECT_EQ(ids("new"), std::vector<std::string>{"a"});
  index.remove("a");
  EXPECT_TRUE(ids("body").empty());
  // A search that took its snapshot earlier still sees the old index whole.
  auto old = searchNotes(before, "old body", 40);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].name, "Old title");
}

TEST_F(SearchFixture, PreparedNamesGoInOnlyOverThePiecesTheyWereMadeFrom) {
  listNames({stub("a", "A", 1), stub("b", "B", 2)});
  putBody("a", "A\nalpha", 1, "A");
  putBody("b", "B\nbeta", 2, "B");
  // b is gone from the listing; an edit stores a new body for a meanwhile.
  const int64_t kLongAgo = -1'000'000'000'000;
  auto update = SearchIndex::prepareNames(index.names(), index.bodies(), {makeIndexedName(stub("a", "A", 1))}, kLongAgo);
  putBody("a", "A\nedited", 1, "A");
  EXPECT_FALSE(index.installNames(std::move(update)));
  EXPECT_NE(index.name("b"), nullptr);
  EXPECT_EQ(ids("edited"), std::vector<std::string>{"a"});

  update = SearchIndex::prepareNames(index.names(), index.bodies(), {makeIndexedName(stub("a", "A", 1))}, kLongAgo);
  EXPECT_TRUE(index.installNames(std::move(update)));
  EXPECT_EQ(index.name("b"), nullptr);
  EXPECT_EQ(index.body("b"), nullptr);
  EXPECT_EQ(ids("edited"), std::vector<std::string>{"a"});
}

// Copies share shards: a change to a new copy must never show in the map it
// was copied from, nor in older copies a search may still hold.
TEST(BodyMapTest, CopiesAreIndependentSnapshots) {
  std::mt19937 random(7);
  auto body = [](int n) { return makeIndexedBody("text " + std::to_string(n), n, "", SIZE_MAX); };
  std::vector<std::shared_ptr<const BodyMap>> maps{std::make_shared<const BodyMap>()};
  std::vector<std::map<std::string, int64_t>> expected{{}};
  for (int step = 0; step < 400; ++step) {
    // Copy some earlier snapshot, not only the latest.
    const size_t from = random() % maps.size();
    auto next = std::make_shared<BodyMap>(*maps[from]);
    auto model = expected[from];
    for (int k = 0; k < 20; ++k) {
      const std::string id = "n" + std::to_string(random() % 3000);
      if (random() % 4 == 0) {
        EXPECT_EQ(next->erase(id), model.erase(id) == 1);
      } else {
        next->put(id, body(step));
        model[id] = step;
      }
    }
    maps.push_back(std::move(next));
    expected.push_back(std::move(model));
  }
  for (size_t m = 0; m < maps.size(); ++m) {
    const BodyMap& map = *maps[m];
    std::map<std::string, int64_t> seen;
    map.forEach([&](const std::string& id, const IndexedBodyPtr& b) { seen[id] = b->age; });
    ASSERT_EQ(seen, expected[m]) << "snapshot " << m;
    ASSERT_EQ(map.size(), expected[m].size());
    for (const auto& [id, age] : expected[m]) ASSERT_EQ(map.get(id)->age, age);
    EXPECT_EQ(map.get("absent"), nullptr);
  }
}

// A start puts a whole saved index in at once, on two threads: the map must
// hold what storing each entry in turn holds (a later entry of an id wins),
// and stay a snapshot its copies cannot change.
TEST(BodyMapTest, AMapBuiltAtOnceEqualsOneFilledEntryByEntry) {
  auto body = [](int n) { return makeIndexedBody("text " + std::to_string(n), n, "", SIZE_MAX); };
  std::vector<std::pair<std::string, IndexedBodyPtr>> entries;
  BodyMap filled;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = "n" + std::to_string(i % 3700);
    entries.emplace_back(id, body(i));
    filled.put(id, entries.back().second);
  }
  auto built = BodyMap::built(entries);
  auto contents = [](const BodyMap& map) {
    std::map<std::string, int64_t> out;
    map.forEach([&](const std::string& id, const IndexedBodyPtr& b) { out[id] = b->age; });
    return out;
  };
  EXPECT_EQ(contents(*built), contents(filled));
  EXPECT_EQ(built->size(), filled.size());
  EXPECT_EQ(built->get("n5")->age, 3705);

  auto copy = std::make_shared<BodyMap>(*built);
  copy->put("n1", body(-1));
  EXPECT_TRUE(copy->erase("n2"));
  EXPECT_EQ(built->get("n1")->age, 3701);
  EXPECT_NE(built->get("n2"), nullptr);
  EXPECT_EQ(BodyMap::built({})->size(), 0u);
}

// ---- the trigram index

// Search with a trigram index built now must answer exactly as a scan.
class TrigramFixture : public SearchFixture {
 protected:
  void buildGrams() {
    index.setGrams(std::make_shared<const TrigramIndex>(index.bodies()->values()), index.gramsStale());
  }
  std::vector<std::string> indexed(std::string_view query) {
    std::vector<std::string> out;
    for (const auto& n : searchNotes(SearchSnapshot{index.names(), index.bodies(), cached, index.grams()}, query))
      out.push_back(n.id);
    return out;
  }
};

TEST_F(TrigramFixture, AgreesWithAScanAcrossScriptsAndShortQueries) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"café", "Réunion", "проект", "встреча", "σχέδιο", "会議", "議事録",
                                          "프로젝트", "مشروع", "🚀", "budget", "x", "ab", "Ωμέγα"};
  std::vector<Note> notes;
  for (int i = 0; i < 120; ++i) notes.push_back(stub("n" + std::to_string(i), "note " + std::to_string(i), i));
  listNames(notes);
  for (int i = 0; i < 120; ++i) {
    std::string text;
    for (int w = 0; w < 1 + i % 7; ++w) text += words[rng() % words.size()] + (rng() % 3 ? " " : "");
    putBody("n" + std::to_string(i), text, i, "note " + std::to_string(i));
  }
  buildGrams();
  ASSERT_EQ(index.gramsStale(), 0u);
  const std::vector<std::string> queries = {"CAFE",   "проект встреча", "会",    "会議",   "σχεδιο", "🚀",
                                            "x",      "ab",             "a",     "é",      "jetcafé", "budgetcafé",
                                            "встречаσχέδιο", "議事録会議", "zebra", "مشروع 🚀", "reunion ab"};
  for (const auto& q : queries) EXPECT_EQ(indexed(q), ids(q)) << q;
  // Words run together across scripts are found where they were written so.
  putBody("n0", "заметка проектσχέδιο会議 end", 0, "note 0");
  buildGrams();
  EXPECT_EQ(indexed("ктσχ"), ids("ктσχ"));
  EXPECT_EQ(indexed("заметка проектσχέδιο会議"), std::vector<std::string>{"n0"});
  EXPECT_EQ(indexed("σχέδιο会"), ids("σχέδιο会"));
}

TEST_F(TrigramFixture, EditsRenamesAndDeletesAfterTheBuildAreSeen) {
  listNames({stub("a", "Alpha", 1), stub("b", "Beta", 2), stub("c", "Gamma", 3)});
  putBody("a", "Alpha\nthe quarterly budget", 1, "Alpha");
  putBody("b", "meeting notes", 2, "Beta");
  putBody("c", "Gamma\nrecipe for bread", 3, "Gamma");
  buildGrams();
  EXPECT_EQ(indexed("quarterly"), std::vector<std::string>{"a"});

  // An edit adds one word and removes another; the index still holds the old text.
  putBody("a", "Alpha\nthe yearly forecast", 4, "Alpha");
  EXPECT_EQ(index.gramsStale(), 1u);
  EXPECT_TRUE(indexed("quarterly").empty());
  EXPECT_EQ(indexed("forecast"), std::vector<std::string>{"a"});
  EXPECT_EQ(indexed("yearly fore"), std::vector<std::string>{"a"});

  index.rename("b", "Renamed");
  EXPECT_EQ(indexed("renamed meeting"), std::vector<std::string>{"b"});
  EXPECT_TRUE(indexed("beta meeting").empty());

  index.remove("c");
  EXPECT_TRUE(indexed("bread").empty());
  EXPECT_EQ(index.gramsStale(), 2u);

  // A rebuild takes the edit in; the answers do not change.
  buildGrams();
  EXPECT_EQ(index.gramsStale(), 0u);
  EXPECT_TRUE(indexed("quarterly").empty());
  EXPECT_EQ(indexed("forecast"), std::vector<std::string>{"a"});
  EXPECT_TRUE(indexed("bread").empty());
  EXPECT_EQ(indexed("e"), ids("e"));
}

TEST(TrigramIndexTest, CandidatesNeverTurnAMatchAway) {
  std::mt19937 rng(5);
  const std::string alphabet = "abz\xC3\xA9\xD0\xB0\xE4\xBC\x9A ";
  std::vector<IndexedBodyPtr> bodies;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (size_t k = rng() % 40; k > 0; --k) text += alphabet[rng() % alphabet.size()];
    bodies.push_back(makeIndexedBody(text, i, "", 4000));
  }
  TrigramIndex grams(bodies);
  EXPECT_FALSE(grams.candidates("ab").has_value());
  for (int round = 0; round < 200; ++round) {
    std::string needle;
    for (size_t k = 3 + rng() % 4; k > 0; --k) needle += alphabet[rng() % alphabet.size()];
    const auto bits = grams.candidates(needle);
    ASSERT_TRUE(bits.has_value());
    for (size_t s = 0; s < bodies.size(); ++s) {
      ASSERT_EQ(grams.slotOf(bodies[s].get()), std::optional<uint32_t>(static_cast<uint32_t>(s)));
      if (bodies[s]->folded.find(needle) != std::string::npos) {
        EXPECT_TRUE((*bits)[s >> 6] >> (s & 63) & 1) << needle;
      }
    }
  }
  EXPECT_FALSE(grams.slotOf(makeIndexedBody("other", 0, "", 10).get()).has_value());
}

// Common trigrams are kept as bitmaps, rare ones as gap lists: whichever form
// a list has, a needle must get the same candidates.
TEST(TrigramIndexTest, BitmapsAndGapListsGiveTheSameCandidates) {
  std::mt19937 rng(9);
  const std::vector<std::string> words = {"the", "budget", "meeting", "проект", "会議", "zebra", "qx", "é"};
  std::vector<IndexedBodyPtr> bodies;
  for (int i = 0; i < 700; ++i) {
    std::string text;
    // Early words in most bodies (dense), later ones in few (sparse).
    for (size_t k = 0; k < words.size(); ++k)
      if (rng() % (1 + k * k) == 0) text += words[k] + (rng() % 2 ? " " : "");
    bodies.push_back(makeIndexedBody(text, i, "", 4000));
  }
  const TrigramIndex automatic(bodies), gaps(bodies, TrigramIndex::Layout::kGaps),
      bitmaps(bodies, TrigramIndex::Layout::kBitmaps);
  EXPECT_LT(automatic.postingBytes(), gaps.postingBytes());
  // Built in two halves at once (as a large vault is), whatever the form:
  // the second half's lists continue the first's.
  using Layout = TrigramIndex::Layout;
  std::vector<std::unique_ptr<TrigramIndex>> halved;
  for (Layout layout : {Layout::kAuto, Layout::kGaps, Layout::kBitmaps})
    halved.push_back(std::make_unique<TrigramIndex>(bodies, layout, /*oneThreadUpTo=*/0));
  for (const std::string needle : {"the", "the budget", "budgetmeet", "проект会議", "zebra", "qx é", "e b", "ttt"}) {
    const auto expected = gaps.candidates(needle);
    EXPECT_EQ(automatic.candidates(needle), expected) << needle;
    EXPECT_EQ(bitmaps.candidates(needle), expected) << needle;
    for (const auto& index : halved) EXPECT_EQ(index->candidates(needle), expected) << needle;
  }
}

// Searching stops once `limit` notes are found that nothing left could beat;
// it must return exactly the best notes a full ranking would. The reference
// here scores every note of a generated vault the slow way.
TEST_F(TrigramFixture, StoppingEarlyGivesTheTopOfTheFullRanking) {
  std::mt19937 rng(13);
  const std::vector<std::string> words = {"budget", "Plan", "plan", "café", "Réunion", "проект", "会議", "notes",
                                          "review", "launch", "x1"};
  auto line = [&](size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += (k ? " " : "") + words[rng() % words.size()];
    return out;
  };
  std::vector<Note> notes;
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 400; ++i) {
    const std::string id = "n" + std::to_string(i);
    std::string name = i % 50 == 0 ? "plan" : line(1 + rng() % 3);
    // Some notes carry a listed preview, some have a body text only, a few
    // have neither; ages repeat so ties are broken by position.
    notes.push_back(stub(id, name, static_cast<int64_t>(rng() % 60), i % 3 == 0 ? line(4) : std::string()));
    if (i % 7 != 0) texts[id] = name + "\n" + line(3 + rng() % 20) + "\n" + line(5);
  }
  listNames(notes);
  for (const auto& n : notes)
    if (texts.count(n.id)) putBody(n.id, texts[n.id], n.age, n.name);

  auto reference = [&](std::string_view query, size_t limit) {
    const std::string fq = fold(query);
    const auto tokens = queryTokens(fq);
    struct Ranked {
      int64_t score, age;
      size_t index;
      std::string id;
    };
    std::vector<Ranked> ranked;
    for (size_t k = 0; k < notes.size(); ++k) {
      const Note& n = notes[k];
      const std::string fn = fold(n.name);
      const IndexedBody* body = index.body(n.id);
      const std::string text = body ? std::string(body->folded) : fold(n.preview);
      bool all = !tokens.empty();
      for (auto t : tokens) all = all && (fn.find(t) != std::string::npos || text.find(t) != std::string::npos);
      if (!all) continue;
      const std::string preview = !n.preview.empty() ? n.preview : body ? previewText(body->text(), n.name) : "";
      ranked.push_back(Ranked{searchScore(fn, fq, tokens, fold(preview)), n.age, k, n.id});
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      return std::tie(b.score, a.age, a.index) < std::tie(a.score, b.age, b.index);
    });
    std::vector<std::string> out;
    for (size_t k = 0; k < ranked.size() && k < limit; ++k) out.push_back(ranked[k].id);
    return out;
  };
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"plan", 40},  {"plan", 5},       {"budget", 40}, {"budget review", 40}, {"cafe reunion", 10},
      {"проект", 40}, {"会議 plan", 40}, {"x1", 40},     {"nowhere", 40},       {"e", 40},
      {"notes launch budget", 3}, {"plan", 1}};
  for (bool withGrams : {false, true}) {
    if (withGrams) buildGrams();
    for (const auto& [query, limit] : cases) {
      std::vector<std::string> found;
      for (const auto& n : searchNotes(SearchSnapshot{index.names(), index.bodies(), nullptr, index.grams()}, query, limit))
        found.push_back(n.id);
      EXPECT_EQ(found, reference(query, limit)) << query << " limit " << limit << (withGrams ? " indexed" : "");
    }
  }
}

TEST_F(SearchFixture, AJoinCarriedOverAChangeEqualsOneWorkedOutAnew) {
  std::vector<Note> notes;
  for (int i = 0; i < 200; ++i) notes.push_back(stub("n" + std::to_string(i), "Name " + std::to_string(i), i));
  listNames(notes);
  for (int i = 0; i < 200; i += 2) putBody("n" + std::to_string(i), "body " + std::to_string(i), i, "");
  index.setGrams(std::make_shared<const TrigramIndex>(index.bodies()->values()), index.gramsStale());
  auto previous = std::make_shared<const NameJoin>(index.snapshot());
  // Two edited notes (one with a new body, one that lost it), a new one, and two deleted.
  NameList fresh{makeIndexedName(stub("n7", "Seven again", -1)), makeIndexedName(stub("n10", "Ten", -1)),
                 makeIndexedName(stub("new", "New", -1))};
  index.applyChanges(fresh, {{"n7", makeIndexedBody("seven", -1, "", 4000)}, {"n10", nullptr}, {"new", nullptr}},
                     {"n3", "n150"});
  auto carried = NameJoin::afterChanges(*previous, index.snapshot(), fresh.size());
  ASSERT_NE(carried, nullptr);
  const NameJoin anew(index.snapshot());
  EXPECT_TRUE(carried->covers(index.snapshot()));
  EXPECT_EQ(carried->blob, anew.blob);
  EXPECT_EQ(carried->starts, anew.starts);
  EXPECT_EQ(carried->body, anew.body);
  EXPECT_EQ(carried->slot, anew.slot);
  for (const auto& e : *index.names()) EXPECT_EQ(carried->indexOf(e->stub.id), anew.indexOf(e->stub.id)) << e->stub.id;
  EXPECT_FALSE(carried->indexOf("n3").has_value());
  // Pieces of another shape are refused, never guessed at.
  EXPECT_EQ(NameJoin::afterChanges(*previous, index.snapshot(), 0), nullptr);
}

}  // namespace
}  // namespace corvane::notes
