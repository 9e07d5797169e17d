// The folder store at the edges of its folder: a chosen folder that has gone
// (an unplugged drive), names as long as the file system allows or holding a
// tab, thousands of notes with one title, temporaries of interrupted writes,
// and a note emptied for a moment by an editor saving in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/paths.h"
#include "notes/file_store.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane::notes {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailedWith;
using corvane::testing::HasValue;
using corvane::testing::IsOk;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FolderStoreLimits, AChosenFolderThatVanishedIsReportedNeverCreated) {
  corvane::testing::TempHome home;
  const fs::path drive = home.path() / "media" / "usb" / "Vault";
  FileStore store(drive);
  const std::string message = "The notes folder " + drive.string() + " is not available";
  EXPECT_THAT(store.listNotes(0), FailedWith(message));
  EXPECT_THAT(store.appendHTML("raw-clips", "<div>clip</div>"), FailedWith(message));
  EXPECT_THAT(store.setBody("raw-clips", "<div>x</div>", false), FailedWith(message));
  EXPECT_THAT(store.createNote("New", "<div>x</div>"), FailedWith(message));
  EXPECT_FALSE(fs::exists(home.path() / "media")) << "nothing was created where the drive was mounted";

  // Back again: everything works.
  fs::create_directories(drive);
  EXPECT_THAT(store.appendHTML("raw-clips", "<div>clip</div>"), IsOk());
  EXPECT_THAT(slurp(drive / "raw-clips.md"), ::testing::HasSubstr("clip"));

  // The built-in folder inside the data directory is still made when missing.
  FileStore builtIn(dataDirectory() / "Notes");
  EXPECT_THAT(builtIn.appendHTML("raw-clips", "<div>clip</div>"), IsOk());
  EXPECT_THAT(slurp(dataDirectory() / "Notes" / "raw-clips.md"), ::testing::HasSubstr("clip"));
}

TEST(FolderStoreLimits, NamesAsLongAsTheFileSystemAllowsAndTabsAreListed) {
  corvane::testing::TempHome home;
  const fs::path vault = home.path() / "Vault";
  fs::create_directories(vault);
  std::string cjk;
  while (cjk.size() + 3 <= 252) cjk += "語";  // 84 characters, 252 bytes: a 255-byte file name
  const std::vector<std::string> ids = {cjk, std::string(200, 'l'), "tab\tname", "plain"};
  for (const auto& id : ids) std::ofstream(vault / (id + ".md")) << id.substr(0, 6) << " title\nbody " << id.size();
  FileStore store(vault);
  auto listed = store.listNotes(0);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> got;
  for (const auto& note : *listed) got.push_back(note.id);
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(ids));
  // And each one opens and takes a write.
  for (const auto& id : ids) {
    auto body = store.body(id);
    ASSERT_TRUE(body) << id << ": " << body.error();
    EXPECT_THAT(*body, ::testing::HasSubstr("body")) << id;
    EXPECT_THAT(store.appendHTML(id, "<div>more</div>"), IsOk()) << id;
  }
}

TEST(FolderStoreLimits, ANewNoteFindsAFreeNameAmongThousandsTaken) {
  corvane::testing::TempHome home;
  const fs::path vault = home.path() / "Vault";
  fs::create_directories(vault);
  std::ofstream(vault / "meeting.md") << "Meeting\n";
  for (int n = 2; n <= 10000; ++n) std::ofstream(vault / ("meeting-" + std::to_string(n) + ".md")) << "Meeting\n";
  std::ofstream(vault / "meeting-10002.md") << "Meeting\n";
  FileStore store(vault);
  EXPECT_THAT(store.createNote("Meeting", "<div>new</div>"), HasValue(std::string("meeting-10001")));
  EXPECT_THAT(store.createNote("Meeting", "<div>newer</div>"), HasValue(std::string("meeting-10003")));
  EXPECT_THAT(slurp(vault / "meeting-10001.md"), ::testing::HasSubstr("new"));
  EXPECT_EQ(slurp(vault / "meeting.md"), "Meeting\n");
}

TEST(FolderStoreLimits, OldTemporariesInTheFolderAreSweptOnFirstUse) {
  corvane::testing::TempHome home;
  const fs::path vault = home.path() / "SweptVault";
  fs::create_directories(vault);
  auto put = [&](const std::string& name, int age) {
    std::ofstream(vault / name) << std::string(1000, 'x');
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, (vault / name).c_str(), times, 0);
  };
  put(".big.md.a1b2c3d4e5f6.tmp", 7200);
  put(".big.md.0f0f0f0f0f0f.tmp", 5);  // may be a write in progress elsewhere
  put(".obsidian-cache.tmp", 7200);      // not one of ours
  FileStore store(vault);
  ASSERT_TRUE(store.listNotes(0));
  EXPECT_FALSE(fs::exists(vault / ".big.md.a1b2c3d4e5f6.tmp"));
  EXPECT_TRUE(fs::exists(vault / ".big.md.0f0f0f0f0f0f.tmp"));
  EXPECT_TRUE(fs::exists(vault / ".obsidian-cache.tmp"));
}

// An editor that truncates, then writes: an append that comes while the
// note is empty must wait for the editor instead of leaving only the clip.
TEST(FolderStoreLimits, AnAppendWaitsForAnEditorWritingInPlace) {
  corvane::testing::TempHome home;
  const fs::path vault = home.path() / "Vault";
  fs::create_directories(vault);
  const std::string text = "Big\n" + std::string(100000, 'b') + "\n";
  std::ofstream(vault / "big.md") << text;
  FileStore store(vault);
  ASSERT_TRUE(store.body("big"));  // known to the store at its full length

  int editor = ::open((vault / "big.md").c_str(), O_WRONLY | O_TRUNC);  // the note is empty now
  ASSERT_GE(editor, 0);
  std::thread append([&] { EXPECT_THAT(store.appendHTML("big", "<div>clip</div>"), IsOk()); });
  // The editor finishes its save while the append is (or is about to be) waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(editor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(editor);
  append.join();
  const std::string after = slurp(vault / "big.md");
  EXPECT_EQ(after.substr(0, text.size()), text) << "the editor's save was lost";
  EXPECT_THAT(after.substr(std::min(after.size(), text.size())), ::testing::HasSubstr("clip"));
}

}  // namespace
}  // namespace corvane::notes
