#pragma once
// The copy path both desktop transports run (X11 selections, Wayland data
// control): wait for the trigger's keys to be let go; check that the same
// application is still in front; for a terminal read its primary selection
// (Ctrl+C there interrupts); otherwise save every clipboard type, send Ctrl+C,
// wait for the clipboard to change, read the text, the HTML, the RTF and the
// page address, and give the saved clipboard back. The order of the steps,
// their time limits and the choice of types are here; a `CopyTransport` does
// the talking to the display server, on the thread that owns its connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/clip_selection.h"

namespace corvane::platform {

// Why a read gave nothing.
enum class ReadFailure { Ok, Refused, TimedOut, OwnerGone, TooLarge };

// The owner stopped answering or went away: further reads would only wait.
inline bool ownerStopped(ReadFailure f) { return f == ReadFailure::TimedOut || f == ReadFailure::OwnerGone; }

// A failed read as the pipeline reports it.
CopyProblem copyProblemOf(ReadFailure f);

// One clipboard type and its bytes, as read and as served back.
struct ClipboardValue {
  std::string type;  // "text/html", "UTF8_STRING", …
  std::string data;
  // X11 only: the property type the owner answered with, and its format
  // (values of format 32 are stored as longs).
  uint64_t encoding = 0;
  int format = 8;
};

// A selection as the transport names it; 0 is none.
using SelectionId = uint64_t;

// The types a selection offers.
struct TypeList {
  std::optional<std::vector<std::string>> types;  // nullopt: not known (every text type is tried)
  bool fromOwner = false;                         // the owner itself answered with the list
};

struct CopyPathLimits {
  std::chrono::milliseconds modifierWait{400};  // the trigger's keys let go
  std::chrono::milliseconds targetTime{300};    // per saved clipboard type
  std::chrono::milliseconds saveTime{1000};     // the whole saved clipboard
  std::chrono::milliseconds copyWait{1200};     // Ctrl+C to the new clipboard
  std::chrono::milliseconds readTime{500};      // per type read from the copy
  size_t textCap = 16u << 20;                   // a longer text is cut; a longer saved type is not kept
};

// The copy path's part of a transport's limits (fields of the same names).
template <typename Limits>
CopyPathLimits copyPathLimits(const Limits& l) {
  CopyPathLimits limits;
  limits.targetTime = l.targetTime;
  limits.saveTime = l.saveTime;
  limits.copyWait = l.copyWait;
  limits.readTime = l.readTime;
  limits.textCap = l.textCap;
  return limits;
}

// What differs between transports in the reading itself.
struct CopyPathRules {
  std::vector<std::string> textTypes;  // in the order they are preferred
  bool emptyTextTriesNext = false;     // an empty text answer goes on to the next type
  bool copyKeyTwice = false;           // no change by half the wait: Ctrl+C once more
};

// The display server's side of the copy path. Every call runs on the
// connection's own thread, inside the copy.
class CopyTransport {
 public:
  virtual ~CopyTransport() = default;
  // Whether a modifier or the trigger key is still down.
  virtual bool modifiersHeld() { return false; }
  virtual FrontAppSnapshot appInFront() = 0;
  virtual SelectionId currentClipboard() = 0;
  virtual SelectionId currentPrimary() = 0;
  // A selection read meanwhile was replaced by a newer one (read it again).
  virtual bool replaced(SelectionId) { return false; }
  virtual TypeList listTypes(SelectionId selection, MonoTime deadline) = 0;
  // Whether a listed type holds data worth saving (not a protocol target).
  virtual bool worthSaving(const std::string&) { return true; }
  // One type of `selection` within the deadline (the value names `type`); a
  // value over `cap` bytes fails, or with `cut` keeps its first `cap` bytes
  // and sets `*cutOff`.
  virtual std::optional<ClipboardValue> readType(SelectionId selection, const std::string& type, MonoTime deadline,
                                                 size_t cap, bool cut, bool* cutOff) = 0;
  // Why the last read (or type list) gave nothing.
  virtual ReadFailure lastFailure() const = 0;
  // The same as the pipeline reports it.
  virtual CopyProblem copyProblem() { return copyProblemOf(lastFailure()); }
  // What an earlier give-back still serves while the clipboard is ours.
  virtual std::optional<std::vector<ClipboardValue>> stillServing() = 0;
  // Bumped by each clipboard change not our own.
  virtual uint64_t clipboardChanges() = 0;
  virtual bool sendCopyKey() = 0;
  virtual bool waitForChange(uint64_t before, MonoTime deadline) = 0;
  // The clipboard becomes ours serving `values` (none: it is cleared).
  virtual void serveBack(std::vector<ClipboardValue> values) = 0;
};

struct SavedClipboard {
  std::vector<ClipboardValue> values;
  bool ownerAnswered = true;  // false: an owner was there but never answered
};

// Every type of the clipboard as it is now, each within the target time and
// all within the save time.
SavedClipboard saveClipboard(CopyTransport& transport, const CopyPathLimits& limits,
                             const Clock& clock = systemClock());

// The whole copy path for the application `app` was in front when triggered.
CopyResult copyThroughClipboard(CopyTransport& transport, const FrontAppSnapshot& app, const CopyPathRules& rules,
                                const CopyPathLimits& limits, const Clock& clock = systemClock());

}  // namespace corvane::platform
