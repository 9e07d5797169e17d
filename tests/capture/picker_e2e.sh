#!/bin/bash
# End-to-end check of the shortlist key in the desktop program under Xvfb, the
# fixture application in front with a selection to copy:
#   - a tap clips to the first row's note ("Raw Clips");
#   - hold, Down, release: the clip lands in the picker's second row's note;
#   - hold, release, type "Xmas", Return: a note "Xmas" holding the clip;
#   - hold, release, type "meet", Return: the clip lands in "Meeting notes";
#   - hold, release, Escape: nothing written, and the next key reaches the fixture;
#   - a choice made while the key is still held leaves the key usable;
#   - a click on a row picks it, a click outside closes the picker;
#   - `corvane --hotkey shortlist --down/--up` and `corvane --clip` from the
#     desktop's own bindings give the same tap, hold and clip.
# A screenshot of the open picker is kept when CORVANE_E2E_SHOT names a file.
#   picker_e2e.sh TRAY_PROGRAM FIXTURE
set -u
TRAY=$1
FIXTURE=$2
# shellcheck source=../lib/tray_session.sh
source "$(dirname "$0")/../lib/tray_session.sh"
e2e_ok='ok: ' e2e_fail='FAIL: ' e2e_skip_note='' e2e_poll_cs=5 e2e_stop=wait e2e_keep=CORVANE_E2E_KEEP

if [ -z "${CORVANE_E2E_INNER:-}" ]; then
  e2e_need xvfb-run xdotool dbus-run-session xauth import
  e2e_work
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run
  unset XDG_DATA_HOME XDG_CONFIG_HOME CORVANE_OSASCRIPT
  mkdir -p "$HOME"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  e2e_x_session 1440x900x24 "$@"
fi

e2e_work
notes=$HOME/Corvane/Notes
logdir=$HOME/.local/share/Corvane/logs
# The copy path only: the fixture exposes nothing through accessibility.
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0
# Log lines here are matched as fixed text, not patterns.
log_has() { log_text | grep -qF -- "$1"; }
notes_digest() { cat "$notes"/*.md 2>/dev/null | md5sum; }

hold_open() {  # presses the shortlist key and keeps it down until the picker shows
  sleep 0.6  # past the clip debounce of the step before
  xdotool keydown alt+x
  wait_for 5 picker_open
}

"$TRAY" >"$work/tray.log" 2>&1 &
pids+=($!)
wait_for 40 log_has "registered ok" || { fail "hotkeys not registered: $(log_text | tail -5)"; exit 1; }
wait_for 20 has_notes || fail "no sample notes"

fixture_front "$FIXTURE" "$work/fixture.log" --class firefox --copy-text "picked words" --copy-link https://example.com/p ||
  { fail "fixture did not start"; exit 1; }

# 1. A tap clips to the default clip note.
before=$(hud_count "success: ✓")
xdotool key alt+x
if wait_for 5 hud_more "success: ✓" "$before"; then
  picker_open && fail "a tap opened the picker"
  pass "tap clipped: $(log_text | grep -F '"hud"' | tail -1 | sed 's/.*success: //; s/".*//')"
else
  fail "no status after a tap: $(log_text | grep -F '"hud"' | tail -2)"
fi

# 2. Hold, Down, release: the second row's note.
if hold_open; then
  import -window root "$work/picker.png"
  [ -n "${CORVANE_E2E_SHOT:-}" ] && cp "$work/picker.png" "$CORVANE_E2E_SHOT"
  second=$(picker_rows | sed -n 2p)
  before=$(hud_count "success: ✓ $second")
  xdotool key Down
  xdotool keyup x keyup alt
  if wait_for 5 hud_more "success: ✓ $second" "$before"; then
    f=$(note_with "$second" "picked words")
    [ -n "$f" ] && pass "hold, Down, release clipped to the second row ($second)" ||
      fail "the note '$second' lacks the clip"
  else
    fail "no '✓ $second' after hold, Down, release: $(log_text | grep -F '"hud"' | tail -2)"
  fi
  wait_for 3 picker_closed || fail "the picker stayed open after the choice"
else
  xdotool keyup x keyup alt
  fail "holding the shortlist key opened no picker: $(log_text | tail -3)"
fi

# 3. Hold, release, type "Xmas", Return: a new note holding the clip.
if hold_open; then
  xdotool keyup x keyup alt
  sleep 0.2
  # (A search can miss a window while another one, the last status, goes away.)
  wait_for 1 picker_open || fail "a release without a move closed the picker"
  xdotool type --delay 30 Xmas
  before=$(hud_count "success: ✓ Xmas")
  xdotool key Return
  if wait_for 5 hud_more "success: ✓ Xmas" "$before"; then
    [ -n "$(note_with Xmas "picked words")" ] && pass "typed name created the note Xmas with the clip" ||
      fail "no note file holds Xmas and the clip: $(ls "$notes")"
  else
    fail "no '✓ Xmas': $(log_text | grep -F '"hud"' | tail -2)"
  fi
else
  xdotool keyup x keyup alt
  fail "no picker for the typed name"
fi

# 3b. A note of the folder found by a part of its name: "meet" offers
# "Meeting notes" first, and Return clips there instead of creating "meet".
printf 'Meeting notes\nagenda\n' >"$notes/meeting-notes.md"
sleep 2  # the folder watch picks the new file up
if hold_open; then
  xdotool keyup x keyup alt
  sleep 0.2
  xdotool type --delay 30 meet
  sleep 0.3
  before=$(hud_count "success: ✓ Meeting notes")
  xdotool key Return
  if wait_for 5 hud_more "success: ✓ Meeting notes" "$before"; then
    grep -qF "picked words" "$notes/meeting-notes.md" && pass "typing meet found Meeting notes and clipped there" ||
      fail "Meeting notes lacks the clip"
    [ -z "$(note_with meet "picked words" | grep -v meeting-notes)" ] || fail "a note named meet was created"
  else
    fail "no '✓ Meeting notes': $(log_text | grep -F '"hud"' | tail -2)"
  fi
else
  xdotool keyup x keyup alt
  fail "no picker for the name search"
fi

# 4. Escape: nothing written; the keyboard is back with the fixture.
if hold_open; then
  xdotool keyup x keyup alt
  sleep 1  # any clip would have been written by now
  digest=$(notes_digest)
  huds=$(hud_count "")
  xdotool key Escape
  wait_for 3 picker_closed || fail "Escape left the picker open"
  xdotool key q
  if wait_for 3 grep -q 'key-press q ' "$work/fixture.log"; then pass "the key after Escape reached the fixture"; else
    fail "the fixture never saw q: $(tail -3 "$work/fixture.log")"
  fi
  sleep 0.5
  [ "$(notes_digest)" = "$digest" ] && [ "$(hud_count "")" = "$huds" ] && pass "Escape wrote nothing" ||
    fail "something was written after Escape"
  grep -q 'key-press Escape' "$work/fixture.log" && fail "Escape leaked to the fixture"
else
  xdotool keyup x keyup alt
  fail "no picker for Escape"
fi

# 5. A choice made while the key is still down (Down, Return, then release):
#    the next tap still clips, the key was not left pressed.
if hold_open; then
  second=$(picker_rows | sed -n 2p)
  before=$(hud_count "success: ✓ $second")
  xdotool key Down key Return
  wait_for 5 hud_more "success: ✓ $second" "$before" || fail "no '✓ $second' after Down, Return"
  xdotool keyup x keyup alt
  before=$(hud_count "success: ✓")
  sleep 0.6
  xdotool key alt+x
  wait_for 5 hud_more "success: ✓" "$before" && pass "a tap after a choice made while holding still clips" ||
    fail "the tap after a choice made while holding did nothing"
else
  xdotool keyup x keyup alt
  fail "no picker for the held choice"
fi

# 6. Clicks: a row is picked by a click; a click outside closes the picker
#    without a clip and gives the keyboard back.
if hold_open; then
  xdotool keyup x keyup alt
  eval "$(xdotool search --onlyvisible --classname '^corvane-picker$' 2>/dev/null | head -1 |
    xargs -r xdotool getwindowgeometry --shell)"
  third=$(picker_rows | sed -n 3p)
  before=$(hud_count "success: ✓ $third")
  xdotool mousemove $((X + 100)) $((Y + 6 + 30 * 2 + 15)) click 1
  if wait_for 5 hud_more "success: ✓ $third" "$before"; then
    [ -n "$(note_with "$third" "picked words")" ] && pass "a click on the third row clipped to $third" ||
      fail "the note '$third' lacks the clip"
  else
    fail "no '✓ $third' after a row click: $(log_text | grep -F '"hud"' | tail -2)"
  fi
else
  xdotool keyup x keyup alt
  fail "no picker for the row click"
fi
if hold_open; then
  xdotool keyup x keyup alt
  sleep 0.6
  digest=$(notes_digest)
  huds=$(hud_count "")
  xdotool mousemove 1300 850 click 1
  wait_for 3 picker_closed && pass "a click outside closed the picker" || fail "a click outside left the picker open"
  xdotool mousemove --window "$fixture_win" 200 150
  xdotool key w
  wait_for 3 grep -q 'key-press w ' "$work/fixture.log" || fail "the keyboard was not given back after the click"
  sleep 0.5
  [ "$(notes_digest)" = "$digest" ] && [ "$(hud_count "")" = "$huds" ] || fail "a click outside wrote something"
else
  xdotool keyup x keyup alt
  fail "no picker for the click outside"
fi

# 7. Keys bound by the desktop itself (a Wayland desktop without the shortcuts
#    portal): `corvane --hotkey shortlist --down` / `--up` from two separate
#    bindings give the same tap and hold, and `corvane --clip` clips.
LAUNCHER=$(dirname "$TRAY")/corvane
if [ -x "$LAUNCHER" ]; then
  sleep 0.6
  before=$(hud_count "success: ✓")
  "$LAUNCHER" --hotkey shortlist --down && "$LAUNCHER" --hotkey shortlist --up || fail "the key commands were refused"
  if wait_for 5 hud_more "success: ✓" "$before"; then
    picker_open && fail "a commanded tap opened the picker"
    pass "commanded press and release (a tap) clipped"
  else
    fail "no status after a commanded tap: $(log_text | grep -F '"hud"' | tail -2)"
  fi
  sleep 0.6
  "$LAUNCHER" --hotkey shortlist --down
  if wait_for 5 picker_open; then
    "$LAUNCHER" --hotkey shortlist --up
    sleep 0.3
    wait_for 1 picker_open || fail "a commanded release closed the picker"
    second=$(picker_rows | sed -n 2p)
    before=$(hud_count "success: ✓ $second")
    xdotool key Down key Return
    if wait_for 5 hud_more "success: ✓ $second" "$before"; then
      [ -n "$(note_with "$second" "picked words")" ] && pass "commanded hold, Down, Return clipped to $second" ||
        fail "the note '$second' lacks the commanded clip"
    else
      fail "no '✓ $second' after a commanded hold: $(log_text | grep -F '"hud"' | tail -2)"
    fi
  else
    "$LAUNCHER" --hotkey shortlist --up
    fail "a commanded hold opened no picker: $(log_text | tail -3)"
  fi
  log_has "command hotkey shortlist down" && log_has "command hotkey shortlist up" ||
    fail "the application log does not show the key commands"
  sleep 0.6
  before=$(hud_count "success: ✓")
  "$LAUNCHER" --clip || fail "corvane --clip was refused"
  wait_for 5 hud_more "success: ✓" "$before" && pass "corvane --clip clipped" || fail "no status after corvane --clip"
else
  fail "no launcher beside $TRAY"
fi

echo "panel build to map, per opening (ms): $(log_text | grep -F 'picker on screen in' |
  sed 's/.*picker on screen in \([0-9.]*\) ms.*/\1/' | tr '\n' ' ')"

check_sanitizers "$work/tray.log"

[ "$failures" -eq 0 ] && echo "all picker checks passed" || echo "$failures picker check(s) failed"
[ "$failures" -eq 0 ]
