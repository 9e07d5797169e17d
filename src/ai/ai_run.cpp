/*
 * Turns the new lines of a note into a request for an AI command-line tool and writes the outcome
 * back into the note. runAIOnNote admits one run at a time through ActiveRun, finds the note, and
 * keeps only the lines missing from the text saved after the last successful run. It then writes a
 * started block and calls runProvider, which writes REQUEST.md, runs the tool with the prompt as
 * one argument, and reads back RESULT.md and the image files changed since REQUEST.md was written.
 * The result becomes a done or failed block, and on success the note's text is saved for the next
 * comparison. Two process-wide slots, the active flag and the running process handle, each have
 * their own mutex; cancelAI and the status queries read them.
 */
#include "ai/ai_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/process_runner.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "insights/stats.h"
#include "media/image_codec.h"
#include "media/note_images.h"
#include "notes/store_cache.h"
#include "records/app_log.h"
#include "records/notices.h"
#include "records/private_files.h"
#include "records/settings.h"

namespace corvane::ai {
namespace fs = std::filesystem;

namespace {

// ---- process-wide run state (two locks, never held together)

std::mutex& activeMutex() {
  // Function-local statics are built once, thread-safely, on first call, so every caller shares
  // one mutex and there is no static-initialization order to manage.
  static std::mutex m;
  return m;
}
bool& activeFlag() {
  static bool active = false;
  return active;
}
std::mutex& processMutex() {
  static std::mutex m;
  return m;
}
// Holds a handle only from the tool's launch until runTool returns; cancelAI empties it by
// swapping, so a second cancel finds nothing to stop.
std::optional<platform::ProcessHandle>& runningProcess() {
  static std::optional<platform::ProcessHandle> handle;
  return handle;
}

// Admission guard: the constructor sets the shared flag only when it was clear, and `admitted`
// records whether this instance set it, so only that instance clears it on destruction; a refused
// second run leaves the first run's flag untouched.
struct ActiveRun {
  bool admitted = false;
  ActiveRun() {
    std::lock_guard lock(activeMutex());
    // Another run holds the flag: stay unadmitted.
    if (activeFlag()) return;
    activeFlag() = admitted = true;
  }
  ~ActiveRun() {
    if (!admitted) return;
    std::lock_guard lock(activeMutex());
    activeFlag() = false;
  }
};

std::string trimmed(std::string_view text) { return std::string(trimUnicodeWhitespace(text)); }

// Splits on '\n' only, keeping empty pieces and the piece after the last break: "a\n\nb\n" gives
// "a", "", "b", "". A CR stays in its line. The views point into `text`, which must outlive the
// result.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Trims whitespace other than line breaks (a line holds none but a CR).
std::string_view trimLine(std::string_view line) { return trimUnicodeWhitespace(line); }

// Takes the extension after the last dot, compared in ASCII lowercase; a name whose only dot is
// its first character, such as ".png", has no extension and is not an image.
bool isRunImageName(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = toLowerAscii(name.substr(dot + 1));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "heic";
}

// Compares seconds first, then nanoseconds when the seconds are equal; equal times count as not
// before, so a file changed in the same nanosecond as the marker is kept.
bool notBefore(const struct timespec& t, const struct timespec& since) {
  return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

// A regular file that lies directly in `folder` (links followed must stay
// there) and changed no earlier than `since`; its stat on success.
std::optional<struct stat> runFile(const fs::path& folder, const fs::path& entry,
                                   const std::optional<struct timespec>& since) {
  // Both the folder and the entry are resolved with links followed; the entry counts only when its
  // resolved parent is the resolved folder, so a link pointing elsewhere or a path into a
  // subfolder is refused.
  std::error_code ec;
  fs::path realFolder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(entry, ec);
  if (ec || real.parent_path() != realFolder) return std::nullopt;
  struct stat st {};
  // stat runs on the resolved path, and only regular files pass.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The change time (ctime) is compared, not the modification time; without `since`, every regular
  // file passes.
  if (since && !notBefore(st.st_ctim, *since)) return std::nullopt;
  return st;
}

// The first Markdown image of a line: (alt, target, whole match) or nothing.
struct MarkdownImage {
  std::string_view alt, target;
};
// Tries each "![" in turn. For one whose first ']' is followed directly by '(', the target runs to
// ')' and must be non-empty with no whitespace: "see ![cat](image-1.png) x" gives alt "cat" and
// target "image-1.png". A failed candidate moves two bytes on, so a later "![" on the line can
// still match.
std::optional<MarkdownImage> firstMarkdownImage(std::string_view line) {
  size_t from = 0;
  while ((from = line.find("![", from)) != std::string_view::npos) {
    size_t altStart = from + 2;
    size_t close = line.find(']', altStart);
    if (close == std::string_view::npos) return std::nullopt;  // no later start can close either
    if (close + 1 < line.size() && line[close + 1] == '(') {
      size_t targetStart = close + 2;
      size_t i = targetStart;
      while (i < line.size() && line[i] != ')' && !isCLocaleSpace(line[i])) ++i;
      // The scan stopped at whitespace or the end of the line, or the target is empty: try the
      // next start.
      if (i > targetStart && i < line.size() && line[i] == ')')
        return MarkdownImage{line.substr(altStart, close - altStart), line.substr(targetStart, i - targetStart)};
    }
    from += 2;
  }
  return std::nullopt;
}

// Short maps to ICU's short style; every other value maps to medium.
icu::DateFormat::EStyle icuStyle(DateStyle s) {
  return s == DateStyle::Short ? icu::DateFormat::kShort : icu::DateFormat::kMedium;
}

std::string nowText(const AiRunContext& c, DateStyle date, DateStyle time) {
  return formatRunDate(c.clock->now(), date, time, c.locale, c.timeZone);
}

// Fixed four decimals, e.g. 1.2 gives "1.2000".
std::string fmtCost(double cost) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", cost);
  return buffer;
}

}  // namespace

// ---- texts and blocks

std::string formatRunDate(WallTime when, DateStyle date, DateStyle time, const std::string& locale,
                          const std::string& timeZone) {
  // An empty locale uses ICU's default locale; an empty time zone leaves the formatter's own
  // default zone in place.
  icu::Locale loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(time), loc));
  // Formatter creation can fail; the date is then empty text.
  if (!format) return "";
  // adoptTimeZone takes ownership of the created zone.
  if (!timeZone.empty()) format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
  icu::UnicodeString text;
  // UDate is milliseconds since the epoch, as a double.
  format->format(static_cast<UDate>(unixMillis(when)), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The budget is shown with two decimals and the time limit in whole seconds (truncated). The date
// and folder are HTML-escaped; the provider name and constants go in as they are. The leading
// empty line separates the block from the note's earlier text.
std::string startedBlock(AIProvider provider, const fs::path& folder, const std::string& date) {
  char budget[32];
  std::snprintf(budget, sizeof budget, "%.2f", kMaxBudgetUsd);
  return "<div><br></div><h1>✦ Corvane AI — started " + escapeHtmlText(date) + "</h1>" + "<div>Provider: " +
         std::string(providerName(provider)) + " · max-turns " + std::to_string(kMaxTurns) + " · budget $" + budget +
         " · timeout " + std::to_string(static_cast<int>(kRunTimeLimitSeconds)) + "s</div>" + "<div>Folder: " +
         escapeHtmlText(folder.string()) + "</div>" + "<div>Running… the result will be appended below.</div>";
}

// Each answer line becomes its own div. When a line's first Markdown image names a collected file
// exactly, the line is replaced by that image, with its alt text escaped, and the rest of the line
// is dropped. Images no line named are appended after the text, so every collected image appears
// at least once; the details follow in italics after a blank line.
std::string doneBlock(const AIRunResult& result, const std::string& date) {
  std::string html = "<div><br></div><h1>✦ Corvane AI — done " + escapeHtmlText(date) + "</h1>";
  std::vector<bool> used(result.images.size(), false);
  for (auto line : splitLines(result.resultText)) {
    bool asImage = false;
    if (auto image = firstMarkdownImage(line)) {
      for (size_t i = 0; i < result.images.size(); ++i) {
        // The comparison is exact, byte for byte, so "./image-1.png" does not match "image-1.png".
        if (result.images[i].fileName != image->target) continue;
        html += "<div><img src=\"" + escapeHtmlAttributeAnyQuote(result.images[i].dataUri) + "\" alt=\"" +
                escapeHtmlAttributeAnyQuote(image->alt) + "\"></div>";
        used[i] = asImage = true;
        break;
      }
    }
    // Lines without an image, or whose image target is not among the collected files, stay as
    // escaped text.
    if (!asImage) html += "<div>" + escapeHtmlText(line) + "</div>";
  }
  for (size_t i = 0; i < result.images.size(); ++i)
    if (!used[i]) html += "<div><img src=\"" + escapeHtmlAttributeAnyQuote(result.images[i].dataUri) + "\"></div>";
  if (!result.details.empty()) {
    html += "<div><br></div>";
    for (auto line : splitLines(result.details)) html += "<div><i>" + escapeHtmlText(line) + "</i></div>";
  }
  return html;
}

// The date and each message line are escaped; the message keeps its line breaks as separate divs.
std::string failedBlock(const std::string& message, const std::string& date) {
  std::string html = "<div><br></div><h1>✗ Corvane AI failed — " + escapeHtmlText(date) + "</h1>";
  for (auto line : splitLines(message)) html += "<div>" + escapeHtmlText(line) + "</div>";
  return html;
}

// The request goes in verbatim between the REQUEST tags; runProvider checks the whole prompt
// against the one-argument limit.
std::string buildPrompt(const std::string& request) {
  return "You are Corvane's assistant. The user's request:\n\n<REQUEST>\n" + request +
         "\n</REQUEST>\n\nDo exactly what's asked, working only inside the current folder. When done:\n"
         "• Write your full answer as Markdown to a file named RESULT.md in this folder.\n"
         "• If the request asks for images, save each one as a real image file in this\n"
         "  folder (image-1.png, image-2.jpg, …) — fetch/download them as needed.\n"
         "• Print a single final line starting with \"SUMMARY: \" — one sentence on what you produced.\n\n"
         "The durable output is RESULT.md plus any image files; keep other printing minimal.";
}

// ---- instruction

std::optional<std::string> newInstruction(std::string_view current, std::string_view previous) {
  // Multiset difference of trimmed non-empty lines: each line of `previous` cancels one equal line
  // of `current`. With previous "a\nb" and current "a\na\nc", the result is "a\nc": the first "a"
  // is consumed, and the second "a" and "c" are new. Kept lines are appended untrimmed in their
  // order in `current`, blank lines are dropped, and the joined result is trimmed once.
  std::string_view cur = trimUnicodeWhitespace(current);
  if (cur.empty()) return std::nullopt;
  std::string_view prev = trimUnicodeWhitespace(previous);
  // With no previous text, the whole trimmed note is new.
  if (prev.empty()) return std::string(cur);
  // The keys are views into `previous`, valid for the length of this call.
  std::unordered_map<std::string_view, int64_t> seen;
  seen.reserve(1024);
  for (auto line : splitLines(prev)) {
    auto t = trimLine(line);
    if (!t.empty()) ++seen[t];
  }
  std::string kept;
  kept.reserve(cur.size() / 4);
  bool first = true;
  for (auto line : splitLines(cur)) {
    auto t = trimLine(line);
    if (t.empty()) continue;
    // A consumed count stays in the map at zero, so a later duplicate counts as new.
    if (auto it = seen.find(t); it != seen.end() && it->second > 0) {
      --it->second;
      continue;
    }
    if (!first) kept += '\n';
    kept.append(line);
    first = false;
  }
  std::string result = trimmed(kept);
  // Every line was already present: nothing new.
  if (result.empty()) return std::nullopt;
  return result;
}

// ---- folders and images

std::string runFolderSlug(std::string_view title) {
  // Lowercases ASCII and keeps only a-z and 0-9; each run of other bytes, non-ASCII bytes
  // included, becomes a single dash between kept characters: "My Plan: v2!" gives "my-plan-v2". A
  // dash is added only before a kept character and only once the slug is non-empty, so the slug
  // never starts or ends with one before truncation.
  std::string lower = toLowerAscii(title);
  std::string slug;
  bool pendingDash = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pendingDash = true;
      continue;
    }
    if (pendingDash && !slug.empty()) slug += '-';
    pendingDash = false;
    slug += c;
  }
  // A file name has at most 255 bytes; the time and a dash follow.
  if (slug.size() > 120) slug.resize(120);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A title with no kept characters gets "action".
  return slug.empty() ? "action" : slug;
}

// Runs of the same title in different seconds get different folders; runs within the same second
// share one.
fs::path defaultRunFolder(std::string_view title, WallTime now) {
  auto seconds = static_cast<long long>(unixSeconds(now));
  return dataDirectory() / "CorvaneAI" / (runFolderSlug(title) + "-" + std::to_string(seconds));
}

// The size is checked by stat before any decoding: a file that is missing, over
// kMaxRunImageFileBytes or fails to convert gives nothing. Every result is labelled as JPEG,
// whatever its source format.
std::optional<std::string> jpegDataURL(const fs::path& file, int maxPixelSize) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxRunImageFileBytes) return std::nullopt;
  auto jpeg = media::makeJpegThumbnail(file, maxPixelSize, kRunImageQuality);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + base64Encode(*jpeg);
}

// Names are filtered by extension and sorted, then checked with runFile in that order until
// `limit` files are accepted, so files runFile rejects do not use up the limit. Conversion
// failures drop out after this choice, so fewer than `limit` images may come back.
std::vector<RunImage> collectRunImages(const fs::path& folder, size_t limit, std::optional<struct timespec> since) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory error ends the listing quietly, keeping the names read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isRunImageName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());  // bytewise = code-point order for UTF-8
  std::vector<std::string> chosen;
  for (const auto& name : names) {
    if (chosen.size() >= limit) break;
    if (runFile(folder, folder / name, since)) chosen.push_back(name);
  }
  // Decoding dominates: two workers share the images.
  std::vector<std::optional<std::string>> converted(chosen.size());
  // The worker starting at 0 takes the even indices and the one starting at 1 the odd ones; each
  // writes only its own slots of `converted`, which is sized before either thread starts, so no
  // lock is needed.
  auto work = [&](size_t from) {
    for (size_t i = from; i < chosen.size(); i += 2) converted[i] = jpegDataURL(folder / chosen[i], kRunImageMaxSide);
  };
  // With one image or none, no second thread is started.
  if (chosen.size() > 1) {
    std::thread other(work, 1);
    work(0);
    other.join();
  } else {
    work(0);
  }
  std::vector<RunImage> images;
  for (size_t i = 0; i < chosen.size(); ++i)
    if (converted[i]) images.push_back({chosen[i], std::move(*converted[i])});
  return images;
}

// ---- provider run

namespace {

// The message goes into `details`, which carries the failure text to the note and the notice.
AIRunResult failedRun(std::string message) {
  AIRunResult r;
  r.details = std::move(message);
  r.failed = true;
  return r;
}

// The run folder with REQUEST.md written privately in it; the change time of
// REQUEST.md, which tells the files this run writes from leftovers of an
// earlier run in the same folder.
Result<struct timespec> prepareRunFolder(const fs::path& folder, const std::string& request) {
  // Folders under the data directory go through ensurePrivateDirectory; any other folder is
  // created with its parents and must turn out to be a directory. REQUEST.md is then written
  // atomically with mode 0600, made private and stat'ed, and its ctime is returned. Each step runs
  // only if the ones before it succeeded, so the first failure's message is returned.
  Result<void> prepared = ok();
  if (records::isInsideDataDirectory(folder)) {
    prepared = records::ensurePrivateDirectory(folder);
  } else {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) prepared = fail(ec.message());
    else if (!fs::is_directory(folder, ec)) prepared = fail("not a folder: " + folder.string());
  }
  fs::path requestFile = folder / "REQUEST.md";
  if (prepared) prepared = writeFileAtomic(requestFile, request, 0600);
  if (prepared) prepared = records::makeFilePrivate(requestFile);
  struct stat st {};
  if (prepared && ::stat(requestFile.c_str(), &st) != 0) prepared = fail(errnoMessage(errno));
  if (!prepared) return fail(prepared.message());
  return st.st_ctim;
}

// Runs the tool in the folder, the prompt as one argument; the running
// process is published while it runs so a cancel can stop it.
platform::ProcessResult runTool(const std::string& executable, const std::string& prompt, AIProvider provider,
                                const fs::path& folder, platform::LoginShell& shell, const records::Settings& settings) {
  platform::RunOptions options;
  options.executable = executable;
  options.arguments = providerArguments(prompt, provider, settings);
  options.workingDirectory = folder;
  // The child gets the login shell's environment, which the tool lookup in runProvider uses too.
  options.environment = shell.childEnvironment();
  options.timeLimit = kRunTimeLimitSeconds;
  // A separate process group lets the tool and the processes it starts be signalled together.
  options.ownProcessGroup = true;
  options.nullStandardInput = true;
  // A server the tool started may keep its output open; stop reading soon
  // after the tool itself has ended.
  options.drainAfterExit = 1.0;
  // Output past the limit is never held (it would be refused below anyway).
  options.outputLimit = kMaxToolOutputBytes;
  // Publishes the handle under processMutex as soon as the process exists, so a cancel can reach
  // it while run blocks.
  options.onLaunch = [](const platform::ProcessHandle& handle) {
    std::lock_guard lock(processMutex());
    runningProcess() = handle;
  };
  platform::ProcessResult r = platform::ProcessRunner::run(options);
  {
    std::lock_guard lock(processMutex());
    // Cleared after every run, including one that cancelAI had already swapped out.
    runningProcess().reset();
  }
  return r;
}

// Why the tool's output cannot be used, before it is read: stopped at the
// time limit, too long, or not text.
std::optional<std::string> outputProblem(const platform::ProcessResult& r, const std::string& name) {
  // Status 124 is treated as the time-limit stop, and it is checked first. The size and UTF-8
  // checks apply only on exit 0, so a failing run still reaches the exit-code message in
  // runProvider.
  if (r.status == 124) {
    return "Corvane AI was stopped after " + std::to_string(static_cast<int>(kRunTimeLimitSeconds)) +
           "s to avoid runaway token use. Try a smaller, more specific request.";
  }
  if (r.status == 0 && r.stdoutBytes > kMaxToolOutputBytes) {
    // Sizes are shown in whole MiB, rounded down by the 20-bit shift: 17.5 MiB shows as 17.
    return "The " + name + " CLI printed " + std::to_string(r.stdoutBytes >> 20) +
           " MB, more than Corvane AI reads back (" + std::to_string(kMaxToolOutputBytes >> 20) +
           " MB). Ask for the answer in RESULT.md instead.";
  }
  if (r.status == 0 && r.stdoutWasInvalid)
    return "The " + name + " CLI printed text that is not valid UTF-8, so its answer can't be read.";
  return std::nullopt;
}

// The answer the run wrote to RESULT.md, when it wrote one (empty when it
// did not, or wrote only blanks); a failure when it cannot be read back.
Result<std::string> answerFile(const fs::path& folder, struct timespec runStart) {
  // RESULT.md counts only when runFile accepts it, that is, a regular file directly in the folder
  // changed no earlier than REQUEST.md; a leftover from an earlier run gives an empty answer, not
  // an error.
  auto written = runFile(folder, folder / "RESULT.md", runStart);
  if (!written) return std::string();
  // An answer file that cannot be read back is said, not passed over.
  auto text = readFileLimited(folder / "RESULT.md", kMaxToolOutputBytes);
  if (!text) {
    // The reader's error text is compared exactly to "file too large" to give a size message; any
    // other error is passed on as it is.
    if (text.error() == "file too large")
      return fail("RESULT.md is " + std::to_string(static_cast<uint64_t>(written->st_size) >> 20) +
                  " MB, more than Corvane AI reads back (" + std::to_string(kMaxToolOutputBytes >> 20) +
                  " MB). Ask for a shorter answer.");
    return fail("RESULT.md could not be read: " + text.error());
  }
  if (!isValidUtf8(*text)) return fail("RESULT.md is not valid UTF-8 text, so its answer can't be read.");
  // A file of blanks trims to empty, which runProvider treats as no answer.
  return trimmed(*text);
}

}  // namespace

AIRunResult runProvider(const fs::path& folder, const std::string& request, AIProvider provider,
                        platform::LoginShell& shell, records::SettingsStore& settings) {
  std::string name(providerName(provider));

  // 1. The folder and REQUEST.md.
  auto runStart = prepareRunFolder(folder, request);
  if (!runStart) return failedRun("couldn't prepare the action folder: " + runStart.message());

  // 2-3. The executable, trusted and approved.
  auto executable = locateExecutable(shell, provider);
  if (!executable) return failedRun(name + " CLI not found. Install it and ensure it's on your PATH.");
  if (!ensureApproved(settings, provider, *executable)) return failedRun(std::string(kNotApproved));

  // 4. The prompt travels as one argument.
  std::string prompt = buildPrompt(request);
  // The +1 is the terminating NUL: a 131071-byte prompt fits and a 131072-byte one is refused. The
  // message reports the request's size in KiB, rounded down, not the prompt's.
  if (prompt.size() + 1 > kMaxArgumentBytes) {
    return failedRun("The instruction is too long to hand to the " + name + " CLI (" +
                     std::to_string(request.size() / 1024) +
                     " KB; one command-line argument holds at most 128 KB). Shorten the new lines in the note and "
                     "run again.");
  }

  // 5. Run it.
  platform::ProcessResult r = runTool(*executable, prompt, provider, folder, shell, settings.load());

  // 6-8.
  if (auto problem = outputProblem(r, name)) return failedRun(std::move(*problem));
  std::string details, summary;
  std::optional<double> cost;
  // One provider prints JSON, from which only the summary and the cost are taken; the others'
  // output is split into details and a summary line.
  if (provider == AIProvider::Claude) {
    auto parsed = parseJSONResult(r.stdoutText);
    summary = std::move(parsed.summary);
    cost = parsed.cost;
  } else {
    auto split = splitSummary(r.stdoutText);
    details = std::move(split.details);
    summary = std::move(split.summary);
  }
  // Any other nonzero exit fails, with detail drawn from both output streams.
  if (r.status != 0) {
    return failedRun("Corvane AI run failed (exit " + std::to_string(r.status) +
                     "): " + failureDetail(r.stdoutText, r.stderrText));
  }

  // 9. The answer.
  AIRunResult result;
  // The summary is the fallback answer; RESULT.md replaces it when it has non-blank text.
  result.resultText = summary;
  auto answer = answerFile(folder, *runStart);
  if (!answer) return failedRun(answer.message());
  if (!answer->empty()) result.resultText = std::move(*answer);
  // The cost line follows the details, with a line break only when there are details.
  if (cost) details += (details.empty() ? "" : "\n") + std::string("Run cost: $") + fmtCost(*cost);
  result.details = std::move(details);
  // The REQUEST.md ctime limits the images to files changed during this run.
  result.images = collectRunImages(folder, kMaxRunImages, *runStart);
  return result;
}

// ---- run on a note

AiRunContext defaultAiRunContext(std::shared_ptr<insights::Stats> stats,
                                 std::shared_ptr<platform::LoginShell> loginShell,
                                 std::shared_ptr<notes::StoreCache> cache,
                                 std::shared_ptr<records::SettingsStore> settings) {
  // Each callback captures the cache pointer, keeping the cache alive as long as the context, and
  // the store is fetched again on every call. recordBuild stays empty without stats, which
  // runAIOnNote checks. locale and timeZone stay empty, so dates use the defaults.
  AiRunContext c;
  c.loginShell = std::move(loginShell);
  c.settings = std::move(settings);
  c.store = [cache] { return cache->store(); };
  c.bodyChanged = [cache](const std::string& id, const std::string& appended) {
    cache->bodyChanged(id, appended, std::nullopt);
  };
  c.noteCreated = [cache](const std::string& id, const std::string& name, const std::string& plainText) {
    cache->noteCreated(id, name, plainText, std::nullopt, true);
  };
  if (stats) c.recordBuild = [stats] { stats->record({.builds = 1}); };
  c.clock = &systemClock();
  return c;
}

namespace {

// The note a run reads and answers into, and its text.
struct RunNote {
  std::optional<std::string> id;
  std::string text;
};

// A note found by title must carry exactly that title: a contains-search may
// return another note, and the answer would land there. Without a note, the
// title is the text.
RunNote findRunNote(notes::NoteStore& store, const std::string& title,
                    const std::optional<std::string>& requestedId) {
  // A non-empty requested id wins when the store has text for it. Otherwise the id is dropped and
  // the first search result whose name equals the title exactly is taken; such a note without
  // readable text reads as the title. With no match, the id stays empty and the title itself is
  // the instruction text.
  std::optional<std::string> noteId;
  if (requestedId && !requestedId->empty()) noteId = *requestedId;
  std::optional<std::string> text;
  if (noteId) {
    if (auto t = store.plainText(*noteId)) text = std::move(*t);
  }
  if (!text) {
    noteId.reset();
    if (auto found = store.searchNames(title); found) {
      for (const auto& note : *found) {
        if (note.name != title) continue;
        noteId = note.id;
        auto t = store.plainText(note.id);
        text = t ? std::move(*t) : title;
        break;
      }
    }
    if (!text) text = title;
  }
  return {std::move(noteId), std::move(*text)};
}

// The note's project folder when one is set, else a new dated one.
fs::path runFolderFor(const records::Settings& settings, const std::string& title, const Clock& clock) {
  // The project folder is looked up by title; an empty entry counts as unset.
  if (auto it = settings.projects.find(title); it != settings.projects.end() && !it->second.empty())
    return it->second;
  return defaultRunFolder(title, clock.now());
}

// Says a failed run in the note (when there is one); the notice is the caller's.
void recordFailedRun(notes::NoteStore& store, const RunNote& note, const AIRunResult& result,
                     const AiRunContext& context) {
  // Without a note, nothing is written; the failure still reaches the caller's notice.
  if (!note.id) return;
  records::logWriteFailure(
      store.appendHTML(*note.id, failedBlock(result.details, nowText(context, DateStyle::Short, DateStyle::Medium))),
      "run_ai", "failed block not added to the note");
  // The cache is told even when the append failed, which is only logged.
  context.bodyChanged(*note.id, "Corvane AI failed: " + result.details);
}

// Adds the done block to the note, or to a new note named after the title
// when there is none (setting note.id to it). Returns the notice, with a
// warning when the answer could not be written.
std::string writeDoneBlock(notes::NoteStore& store, RunNote& note, const std::string& title,
                           const AIRunResult& result, const AiRunContext& context) {
  // The notice starts as the answer text and gains a warning line when the write fails. For an
  // existing note, the cache is told even if the append failed.
  std::string done = doneBlock(result, nowText(context, DateStyle::Medium, DateStyle::Short));
  std::string notice = result.resultText;
  if (note.id) {
    if (auto appended = store.appendHTML(*note.id, done); !appended)
      notice += "\n⚠ Corvane AI ran but couldn't write to the note: " + appended.message();
    context.bodyChanged(*note.id, result.resultText);
  } else {
    std::string name = title.empty() ? "Corvane AI" : title;
    // The store starts a new note with its title; the block follows it.
    auto created = store.createNote(name, done);
    if (!created) {
      notice += "\n⚠ Corvane AI ran but couldn't create a note: " + created.message();
    } else {
      context.noteCreated(*created, name, result.resultText);
      // Setting the new id lets saveBuiltText read the created note's text.
      note.id = *created;
    }
  }
  return notice;
}

// The note's text after the run is what the next run compares against.
void saveBuiltText(notes::NoteStore& store, records::SettingsStore& settings, const RunNote& note,
                   const std::string& title) {
  // The note is read again after the blocks were added, so whatever they added to its plain text
  // counts as already seen next run. If the read fails, the text from before the run is saved. The
  // entry is keyed by title, not id.
  std::string built = note.text;
  if (note.id) {
    if (auto t = store.plainText(*note.id)) built = std::move(*t);
  }
  records::logWriteFailure(settings.update([&](records::Settings& s) { s.lastBuiltSpecs[title] = built; }), "run_ai",
                           "last built text not saved");
}

}  // namespace

RunOutcome runAIOnNote(const std::string& title, const std::optional<std::string>& requestedId,
                       const AiRunContext& context) {
  // 1. One run at a time.
  ActiveRun admission;
  // A refused run returns a failure without touching the note or posting a notice.
  if (!admission.admitted) return {std::string(kAlreadyRunning), true};

  // 2. Provider.
  auto settings = context.settings->load();
  auto provider = providerFromName(settings.aiProvider);
  if (!provider) return {std::string(kNoProvider), true};

  // 3. The note and its text.
  auto store = context.store();
  RunNote note = findRunNote(*store, title, requestedId);

  // 4-6.
  std::string previous;
  if (auto it = settings.lastBuiltSpecs.find(title); it != settings.lastBuiltSpecs.end()) previous = it->second;
  // An empty note is checked before the comparison, so it reports a failure rather than nothing
  // new.
  if (trimUnicodeWhitespace(note.text).empty()) {
    records::postRunNotice(title, false, std::string(kEmptyNote));
    return {std::string(kEmptyNote), true};
  }
  auto request = newInstruction(note.text, previous);
  // Nothing new is not a failure: the notice is posted as a success.
  if (!request) {
    records::postRunNotice(title, true, std::string(kNothingNew));
    return {std::string(kNothingNew), false};
  }

  // 7. Folder.
  fs::path folder = runFolderFor(settings, title, *context.clock);

  // 8. Started block.
  if (note.id) {
    records::logWriteFailure(
        store->appendHTML(*note.id, startedBlock(*provider, folder, nowText(context, DateStyle::Short, DateStyle::Medium))),
        "run_ai", "started block not added to the note");
    context.bodyChanged(*note.id, "Corvane AI started…");
  }

  // 9-10. The tool.
  AIRunResult result = runProvider(folder, *request, *provider, *context.loginShell, *context.settings);
  // A failed run saves no built text, so the same lines count as new on the next run.
  if (result.failed) {
    recordFailedRun(*store, note, result, context);
    records::postRunNotice(title, false, result.details);
    return {result.details, true};
  }

  // 11-12. Done block.
  std::string notice = writeDoneBlock(*store, note, title, result, context);

  // 13-15.
  saveBuiltText(*store, *context.settings, note, title);
  // Builds are counted only for successful runs.
  if (context.recordBuild) context.recordBuild();
  records::postRunNotice(title, true, notice);
  return {result.resultText, false};
}

// ---- cancel

bool cancelAI() {
  // The handle is swapped out under the lock and terminated outside it, so onLaunch and runTool's
  // reset never wait on the termination; without a published handle, the result is false.
  std::optional<platform::ProcessHandle> handle;
  {
    std::lock_guard lock(processMutex());
    handle.swap(runningProcess());
  }
  return handle && handle->terminate();
}

// True from admission until runAIOnNote returns, including the steps before and after the tool.
bool aiRunIsActive() {
  std::lock_guard lock(activeMutex());
  return activeFlag();
}

// True only while runTool has a launched process published.
bool aiToolIsRunning() {
  std::lock_guard lock(processMutex());
  return runningProcess().has_value();
}

}  // namespace corvane::ai
