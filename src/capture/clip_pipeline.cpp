/*
 * Turns a clip request into text appended to a note, with a fallback file and an outbox so that a
 * clip the note store refuses still lands somewhere. submit snapshots the front app on the
 * caller's thread and posts run to the pipeline's queue. run admits the clip (tutorial, debounce,
 * input permission), starts the link lookup on its own thread, reads the selection, normalises it
 * to one line, picks the source and the destination note, then appends the composed block; each
 * failure ends with a HUD message. keepInFallback and retryOutbox share two files: entries go to
 * the fallback file when it can be written, and otherwise wait in the outbox as JSON lines until a
 * later write succeeds.
 */
#include "capture/clip_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "bridge/shell_hooks.h"
#include "capture/clip_source.h"
#include "capture/mouse_hook.h"
#include "core/deadline.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "insights/stats.h"
#include "notes/note_store.h"
#include "notes/store_cache.h"
#include "records/app_log.h"
#include "records/notices.h"

namespace corvane::capture {

namespace {

// These names are used as the titles searched for and created for the two standard notes, and in
// HUD text.
constexpr std::string_view kRawClips = "Raw Clips";
constexpr std::string_view kFollowup = "Followup";

class StatusPanelHUD final : public ClipHUD {
 public:
  // The success flag is inverted into the status panel's error flag.
  void show(const std::string& text, bool success) override { records::showInStatusPanel(text, !success); }
};

// Writes all of `data` at the end of the file; never truncates or replaces
// what is there (a file we cannot read is still appended to, not rewritten).
Result<void> appendOnly(const std::filesystem::path& path, std::string_view data) {
  // With O_APPEND each write lands at the current end of the file, even with other writers.
  // O_NOFOLLOW refuses a symbolic link at the final path, and a new file gets owner-only
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("couldn't open " + path.string() + ": " + errnoMessage(errno));
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from done. EINTR retries without
  // advancing.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail("couldn't write " + path.string() + ": " + errnoMessage(e));
    }
    done += static_cast<size_t>(n);
  }
  // A failed close is reported as a write failure, since close can report an earlier deferred
  // write error.
  if (::close(fd) != 0) return fail("couldn't write " + path.string() + ": " + errnoMessage(errno));
  return ok();
}

std::string displayName(const ClipTarget& target) {
  switch (target.kind) {
    case ClipTargetKind::Note: return target.name;
    // A new note's name is trimmed, so "  Ideas " becomes "Ideas". An all-blank name becomes
    // empty, which destinationFor refuses.
    case ClipTargetKind::NewNote: return std::string(trimUnicodeWhitespace(target.name));
    case ClipTargetKind::DefaultNote: return std::string(kRawClips);
    case ClipTargetKind::Followup: return std::string(kFollowup);
  }
  // Reached only for a kind value outside the enumerators.
  return std::string(kRawClips);
}

// The link lookup, waited for at most `limit`; a lookup that overruns finishes
// later on the lookup pool, into state of its own.
SourceLookupResult lookUpWithin(std::shared_ptr<SourceLinkLookup> lookup, const FrontAppSnapshot& app,
                                Duration limit) {
  if (!lookup) return {};
  // Lookups ask other programs, which may hang; stuck ones hold at most the pool.
  static auto* workers = new ConcurrentQueue("com.corvane.clip.lookup");
  auto found = runWithDeadline<SourceLookupResult>(*workers, deadlineTimer(), limit,
                                                   [lookup, app] { return lookup->lookUp(app); });
  // An overrun gives an empty result, and chooseSource then falls back to the accessibility link,
  // the copied link or the app's name.
  return found ? std::move(*found) : SourceLookupResult{};
}

}  // namespace

std::shared_ptr<ClipHUD> statusPanelHUD() { return std::make_shared<StatusPanelHUD>(); }

ClipServices defaultClipServices(const std::shared_ptr<MouseHook>& inputHook,
                                 std::shared_ptr<records::SettingsStore> settings,
                                 std::shared_ptr<insights::Stats> stats, std::shared_ptr<notes::StoreCache> cache) {
  ClipServices s;
  // Each service is a closure holding a shared pointer to the cache, the settings or the stats, so
  // those objects live as long as the pipeline keeps services_.
  s.store = [cache] { return cache->store(); };
  s.knownNotes = [cache] { return cache->knownNotes(); };
  s.noteCreated = [cache](const std::string& id, const std::string& name) {
    cache->noteCreated(id, name, "", std::nullopt, true);
  };
  s.bodyChanged = [cache](const std::string& id, const std::string& text) {
    cache->bodyChanged(id, text, std::nullopt);
  };
  s.loadSettings = [settings] { return settings->load(); };
  s.updateSettings = [settings](const std::function<void(records::Settings&)>& m) { return settings->update(m); };
  s.recordStats = [stats](int64_t clips, int64_t followups, int64_t words) {
    stats->record({.words = words, .clips = clips, .followups = followups});
  };
  s.recordDestination = [stats](const std::string& id, const std::string& name) {
    stats->recordDestination(id, name);
  };
  s.emitEvent = [](std::string_view name, std::string_view payload) {
    // The name and payload are copied into owned strings because the views need not outlive this
    // call. The event itself is sent from the main queue.
    mainQueue().post([n = std::string(name), p = std::string(payload)] { bridge::emitEvent(n, p); });
  };
  s.showWindow = [] {
    mainQueue().post([] {
      if (auto hook = bridge::shellHooks().showWindow) hook();
    });
  };
  // Held weakly: the hook's clip trigger holds the pipeline, and the front
  // end owns the hook. Asked on the clip queue.
  std::weak_ptr<MouseHook> weak = inputHook;
  s.onboardingActive = [weak] {
    auto h = weak.lock();
    return h && h->onboardingActive();
  };
  // Global input works when the input service runs (an X11 session with
  // XTEST and XInput2); a Wayland session is not trusted.
  s.trusted = [weak] {
    auto h = weak.lock();
    auto service = h ? h->service() : nullptr;
    return service && service->running();
  };
  // The fallback file lives in a folder on the user's desktop and the outbox in the data
  // directory. keepInFallback and retryOutbox create the folders when needed.
  s.fallbackFile = homeDirectory() / "Desktop" / "Corvane" / "clips-fallback.txt";
  s.outboxFile = dataDirectory() / "clips-outbox.jsonl";
  return s;
}

std::string normalizeClipText(std::string_view raw) {
  // Invalid UTF-8 is repaired first, so decodeCodePoint steps through whole code points.
  std::string valid = sanitizeUtf8(raw);
  std::string out;
  out.reserve(valid.size());
  bool pendingSpace = false;
  size_t i = 0;
  while (i < valid.size()) {
    size_t start = i;
    char32_t cp = decodeCodePoint(valid, i);
    if (i == start) ++i;  // never stall
    // NUL code points are dropped without breaking a word, so "a\0b" becomes "ab".
    if (cp == 0) continue;
    if (isUnicodeWhitespace(cp)) {
      pendingSpace = true;
      continue;
    }
    // Runs of whitespace collapse to one space, and leading and trailing whitespace is dropped.
    // For example, "  hello\n\tworld  " becomes "hello world".
    if (pendingSpace && !out.empty()) out.push_back(' ');
    pendingSpace = false;
    out.append(valid, start, i - start);
  }
  return out;
}

int64_t countWords(std::string_view text) {
  int64_t words = 0;
  bool inWord = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t cp = decodeCodePoint(text, i);
    if (i == start) ++i;
    // A word is a maximal run of non-whitespace code points, so " a  bc d" counts 3 and an empty
    // string counts 0.
    if (isUnicodeWhitespace(cp)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return words;
}

std::string fallbackEntry(WallTime at, std::string_view text, std::string_view source) {
  // An entry looks like "[<timestamp>] text\nSource: Editor\n\n". Without a source the Source line
  // is left out, and the blank line separates entries in the file.
  std::string entry = "[" + isoUtcTimestamp(at) + "] ";
  entry.append(text);
  if (!source.empty()) {
    entry += "\nSource: ";
    entry.append(source);
  }
  entry += "\n\n";
  return entry;
}

ClipPipeline::ClipPipeline(const Clock& clock, std::shared_ptr<TaskQueue> queue,
                           std::shared_ptr<SelectionSource> selection, std::shared_ptr<SourceLinkLookup> lookup,
                           std::shared_ptr<ClipHUD> hud, ClipServices services)
    : clock_(clock),
      queue_(std::move(queue)),
      selection_(std::move(selection)),
      lookup_(std::move(lookup)),
      hud_(hud ? std::move(hud) : statusPanelHUD()),
      services_(std::move(services)) {}

void ClipPipeline::submit(const ClipTarget& target, const std::string& source) {
  FrontAppSnapshot app;
  // The front app is read here on the caller's thread, before the queue delay, so the clip is
  // attributed to the app that was in front when it was asked for.
  if (selection_) app = selection_->frontApp();
  // The task captures this, so the pipeline must outlive every task it posts.
  queue_->post([this, target, source, app] { run(target, source, app); });
}

void ClipPipeline::retryOutboxLater() {
  queue_->post([this] { (void)retryOutbox(); });
}

void ClipPipeline::flush() {
  // Posts an empty task and waits for it, so flush returns once the queue has reached everything
  // posted before the call.
  queue_->runSync([] {});
}

void ClipPipeline::emit(std::string_view name, std::string_view payload) {
  if (services_.emitEvent) services_.emitEvent(name, payload);
}

namespace {

// The link lookup started beside the selection read; the thread is joined when
// this goes out of scope, whichever way the clip ends.
class PendingLookup {
 public:
  PendingLookup(std::shared_ptr<SourceLinkLookup> lookup, const FrontAppSnapshot& app, Duration limit)
      : thread_([this, lookup = std::move(lookup), &app, limit] {
          auto result = lookUpWithin(lookup, app, limit);
          std::lock_guard lock(mutex_);
          looked_ = std::move(result);
          cv_.notify_all();
        }) {}
  ~PendingLookup() { thread_.join(); }
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;

  SourceLookupResult wait() {
    std::unique_lock lock(mutex_);
    // The wait is bounded by lookUpWithin's limit. With no lookup service the thread stores an
    // empty result at once.
    cv_.wait(lock, [&] { return looked_.has_value(); });
    // Returns a copy, so looked_ still holds the result afterwards.
    return *looked_;
  }

 private:
  std::optional<SourceLookupResult> looked_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;  // last: starts once the members it writes exist
};

struct SelectionRead {
  std::optional<std::string> rawText;
  std::optional<std::string> pasteboardLink, html;
  platform::CopyProblem copyProblem = platform::CopyProblem::Ok;
};

// Accessibility first, else the copy path.
SelectionRead readSelectionOf(SelectionSource* selection, const FrontAppSnapshot& app) {
  SelectionRead out;
  if (!selection) return out;
  auto read = selection->readSelection(app);
  // An empty accessibility read counts as no read and falls through to the copy path.
  if (read && !read->empty()) {
    out.rawText = std::move(read);
    return out;
  }
  auto copied = selection->copySelection(app);
  out.rawText = std::move(copied.text);
  out.pasteboardLink = std::move(copied.pasteboardLink);
  out.html = std::move(copied.html);
  out.copyProblem = copied.problem;
  if (copied.truncated)
    records::appLog(records::LogLevel::Warn, "capture", "the copied text was cut at the size cap");
  return out;
}

// The application took the clipboard but gave nothing: say which way it failed.
void reportNothingCopied(ClipHUD& hud, platform::CopyProblem problem) {
  if (problem == platform::CopyProblem::OwnerSilent) {
    records::appLog(records::LogLevel::Warn, "capture", "the application never answered the copy");
    hud.show("✕ The app didn't answer the copy", false);
  } else if (problem == platform::CopyProblem::OwnerGone) {
    records::appLog(records::LogLevel::Warn, "capture", "the application closed during the copy");
    hud.show("✕ The app closed during the copy", false);
  } else {
    // Any other problem, including Ok with empty text, is reported as nothing selected.
    hud.show("✕ Nothing selected", false);
  }
}

struct ClipSource {
  std::string text;
  bool browserWarning = false;
};

// The document's link, else the page's, else the copied one, else the app's name.
ClipSource chooseSource(const SourceLookupResult& found, const std::optional<std::string>& pasteboardLink,
                        const FrontAppSnapshot& app) {
  ClipSource out;
  // Each candidate link goes through validLink, so a malformed link is skipped as if it were
  // missing.
  const auto accessibilityLink = validLink(found.accessibilityURL);
  const auto copiedLink = validLink(pasteboardLink);
  if (auto link = validLink(found.documentURL)) {
    out.text = *link;
  } else if (accessibilityLink) {
    out.text = *accessibilityLink;
  } else if (copiedLink) {
    out.text = *copiedLink;
  } else {
    out.text = std::string(trimUnicodeWhitespace(app.name));
    // When the app name is blank the app id is used instead. If both are blank the source stays
    // empty.
    if (out.text.empty()) out.text = std::string(trimUnicodeWhitespace(app.appId));
  }
  // The warning needs a denied lookup and no accessibility or copied link to stand in for it. A
  // valid document link does not suppress it.
  out.browserWarning = found.permissionDenied && !accessibilityLink && !copiedLink;
  return out;
}

}  // namespace

void ClipPipeline::showTutorial(bool isFollowup, const std::string& source) {
  hud_->show(isFollowup ? "✓ Saved to 'Followup'" : "✓ Saved to 'Raw Clips'", true);
  // The tutorial event carries the source as JSON, for example {"source":"keyboard"}.
  emit(isFollowup ? "onboard:followup" : "onboard:clip", dumpCompact(Json{{"source", source}}));
}

bool ClipPipeline::admitClip(const ClipTarget& target, const std::string& source) {
  const bool isFollowup = target.kind == ClipTargetKind::Followup;
  // 1. The tutorial only shows what would happen.
  if (services_.onboardingActive && services_.onboardingActive()) {
    showTutorial(isFollowup, source);
    return false;
  }

  // 2. Debounce on the monotonic clock.
  const auto key = targetKey(target);
  // Debounce is per target, keyed by targetKey. Two clips to one note within kPipelineDebounce
  // count once, while clips to different notes are not held back. A refused clip leaves the stored
  // time unchanged, so the window runs from the last clip that was performed.
  const auto now = clock_.monotonicNow();
  if (auto it = lastClipPerformedAt_.find(key);
      it != lastClipPerformedAt_.end() && now - it->second <= kPipelineDebounce)
    return false;
  lastClipPerformedAt_[key] = now;
  // The tutorial is checked again after the time is stamped. If it has started by now, the clip is
  // still only shown, and its time already counts for the debounce.
  if (services_.onboardingActive && services_.onboardingActive()) {
    showTutorial(isFollowup, source);
    return false;
  }

  // 3. Without global input there is no selection to read.
  if (services_.trusted && !services_.trusted()) {
    hud_->show("✕ Grant Accessibility", false);
    if (services_.showWindow) services_.showWindow();
    // Besides the HUD message, the window is brought up and the page is told which permission is
    // missing.
    emit("perm:needed", R"({"kind":"accessibility"})");
    return false;
  }
  // (There is no notes-application permission to ask for on this platform.)
  return true;
}

std::optional<std::string> ClipPipeline::destinationFor(const ClipTarget& target, const std::string& display,
                                                        notes::NoteStore* store, const std::string& text,
                                                        const std::string& sourceText) {
  switch (target.kind) {
    case ClipTargetKind::Note: return target.id;
    case ClipTargetKind::NewNote: {
      // A trimmed name that is empty stops the clip before anything is created.
      if (display.empty()) {
        hud_->show("✕ Give the note a name", false);
        return std::nullopt;
      }
      // A missing store takes the same path as a refused create.
      auto created = store ? store->createNote(display, "") : Result<std::string>(fail("no note store"));
      if (!created) {
        records::appLog(records::LogLevel::Warn, "capture", "couldn't create note: " + created.error());
        // The text is not dropped with the note: it waits in the fallback file.
        keepInFallback(text, sourceText, true);
        hud_->show("✕ Couldn't create note", false);
        return std::nullopt;
      }
      std::string id = *created;
      // The new id is removed from the hidden and pinned lists. A failed settings write is only
      // logged, and the clip goes on to the new note.
      records::logWriteFailure(services_.updateSettings([&](records::Settings& s) {
                                 std::erase(s.hidden, id);
                                 std::erase(s.pinned, id);
                               }),
                               "capture", "settings not cleared for the new note");
      if (services_.noteCreated) services_.noteCreated(id, display);
      return id;
    }
    // Both standard notes go through resolveClipNote, which returns "" when no note can be found
    // or made. run then keeps the "no note" failure and sends the text to the fallback file.
    case ClipTargetKind::DefaultNote: return resolveClipNote(std::string(kRawClips), Kind::RawClips);
    case ClipTargetKind::Followup: return resolveClipNote(std::string(kFollowup), Kind::Followup);
  }
  return std::string();
}

void ClipPipeline::run(const ClipTarget& target, const std::string& source, const FrontAppSnapshot& app) {
  const bool isFollowup = target.kind == ClipTargetKind::Followup;
  // A clip refused here does no reads at all: neither the lookup thread nor the selection read is
  // started.
  if (!admitClip(target, source)) return;

  // 5. The link lookup runs beside the selection.
  PendingLookup lookup(lookup_, app, services_.linkWait);

  // 6. Selection: accessibility, else the copy path.
  SelectionRead selected = readSelectionOf(selection_.get(), app);

  // 7. One line of text.
  std::string text = selected.rawText ? normalizeClipText(*selected.rawText) : std::string();
  // An empty result after normalising, such as a selection of only spaces, ends the clip here. The
  // lookup thread is still joined when lookup goes out of scope.
  if (text.empty()) return reportNothingCopied(*hud_, selected.copyProblem);

  // 8. A copied table keeps its structure.
  std::optional<std::string> richHTML;
  // The sanitised HTML goes into the block. A link taken from the HTML is used only when the
  // clipboard gave no link of its own.
  if (selected.html) richHTML = sanitizeClipHTML(*selected.html);
  if (!selected.pasteboardLink && selected.html) selected.pasteboardLink = htmlSourceLink(*selected.html);

  // 9. The lookup had its time (lookUpWithin bounds it).
  SourceLookupResult found = lookup.wait();

  // 10. Source.
  const ClipSource clipSource = chooseSource(found, selected.pasteboardLink, app);
  const std::string& sourceText = clipSource.text;

  // 11. Destination.
  auto store = services_.store ? services_.store() : nullptr;
  std::string display = displayName(target);
  // display is the name shown on success and recorded as the destination; for a chosen note it is
  // target.name, not a name read from the store.
  auto destination = destinationFor(target, display, store.get(), text, sourceText);
  if (!destination) return;
  const std::string id = std::move(*destination);

  // 12. Compose and append.
  const std::string block = composeClip(text, sourceText,
                                        richHTML ? std::optional<std::string_view>(*richHTML) : std::nullopt);
  Result<void> appended = fail("no note");
  // An empty id or a missing store keeps the "no note" failure, which is handled below like a
  // refused append.
  if (store && !id.empty()) appended = store->appendHTML(id, block);

  // 13. Refused: the clip still lands somewhere.
  if (!appended) {
    // Denied access is the only append failure whose text is not kept in the fallback file.
    if (appended.error() == kNotesAuthDenied) {
      hud_->show("✕ Allow Notes access", false);
      return;
    }
    records::appLog(records::LogLevel::Warn, "capture", "clip append failed: " + appended.error());
    keepInFallback(text, sourceText);
    return;
  }

  // 14. Done.
  hud_->show("✓ " + display + (clipSource.browserWarning ? " · ⚠ allow browser access for the link" : ""), true);
  if (services_.bodyChanged) services_.bodyChanged(id, text);
  // Each clip counts as one clip or one followup, never both, and adds the words of the normalised
  // text.
  if (services_.recordStats) services_.recordStats(isFollowup ? 0 : 1, isFollowup ? 1 : 0, countWords(text));
  if (services_.recordDestination) services_.recordDestination(id, display);
  emit(isFollowup ? "onboard:followup" : "onboard:clip", "null");
  (void)retryOutbox();
}

std::optional<std::string> ClipPipeline::findNoteByName(notes::NoteStore& store, const std::string& name) {
  // Lists notes first and then searches by name. Only an exact, case-sensitive name match counts,
  // and the first match wins.
  if (auto all = store.listNotes(0))
    for (const auto& note : *all)
      if (note.name == name) return note.id;
  if (auto found = store.searchNames(name))
    for (const auto& note : *found)
      if (note.name == name) return note.id;
  return std::nullopt;
}

std::string ClipPipeline::resolveClipNote(const std::string& name, Kind kind) {
  auto settings = services_.loadSettings ? services_.loadSettings() : records::Settings{};
  std::optional<std::string> stored = kind == Kind::RawClips ? settings.rawClipsId : settings.followupId;
  // An empty stored id is treated the same as none.
  if (stored && stored->empty()) stored.reset();
  auto store = services_.store ? services_.store() : nullptr;
  if (stored) {
    // The cached note list is consulted before the store, so a note the cache knows needs no store
    // read.
    if (services_.knownNotes)
      for (const auto& note : services_.knownNotes())
        if (note.id == *stored) return *stored;
    if (store && store->body(*stored)) return *stored;
  }
  // Without a store nothing can be found or created, so the stored id, checked or not, or "" is
  // returned.
  if (!store) return stored.value_or("");
  std::string id;
  if (auto found = findNoteByName(*store, name)) {
    id = *found;
  } else {
    auto created = store->createNote(name, "");
    if (!created) {
      records::appLog(records::LogLevel::Warn, "capture", "couldn't create \"" + name + "\": " + created.error());
      hud_->show("✕ Error", false);
      // On a failed create the stored id, which failed the checks above, or "" is returned, and
      // the settings are left as they were.
      return stored.value_or("");
    }
    id = *created;
    if (services_.noteCreated) services_.noteCreated(id, name);
  }
  // The id is saved even when the note was found by name, so later clips skip the search. An unset
  // updateSettings skips the save.
  if (services_.updateSettings)
    records::logWriteFailure(services_.updateSettings([&](records::Settings& s) {
                               (kind == Kind::RawClips ? s.rawClipsId : s.followupId) = id;
                             }),
                             "capture", "clip note id not saved");
  return id;
}

void ClipPipeline::keepInFallback(const std::string& text, const std::string& source, bool quiet) {
  // The time is taken once, so the fallback entry and any outbox line carry the same timestamp.
  const auto at = clock_.now();
  std::error_code ec;
  // Directory errors are ignored here; a real problem shows up as appendOnly failing to open the
  // file.
  std::filesystem::create_directories(services_.fallbackFile.parent_path(), ec);
  auto written = appendOnly(services_.fallbackFile, fallbackEntry(at, text, source));
  if (written) {
    if (!quiet) hud_->show("✓ Saved to file", true);
    (void)retryOutbox();
    return;
  }
  records::appLog(records::LogLevel::Error, "capture", "clip fallback failed: " + written.error());
  // The outbox holds one compact JSON object per line, which is the form retryOutbox reads back.
  std::string line = dumpCompact(Json{{"at", isoUtcTimestamp(at)}, {"text", text}, {"source", source}}) + "\n";
  std::filesystem::create_directories(services_.outboxFile.parent_path(), ec);
  auto kept = appendOnly(services_.outboxFile, line);
  if (!kept) records::appLog(records::LogLevel::Error, "capture", "clip outbox failed: " + kept.error());
  // destinationFor passes quiet because it shows its own message after this returns.
  if (!quiet) hud_->show("✕ Couldn't save the clip", false);
}

size_t ClipPipeline::retryOutbox() {
  if (!fileExists(services_.outboxFile)) return 0;
  auto content = readFile(services_.outboxFile);
  if (!content) return 0;
  std::string remaining;
  size_t left = 0;
  bool moved = false;
  std::error_code ec;
  std::filesystem::create_directories(services_.fallbackFile.parent_path(), ec);
  std::string_view all = *content;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    // A last line without a newline is still processed. Empty lines are skipped and dropped from
    // the rewritten outbox.
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.empty()) continue;
    auto parsed = parseJson(line);
    if (!parsed || !parsed->is_object() || !(*parsed)["text"].is_string()) {
      // Kept as is: someone may still want to read it.
      remaining.append(line).push_back('\n');
      ++left;
      continue;
    }
    const auto& j = *parsed;
    std::string at = j.value("at", "");
    std::string text = j.value("text", "");
    std::string source = j.value("source", "");
    // Rebuilds fallbackEntry's layout from the stored fields, keeping the stored timestamp rather
    // than the time of the retry.
    std::string entry = "[" + at + "] " + text + (source.empty() ? "" : "\nSource: " + source) + "\n\n";
    // Once any line stays behind, left is no longer 0 and nothing later is appended, so an
    // unreadable line also holds back every entry after it.
    if (left == 0 && appendOnly(services_.fallbackFile, entry)) {
      moved = true;
    } else {
      // Order is kept: once one entry fails, the rest wait too.
      remaining.append(line).push_back('\n');
      ++left;
    }
  }
  // If nothing moved, the outbox is not touched, so a retry where everything fails never rewrites
  // it.
  if (!moved) return left;
  // When every line moved, the outbox is removed. Otherwise the waiting lines replace it in one
  // atomic write with owner-only permissions.
  if (remaining.empty()) {
    std::filesystem::remove(services_.outboxFile, ec);
  } else if (auto w = writeFileAtomic(services_.outboxFile, remaining, 0600); !w) {
    records::appLog(records::LogLevel::Error, "capture", "clip outbox rewrite failed: " + w.error());
  }
  // The count of lines still waiting in the outbox.
  return left;
}

}  // namespace corvane::capture
