// An outside editor and the folder store writing one note at the same time.
// The editor saves its whole buffer over and over: in place (truncate, then
// write), in place under flock, or atomically (a temporary renamed over the
// note). The store appends, sets the body and renames meanwhile. After every
// store write, with the editor held between saves, the note must still hold
// the editor's text (never only what the store added) and the editor's last
// completed save (never replaced by a store write based on an older read),
// unless a body set after that save began replaced it.
//
// Each editor runs CORVANE_EDITOR_RACE_SECONDS (default 3, 10 under CI).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/files.h"
#include "notes/file_store.h"
#include "testing/matchers.h"
#include "testing/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

enum class EditorKind { InPlace, InPlaceFlock, Atomic };

double raceSeconds() {
  if (const char* s = std::getenv("CORVANE_EDITOR_RACE_SECONDS"); s && *s) return std::atof(s);
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true" ? 10.0 : 3.0;
}

// The editor's body: large enough that a store write based on an empty or
// half-written file is obvious.
std::string editorBody() {
  std::string body;
  for (int i = 0; body.size() < (256u << 10); ++i) body += "line " + std::to_string(i) + " of the editor\n";
  return body;
}

// Plain words, so they survive whatever form the store gives a body.
std::string saveMarker(int64_t n) { return "savemarker" + std::to_string(n) + "end"; }
std::string setMarker(int64_t n) { return "setmarker" + std::to_string(n) + "end"; }

class Editor {
 public:
  Editor(fs::path file, EditorKind kind, std::string body) : file_(std::move(file)), kind_(kind), body_(std::move(body)) {}

  void start() {
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Holds the editor between saves while the note is checked.
  std::mutex saving;
  std::atomic<int64_t> lastCompleted{0};
  std::map<int64_t, int64_t> startTicket;  // save -> ticket when it began (under `saving`)
  std::atomic<int64_t>* tickets = nullptr;
  std::string failure;

 private:
  void loop() {
    std::mt19937 random(static_cast<unsigned>(kind_) + 7);
    for (int64_t n = lastCompleted + 1; !stop_; ++n) {
      {
        std::lock_guard lock(saving);
        startTicket[n] = (*tickets)++;
        if (!save("Race\n" + body_ + saveMarker(n) + "\n")) return;
        lastCompleted = n;
      }
      // About five saves a second, as an editor saving on every pause might.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 100));
    }
  }

  bool writeAll(int fd, const std::string& text) {
    // Two writes with a pause between, as a buffered editor's may be.
    size_t half = text.size() / 2;
    if (::write(fd, text.data(), half) != static_cast<ssize_t>(half)) return false;
    std::this_thread::yield();
    return ::write(fd, text.data() + half, text.size() - half) == static_cast<ssize_t>(text.size() - half);
  }

  bool save(const std::string& text) {
    if (kind_ == EditorKind::Atomic) {
      fs::path temp = file_.parent_path() / "race.md.editor-save";
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = fd >= 0 && writeAll(fd, text) && ::close(fd) == 0 && ::rename(temp.c_str(), file_.c_str()) == 0;
      if (!ok) failure = "atomic save failed";
      return ok;
    }
    int flags = O_WRONLY | O_CLOEXEC | (kind_ == EditorKind::InPlace ? O_TRUNC : 0);
    int fd = ::open(file_.c_str(), flags);
    if (fd < 0) {
      failure = "open for saving failed";
      return false;
    }
    bool ok = true;
    if (kind_ == EditorKind::InPlaceFlock) ok = ::flock(fd, LOCK_EX) == 0 && ::ftruncate(fd, 0) == 0;
    // The moment the note is empty: an editor encoding a large buffer takes a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ok = ok && writeAll(fd, text);
    ::close(fd);
    if (!ok) failure = "in-place save failed";
    return ok;
  }

  fs::path file_;
  EditorKind kind_;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Race {
  EditorKind editor;
  // Off: as on a file system that grants no leases (network and FUSE mounts),
  // where only the other checks stand between the store and a half-saved file.
  bool leases = true;
};

class OutsideEditorTest : public ::testing::TestWithParam<Race> {
 protected:
  void SetUp() override { notes::setLeasesForTesting(GetParam().leases); }
  void TearDown() override { notes::setLeasesForTesting(true); }
  corvane::testing::TempHome home;
  fs::path vault = home.path() / "Vault";
};

TEST_P(OutsideEditorTest, StoreWritesNeverLoseTheEditorsText) {
  fs::create_directories(vault);
  notes::FileStore store(vault);
  const fs::path file = vault / "race.md";
  const std::string body = editorBody();
  ASSERT_TRUE(writeFileAtomic(file, "Race\n" + body + saveMarker(0) + "\n"));

  std::atomic<int64_t> tickets{0};
  Editor editor(file, GetParam().editor, body);
  editor.tickets = &tickets;
  editor.start();
  struct Stop {
    Editor& e;
    ~Stop() { e.stop(); }
  } stopAtEnd{editor};

  std::map<int64_t, int64_t> setEndTicket;  // set body -> ticket when it returned
  int64_t operations = 0, failures = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(raceSeconds());
  while (std::chrono::steady_clock::now() < end && failures < 3) {
    ++operations;
    Result<void> done = ok();
    switch (operations % 3) {
      case 0:
        done = store.appendHTML("race", "<div>clip " + std::to_string(operations) + "</div>");
        break;
      case 1:
        done = store.renameNote("race", operations % 2 ? "Race" : "Race renamed");
        break;
      default: {
        auto set = store.setBody("race", "<div>Race</div><div>" + setMarker(operations) + "</div>", false);
        done = set ? ok() : Result<void>(fail(set.error()));
        setEndTicket[operations] = tickets++;
      }
    }
    ASSERT_TRUE(done) << done.error();

    std::lock_guard hold(editor.saving);
    ASSERT_EQ(editor.failure, "");
    auto text = readFile(file);
    ASSERT_TRUE(text) << text.error();
    const int64_t last = editor.lastCompleted;
    bool hasBody = text->find(body) != std::string::npos;
    bool hasLastSave = text->find(saveMarker(last)) != std::string::npos;
    bool laterSet = false;
    for (const auto& [n, ticket] : setEndTicket)
      if (ticket > editor.startTicket[last] && text->find(setMarker(n)) != std::string::npos) laterSet = true;
    // The editor's text and its last save, unless a body set since replaced them.
    if (!laterSet && !(hasBody && hasLastSave)) {
      ++failures;
      ADD_FAILURE() << "after operation " << operations << " (" << (operations % 3 == 0   ? "append"
                                                                     : operations % 3 == 1 ? "rename"
                                                                                           : "set body")
                    << "): the note holds " << text->size() << " bytes"
                    << (hasBody ? "" : ", without the editor's text") << (hasLastSave ? "" : ", without save ")
                    << (hasLastSave ? "" : std::to_string(last)) << "; ends with: "
                    << text->substr(text->size() > 120 ? text->size() - 120 : 0);
    }
  }
  editor.stop();
  EXPECT_EQ(editor.failure, "");
  EXPECT_GE(editor.lastCompleted.load(), 5) << "the editor hardly saved; the race proved nothing";
  // How many writes fit depends on the machine's load; a handful is a race.
  EXPECT_GT(operations, 5) << "the store hardly wrote; the race proved nothing";
}

INSTANTIATE_TEST_SUITE_P(Editors, OutsideEditorTest,
                         ::testing::Values(Race{EditorKind::InPlace}, Race{EditorKind::InPlaceFlock},
                                           Race{EditorKind::Atomic}, Race{EditorKind::InPlace, false}),
                         [](const auto& info) {
                           std::string name = info.param.editor == EditorKind::InPlace        ? "InPlace"
                                              : info.param.editor == EditorKind::InPlaceFlock ? "InPlaceWithFlock"
                                                                                              : "Atomic";
                           return info.param.leases ? name : name + "WithoutLeases";
                         });

}  // namespace
}  // namespace corvane
