#pragma once
// The format picker of the selection export as a GTK popup: five cards in the
// middle of the screen, override-redirect and never focused, so the front
// application keeps its focus and its selection. While it is open the keys
// 1–5 (main row and keypad) and Escape are grabbed on the root window, so
// every other key goes to the front application untouched; a left or right
// button press outside the panel (seen through XInput2 raw events, which
// leave the click to whoever is under the pointer) closes it.
#include <memory>

#include "export/selection_export.h"

namespace corvane::shell {

// The panel's geometry in points (one point = one pixel at scale 1).
struct ExportPickerStyle {
  static constexpr int kWidth = 432, kHeight = 114;
  static constexpr double kCornerRadius = 14;
  static constexpr double kCardX = 18, kCardStep = 81, kCardY = 12, kCardWidth = 72, kCardHeight = 90;
  static constexpr double kCardRadius = 10, kBorderWidth = 1.2;
  static constexpr double kExtensionTop = 18, kNameGap = 4, kNumberRight = 5, kNumberTop = 4;
  static constexpr double kPressedScale = 0.93;
  static constexpr int kPressMs = 80;  // each way
};

// The card under a point in panel coordinates: 0–4, or -1.
int exportPickerCardAt(double x, double y);

// Main thread only (show is called there by ExportService).
std::shared_ptr<exports::FormatPicker> makeGtkExportPicker();

}  // namespace corvane::shell
