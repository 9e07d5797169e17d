#!/bin/bash
# The desktop program on a session bus that has no accessibility bus
# (org.a11y.Bus cannot be started, nothing on the X root window): Alt+C must
# clip through the copy path, the log says why accessibility is off, and the
# program keeps running (libatspi would end it on its first call).
#   no_a11y_bus.sh TRAY_PROGRAM FIXTURE
set -u
TRAY=$1
FIXTURE=$2
export LC_ALL=C.UTF-8
# shellcheck source=../lib/tray_session.sh
source "$(dirname "$0")/../lib/tray_session.sh"
e2e_ok='ok: ' e2e_fail='FAIL: ' e2e_skip_note='' e2e_poll_cs=5 e2e_stop=wait e2e_keep=CORVANE_E2E_KEEP

if [ -z "${CORVANE_E2E_INNER:-}" ]; then
  # Under CI a missing tool is a missing install step, not a skip.
  if [ "${CI:-}" = true ]; then e2e_skip_status=1; fi
  e2e_need xvfb-run xdotool dbus-run-session dbus-daemon xauth
  e2e_work
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run
  unset XDG_DATA_HOME XDG_CONFIG_HOME CORVANE_OSASCRIPT AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
  mkdir -p "$HOME"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  # A session bus without any service directory: nothing can be activated,
  # so org.a11y.Bus (at-spi-bus-launcher) never answers.
  cat >"$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  e2e_bus_config=$work/session.conf
  e2e_x_session 1280x800x24 "$@"
fi

e2e_work
notes=$HOME/Corvane/Notes
logdir=$HOME/.local/share/Corvane/logs
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0

# Log lines here are matched as fixed text, not patterns.
log_has() { log_text | grep -qF -- "$1"; }
tray_alive() { kill -0 "$TRAY_PID" 2>/dev/null; }

# The bus really has no accessibility service.
if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; then
  fail "org.a11y.Bus answers on this bus; the test would prove nothing"
  exit 1
fi

"$TRAY" >"$work/tray.log" 2>&1 &
TRAY_PID=$!
pids+=("$TRAY_PID")
wait_for 40 log_has "registered ok" || { fail "hotkeys not registered: $(log_text | tail -5; tail -5 "$work/tray.log")"; exit 1; }

fixture_front "$FIXTURE" "$work/fixture.log" --class firefox --copy-text "words without a bus" --copy-link https://example.com/n ||
  { fail "fixture did not start"; exit 1; }

before=$(hud_count "success: ✓")
sleep 0.6
xdotool key alt+c
if wait_for 10 hud_more "success: ✓" "$before"; then
  if grep -qF "words without a bus" "$notes"/*.md 2>/dev/null; then pass "Alt+C clipped through the copy path"; else
    fail "no note holds the clip: $(ls "$notes")"
  fi
  grep -q copied "$work/fixture.log" && pass "the fixture saw the copy" || fail "the fixture saw no Ctrl+C"
else
  fail "no success status after Alt+C: $(log_text | grep -F '"hud"' | tail -2)"
fi
log_has "accessibility (AT-SPI) unavailable (org.a11y.Bus: " && pass "the log says accessibility is off, and why" ||
  fail "no log line about the missing accessibility bus: $(log_text | grep -F AT-SPI)"

# A second clip, then the program must still be there.
sleep 0.6
xdotool key alt+c
sleep 1
if tray_alive; then pass "the desktop program keeps running"; else
  wait "$TRAY_PID"
  fail "the desktop program ended (status $?): $(tail -20 "$work/tray.log")"
fi
grep -E "dbind-ERROR|runtime error|Couldn't connect to accessibility bus" "$work/tray.log" &&
  fail "libatspi or a sanitizer complained"

[ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failure(s)"
[ "$failures" -eq 0 ]
