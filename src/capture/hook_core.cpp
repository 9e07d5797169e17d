/*
 * Turns raw input into hook decisions. It parses stored mouse-binding text into pointer and HID
 * button numbers and classifies HID presses into ids. It routes key, modifier and extra-button
 * events through capture, onboarding, fallback-hotkey and tray-tap rules. Key and mouse capture
 * each arm a deadline that advance fires and nextDeadline reports. The bound buttons, the capture
 * state and the onboarding step together decide which presses decidedButtons asks the owner to
 * hold and which presses are swallowed.
 */
#include "capture/hook_core.h"

#include <algorithm>
#include <charconv>

#include "capture/accelerator.h"
#include "core/text.h"

namespace corvane::capture {

using platform::InputEvent;
using platform::InputEventKind;
using platform::Verdict;

namespace {

// A decimal integer made only of digits; nothing on overflow or when empty.
std::optional<int64_t> readDecimal(std::string_view digits) {
  // std::from_chars fails on an empty range anyway; the explicit check keeps the rule visible. A
  // value too large for int64_t sets ec and yields nothing.
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string buttonId(int64_t n) { return "button" + std::to_string(n); }

}  // namespace

MouseBinding parseMouseBinding(std::string_view value) {
  MouseBinding binding;
  // The whole text is kept as hidId for exact comparison in onHidButton. The pieces are split on
  // ':' with empty pieces dropped. For example, "hid:9:5" gives {"hid","9","5"}, so swallowButton
  // becomes 5 - 1 = 4.
  if (startsWith(value, "hid:")) {
    binding.hidId = std::string(value);
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= value.size()) {
      size_t colon = value.find(':', start);
      auto piece = value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (!piece.empty()) pieces.push_back(piece);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // Only button-page (9) ids also get a pointer button. Other pages keep swallowButton at -1 and
    // match only through onHidButton.
    if (pieces.size() == 3 && pieces[1] == "9") {
      bool digitsOnly = pieces[2].find_first_not_of("0123456789") == std::string_view::npos;
      auto n = digitsOnly ? readDecimal(pieces[2]) : std::nullopt;
      if (n && *n >= 1) binding.swallowButton = *n - 1;
    }
    return binding;
  }
  if (value.empty() || value == "—" || value == "none") return binding;
  // Every non-digit is dropped, so "button4" and "Button 4" both read as 4.
  std::string digits;
  for (char c : value)
    if (c >= '0' && c <= '9') digits += c;
  auto n = readDecimal(digits);
  if (!n) return binding;
  // The page numbers left, middle, right; the hook's pointer events left, right, middle.
  if (*n == 1) {
    binding.buttonNumber = 2;
  } else if (*n == 2) {
    binding.buttonNumber = 1;
  } else {
    binding.buttonNumber = *n;
  }
  return binding;
}

std::string hidButtonId(uint32_t usagePage, uint32_t usage, uint32_t elementType) {
  // For example, usage page 9 with usage 3 gives "", while usage page 9 with usage 5 gives
  // "hid:9:5".
  if (usage == 0 || usage == 0xFFFFFFFFu) return "";
  bool accepted = usagePage == 7 || usagePage == 12 || (usagePage == 9 && usage >= 4) ||
                  (usagePage >= 0xFF00 && usagePage <= 0xFFFF && elementType == 2);
  if (!accepted) return "";
  return "hid:" + std::to_string(usagePage) + ":" + std::to_string(usage);
}

Verdict HookCore::onEvent(const InputEvent& event, Effects& out) {
  // Synthetic events always pass, so events the program posts itself are never captured or turned
  // into clips.
  if (event.synthetic) return Verdict::Pass;
  switch (event.kind) {
    case InputEventKind::LeftMouseDown:
    case InputEventKind::RightMouseDown:
      // A click while the tray-tap key is held makes the eventual release a non-tap.
      if (optionIsDown_) otherEventDuringOption_ = true;
      return Verdict::Pass;
    case InputEventKind::KeyDown:
      return keyDown(event, out);
    case InputEventKind::FlagsChanged:
      flagsChanged(event, out);
      return Verdict::Pass;
    case InputEventKind::OtherMouseDown:
      if (optionIsDown_) otherEventDuringOption_ = true;
      return otherMouseDown(event, out);
  }
  return Verdict::Pass;
}

Verdict HookCore::keyDown(const InputEvent& event, Effects& out) {
  if (keyCaptureArmed_) {
    if (event.keyCode == kKeyEscape) {
      endKeyCapture();
      out.push_back({Effect::Kind::KeyCaptureEnded});
      out.push_back({Effect::Kind::KeyCaptureCancelled});
      return Verdict::Swallow;
    }
    auto name = keyNameForCode(event.keyCode);
    // A key with no name, or with no modifier but Shift, is not offered as a
    // global shortcut; capture stays armed for the next key.
    uint32_t held = event.flags & platform::kFlagModifierMask;
    // For example, Shift+A alone is swallowed and capture waits for the next key, while
    // Ctrl+Shift+A becomes an accelerator.
    if (!name || (held & ~platform::kFlagShift) == 0) return Verdict::Swallow;
    std::string accelerator = acceleratorText(*name, held);
    endKeyCapture();
    out.push_back({Effect::Kind::KeyCaptureEnded});
    out.push_back({Effect::Kind::KeyCaptured, ClipTargetKind::DefaultNote, std::move(accelerator)});
    return Verdict::Swallow;
  }
  if (optionIsDown_) otherEventDuringOption_ = true;
  if (!actionsEnabled_ || fallbacks_.empty()) return Verdict::Pass;
  uint32_t held = event.flags & platform::kFlagModifierMask;
  for (const auto& hotkey : fallbacks_) {
    // The held modifiers must equal the hotkey's flags exactly, so Ctrl+Shift+K does not fire a
    // Ctrl+K fallback.
    if (hotkey.keyCode != event.keyCode || hotkey.flags != held) continue;
    // Repeats of a matched key are swallowed without an effect, so holding the key produces one
    // clip.
    if (event.autoRepeat) return Verdict::Swallow;
    if (hotkey.action == "run_action") {
      out.push_back({Effect::Kind::RunAction});
    } else {
      auto target = hotkey.action == "clip_followup" ? ClipTargetKind::Followup : ClipTargetKind::DefaultNote;
      out.push_back({Effect::Kind::Clip, target, "keyboard"});
    }
    return Verdict::Swallow;
  }
  return Verdict::Pass;
}

TrayTapKey trayTapKeyFromText(std::string_view text) {
  if (text == "off" || text == "Off" || text == "none") return TrayTapKey::Off;
  if (text == "RightCtrl") return TrayTapKey::RightControl;
  if (text == "Super") return TrayTapKey::Super;
  return TrayTapKey::Alt;  // absent or unknown: the default
}

const char* trayTapKeyText(TrayTapKey key) {
  switch (key) {
    case TrayTapKey::Off: return "off";
    case TrayTapKey::RightControl: return "RightCtrl";
    case TrayTapKey::Super: return "Super";
    case TrayTapKey::Alt: break;
  }
  return "Alt";
}

void HookCore::flagsChanged(const InputEvent& event, Effects& out) {
  uint32_t tapFlag = 0;
  switch (trayTap_) {
    // With the tap key off, the held state is left untouched and no tap is ever reported.
    case TrayTapKey::Off: return;
    case TrayTapKey::Alt: tapFlag = platform::kFlagOption; break;
    case TrayTapKey::RightControl: tapFlag = platform::kFlagRightControl; break;
    case TrayTapKey::Super: tapFlag = platform::kFlagCommand; break;
  }
  if (event.flags & tapFlag) {
    // Only the first press records the time, so repeated flag events while the key is held do not
    // restart the tap window.
    if (!optionIsDown_) {
      optionIsDown_ = true;
      otherEventDuringOption_ = false;
      optionDownAt_ = event.time;
    }
    return;
  }
  if (!optionIsDown_) return;
  optionIsDown_ = false;
  // For example, a press at 0 ms and a release at 250 ms with nothing in between is a tap. A
  // release at 300 ms or later is not.
  bool tap = event.time - optionDownAt_ < kOptionTapLimit && !otherEventDuringOption_;
  if (tap && actionsEnabled_ && !keyCaptureActive_)
    out.push_back({onboardingActive_ ? Effect::Kind::OnboardTray : Effect::Kind::OpenTray});
}

bool HookCore::buttonDebounce(MonoTime now) {
  // The window is shared by the mouse, HID and onboarding paths. For example, a clip at 1000 ms
  // blocks presses up to 1500 ms inclusive and allows one at 1600 ms. A rejected press does not
  // move the window.
  if (lastClipAt_ && now - *lastClipAt_ <= kButtonDebounce) return false;
  lastClipAt_ = now;
  return true;
}

void HookCore::finishMouseCapture(std::string button, Effects& out) {
  // Requires an armed mouse capture. The action is moved out before the reset, and the captured
  // effect comes before the ended effect.
  std::string action = std::move(*captureAction_);
  captureAction_.reset();
  mouseCaptureDeadline_.reset();
  out.push_back({Effect::Kind::MouseCaptured, ClipTargetKind::DefaultNote, std::move(action), std::move(button)});
  out.push_back({Effect::Kind::MouseCaptureEnded});
}

Verdict HookCore::otherMouseDown(const InputEvent& event, Effects& out) {
  const int64_t n = event.button;
  if (captureAction_) {
    // During capture, buttons below 3 pass through so the pointer stays usable. Every other button
    // is taken as the captured one.
    if (n < kFirstExtraButton) return Verdict::Pass;
    finishMouseCapture(buttonId(n), out);
    return Verdict::Swallow;
  }
  if (!actionsEnabled_) return Verdict::Pass;
  if (onboardingActive_ && onboardingStep_ == "clip") {
    if (n < kFirstExtraButton) return Verdict::Pass;
    if (buttonDebounce(event.time))
      out.push_back({Effect::Kind::OnboardClip, ClipTargetKind::DefaultNote, {}, buttonId(n)});
    return Verdict::Swallow;
  }
  // During the follow-up step, every extra button passes without a clip.
  if (onboardingActive_ && onboardingStep_ == "followup") return Verdict::Pass;
  // The n >= 0 test keeps the -1 "none" value of an unbound binding from ever matching.
  if (n >= 0 && (n == binding_.buttonNumber || n == binding_.swallowButton)) {
    if (buttonDebounce(event.time)) out.push_back({Effect::Kind::Clip, ClipTargetKind::DefaultNote, "mouse"});
    return Verdict::Swallow;
  }
  return Verdict::Pass;
}

void HookCore::onHidButton(const std::string& id, MonoTime now, Effects& out) {
  // An empty id is a press hidButtonId rejected, so it is ignored in every state.
  if (id.empty()) return;
  if (captureAction_) {
    finishMouseCapture(id, out);
    return;
  }
  if (!actionsEnabled_) return;
  if (onboardingActive_ && onboardingStep_ == "clip") {
    if (buttonDebounce(now)) out.push_back({Effect::Kind::OnboardClip, ClipTargetKind::DefaultNote, {}, id});
    return;
  }
  if (onboardingActive_ && onboardingStep_ == "followup") return;
  // An unbound binding has an empty hidId, which a non-empty id never equals.
  if (id == binding_.hidId && buttonDebounce(now))
    out.push_back({Effect::Kind::Clip, ClipTargetKind::DefaultNote, "mouse"});
}

void HookCore::beginKeyCapture(MonoTime now) {
  keyCaptureArmed_ = true;
  keyCaptureDeadline_ = now + kKeyCaptureTimeout;
}

void HookCore::endKeyCapture() {
  keyCaptureArmed_ = false;
  keyCaptureDeadline_.reset();
}

void HookCore::beginMouseCapture(std::string action, MonoTime now) {
  captureAction_ = std::move(action);
  mouseCaptureDeadline_ = now + kMouseCaptureTimeout;
}

void HookCore::cancelMouseCapture() {
  captureAction_.reset();
  mouseCaptureDeadline_.reset();
}

void HookCore::advance(MonoTime now, Effects& out) {
  // Unlike a plain endKeyCapture, a time-out also clears the active flag and re-enables actions.
  if (keyCaptureDeadline_ && now >= *keyCaptureDeadline_) {
    // An abandoned capture must not leave the shortcuts dead until a restart.
    endKeyCapture();
    keyCaptureActive_ = false;
    actionsEnabled_ = true;
    out.push_back({Effect::Kind::KeyCaptureEnded});
    out.push_back({Effect::Kind::KeyCaptureTimedOut});
  }
  if (mouseCaptureDeadline_ && now >= *mouseCaptureDeadline_) {
    cancelMouseCapture();
    out.push_back({Effect::Kind::MouseCaptureEnded});
  }
}

std::optional<MonoTime> HookCore::nextDeadline() const {
  std::optional<MonoTime> next = keyCaptureDeadline_;
  // Returns the earlier of the two deadlines, or nothing when neither is armed.
  if (mouseCaptureDeadline_ && (!next || *mouseCaptureDeadline_ < *next)) next = mouseCaptureDeadline_;
  return next;
}

std::vector<int64_t> HookCore::decidedButtons() const {
  std::vector<int64_t> buttons;
  // During mouse capture or the tutorial's clip step, buttons 3 to 10 are held. For example, a
  // binding on button 12 then adds 12, so 3 to 10 plus 12 are held.
  if (captureAction_ || (onboardingActive_ && onboardingStep_ == "clip"))
    for (int64_t n = kFirstExtraButton; n <= kLastCapturableButton; ++n) buttons.push_back(n);
  // Only buttons the rule can clip with are held: never the left button
  // (swallowing it would leave the desktop unusable), nor the right one, which
  // always passes.
  for (int64_t n : {binding_.buttonNumber, binding_.swallowButton})
    if (n >= 2 && std::find(buttons.begin(), buttons.end(), n) == buttons.end()) buttons.push_back(n);
  return buttons;
}

}  // namespace corvane::capture
