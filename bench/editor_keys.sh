#!/usr/bin/env bash
# Key-to-paint in the editor of the real tray (WebKitGTK under Xvfb with
# openbox), a 1 KB note against a 1 MB note measured in one run:
#   bench/editor_keys.sh [BUILD_DIR]      (default build/bench)
# The page times each typed key from its event to the first task after the
# next frame (CORVANE_BENCH_KEYS makes it report) while xdotool types in
# bursts; the pauses between bursts let the debounced save of the whole note
# run, so keys typed while a large note is saved are in the figures. Also:
# what waiting for the page adds to quitting when nothing is pending.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
# shellcheck source=../tests/lib/tray_session.sh
source "$root/tests/lib/tray_session.sh"
tray_session_enter 1440x900x24 "dbus-run-session xvfb-run openbox xdotool" "$build"
bursts=${BURSTS:-6}
tray_session_home keys
export CORVANE_BENCH_KEYS=1
count() { log_count "$1"; }
wait_count() { wait_for 30 log_has_n "$1" "$2"; }
# p50 and p95 of the numbers on stdin (nearest rank).
stats() { sort -n | awk '{a[NR]=$1} END {if (!NR) {print "no samples"; exit} i50=int(NR*0.5+0.5); i95=int(NR*0.95+0.5); if (i95<1) i95=1; if (i50<1) i50=1; printf "p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d keys)\n", a[i50], a[i95], a[NR], NR}'; }

openbox >/dev/null 2>&1 & pids+=($!)
sleep 0.5
"$build/bin/corvane" >"$work/tray.log" 2>&1 & tray=$!; pids+=($tray)
wait_count "first list_notes answered" 1 || { echo "the tray did not start"; exit 1; }
focus_tray

# Lines of about 64 characters, as many as make `bytes`.
filler() { awk -v n="$1" 'BEGIN { for (i = 0; n > 0; i++) { s = sprintf("Line %06d of the note, words to fill it up with something to read", i); print s; n -= length(s) + 1 } }'; }

shown=0
measure() {  # measure NAME BYTES
  local name=$1 bytes=$2 before
  xdotool key --clearmodifiers ctrl+n; sleep 1
  xdotool type --delay 20 "$name"; xdotool key --clearmodifiers Return
  for ((i = 0; i < 50; i++)); do [ -n "$(note_file "$name")" ] && break; sleep 0.1; done
  sleep 1.5
  # The note grows outside while open and clean: the editor shows it in place.
  filler "$bytes" >>"$(note_file "$name")"
  shown=$((shown + 1))
  wait_count "a change made outside was shown in place" $shown || echo "(the editor did not show the $name note)"
  sleep 1
  xdotool key --clearmodifiers ctrl+End
  before=$(count "bench key-to-paint")
  for ((b = 0; b < bursts; b++)); do
    xdotool type --delay 40 "abcdefghij"
    sleep 0.9  # the save of the whole note runs
  done
  wait_count "bench key-to-paint" $((before + bursts))
  xdotool key --clearmodifiers Escape
  sleep 1.5
  cat "$logdir"/2*.jsonl | grep -- "bench key-to-paint" | tail -n +$((before + 1)) |
    sed -E 's/.*chars=([0-9]+) ms=([0-9.,]+).*/\1 \2/' >"$work/$name.samples"
  echo "$name note ($(head -1 "$work/$name.samples" | cut -d' ' -f1) characters): $(cut -d' ' -f2 "$work/$name.samples" | tr ',' '\n' | stats)"
}

echo "== key-to-paint in the editor (WebKitGTK, $bursts bursts of 10 keys, saves between bursts)"
measure Small 1000
measure Large 1000000

echo "== quitting with nothing pending: the wait for the page"
xdotool key --clearmodifiers ctrl+q
for ((i = 0; i < 100; i++)); do kill -0 $tray 2>/dev/null || break; sleep 0.1; done
cat "$logdir"/2*.jsonl | grep -o 'page flushed before quitting: [^"]*' | tail -1
