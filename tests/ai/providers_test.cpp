/*
 * Exercises the AI provider layer end to end: name mapping and CLI argument lists, reading tool
 * output into summary, details and cost, failure text, the executable trust rules, locating and
 * hashing tools, one-time approval per executable contents, and the connection probe. Fixture
 * tests run inside a temporary home where each tool is a small /bin/sh script placed in
 * ~/.local/bin. Approval digests persist in a SettingsStore built on a fake scheduler queue. A
 * fake confirmation dialog is installed process-wide for each test and removed in TearDown, so its
 * answers and recorded requests drive the approval assertions.
 */
#include "ai/providers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_runner.h"
#include "core/crypto.h"
#include "platform/fake/fake_notifications.h"
#include "records/settings.h"
#include "records/settings_services.h"
#include "testing/fake_scheduler.h"
#include "testing/temp_home.h"

namespace corvane::ai {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A home with tools in ~/.local/bin, a login shell that finds nothing, and a
// settings store of its own.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_shared<records::SettingsStore>(scheduler.createQueue("com.corvane.settings"));
    // The fake starts by answering yes; tests switch it with setAnswer, or uninstall it to check
    // the no-dialog path.
    dialog = std::make_shared<platform::FakeConfirmation>(true);
    platform::installConfirmationDialog(dialog);
  }
  void TearDown() override {
    // The dialog is global, so leaving it installed would let one test's answers leak into the
    // next.
    platform::installConfirmationDialog(nullptr);
  }
  // Writes "#!/bin/sh", the body and a newline, then applies the mode. The default 0755 passes
  // isTrustedExecutable, while 0775, 0757 and 0644 each fail it. Calling again with the same name
  // overwrites the file, which tests use to simulate a tool update.
  fs::path tool(const std::string& name, const std::string& script, mode_t mode = 0755) {
    fs::path p = home.path() / ".local/bin" / name;
    home.write(fs::path(".local/bin") / name, "#!/bin/sh\n" + script + "\n");
    ::chmod(p.c_str(), mode);
    return p;
  }

  testing::TempHome home;
  testing::FakeScheduler scheduler;
  std::shared_ptr<platform::FakeConfirmation> dialog;
  std::shared_ptr<records::SettingsStore> settings;
  std::shared_ptr<platform::LoginShell> shell = std::make_shared<platform::LoginShell>("/bin/false");
};

// Names are matched case-sensitively, so "Claude" and "" both give nullopt. With default settings,
// the prompt is always the last argument.
TEST(ProviderNames, MapExactlyAndOrderArguments) {
  EXPECT_EQ(providerFromName("claude"), AIProvider::Claude);
  EXPECT_EQ(providerFromName("gemini"), AIProvider::Gemini);
  EXPECT_EQ(providerFromName("Claude"), std::nullopt);
  EXPECT_EQ(providerFromName(""), std::nullopt);
  EXPECT_EQ(providerArguments("P", AIProvider::Codex, {}),
            (std::vector<std::string>{"exec", "--sandbox", "workspace-write", "-c",
                                      "sandbox_workspace_write.network_access=true", "--skip-git-repo-check", "P"}));
  EXPECT_EQ(providerArguments("P", AIProvider::Gemini, {}),
            (std::vector<std::string>{"--approval-mode", "default", "-p", "P"}));
}

TEST_F(ProviderTest, ClaudeArgumentsCarryTheModelSetting) {
  // A prompt containing a newline stays one argument, unchanged and unescaped.
  auto args = providerArguments("hello\nworld", AIProvider::Claude, {});
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "--model", "claude-sonnet-4-6", "--permission-mode", "acceptEdits",
                                            "--allowedTools", "Read,Write,Edit,WebFetch", "--max-turns", "200",
                                            "--max-budget-usd", "10.00", "--output-format", "json", "hello\nworld"}));
  records::Settings chosen;
  chosen.models["claude"] = "opus-x";
  // Index 2 is the value after "--model", so a models["claude"] entry replaces the built-in
  // default.
  EXPECT_EQ(providerArguments("x", AIProvider::Claude, chosen)[2], "opus-x");
}

// Text before the marker becomes details and text after it the summary. Output without a marker
// becomes the summary, trimmed, with empty details. Blank output gives the warning, and a marker
// with nothing after it gives the placeholder.
TEST(SplitSummary, Table) {
  struct Case {
    std::string output, details, summary;
  } cases[] = {
      {"did things\nSUMMARY: Wrote a poem.\n", "did things", "Wrote a poem."},
      {"SUMMARY:", "", "(Corvane AI produced no summary text)"},
      {"", "", "⚠ The AI CLI returned no output."},
      {"  \n\t ", "", "⚠ The AI CLI returned no output."},
      {"just text\n", "", "just text"},
      // The marker followed by a line break wins over an earlier bare one.
      {"a SUMMARY: x\nSUMMARY:\nlast", "a SUMMARY: x", "last"},
  };
  for (const auto& c : cases) {
    auto split = splitSummary(c.output);
    EXPECT_EQ(split.details, c.details) << c.output;
    EXPECT_EQ(split.summary, c.summary) << c.output;
  }
}

TEST(ParseJsonResult, Table) {
  // The leading log line is skipped, the result is trimmed to "the answer", and a numeric
  // total_cost_usd becomes the cost.
  auto r = parseJSONResult("starting up\n{\"result\":\"  the answer  \",\"total_cost_usd\":0.0123}\n");
  EXPECT_EQ(r.summary, "the answer");
  ASSERT_TRUE(r.cost);
  EXPECT_DOUBLE_EQ(*r.cost, 0.0123);

  // Wrong types are ignored rather than converted: a numeric result yields the placeholder, and a
  // string cost yields no cost.
  r = parseJSONResult("{\"result\":5,\"total_cost_usd\":\"1\"}");
  EXPECT_EQ(r.summary, "(Corvane AI produced no summary text)");
  EXPECT_FALSE(r.cost);

  // Not JSON: read as plain text.
  r = parseJSONResult("progress\nSUMMARY: plain");
  EXPECT_EQ(r.summary, "plain");
  EXPECT_FALSE(r.cost);

  // A log line holding a brace before the object does not hide it.
  r = parseJSONResult("[info] {starting}\n{\"result\":\"ok\"}");
  EXPECT_EQ(r.summary, "ok");

  EXPECT_EQ(parseJSONResult("").summary, "⚠ The AI CLI returned no output.");
}

// Structured errors join subtype, API status and trimmed result with em dashes. is_error without
// detail gets a fixed sentence. Otherwise trimmed stderr is preferred, then raw stdout, then a
// message for empty output.
TEST(FailureDetail, Table) {
  struct Case {
    std::string out, err, expected;
  } cases[] = {
      {R"({"subtype":"error_max_turns","is_error":true})", "", "error_max_turns"},
      {R"({"subtype":"error","api_error_status":"429","result":" slow down "})", "", "error — API: 429 — slow down"},
      {R"({"subtype":"success","is_error":true})", "", "the AI reported an error but gave no detail"},
      {R"({"subtype":"success","is_error":false})", " boom \n", "boom"},
      {R"({"subtype":"success","is_error":false})", "", R"({"subtype":"success","is_error":false})"},
      {"", "", "no output from the CLI (it may have been blocked or killed before producing any)"},
      {"plain failure", "", "plain failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureDetail(c.out, c.err), c.expected) << c.out;
  // Long stderr is cut at 600 characters (not bytes).
  std::string longErr;
  for (int i = 0; i < 700; ++i) longErr += "é";
  // "é" is two bytes in UTF-8, so 700 of them are cut to 600 characters, which is 1200 bytes as
  // counted by size().
  EXPECT_EQ(failureDetail("", longErr).size(), 1200u);
}

// Trusted means an absolute path to a regular, executable file that is neither group- nor
// world-writable. Symlinks are judged by their target, and the owner is the current user or root.
TEST_F(ProviderTest, TrustTable) {
  fs::path good = tool("good", "true");
  fs::path groupWritable = tool("gw", "true", 0775);
  fs::path worldWritable = tool("ww", "true", 0757);
  fs::path notExecutable = tool("nx", "true", 0644);
  fs::path dir = home.path() / "adir";
  fs::create_directories(dir);
  fs::path fifo = home.path() / "fifo";
  // A FIFO with execute bits still fails because it is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
  fs::path linkToWorldWritable = home.path() / "l1";
  fs::create_symlink(worldWritable, linkToWorldWritable);
  fs::path dangling = home.path() / "l2";
  fs::create_symlink(home.path() / "missing", dangling);
  fs::path linkToGood = home.path() / "l3";
  fs::create_symlink(good, linkToGood);

  EXPECT_TRUE(isTrustedExecutable(good));
  EXPECT_TRUE(isTrustedExecutable(linkToGood));
  EXPECT_TRUE(isTrustedExecutable("/bin/sh"));  // owned by root
  for (const auto& bad : {groupWritable, worldWritable, notExecutable, dir, fifo, linkToWorldWritable, dangling})
    EXPECT_FALSE(isTrustedExecutable(bad)) << bad;
  EXPECT_FALSE(isTrustedExecutable("relative/tool"));
  // Changing a file's owner needs root, so this case only runs in that setting.
  if (::geteuid() == 0) {
    // Another ordinary user's tool.
    fs::path other = tool("other", "true");
    ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(isTrustedExecutable(other));
  }
}

TEST_F(ProviderTest, LocateSkipsUntrustedAndDigestCoversContents) {
  // Nothing exists yet. The 0775 tool is then skipped as untrusted, and it is only returned once
  // its mode is 0755.
  EXPECT_EQ(locateExecutable(*shell, AIProvider::Gemini), std::nullopt);
  fs::path gemini = tool("gemini", "echo hi", 0775);
  EXPECT_EQ(locateExecutable(*shell, AIProvider::Gemini), std::nullopt);
  ::chmod(gemini.c_str(), 0755);
  EXPECT_EQ(locateExecutable(*shell, AIProvider::Gemini), gemini.string());

  auto digest = executableDigest(gemini);
  ASSERT_TRUE(digest);
  // The digest covers the file's full bytes, shebang included; 64 hex characters encode a 32-byte
  // SHA-256.
  EXPECT_EQ(*digest, sha256Hex("#!/bin/sh\necho hi\n"));
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(executableDigest(home.path() / "missing"), std::nullopt);
}

// ensureApproved asks only when the stored digest differs from the current one. Approval is stored
// under the provider's lowercase name.
TEST_F(ProviderTest, ApprovalAsksOncePerContents) {
  fs::path codex = tool("codex", "echo v1");
  EXPECT_TRUE(ensureApproved(*settings, AIProvider::Codex, codex));
  ASSERT_EQ(dialog->requests().size(), 1u);
  const auto asked = dialog->requests()[0];
  EXPECT_EQ(asked.message, "Allow this AI command-line tool?");
  EXPECT_EQ(asked.informativeText, "Corvane will send the selected note to:\n\n" + codex.string() +
                                       "\n\nVerify this is the CLI you installed. You will be asked again if the "
                                       "executable changes.");
  EXPECT_EQ(asked.confirmButton, "Allow and Run");
  EXPECT_EQ(asked.cancelButton, "Cancel");
  EXPECT_EQ(settings->load().approvedAIBinaries["codex"], *executableDigest(codex));

  // Same contents: no question.
  EXPECT_TRUE(ensureApproved(*settings, AIProvider::Codex, codex));
  EXPECT_EQ(dialog->requests().size(), 1u);

  // An update of the tool asks again; cancelling keeps the old approval.
  tool("codex", "echo v2");
  // The rewritten file has a new digest, so the stored one no longer matches and the dialog is
  // shown again.
  dialog->setAnswer(false);
  EXPECT_FALSE(ensureApproved(*settings, AIProvider::Codex, codex));
  EXPECT_EQ(dialog->requests().size(), 2u);
  // A declined prompt leaves the stored v1 digest in place, so it still differs from the new
  // contents.
  EXPECT_NE(settings->load().approvedAIBinaries["codex"], *executableDigest(codex));

  // Without any dialog the answer is no.
  platform::installConfirmationDialog(nullptr);
  EXPECT_FALSE(ensureApproved(*settings, AIProvider::Codex, codex));
  // An untrusted tool is never offered.
  dialog->setAnswer(true);
  platform::installConfirmationDialog(dialog);
  ::chmod(codex.c_str(), 0777);
  EXPECT_FALSE(ensureApproved(*settings, AIProvider::Codex, codex));
  EXPECT_EQ(dialog->requests().size(), 2u);
}

TEST_F(ProviderTest, ConnectionTestAndAvailability) {
  // With no tools present the check fails, and aiAvailability() reads back false.
  EXPECT_FALSE(checkAIAvailabilityNow(*shell));
  EXPECT_EQ(aiAvailability(), false);
  auto missing = testProvider(*shell, AIProvider::Claude);
  EXPECT_TRUE(missing.failed);
  EXPECT_EQ(missing.message, "claude isn't installed / not on your PATH");

  // Only the first output line is used, with its surrounding spaces trimmed.
  tool("claude", "echo '  claude 2.1 (Code)'; echo second line");
  EXPECT_TRUE(checkAIAvailabilityNow(*shell));
  auto ok = testProvider(*shell, AIProvider::Claude);
  EXPECT_FALSE(ok.failed);
  EXPECT_EQ(ok.message, "claude 2.1 (Code)");

  // A nonzero exit with no output gives the generic "couldn't reach" text, while stderr output is
  // shown as the message instead.
  tool("codex", "exit 3");
  auto broken = testProvider(*shell, AIProvider::Codex);
  EXPECT_TRUE(broken.failed);
  EXPECT_EQ(broken.message, "couldn't reach codex");

  tool("gemini", "echo 'not signed in' >&2; exit 1");
  EXPECT_EQ(testProvider(*shell, AIProvider::Gemini).message, "not signed in");

  // Exit 0 with empty output counts as success with the fixed text "connected".
  tool("codex", "");
  EXPECT_EQ(testProvider(*shell, AIProvider::Codex).message, "connected");

  // What the settings view reports.
  records::SettingsServicesHub hub;
  // The settings services accept provider names, so an unknown name gives nullopt instead of a
  // path.
  installAiSettingsServices(shell, hub);
  auto services = hub.current();
  ASSERT_TRUE(services.locateAIExecutable && services.aiAvailable);
  EXPECT_EQ(services.locateAIExecutable("claude"), (home.path() / ".local/bin/claude").string());
  EXPECT_EQ(services.locateAIExecutable("nonsense"), std::nullopt);
  EXPECT_EQ(services.aiAvailable(), true);
}

}  // namespace
}  // namespace corvane::ai
