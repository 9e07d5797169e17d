#!/bin/bash
# End-to-end check of global capture on X11: hotkeys, a hotkey held by another
# client, key capture, the Option tap, the bound extra mouse button, and
# disabled actions, against the fixture application under Xvfb.
#   capture_e2e.sh DRIVER FIXTURE
set -u
DRIVER=$1
FIXTURE=$2
# shellcheck source=../lib/tray_session.sh
source "$(dirname "$0")/../lib/tray_session.sh"
e2e_ok='ok: ' e2e_fail='FAIL: ' e2e_skip_note='' e2e_poll_cs=5 e2e_stop=wait e2e_keep=''

if [ -z "${CORVANE_E2E_INNER:-}" ]; then
  e2e_need xvfb-run xdotool dbus-run-session xauth
  e2e_x_session 1440x900x24 "$@"
fi

e2e_work
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
FIX_LOG=$work/fixture.log
OUT=$work/driver.out
e2e_before_exit() { exec 3>&- 2>/dev/null; }

count() { grep -cF -- "$1" "${2:-$OUT}" 2>/dev/null || true; }
applog() { cat "$XDG_DATA_HOME"/Corvane/logs/*.jsonl 2>/dev/null; }
applog_count() { driver_call sync >/dev/null; applog | grep -cF -- "$1" || true; }

"$FIXTURE" --log "$FIX_LOG" --grab alt+a --class corvane-fixture &
pids+=($!)
await ready 10 "$FIX_LOG" || { fail "fixture did not start"; exit 1; }
grep -q "grabbed alt+a" "$FIX_LOG" || fail "fixture could not grab Alt+A"

mkfifo "$work/in"
"$DRIVER" <"$work/in" >"$OUT" 2>"$work/driver.err" &
pids+=($!)
exec 3>"$work/in"
xdotool mousemove 400 300
sleep 0.2

r=$(driver_call start)
[ "$r" = "reply start ok null" ] || fail "start: $r"

# A shortcut held by another application is reported.
r=$(driver_call get_config)
expected='"hotkeyError":"Corvane Action (Option+A) couldn'"'"'t be registered — likely already used by another app. Pick a different shortcut."'
case "$r" in *"$expected"*) pass "Alt+A held by the fixture is reported" ;; *) fail "get_config: $r" ;; esac

# Alt+C clips once; the key does not reach the fixture, other keys do.
xdotool key alt+c
sleep 0.3
n=$(applog_count 'clip target=.default source=keyboard')
[ "$n" = 1 ] && pass "Alt+C gives one keyboard trigger" || fail "Alt+C gave $n triggers"
xdotool type --delay 20 hey
await "key-press y" 3 "$FIX_LOG" && pass "typed keys reach the fixture" || fail "typed keys did not reach the fixture"
[ "$(count 'key-press c' "$FIX_LOG")" = 0 ] || fail "the fixture saw the C of Alt+C"

# Key capture.
r=$(driver_call begin_key_capture)
xdotool key ctrl+alt+shift+super+k
await 'event key:captured {"accelerator":"Cmd+Ctrl+Option+Shift+K"}' 3 && pass "key capture names the shortcut" ||
  fail "key capture: $(grep key:captured "$OUT")"
[ "$(count 'key-press k' "$FIX_LOG")" = 0 ] || fail "the captured key reached the fixture"
driver_call end_key_capture >/dev/null
driver_call begin_key_capture >/dev/null
xdotool key Escape
await 'event key:captured {"cancelled":true}' 3 && pass "Escape cancels key capture" || fail "Escape during capture"
driver_call end_key_capture >/dev/null
driver_call set_actions_enabled '{"enabled":true}' >/dev/null
xdotool type --delay 20 q
await "key-press q" 3 "$FIX_LOG" && pass "no grab left after key capture" || fail "keyboard still grabbed after capture"

# The Option tap during the tutorial; a long hold does nothing.
driver_call set_onboarding '{"active":true}' >/dev/null
driver_call sync >/dev/null
xdotool key alt
await 'event onboard:tray null' 3 && pass "Alt tap emits onboard:tray" || fail "no onboard:tray"
xdotool keydown alt
sleep 0.4
xdotool keyup alt
sleep 0.3
[ "$(count 'event onboard:tray')" = 1 ] && pass "Alt held 0.4 s emits nothing" || fail "held Alt counted as a tap"
driver_call set_onboarding '{"active":false}' >/dev/null

# The bound extra mouse button: three quick clicks give one clip and never
# reach the fixture; the other side button does.
r=$(driver_call set_mouse '{"action":"name_button","button":"button3"}')
[ "$r" = "reply set_mouse ok null" ] || fail "set_mouse: $r"
driver_call sync >/dev/null
sleep 0.2
xdotool mousemove 400 300 click --repeat 3 --delay 100 8
sleep 0.3
n=$(applog_count 'clip target=.default source=mouse')
[ "$n" = 1 ] && pass "three clicks of button 8 give one trigger" || fail "button 8 gave $n triggers"
# A burst of clicks must never leave the pointer grabbed or frozen.
xdotool click --repeat 20 --delay 1 8
sleep 0.3
xdotool click 9
await "button-press 9" 3 "$FIX_LOG" && pass "button 9 reaches the fixture after a burst" || fail "button 9 did not reach the fixture"
[ "$(count 'button-press 8' "$FIX_LOG")" = 0 ] && pass "the fixture never saw button 8" || fail "the fixture saw button 8"

# With actions disabled the button is replayed and hotkeys are blocked.
driver_call set_actions_enabled '{"enabled":false}' >/dev/null
driver_call sync >/dev/null
xdotool click 8
await "button-press 8" 3 "$FIX_LOG" && pass "disabled: button 8 reaches the fixture" || fail "disabled: button 8 swallowed"
xdotool key alt+c
sleep 0.3
[ "$(applog_count 'blocked hotkey id=3')" -ge 1 ] && pass "disabled: Alt+C is blocked" || fail "disabled: no blocked hotkey line"
[ "$(applog_count 'clip target=.default source=keyboard')" = 1 ] || fail "disabled: Alt+C clipped"
xdotool type --delay 20 z
await "key-press z" 3 "$FIX_LOG" || fail "keys stopped reaching the fixture"

exec 3>&-
for ((i = 0; i < 100; i++)); do kill -0 "${pids[1]}" 2>/dev/null || break; sleep 0.05; done
kill -0 "${pids[1]}" 2>/dev/null && fail "the driver did not exit at end of input"

if [ "$failures" -ne 0 ]; then
  echo "--- driver output"; cat "$OUT"; echo "--- driver stderr"; cat "$work/driver.err"
  echo "--- fixture log"; cat "$FIX_LOG"; echo "--- app log"; applog
  exit 1
fi
echo "capture e2e: all checks passed"
