#pragma once
// The shortlist picker as a GTK popup near the pointer: override-redirect and
// never focused, so the front application keeps its focus and its selection
// (keys reach the picker through the capture connection's keyboard grab).
// One row per destination, the highlighted one in the picker's blue; a click
// on a row is the row's click action, a click elsewhere dismisses it. Main
// thread only.
#include <functional>

#include "capture/shortlist.h"

namespace corvane::shell {

// The view to install with ShortlistController::setView: draws the picker
// after each change, takes the panel down once the picker closes. The window
// carries the class "corvane-picker". While shown it holds the pointer as a
// menu does: a click outside it calls `dismiss` (close without a clip).
std::function<void(capture::ShortlistPicker&)> makeGtkShortlistPanel(std::function<void()> dismiss);

}  // namespace corvane::shell
