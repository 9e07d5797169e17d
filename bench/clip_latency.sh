#!/usr/bin/env bash
# Clip latency under Xvfb: from the clip hotkey to the note file holding the
# clip, through the desktop's own capture (corvane-capture-driver) and the
# fixture application posing as "firefox".
#   bench/clip_latency.sh [BIN_DIR]     (default build/bench/bin; RUNS=25)
# - accessibility path: the fixture's selection read over AT-SPI;
# - copy path: Ctrl+C sent to the fixture, its clipboard read and given back;
# - reference, same run and fixture: `xdotool key ctrl+c; xclip -o`.
# Each sample starts before xdotool presses the key and ends when
# raw-clips.md has grown, polled every millisecond or so; the xdotool start-up
# is in every figure alike. Prints p50 and p95 in milliseconds per path.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/bench/bin}" && pwd)
if [ -z "${CORVANE_BENCH_INNER:-}" ]; then
  for tool in xvfb-run xdotool dbus-run-session xclip; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
  done
  work=$(mktemp -d /tmp/corvane-clipbench.XXXXXX)
  export CORVANE_BENCH_INNER=1 CORVANE_BENCH_WORK=$work
  export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$bin"
fi
runs=${RUNS:-25}
work=$CORVANE_BENCH_WORK
note=$HOME/Corvane/Notes/raw-clips.md
pids=()
fixture_pid=
trap 'exec 3>&- 2>/dev/null; for p in "${pids[@]}" $fixture_pid; do kill $p 2>/dev/null; done; rm -rf "$work"' EXIT

now_us() { date +%s%6N; }
size() { stat -c %s "$note" 2>/dev/null || echo 0; }
quantiles() {  # prints "p50 p95" in ms from microsecond samples on stdin
  sort -n | awk '{a[NR]=$1} END {i=int(NR*0.5+0.5); j=int(NR*0.95+0.5); if(i<1)i=1; if(j<1)j=1; if(j>NR)j=NR;
    printf "p50 %.1f ms  p95 %.1f ms  (%d runs)\n", a[i]/1000, a[j]/1000, NR}'
}

start_fixture() {
  local log=$work/fixture-$RANDOM.log
  [ -n "$fixture_pid" ] && { kill "$fixture_pid" 2>/dev/null; wait "$fixture_pid" 2>/dev/null; }
  "$bin/corvane-fixture" --log "$log" --class firefox "$@" &
  fixture_pid=$!
  for ((i = 0; i < 200; i++)); do grep -q ready "$log" 2>/dev/null && break; sleep 0.05; done
  local win
  win=$(xdotool search --sync --onlyvisible --pid "$fixture_pid" | head -1)
  xdotool windowfocus --sync "$win" 2>/dev/null
  xdotool mousemove --window "$win" 200 150
}

# One clip: the hotkey, then wait for the note to grow. Prints microseconds.
clip_sample() {
  local before t0 t1
  before=$(size)
  sleep 0.6  # past the clip debounce
  t0=$(now_us)
  xdotool key alt+c
  for ((i = 0; i < 5000; i++)); do
    [ "$(size)" != "$before" ] && { t1=$(now_us); echo $((t1 - t0)); return 0; }
  done
  echo "timeout" >&2
  return 1
}

mkfifo "$work/in"
"$bin/corvane-capture-driver" <"$work/in" >"$work/driver.out" 2>"$work/driver.err" &
pids+=($!)
exec 3>"$work/in"
echo start >&3
for ((i = 0; i < 200; i++)); do grep -q '^reply ' "$work/driver.out" && break; sleep 0.05; done

if grep -qF "accessibility unavailable" "$work/driver.out"; then
  echo "accessibility path: no AT-SPI bus here"
else
  start_fixture
  clip_sample >/dev/null  # warm-up
  echo -n "accessibility path, hotkey to note file: "
  for ((r = 0; r < runs; r++)); do clip_sample; done | quantiles
fi

start_fixture --copy-text "copied words for the latency run" --copy-link "https://example.com/latency"
clip_sample >/dev/null
echo -n "copy path, hotkey to note file:          "
for ((r = 0; r < runs; r++)); do clip_sample; done | quantiles

echo -n "reference, xdotool key ctrl+c; xclip -o: "
for ((r = 0; r < runs; r++)); do
  sleep 0.1
  t0=$(now_us)
  xdotool key ctrl+c
  xclip -selection clipboard -o >/dev/null 2>&1
  t1=$(now_us)
  echo $((t1 - t0))
done | quantiles
