#!/bin/bash
# The desktop program on the Wayland path under Xvfb: capture forced to the
# portal's global shortcuts (CORVANE_CAPTURE=wayland) with the stand-in portal
# on the session bus, the fixture application in front with a selection:
#   - the app log says which path is active and that the session is open;
#   - the portal's press and release (a tap) clip to Raw Clips;
#   - a press held past the hold delay opens the picker, which takes a click on
#     a row while the key is held (no keys on Wayland); let go without a click,
#     the hold counts as a tap;
#   - another client's press, broadcast by the portal, does nothing.
#   portal_e2e.sh TRAY_PROGRAM FIXTURE PORTAL_TEMPLATE
set -u
TRAY=$1
FIXTURE=$2
TEMPLATE=$3
# shellcheck source=../lib/tray_session.sh
source "$(dirname "$0")/../lib/tray_session.sh"
e2e_ok='ok: ' e2e_fail='FAIL: ' e2e_poll_cs=5 e2e_stop=wait e2e_keep=CORVANE_E2E_KEEP

if [ -z "${CORVANE_E2E_INNER:-}" ]; then
  for tool in xvfb-run xdotool dbus-run-session xauth gdbus; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
  done
  /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "FAIL: python3-dbusmock is not installed"; exit 1; }
  e2e_work
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run
  unset XDG_DATA_HOME XDG_CONFIG_HOME CORVANE_OSASCRIPT WAYLAND_DISPLAY
  mkdir -p "$HOME"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  e2e_x_session 1440x900x24 "$@"
fi

e2e_work
notes=$HOME/Corvane/Notes
logdir=$HOME/.local/share/Corvane/logs
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 CORVANE_CAPTURE=wayland XDG_CURRENT_DESKTOP=sway
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0
# Log lines here are matched as fixed text, not patterns.
log_has() { log_text | grep -qF -- "$1"; }
# key SHORTCUT down|up [foreign]: the portal's Activated/Deactivated.
key() {
  gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Mock.Key "$1" "$([ "$2" = down ] && echo true || echo false)" \
    "$([ -n "${3:-}" ] && echo true || echo false)" >/dev/null || fail "the stand-in portal did not take $*"
}

/usr/bin/python3 -m dbusmock --session -t "$TEMPLATE" -p '{"version": 1}' -l "$work/portal.log" >/dev/null 2>&1 &
pids+=($!)
portal_up() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop 2>/dev/null | grep -q true; }
wait_for 20 portal_up || { fail "the stand-in portal did not start: $(tail -5 "$work/portal.log")"; exit 1; }

"$TRAY" >"$work/tray.log" 2>&1 &
pids+=($!)
wait_for 40 log_has "portal: global shortcuts session open (portal version 1)" ||
  { fail "no portal session: $(log_text | tail -5)"; exit 1; }
log_has "capture path: Wayland (sway)" && pass "the app log names the Wayland path" || fail "no capture path line"
grep -qF "CreateSession" "$work/portal.log" && ! grep -qF "BindShortcuts" "$work/portal.log" &&
  pass "version 1: shortcuts named in CreateSession, no BindShortcuts" || fail "unexpected portal calls"
wait_for 20 has_notes || fail "no sample notes"

fixture_front "$FIXTURE" "$work/fixture.log" --class firefox --copy-text "portal words" --copy-link https://example.com/w ||
  { fail "fixture did not start"; exit 1; }

# 1. A tap through the portal clips to Raw Clips.
before=$(hud_count "success: ✓")
key hotkey-5 down
key hotkey-5 up
if wait_for 5 hud_more "success: ✓" "$before"; then
  picker_open && fail "a tap opened the picker"
  [ -n "$(note_with "Raw Clips" "portal words")" ] && pass "portal tap clipped to Raw Clips" ||
    fail "Raw Clips lacks the clip: $(ls "$notes")"
else
  fail "no status after a portal tap: $(log_text | grep -F '"hud"' | tail -2)"
fi

# 2. Another client's press is not ours.
sleep 0.6
huds=$(hud_count "")
key hotkey-5 down foreign
key hotkey-5 up foreign
sleep 1.2
picker_open && fail "another client's press opened the picker"
[ "$(hud_count "")" = "$huds" ] && pass "another session's broadcast press did nothing" ||
  fail "another session's press clipped"

# 3. Hold: the picker opens; with no keys on Wayland a row is clicked while
#    the key is held, and the release after it adds nothing.
key hotkey-5 down
if wait_for 5 picker_open; then
  eval "$(xdotool search --onlyvisible --classname '^corvane-picker$' 2>/dev/null | head -1 |
    xargs -r xdotool getwindowgeometry --shell)"
  second=$(picker_rows | sed -n 2p)
  before=$(hud_count "success: ✓ $second")
  xdotool mousemove $((${X:-0} + 100)) $((${Y:-0} + 6 + 30 + 15)) click 1
  if wait_for 5 hud_more "success: ✓ $second" "$before"; then
    [ -n "$(note_with "$second" "portal words")" ] && pass "portal hold, click on the second row clipped to $second" ||
      fail "the note '$second' lacks the clip"
  else
    fail "no '✓ $second' after a portal hold: $(log_text | grep -F '"hud"' | tail -2)"
  fi
  huds=$(hud_count "")
  key hotkey-5 up
  wait_for 3 picker_closed || fail "the picker stayed open after the choice"
  sleep 0.8
  [ "$(hud_count "")" = "$huds" ] || fail "the release after a choice clipped again"
else
  key hotkey-5 up
  fail "a held portal press opened no picker: $(log_text | tail -3)"
fi

# 4. Held and let go without a click: the picker cannot take keys, so the
#    hold counts as a tap (Raw Clips).
sleep 0.6
key hotkey-5 down
if wait_for 5 picker_open; then
  before=$(hud_count "success: ✓ Raw Clips")
  key hotkey-5 up
  wait_for 5 hud_more "success: ✓ Raw Clips" "$before" && pass "a hold let go without a click clipped to Raw Clips" ||
    fail "no clip after a hold without a click"
  wait_for 3 picker_closed || fail "the picker stayed open after the release"
else
  key hotkey-5 up
  fail "no picker for the hold without a click"
fi

check_sanitizers "$work/tray.log"

[ "$failures" -eq 0 ] && echo "all portal checks passed" || echo "$failures portal check(s) failed"
[ "$failures" -eq 0 ]
