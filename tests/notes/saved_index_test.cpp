// The saved search index file: what it keeps, and that no damaged or foreign
// file is ever taken for an index.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "notes/saved_index.h"
#include "notes/search_index.h"

namespace corvane::notes {
namespace {

const FolderIdentity kFolder{"/home/u/vault", 2049, 1234567};

struct Sample {
  NameList names;
  BodyMap bodies;
};

// Three notes with capitals, accents and a note whose body was read at an
// older stamp than its name (not saved).
Sample sample() {
  Sample s;
  auto add = [&](const std::string& id, const std::string& name, const std::string& preview, const std::string& text,
                 uint64_t nameStamp, uint64_t bodyStamp) {
    Note n;
    n.id = id;
    n.name = name;
    n.preview = preview;
    s.names.push_back(makeIndexedName(n, nameStamp));
    s.bodies.put(id, makeIndexedBody(text, 0, name, SIZE_MAX, bodyStamp));
  };
  add("alpha", "Alpha Café", "Crème BRÛLÉE", "Alpha Café\nCrème BRÛLÉE and Ünïcödé ÀÉÎ", 11, 11);
  add("beta", "beta", "plain", "beta\nplain text only", 22, 22);
  add("stale", "Stale", "old", "Stale\nold", 33, 30);
  return s;
}

std::string sampleFile() {
  Sample s = sample();
  return encodeSavedIndex(kFolder, s.names, s.bodies);
}

TEST(SavedIndexTest, KeepsEveryTextOfNotesReadAtTheirStamp) {
  Sample s = sample();
  const std::string bytes = encodeSavedIndex(kFolder, s.names, s.bodies);
  auto entries = decodeSavedIndex(bytes, kFolder);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);  // "stale" has no text read at its stamp
  for (size_t k = 0; k < 2; ++k) {
    const SavedEntry& e = (*entries)[k];
    const IndexedName& name = *s.names[k];
    const IndexedBody& body = *s.bodies.get(name.stub.id);
    EXPECT_EQ(e.id, name.stub.id);
    EXPECT_EQ(e.stamp, name.stamp);
    EXPECT_EQ(e.name, name.stub.name);
    EXPECT_EQ(e.foldedName, name.foldedName);
    EXPECT_EQ(unfold(e.foldedPreview, e.previewDifferences), name.listedPreview());
    EXPECT_EQ(e.bodyName, body.name);
    EXPECT_EQ(e.folded, body.folded);
    EXPECT_EQ(unfold(e.folded, e.differences), body.text());
  }
  EXPECT_EQ((*entries)[0].folded, "alpha cafe\ncreme brulee and unicode aei");
}

TEST(SavedIndexTest, ADamagedOrForeignFileIsRefused) {
  const std::string good = sampleFile();
  ASSERT_TRUE(decodeSavedIndex(good, kFolder));
  // Offsets in the header and in the first entry record.
  constexpr size_t kCount = 32, kBlobAt = 48, kBlobSize = 56, kHeader = 72;
  const size_t firstRecord = (kHeader + kFolder.path.size() + 7) / 8 * 8;
  auto setU64 = [](std::string& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, sizeof v); };
  auto setU32 = [](std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, sizeof v); };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    FolderIdentity folder = kFolder;
  };
  const std::vector<Case> cases = {
      {"bad magic", [](std::string& b) { b[0] = 'X'; }},
      {"another format", [&](std::string& b) { setU32(b, 8, kSavedIndexFormat + 1); }},
      {"another header size", [&](std::string& b) { setU32(b, 12, 64); }},
      {"another folder path", [](std::string&) {}, FolderIdentity{"/home/u/other", kFolder.device, kFolder.inode}},
      {"a folder put in its place", [](std::string&) {}, FolderIdentity{kFolder.path, kFolder.device, 99}},
      {"another device", [](std::string&) {}, FolderIdentity{kFolder.path, 1, kFolder.inode}},
      {"folder path past the end", [&](std::string& b) { setU64(b, 40, b.size()); }},
      {"more entries than fit", [&](std::string& b) { setU64(b, kCount, uint64_t{1} << 60); }},
      {"one entry more", [&](std::string& b) { setU64(b, kCount, 3); }},
      {"blob offset off", [&](std::string& b) { setU64(b, kBlobAt, 8); }},
      {"blob size past the end", [&](std::string& b) { setU64(b, kBlobSize, b.size()); }},
      {"text offset past the end", [&](std::string& b) { setU64(b, firstRecord + 8, uint64_t{1} << 40); }},
      {"text offset wrapping", [&](std::string& b) { setU64(b, firstRecord + 8 + 6 * 8, UINT64_MAX - 2); }},
      {"text length past the end", [&](std::string& b) { setU32(b, firstRecord + 8 + 64 + 6 * 4, 1u << 30); }},
      {"stamp zero", [&](std::string& b) { setU64(b, firstRecord, 0); }},
      {"an id no note has", [&](std::string& b) { setU32(b, firstRecord + 8 + 64, 0); }},
      {"a byte added", [](std::string& b) { b += '\0'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(decodeSavedIndex(bytes, c.folder)) << "as damaged";
    // With the checksum made to fit, the file's own checks still refuse it.
    sealSavedIndex(bytes);
    EXPECT_FALSE(decodeSavedIndex(bytes, c.folder)) << "resealed";
  }
  // Any change the checksum was not made for: a text's byte, a stamp.
  for (size_t at : {good.size() - 1, firstRecord + 1}) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    auto refused = decodeSavedIndex(bytes, kFolder);
    ASSERT_FALSE(refused) << at;
    EXPECT_EQ(refused.error(), "checksum mismatch");
  }
  // Cut anywhere, every section boundary among the places: never an index.
  for (size_t length = 0; length < good.size(); ++length)
    EXPECT_FALSE(decodeSavedIndex(std::string_view(good).substr(0, length), kFolder)) << length;
}

// Even a file whose checksum fits (written so by someone, not by damage) is
// refused or gives texts that are safe to use.
TEST(SavedIndexTest, AnyFlippedByteIsRefusedOrGivesTextsThatAreSafeToUse) {
  const std::string good = sampleFile();
  for (size_t at = 0; at < good.size(); ++at) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string bytes = good;
      bytes[at] = static_cast<char>(bytes[at] ^ flip);
      EXPECT_FALSE(decodeSavedIndex(bytes, kFolder)) << at;
      sealSavedIndex(bytes);
      auto entries = decodeSavedIndex(bytes, kFolder);
      if (!entries) continue;
      // Accepted (a flip inside a text): every view lies in the file, and the
      // entry unfolds and derives its card without failing.
      for (const auto& e : *entries) {
        for (std::string_view t : {e.id, e.name, e.foldedName, e.foldedPreview, e.previewDifferences, e.bodyName,
                                   e.folded, e.differences}) {
          ASSERT_GE(t.data(), bytes.data());
          ASSERT_LE(t.data() + t.size(), bytes.data() + bytes.size());
        }
        IndexedBody body{e.folded, e.differences, 0, std::string(e.bodyName), nullptr};
        (void)body.text();
        (void)body.preview();
        (void)unfold(e.foldedPreview, e.previewDifferences);
      }
    }
  }
}

TEST(SavedIndexTest, UnfoldGivesTheTextBackAndNeverReachesPastItsTexts) {
  for (std::string_view text : {"", "plain", "Capital Letters", "Ünïcödé àéî ÀÉÎ", "ÉÉÉ ÉÉÉ ÉÉÉ ÉÉÉ x", "ß and ẞ"}) {
    FoldedText f = foldKeepingDifferences(text);
    EXPECT_EQ(unfold(f.folded, f.differences), text);
  }
  // Whatever they hold (a patch past the end, no such form, lengths past the
  // end, an original never listed), unfolding stays inside both texts.
  const FoldedText hello = foldKeepingDifferences("Hello World");
  for (std::string_view bad : {std::string_view(hello.differences), std::string_view("x"),
                               std::string_view("c\x01\x7f", 3), std::string_view("c\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11),
                               std::string_view("c\x00\x01\xff", 4), std::string_view("d\x01\x01H\x00\x05", 6),
                               std::string_view("c\x7f\x01X"), std::string_view("f\x7f\x7f\x7f"),
                               std::string_view("d\xff\xff\xff\xff\x0f"), std::string_view("c\x01\x7fXY"),
                               std::string_view("f\x01\x7f\x01X\x01\x01\x01Y")}) {
    (void)unfold("ab", bad);
    (void)unfold("hello", bad);
  }
}

}  // namespace
}  // namespace corvane::notes
