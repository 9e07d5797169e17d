#pragma once
// The X11 selection source for clips. One X connection of its own, used only
// by its own thread, which also serves the user's saved clipboard back after a
// simulated copy (X has no clipboard store: whoever owns CLIPBOARD answers
// every paste).
//
// The copy path: wait until no modifier is held; save every CLIPBOARD target
// (INCR transfers included, each target capped in size and time); XTest
// Ctrl+C; learn of the new owner through XFixes; read the text, the HTML and
// the page address targets; then take CLIPBOARD back and serve what was saved.
// Terminals (by WM_CLASS) never get Ctrl+C: their PRIMARY selection is read.
// Serving answers TARGETS, TIMESTAMP and MULTIPLE, and sends values larger
// than one request in INCR pieces.
#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/linux/clip_targets.h"  // isTerminalClass
#include "platform/clip_selection.h"

namespace corvane::platform {

// How long the copy path waits for others, and how much it keeps.
struct X11SelectionLimits {
  std::chrono::milliseconds targetTime{300};   // per saved clipboard target
  std::chrono::milliseconds saveTime{1000};    // the whole saved clipboard
  std::chrono::milliseconds copyWait{1200};    // Ctrl+C to the new owner
  std::chrono::milliseconds readTime{500};     // per target read from the copy
  // Serving the restored clipboard: an INCR requestor that deletes no piece
  // for this long is dropped.
  std::chrono::milliseconds transferIdle{5000};
  size_t maxPieceBytes = 0;  // 0: the server's request size
  // A copied text over the cap keeps its first `textCap` bytes (the clip is
  // not lost); a saved clipboard target over it is not kept.
  size_t textCap = 16u << 20;
};

// Uses $DISPLAY (or `display` when given). Fails without XFixes or XTest, and
// on XWayland (a Wayland session has its own source).
Result<std::shared_ptr<SelectionSource>> makeX11SelectionSource(std::string display = {},
                                                                X11SelectionLimits limits = {});

}  // namespace corvane::platform
