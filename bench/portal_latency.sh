#!/usr/bin/env bash
# Clip latency of the real tray on its two shortcut paths, in one run under
# Xvfb with the same fixture application in front:
#   bench/portal_latency.sh [BUILD_DIR]      (default build/bench; RUNS=20)
# - X11: Alt+C pressed with xdotool, caught by the tray's key grab;
# - Wayland path (CORVANE_CAPTURE=wayland): the clip shortcut's Activated and
#   Deactivated sent by the stand-in GlobalShortcuts portal
#   (tests/platform/portal/global_shortcuts_portal.py) on the session bus.
# Each sample runs from just before the key (or the portal's signal) to the
# moment raw-clips.md has grown, polled every millisecond or so. Prints p50
# and p95 per path and their ratio.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
# shellcheck source=../tests/lib/tray_session.sh
source "$root/tests/lib/tray_session.sh"
tray_session_enter 1440x900x24 "dbus-run-session xvfb-run xdotool gdbus" "$build"
runs=${RUNS:-20}
tray_session_home portal-bench
unset WAYLAND_DISPLAY
raw=$notes/raw-clips.md
template=$root/tests/platform/portal/global_shortcuts_portal.py

now_us() { date +%s%6N; }
size() { stat -c %s "$raw" 2>/dev/null || echo 0; }
quantiles() {  # "p50 p95" in ms from microsecond samples on stdin
  sort -n | awk '{a[NR]=$1} END {i=int(NR*0.5+0.5); j=int(NR*0.95+0.5); if(i<1)i=1; if(j<1)j=1; if(j>NR)j=NR;
    printf "%.1f %.1f %d\n", a[i]/1000, a[j]/1000, NR}'
}
portal_key() {  # down|up
  gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Mock.Key hotkey-3 "$([ "$1" = down ] && echo true || echo false)" false >/dev/null
}
# One clip: the trigger, then wait for the note to grow. Prints microseconds.
sample() {
  local before t0 i
  before=$(size)
  sleep 0.6  # past the clip debounce
  t0=$(now_us)
  "$@"
  for ((i = 0; i < 5000; i++)); do
    [ "$(size)" != "$before" ] && { echo $(($(now_us) - t0)); return 0; }
  done
  echo "timeout" >&2
  return 1
}
x11_tap() { xdotool key alt+c; }
portal_tap() { portal_key down; portal_key up; }

"$build/bin/corvane-fixture" --log "$work/fixture.log" --class firefox \
  --copy-text "words for the latency run" --copy-link https://example.com/latency &
pids+=($!)
wait_for 10 grep -qs ready "$work/fixture.log" || { echo "the fixture did not start"; exit 1; }
win=$(xdotool search --sync --onlyvisible --pid "${pids[-1]}" | head -1)
front() { xdotool windowfocus --sync "$win" 2>/dev/null; xdotool mousemove --window "$win" 200 150; }

run_path() {  # NAME TRIGGER NTH READY [ENV...]: the NTH tray started, on one path, RUNS clips
  local name=$1 trigger=$2 nth=$3 ready=$4 tray
  shift 4
  env "$@" "$build/bin/corvane-tray" >>"$work/tray-$name.log" 2>&1 &
  tray=$!
  pids+=($tray)
  wait_for 40 log_has_n "$ready" "$nth" || { echo "the $name tray did not get ready" >&2; return 1; }
  sleep 2
  front
  sample "$trigger" >/dev/null  # warm-up
  for ((r = 0; r < runs; r++)); do sample "$trigger"; done | quantiles
  kill "$tray" 2>/dev/null
  wait "$tray" 2>/dev/null
}

x11=$(run_path x11 x11_tap 1 "first list_notes answered" CORVANE_CAPTURE=x11)
/usr/bin/python3 -m dbusmock --session -t "$template" -p '{"version": 1}' -l "$work/portal.log" >/dev/null 2>&1 &
pids+=($!)
sleep 1
portal=$(run_path portal portal_tap 1 "portal: global shortcuts session open" CORVANE_CAPTURE=wayland XDG_CURRENT_DESKTOP=sway)
read -r xp50 xp95 xn <<<"$x11"
read -r pp50 pp95 pn <<<"$portal"
echo "X11 key grab, Alt+C to note file:       p50 $xp50 ms  p95 $xp95 ms  ($xn runs)"
echo "portal signal to note file (Wayland):   p50 $pp50 ms  p95 $pp95 ms  ($pn runs)"
awk -v a="$pp50" -v b="$xp50" 'BEGIN { if (b > 0) printf "portal p50 / X11 p50: %.2f (goal <= 1.2)\n", a / b }'
