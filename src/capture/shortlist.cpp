/*
 * Drives the shortlist picker: a short list of clip destinations that opens while the shortlist
 * key is held, plus a final row that creates a note from typed text. shortlistDestinations builds
 * the opening rows. ShortlistGesture turns presses, releases and keys into picker actions.
 * ShortlistPicker holds the rows, selection and draft name, and shortlistKeyFor converts raw key
 * events. A release before the hold timer fires clips to the default target; a fired timer opens
 * the picker, and a row chosen by release after interaction, by Return or by click is delivered
 * through onClip unless the tutorial is running.
 */
#include "capture/shortlist.h"

#include <algorithm>
#include <set>

#include "capture/shortlist_search.h"
#include "core/text.h"

namespace corvane::capture {

// createsNew wins over an id; a row with neither, such as the raw-clips row, maps to the default
// note.
ClipTarget clipTargetFor(const ShortlistDestination& d) {
  if (d.createsNew) return ClipTarget::newNote(d.name);
  if (d.id) return ClipTarget::note(*d.id, d.name);
  return ClipTarget::defaultNote();
}

// Up to three existing destinations come first, then the create row. The raw-clips row always
// leads, named after its note when known. Known top-stats notes follow, then the follow-up note,
// then other named known notes, each id at most once. Example: top = [A, raw, B, C], all known:
// rows are raw, A, B, create.
std::vector<ShortlistDestination> shortlistDestinations(const records::Settings& settings,
                                                        const std::vector<notes::Note>& known,
                                                        const std::vector<insights::Stats::Destination>& top) {
  auto title = [&](const std::string& id) -> const notes::Note* {
    for (const auto& n : known)
      if (n.id == id) return &n;
    return nullptr;
  };
  std::vector<ShortlistDestination> rows;
  std::set<std::string> used;
  std::string rawName = "Raw Clips";
  // The raw-clips id is marked used even when no known note has it, so it never comes back as a
  // plain row.
  if (settings.rawClipsId) {
    if (const auto* n = title(*settings.rawClipsId)) rawName = n->name;
    used.insert(*settings.rawClipsId);
  }
  rows.push_back({std::nullopt, rawName, false});
  for (const auto& d : top) {
    // Top entries with no known note are skipped, so every listed id belongs to a note in known.
    if (rows.size() >= 3) break;
    if (used.count(d.id)) continue;
    if (const auto* n = title(d.id)) {
      rows.push_back({d.id, n->name, false});
      used.insert(d.id);
    }
  }
  if (rows.size() < 3 && settings.followupId && !used.count(*settings.followupId))
    if (const auto* n = title(*settings.followupId)) {
      rows.push_back({n->id, n->name, false});
      used.insert(n->id);
    }
  for (const auto& n : known) {
    if (rows.size() >= 3) break;
    if (used.count(n.id) || n.name.empty()) continue;
    rows.push_back({n.id, n.name, false});
    used.insert(n.id);
  }
  rows.resize(std::min<size_t>(rows.size(), 3));
  rows.push_back({std::nullopt, kCreateRowName, true});
  return rows;
}

// Closing first notifies for any previous opening; an empty list leaves the picker closed.
// opening_ keeps the rows to restore when the draft is cleared. Typing is allowed only when a
// create row exists, and the first such row is used.
void ShortlistPicker::show(std::vector<ShortlistDestination> items,
                           std::function<void(const ShortlistDestination&)> onPick) {
  close();
  if (items.empty()) return;
  items_ = std::move(items);
  opening_ = items_;
  onPick_ = std::move(onPick);
  selected_ = 0;
  userInteracted_ = false;
  draftName_.clear();
  createIndex_.reset();
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].createsNew) {
      createIndex_ = i;
      break;
    }
  canType_ = createIndex_.has_value();
  if (onChange) onChange();
}

// onChange fires only when rows were shown, so closing an already closed picker is silent.
void ShortlistPicker::close() {
  bool wasOpen = isOpen();
  items_.clear();
  opening_.clear();
  names_.reset();
  namesLoaded_ = false;
  canType_ = false;
  onPick_ = nullptr;
  createIndex_.reset();
  draftName_.clear();
  selected_ = 0;
  if (wasOpen && onChange) onChange();
}

// Selection wraps in both directions: with 4 rows, moving from 0 by -1 gives ((0 - 1) % 4 + 4) % 4
// = 3.
void ShortlistPicker::moveSelection(int delta) {
  if (items_.empty()) return;
  userInteracted_ = true;
  const auto n = static_cast<int64_t>(items_.size());
  selected_ = static_cast<size_t>(((static_cast<int64_t>(selected_) + delta) % n + n) % n);
  if (onChange) onChange();
}

// The draft is capped at kDraftNameLimit code points, so with two left, typing five keeps the
// first two. Once the draft is full, text is dropped, but the rows are still recomputed.
void ShortlistPicker::typeText(const std::string& text) {
  if (!canType_) return;
  userInteracted_ = true;
  const size_t have = codePointCount(draftName_);
  if (have < kDraftNameLimit) draftName_ += std::string(prefixCodePoints(text, kDraftNameLimit - have));
  draftChanged();
  if (onChange) onChange();
}

void ShortlistPicker::deleteBackward() {
  if (!canType_) return;
  userInteracted_ = true;
  if (!draftName_.empty()) {
    // Drop the last code point, not the last byte.
    size_t cut = draftName_.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(draftName_[cut]) & 0xC0) == 0x80) --cut;
    draftName_.erase(cut);
  }
  draftChanged();
  if (onChange) onChange();
}

// Names are loaded at most once per opening, because close resets namesLoaded_. If loadNames is
// unset or returns nothing, names_ stays empty.
void ShortlistPicker::prepareNames() {
  if (namesLoaded_ || !isOpen()) return;
  namesLoaded_ = true;
  if (loadNames) names_ = loadNames();
}

// Without name data the rows stay as opened and the create row is selected. With data, a blank
// draft restores the opening rows and selects the create row. Otherwise the rows become up to
// kMatchRows best matches, plus the create row unless that exact name exists, and the first row is
// selected.
void ShortlistPicker::draftChanged() {
  prepareNames();
  if (!names_) {
    selected_ = *createIndex_;
    return;
  }
  ShortlistDestination create{std::nullopt, kCreateRowName, true};
  if (trimUnicodeWhitespace(draftName_).empty()) {
    items_ = opening_;
  } else {
    items_ = names_->best(draftName_, kMatchRows);
    // A note of that name exists: creating a second one is never offered.
    if (!names_->hasName(draftName_)) items_.push_back(create);
  }
  createIndex_.reset();
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].createsNew) createIndex_ = i;
  // The best existing note is the choice; the create row when none matches.
  selected_ = trimUnicodeWhitespace(draftName_).empty() && createIndex_ ? *createIndex_ : 0;
  if (items_.empty()) {
    // Nothing matches and the name exists: cannot happen (the name matches
    // itself), but the picker must never be left without rows.
    items_.push_back(create);
    createIndex_ = 0;
    selected_ = 0;
  }
}

// An existing row closes the picker and is returned. The create row returns a new destination with
// the trimmed draft. A blank draft keeps the picker open and returns nothing, but marks it
// interacted so a later release tries again. Callers deliver the result; onPick_ is not called
// here.
std::optional<ShortlistDestination> ShortlistPicker::currentChoice() {
  if (selected_ >= items_.size()) {
    close();
    return std::nullopt;
  }
  auto row = items_[selected_];
  if (!row.createsNew) {
    close();
    return row;
  }
  std::string name(trimUnicodeWhitespace(draftName_));
  if (name.empty()) {
    userInteracted_ = true;
    if (onChange) onChange();
    return std::nullopt;
  }
  close();
  return ShortlistDestination{std::nullopt, name, true};
}

// Clicking the create row only selects it; the name still comes from typing and is committed by
// Return or release.
void ShortlistPicker::rowClicked(size_t index) {
  if (index >= items_.size()) return;
  if (items_[index].createsNew) {
    selected_ = index;
    userInteracted_ = true;
    if (onChange) onChange();
    return;
  }
  // Take the row and the callback first: closing clears both.
  auto row = items_[index];
  auto pick = onPick_;
  close();
  if (pick) pick(row);
}

std::string ShortlistPicker::rowLabel(size_t index) const {
  if (index >= items_.size()) return {};
  const auto& row = items_[index];
  // The create row shows its own name until text is typed, then the draft followed by a cursor
  // mark; a row without an id gets a star.
  if (row.createsNew) return draftName_.empty() ? "＋ " + row.name : "＋ " + draftName_ + "▌";
  if (!row.id) return "★ " + row.name;
  return row.name;
}

ShortlistGesture::ShortlistGesture(TaskQueue& mainQueue, ShortlistPicker& picker) : main_(mainQueue), picker_(picker) {}

// Presses while held or picking are ignored, so key auto-repeat cannot restart the timer.
void ShortlistGesture::pressed() {
  if (state_ != State::Idle) return;
  state_ = State::Held;
  holdTimer_ = main_.postDelayed(kHoldDelay, [this] { holdFired(); });
}

// A release while held is a quick tap: the timer is cancelled and an empty destination is clipped,
// which clipTargetFor maps to the default note. While picking, the release that ends the opening
// hold leaves the picker open. After interaction, a release commits the current choice, except a
// blank create row, which keeps picking.
void ShortlistGesture::released() {
  switch (state_) {
    case State::Idle: return;
    case State::Held:
      holdTimer_.cancel();
      state_ = State::Idle;
      if (onClip) onClip({std::nullopt, "", false});
      return;
    case State::Picking:
      if (!picker_.userInteracted()) return;  // stays open for keys and clicks
      if (auto choice = picker_.currentChoice()) {
        state_ = State::Idle;
        deliver(*choice);
      }
      return;
  }
}

// The state check ignores a timer that fires after release or cancel. When the picker ends up
// closed (no destinations callback or an empty list), the gesture returns to idle.
void ShortlistGesture::holdFired() {
  if (state_ != State::Held) return;
  state_ = State::Picking;
  picker_.show(destinations ? destinations() : std::vector<ShortlistDestination>{},
               [this](const ShortlistDestination& d) {
                 state_ = State::Idle;
                 deliver(d);
               });
  if (!picker_.isOpen()) state_ = State::Idle;
}

// While the tutorial runs, the choice is dropped and an onboarding event is sent instead.
void ShortlistGesture::deliver(const ShortlistDestination& destination) {
  if (tutorialRunning && tutorialRunning()) {
    if (emitEvent) emitEvent("onboard:followup", R"({"source":"hold"})");
    return;
  }
  if (onClip) onClip(destination);
}

void ShortlistGesture::cancel() {
  holdTimer_.cancel();
  state_ = State::Idle;
  picker_.close();
}

// The trigger counts as held on auto-repeat or while all its modifiers are down. A trigger without
// modifiers is held only on auto-repeat. For Option+X, X with Option is the trigger; a plain X is
// typed.
ShortlistKey shortlistKeyFor(const platform::InputEvent& event, const std::optional<Accelerator>& trigger) {
  using K = ShortlistKey::Kind;
  ShortlistKey key;
  switch (event.keyCode) {
    case 36: case 76: key.kind = K::Return; break;
    case 51: key.kind = K::Backspace; break;
    case 53: key.kind = K::Escape; break;
    case 125: key.kind = K::Down; break;
    case 126: key.kind = K::Up; break;
    default: key.kind = K::Other; break;
  }
  if (trigger && event.keyCode == trigger->keyCode) {
    key.isTrigger = true;
    const uint32_t needed = modifiersToFlags(trigger->modifiers);
    key.triggerHeld = event.autoRepeat || (needed != 0 && (event.flags & needed) == needed);
  }
  key.commandOrControl = (event.flags & (platform::kFlagCommand | platform::kFlagControl)) != 0;
  key.text = event.text;
  return key;
}

// Returns true when the picker consumed the key, and false outside picking. Return commits like a
// release. Command or Control chords, keys without text, and text containing a control character
// or DEL are reported as not handled.
bool ShortlistGesture::handleKey(const ShortlistKey& key) {
  if (state_ != State::Picking) return false;
  using K = ShortlistKey::Kind;
  switch (key.kind) {
    case K::Return:
      if (auto choice = picker_.currentChoice()) {
        state_ = State::Idle;
        deliver(*choice);
      }
      return true;
    case K::Backspace: picker_.deleteBackward(); return true;
    case K::Escape:
      state_ = State::Idle;
      picker_.close();
      return true;
    case K::Down: picker_.moveSelection(+1); return true;
    case K::Up: picker_.moveSelection(-1); return true;
    case K::Other: break;
  }
  // The trigger key counts as the trigger only while it is being held, so its
  // letter can still be typed into a new note's name.
  if (key.isTrigger && key.triggerHeld) return true;
  if (key.commandOrControl || key.text.empty()) return false;
  for (unsigned char c : key.text)
    if (c < 0x20 || c == 0x7F) return false;
  picker_.typeText(key.text);
  return true;
}

}  // namespace corvane::capture
