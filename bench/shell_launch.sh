#!/usr/bin/env bash
# Figures for the desktop shell, measured under Xvfb with openbox:
#   bench/shell_launch.sh [BUILD_DIR]      (default build/bench)
# - launch to the page's first list_notes answer, warm, against a bare
#   WebKitGTK window loading the same page (bare_webkit_window), the two
#   interleaved run by run; REFERENCE_BUILD=DIR interleaves another build's
#   corvane too (before/after figures from one run);
# - show after --toggle (in-process: show to focus-in; end to end: the
#   command started to focus-in) and hide to focus handed back;
# - native memory of the corvane process (WebKit's processes listed apart);
# - 10,000 show/hide cycles over the control socket: memory before and after,
#   and the summons counted.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
# shellcheck source=../tests/lib/tray_session.sh
source "$root/tests/lib/tray_session.sh"
tray_session_enter 1440x900x24 "dbus-run-session xvfb-run openbox xdotool" "$build"
runs=${RUNS:-7}
cycles=${CYCLES:-10000}
tray_session_home bench
export CORVANE_WEB_ROOT=$root/tests/e2e/page
now_ms() { date +%s%3N; }
count() { cat "$logdir"/2*.jsonl 2>/dev/null | grep -c -- "$1"; }
last_ts() { cat "$logdir"/2*.jsonl | grep -- "$1" | tail -1 | sed -E 's/.*"ts":([0-9]+).*/\1/'; }
last_msg() { cat "$logdir"/2*.jsonl | grep -- "$1" | tail -1 | sed -E 's/.*"message":"([^"]*)".*/\1/'; }
wait_count() {  # PATTERN N
  for ((i = 0; i < 600; i++)); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.02; done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
kb() { grep -E "^$2:" "/proc/$1/${3:-status}" | awk '{print $2}'; }

openbox >/dev/null 2>&1 & pids+=($!)
xmessage -geometry 300x80+10+10 "another application" & pids+=($!)
sleep 0.5

start_corvane() { "$build/bin/corvane" >/dev/null 2>&1 & cpid=$!; pids+=($cpid); }
stop_corvane() { kill -TERM "$cpid"; wait "$cpid" 2>/dev/null; }

# Cold start once (seeds the vault, fills WebKit's caches).
n=0
start_corvane; n=$((n + 1)); wait_count "first list_notes reply" $n; stop_corvane

echo "== launch to first list_notes answer (ms, warm, $runs runs each, interleaved)"
shell=(); requested=(); asked=(); bare=(); reference=()
for ((r = 0; r < runs; r++)); do
  t0=$(now_ms); start_corvane; n=$((n + 1))
  wait_count "first list_notes reply" $n || { echo "corvane did not answer"; exit 1; }
  shell+=($(( $(last_ts "first list_notes reply") - t0 )))
  requested+=($(( $(last_ts '"page requested"') - t0 )))
  asked+=($(( $(last_ts "first list_notes asked") - t0 )))
  stop_corvane
  if [ -n "${REFERENCE_BUILD:-}" ]; then
    t0=$(now_ms); "$REFERENCE_BUILD/bin/corvane" >/dev/null 2>&1 & rpid=$!; pids+=($rpid); n=$((n + 1))
    wait_count "first list_notes reply" $n || { echo "the reference build did not answer"; exit 1; }
    reference+=($(( $(last_ts "first list_notes reply") - t0 )))
    kill -TERM $rpid; wait $rpid 2>/dev/null
  fi
  t0=$(now_ms)
  t1=$("$build/bin/bare_webkit_window" "$CORVANE_WEB_ROOT" 2>/dev/null)
  bare+=($(( t1 - t0 )))
done
ms=$(printf '%s\n' "${shell[@]}" | median); mb=$(printf '%s\n' "${bare[@]}" | median)
echo "corvane:            ${shell[*]}  median $ms"
echo "  page requested:     ${requested[*]}  median $(printf '%s\n' "${requested[@]}" | median)"
echo "  first list_notes asked: ${asked[*]}  median $(printf '%s\n' "${asked[@]}" | median)"
echo "  last run: $(last_msg 'start-up steps')"
if [ -n "${REFERENCE_BUILD:-}" ]; then
  mr=$(printf '%s\n' "${reference[@]}" | median)
  echo "reference build:    ${reference[*]}  median $mr  ($REFERENCE_BUILD)"
fi
echo "bare WebKitGTK:     ${bare[*]}  median $mb"
awk -v a="$ms" -v b="$mb" 'BEGIN { printf "ratio:              %.2f\n", a / b }'
[ -n "${REFERENCE_BUILD:-}" ] && awk -v a="$mr" -v b="$mb" 'BEGIN { printf "reference ratio:    %.2f\n", a / b }'

echo "== show / hide (ms)"
start_corvane; n=$((n + 1)); wait_count "first list_notes reply" $n; sleep 1
rss_loaded=$(kb $cpid VmRSS); pss_loaded=$(kb $cpid Pss smaps_rollup); anon_loaded=$(kb $cpid RssAnon)
xmsg=$(xdotool search --class xmessage | head -1)
xdotool windowactivate --sync "$xmsg" 2>/dev/null
sleep 0.3
show_in=(); show_e2e=(); hide_in=()
for ((r = 0; r < 15; r++)); do
  # The tray is visible after start: hide first, then show.
  h=$(count "focus handed back"); t0=$(now_ms); "$build/bin/corvane" --toggle
  wait_count "focus handed back" $((h + 1)) && hide_in+=($(last_msg "focus handed back" | awk '{print $(NF-1)}'))
  s=$(count "shown and focused"); t0=$(now_ms); "$build/bin/corvane" --toggle
  if wait_count "shown and focused" $((s + 1)); then
    show_in+=($(last_msg "shown and focused" | awk '{print $(NF-1)}'))
    show_e2e+=($(( $(last_ts "shown and focused") - t0 )))
  fi
done
echo "show, in process (show to focus-in):       median $(printf '%s\n' "${show_in[@]}" | median)  max $(printf '%s\n' "${show_in[@]}" | sort -n | tail -1)"
echo "show, end to end (corvane --toggle run):   median $(printf '%s\n' "${show_e2e[@]}" | median)  max $(printf '%s\n' "${show_e2e[@]}" | sort -n | tail -1)"
echo "hide, in process (hide to previous active): median $(printf '%s\n' "${hide_in[@]}" | median)  max $(printf '%s\n' "${hide_in[@]}" | sort -n | tail -1)"

echo "== memory (kB)"
echo "corvane after load: anonymous (heap, stacks) $anon_loaded  RSS $rss_loaded  PSS $pss_loaded"
for p in $(pgrep -f WebKitWebProcess) $(pgrep -f WebKitNetworkProcess); do
  echo "  (excluded) $(cat /proc/$p/comm) RSS $(kb $p VmRSS)"
done
stop_corvane
[ "$cycles" -gt 0 ] || exit 0
# cycles BUILD LABEL: a fresh launch of BUILD's corvane, then the cycles.
cycles() {
  echo "== $cycles show/hide cycles over the control socket: $2"
  summons_before=$(grep -o '"summons":[0-9]*' "$HOME/Corvane/stats.json" | head -1 | cut -d: -f2)
  focus_before=$(grep -o '"focusSessions":[0-9]*' "$HOME/Corvane/stats.json" | head -1 | cut -d: -f2)
  "$1/bin/corvane" >/dev/null 2>&1 & cpid=$!; pids+=($cpid); n=$((n + 1))
  wait_count "first list_notes reply" $n; sleep 1
  rss_before=$(kb $cpid VmRSS); anon_before=$(kb $cpid RssAnon)
  t0=$(now_ms)
  python3 - "$XDG_RUNTIME_DIR/corvane/control.sock" "$cycles" "$cpid" <<'PY'
import socket, sys
path, cycles, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def anon():
    for line in open('/proc/%s/status' % pid):
        if line.startswith('RssAnon:'): return line.split()[1]
samples = []
step = max(1, cycles // 10)
for i in range(cycles):
    if i % step == 0: samples.append(anon())
    for _ in range(2):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.sendall(b"toggle\n")
        s.recv(16)
        s.close()
print("anonymous every %d cycles (kB): %s" % (step, " ".join(samples)))
PY
  t1=$(now_ms)
  sleep 1
  rss_after=$(kb $cpid VmRSS); anon_after=$(kb $cpid RssAnon)
  stop_corvane
  summons_after=$(grep -o '"summons":[0-9]*' "$HOME/Corvane/stats.json" | head -1 | cut -d: -f2)
  focus_after=$(grep -o '"focusSessions":[0-9]*' "$HOME/Corvane/stats.json" | head -1 | cut -d: -f2)
  echo "took $((t1 - t0)) ms"
  echo "before: anonymous $anon_before  RSS $rss_before   after: anonymous $anon_after  RSS $rss_after (kB)"
  echo "summons counted: $((summons_after - summons_before)) (expected $((cycles + 1)): the cycles and the launch)"
  echo "focus sessions counted: $((${focus_after:-0} - ${focus_before:-0})) (expected 0: no visible session lasts 90 s)"
}
cycles "$build" "this build"
if [ -n "${REFERENCE_BUILD:-}" ]; then cycles "$REFERENCE_BUILD" "reference build"; fi
