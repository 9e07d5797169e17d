#!/usr/bin/env bash
# Key-to-paint in the editor of the real tray (WebKitGTK under Xvfb with
# openbox), a 1 KB note against a 1 MB note, each against a bare page in the
# same tray and window:
#   bench/editor_keys.sh [BUILD_DIR]      (default build/bench)
# The page times each typed key from its event to the first task after the
# next frame (CORVANE_BENCH_KEYS makes it report) while xdotool types in
# bursts; the pauses between bursts let the debounced save of the whole note
# run, so keys typed while a large note is saved are in the figures.
# The bare page (bench/editor_keys_bare, served through CORVANE_WEB_ROOT) is
# one plain contenteditable holding the same note's markup with no page code
# but the same timing: WebKitGTK's own floor. "chunked" is that page holding
# the large note grouped as the editor holds it (all but the chunks at the
# caret marked not editable), still with no page code. CHUNKS lists the
# groupings the chunked page is measured with, each BLOCK:EDITABLE (top-level
# blocks a chunk, chunks left editable at the end; default "200:2", as the
# editor holds it); their order turns each pair. Real and bare runs alternate,
# PAIRS (3) of each, with the load average before each pair, so that other
# work on the machine falls on both. CORVANE_BENCH_SMOKE=1: one pair, two
# bursts, a 100 KB note. Also: what waiting for the page adds to quitting
# when nothing is pending.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
# shellcheck source=../tests/lib/tray_session.sh
source "$root/tests/lib/tray_session.sh"
tray_session_enter 1440x900x24 "dbus-run-session xvfb-run openbox xdotool" "$build"
bursts=${BURSTS:-6}
pairs=${PAIRS:-3}
read -r -a chunk_forms <<<"${CHUNKS:-200:2}"
small=1000 large=1000000
if [ -n "${CORVANE_BENCH_SMOKE:-}" ]; then bursts=2 pairs=1 large=100000; fi
tray_session_home keys
export CORVANE_BENCH_KEYS=1
count() { log_count "$1"; }
wait_count() { wait_for 30 log_has_n "$1" "$2"; }
# p50 and p95 of the numbers on stdin (nearest rank).
stats() { sort -n | awk '{a[NR]=$1} END {if (!NR) {print "no samples"; exit} i50=int(NR*0.5+0.5); i95=int(NR*0.95+0.5); if (i95<1) i95=1; if (i50<1) i50=1; printf "p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d keys)\n", a[i50], a[i95], a[NR], NR}'; }

openbox >/dev/null 2>&1 & pids+=($!)
sleep 0.5
bare_root=$work/bare
mkdir -p "$bare_root" && cp "$root/bench/editor_keys_bare/index.html" "$bare_root/"

starts=0
# start_tray [WEB_ROOT]: the real page, or the page folder given.
start_tray() {
  CORVANE_WEB_ROOT=${1:-} "$build/bin/corvane" >>"$work/tray.log" 2>&1 & tray=$!; pids+=("$tray")
  starts=$((starts + 1))
  wait_count "first list_notes answered" $starts || { echo "the tray did not start"; exit 1; }
  focus_tray
}
# The bare page has no quit key: the tray is stopped as the session would.
stop_tray() {
  kill -TERM "$tray" 2>/dev/null
  for ((i = 0; i < 100; i++)); do dead "$tray" && break; sleep 0.1; done
}

# Lines of about 64 characters, as many as make `bytes`.
filler() { awk -v n="$1" 'BEGIN { for (i = 0; n > 0; i++) { s = sprintf("Line %06d of the note, words to fill it up with something to read", i); print s; n -= length(s) + 1 } }'; }

# type_bursts KIND NAME: ctrl+End, the bursts, and the figures of the keys
# typed, appended to $work/KIND-NAME.samples; prints them.
type_bursts() {
  local kind=$1 name=$2 before
  xdotool key --clearmodifiers ctrl+End
  before=$(count "bench key-to-paint")
  for ((b = 0; b < bursts; b++)); do
    xdotool type --delay 40 "abcdefghij"
    sleep 0.9  # the save of the whole note runs
  done
  wait_count "bench key-to-paint" $((before + bursts))
  log_text | grep -- "bench key-to-paint" | tail -n +$((before + 1)) |
    sed -E 's/.*chars=([0-9]+) ms=([0-9.,]+).*/\1 \2/' >"$work/run.samples"
  cut -d' ' -f2 "$work/run.samples" | tr ',' '\n' >>"$work/$kind-${name%%[0-9]*}.samples"
  printf '  %-12s %-5s (%s characters): %s\n' "$kind" "${name%%[0-9]*}" "$(head -1 "$work/run.samples" | cut -d' ' -f1)" \
    "$(cut -d' ' -f2 "$work/run.samples" | tr ',' '\n' | stats)"
}

shown=0
# real NAME BYTES: a new note in the real editor, grown outside to BYTES
# while open, then typed into.
real() {
  local name=$1 bytes=$2
  xdotool key --clearmodifiers ctrl+n; sleep 1
  xdotool type --delay 20 "$name"; xdotool key --clearmodifiers Return
  for ((i = 0; i < 50; i++)); do [ -n "$(note_file "$name")" ] && break; sleep 0.1; done
  sleep 1.5
  # The note grows outside while open and clean: the editor shows it in place.
  filler "$bytes" >>"$(note_file "$name")"
  shown=$((shown + 1))
  wait_count "a change made outside was shown in place" $shown || echo "(the editor did not show the $name note)"
  sleep 1
  type_bursts real "$name"
  xdotool key --clearmodifiers Escape
  sleep 1.5
}

bare_shown=0
# bare KIND NAME [BLOCK:EDITABLE]: the bare page shows the note NAME (made by
# the first real run), as plain lines (bare) or grouped as the editor groups a
# large note (chunked, its chunks that many blocks, that many left editable).
bare() {
  local kind=$1 name=$2 form=${3:-200:2} chunked=false id
  [[ $kind == chunked* ]] && chunked=true
  # A note's id is its file name without the extension (list_notes gives
  # only the grid's first notes).
  id=$(basename "$(note_file "$name")" .md)
  printf '{"id":"%s","chunked":%s,"block":%d,"editable":%d}\n' "$id" $chunked "${form%%:*}" "${form##*:}" >"$bare_root/bench-note.json"
  xdotool key --clearmodifiers F2
  bare_shown=$((bare_shown + 1))
  wait_count "bench bare page shows" $bare_shown || { echo "(the bare page did not show the $name note)"; return; }
  sleep 1
  type_bursts "$kind" "$name"
  sleep 1.5
}

# real_run P: the real page, new notes SmallP and LargeP.
real_run() {
  start_tray
  real "Small$1" $small
  real "Large$1" $large
}
real_quit() {
  xdotool key --clearmodifiers ctrl+q
  for ((i = 0; i < 100; i++)); do dead "$tray" && break; sleep 0.1; done
  quit_wait=$(log_text | grep -o 'page flushed before quitting: [^"]*' | tail -1)
}
# bare_run P: the bare page; the chunked forms in turn, starting from the
# P-th, so that each falls early and late in a run.
bare_run() {
  local n=${#chunk_forms[@]} i form
  start_tray "$bare_root"
  bare bare Small1
  bare bare Large1
  for ((i = 0; i < n; i++)); do
    form=${chunk_forms[$(((i + $1 - 1) % n))]}
    bare "chunked${form/:/-}" Large1 "$form"
  done
  stop_tray
}

echo "== key-to-paint in the editor against a bare contenteditable (WebKitGTK, $bursts bursts of 10 keys, saves between bursts, $pairs pairs)"
for ((p = 1; p <= pairs; p++)); do
  echo "pair $p, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if ((p % 2)); then
    real_run $p; real_quit; bare_run $p
  else
    bare_run $p; real_run $p; real_quit
  fi
done

echo "== quitting with nothing pending: the wait for the page (last real run)"
echo "${quit_wait:-(not logged)}"

echo "== all pairs"
while read -r kind size; do
  [ -f "$work/$kind-$size.samples" ] && printf '%-12s %-5s %s\n' "$kind" "$size" "$(stats <"$work/$kind-$size.samples")"
done < <(printf '%s\n' 'real Small' 'bare Small' 'real Large' 'bare Large'
  for form in "${chunk_forms[@]}"; do echo "chunked${form/:/-} Large"; done)

