#include "platform/linux/copy_path.h"

#include <algorithm>
#include <thread>

#include "platform/linux/clip_targets.h"

namespace corvane::platform {

namespace {

using namespace std::chrono_literals;

// A primary selection replaced while it was read is read again, this often at most.
constexpr int kPrimaryAttempts = 3;
constexpr size_t kLinkCap = 64 * 1024;

bool offers(const std::optional<std::vector<std::string>>& offered, const std::string& type) {
  return offered && std::find(offered->begin(), offered->end(), type) != offered->end();
}

class CopyRun {
 public:
  CopyRun(CopyTransport& transport, const CopyPathRules& rules, const CopyPathLimits& limits, const Clock& clock)
      : t_(transport), rules_(rules), limits_(limits), clock_(clock) {}

  CopyResult run(const FrontAppSnapshot& app) {
    CopyResult result;
    waitForModifiers();
    // The user switched applications meanwhile: copying there would clip the wrong thing.
    if (app.window != 0 && !sameApp(app, t_.appInFront())) return result;
    if (isTerminalClass(app.name) || isTerminalClass(app.appId)) {
      // Ctrl+C in a terminal interrupts; its selection is already the primary one.
      readPrimary(result);
      return result;
    }
    auto saved = saveClipboard(t_, limits_, clock_);
    const auto before = t_.clipboardChanges();
    const auto copyDeadline = now() + limits_.copyWait;
    if (!t_.sendCopyKey()) return result;
    bool changed = t_.waitForChange(before, rules_.copyKeyTwice ? now() + limits_.copyWait / 2 : copyDeadline);
    if (!changed && rules_.copyKeyTwice) {
      // A keystroke that arrived while the trigger's own grab was still active
      // went to the grabbing client, not the application: once more.
      t_.sendCopyKey();
      changed = t_.waitForChange(before, copyDeadline);
    }
    // Nothing was copied, so the clipboard is still the user's own.
    if (!changed) return result;
    readCopy(result);
    giveBack(std::move(saved));
    return result;
  }

 private:
  MonoTime now() const { return clock_.monotonicNow(); }

  // The trigger's own modifiers would turn Ctrl+C into another shortcut, and
  // its key still down would steer Ctrl+C to the hotkey's grab.
  void waitForModifiers() {
    const auto deadline = now() + limits_.modifierWait;
    while (t_.modifiersHeld() && now() < deadline) std::this_thread::sleep_for(15ms);
  }

  static bool sameApp(const FrontAppSnapshot& app, const FrontAppSnapshot& front) {
    return app.pid > 0 && front.pid > 0 ? front.pid == app.pid : front.window == app.window;
  }

  void readPrimary(CopyResult& result) {
    for (int attempt = 0; attempt < kPrimaryAttempts && !(result.text && !result.text->empty()); ++attempt) {
      SelectionId primary = t_.currentPrimary();
      if (!primary) break;
      auto offered = t_.listTypes(primary, now() + limits_.readTime).types;
      result.text = readText(primary, offered, &result.truncated);
      if (!t_.replaced(primary)) break;
    }
  }

  void readCopy(CopyResult& result) {
    SelectionId copy = t_.currentClipboard();
    if (!copy) {
      result.problem = CopyProblem::OwnerGone;
      return;
    }
    auto offered = t_.listTypes(copy, now() + limits_.readTime).types;
    if (!offered && (result.problem = t_.copyProblem()) != CopyProblem::Ok) return;
    result.text = readText(copy, offered, &result.truncated);
    if (!result.text) result.problem = t_.copyProblem();
    if (result.problem != CopyProblem::Ok) return;
    if (offers(offered, "text/html"))
      if (auto html = read(copy, "text/html", limits_.textCap)) result.html = decodeLinkTarget(html->data);
    for (const char* rtf : {"text/rtf", "application/rtf"}) {
      if (!offers(offered, rtf)) continue;
      if (auto value = read(copy, rtf, limits_.textCap)) result.rtf = std::move(value->data);
      break;
    }
    result.pasteboardLink = readLink(copy, offered);
  }

  std::optional<ClipboardValue> read(SelectionId from, const std::string& type, size_t cap,
                                     bool* cutOff = nullptr) {
    return t_.readType(from, type, now() + limits_.readTime, cap, cutOff != nullptr, cutOff);
  }

  // The first text type offered (every one when the list is not known).
  std::optional<std::string> readText(SelectionId from, const std::optional<std::vector<std::string>>& offered,
                                      bool* cutOff) {
    std::optional<std::string> empty;
    for (const auto& type : rules_.textTypes) {
      if (offered && !offers(offered, type)) continue;
      if (auto value = read(from, type, limits_.textCap, cutOff)) {
        // GTK 3 answers the first request after setting its primary selection with nothing.
        if (!rules_.emptyTextTriesNext || !value->data.empty()) return std::move(value->data);
        empty = std::move(value->data);
        continue;
      }
      if (ownerStopped(t_.lastFailure())) break;
    }
    return empty;
  }

  std::optional<std::string> readLink(SelectionId from, const std::optional<std::vector<std::string>>& offered) {
    for (const char* type : kClipLinkTargets) {
      if (!offers(offered, type)) continue;
      auto value = read(from, type, kLinkCap);
      if (!value) {
        if (ownerStopped(t_.lastFailure())) break;
        continue;
      }
      std::string line = firstLine(decodeLinkTarget(value->data), std::string_view(type) == "text/uri-list");
      if (!line.empty()) return line;
    }
    return std::nullopt;
  }

  void giveBack(SavedClipboard saved) {
    // An owner that never answered left nothing to give back; the copy stays
    // rather than an empty clipboard. Nothing there before: the copied text
    // does not stay behind.
    if (saved.values.empty() && !saved.ownerAnswered) return;
    t_.serveBack(std::move(saved.values));
  }

  CopyTransport& t_;
  const CopyPathRules& rules_;
  const CopyPathLimits& limits_;
  const Clock& clock_;
};

}  // namespace

CopyProblem copyProblemOf(ReadFailure f) {
  if (f == ReadFailure::OwnerGone) return CopyProblem::OwnerGone;
  return f == ReadFailure::TimedOut ? CopyProblem::OwnerSilent : CopyProblem::Ok;
}

SavedClipboard saveClipboard(CopyTransport& transport, const CopyPathLimits& limits, const Clock& clock) {
  SavedClipboard saved;
  SelectionId clipboard = transport.currentClipboard();
  if (!clipboard) return saved;
  // Still serving an earlier give-back: what we serve is the saved clipboard.
  if (auto serving = transport.stillServing()) {
    saved.values = std::move(*serving);
    return saved;
  }
  const auto deadline = clock.monotonicNow() + limits.saveTime;
  auto listed = transport.listTypes(clipboard, clock.monotonicNow() + limits.targetTime);
  if (!listed.types && transport.lastFailure() == ReadFailure::TimedOut) saved.ownerAnswered = false;
  for (const auto& type : listed.types.value_or(std::vector<std::string>{})) {
    if (!transport.worthSaving(type)) continue;
    auto left = deadline - clock.monotonicNow();
    if (left <= Duration::zero()) break;
    auto value = transport.readType(clipboard, type, clock.monotonicNow() + std::min<Duration>(left, limits.targetTime),
                                    limits.textCap, false, nullptr);
    if (value) {
      saved.values.push_back(std::move(*value));
    } else if (ownerStopped(transport.lastFailure())) {
      // An owner that gave nothing at all, not even its list of types, never answered.
      if (saved.values.empty() && !listed.fromOwner) saved.ownerAnswered = false;
      break;  // one silent answer is enough: the rest would only add waiting
    }
  }
  return saved;
}

CopyResult copyThroughClipboard(CopyTransport& transport, const FrontAppSnapshot& app, const CopyPathRules& rules,
                                const CopyPathLimits& limits, const Clock& clock) {
  return CopyRun(transport, rules, limits, clock).run(app);
}

}  // namespace corvane::platform
