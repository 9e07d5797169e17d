#!/bin/bash
# End-to-end check of clips on X11: the copy path with the fixture posing as
# "firefox" (block with the page address appended to "Raw Clips", the user's
# clipboard given back), the accessibility path (clipboard untouched), no selection, and a note store that refuses the
# write (the fallback file keeps earlier entries and gains the new one).
#   clip_e2e.sh DRIVER FIXTURE
set -u
DRIVER=$1
FIXTURE=$2

if [ -z "${CORVANE_E2E_INNER:-}" ]; then
  for tool in xvfb-run xdotool dbus-run-session xauth xclip; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
  # The session bus and the accessibility bus it starts get a home and a
  # runtime folder of this run's own, so parallel runs never share a socket.
  WORK=$(mktemp -d)
  export CORVANE_E2E_INNER=1 CORVANE_E2E_WORK=$WORK
  export HOME=$WORK/home XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config XDG_RUNTIME_DIR=$WORK/run
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi

WORK=$CORVANE_E2E_WORK
OUT=$WORK/driver.out
NOTES=$HOME/Corvane/Notes
FALLBACK=$HOME/Desktop/Corvane/clips-fallback.txt
FAILURES=0
PIDS=()
FIXTURE_PID=

cleanup() {
  exec 3>&- 2>/dev/null
  for pid in "${PIDS[@]}" $FIXTURE_PID; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}" $FIXTURE_PID; do wait "$pid" 2>/dev/null; done
  chmod -R u+w "$WORK" 2>/dev/null
  if [ "$FAILURES" -ne 0 ] && [ -n "${CORVANE_E2E_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
pass() { echo "ok: $*"; }

await() {
  local pattern=$1 limit=${2:-5} file=${3:-$OUT} i
  for ((i = 0; i < limit * 20; i++)); do
    grep -qF -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

call() {
  local before after i
  before=$(grep -c '^reply ' "$OUT")
  echo "$*" >&3
  for ((i = 0; i < 200; i++)); do
    after=$(grep -c '^reply ' "$OUT")
    if [ "$after" -gt "$before" ]; then grep '^reply ' "$OUT" | sed -n "$((before + 1))p"; return 0; fi
    sleep 0.05
  done
  echo "reply timeout"
}
hud_count() { grep -cF -- "hud $1" "$OUT" || true; }

# Starts the fixture with the given options and gives it the focus.
fixture() {
  local log=$WORK/fixture-$RANDOM.log
  [ -n "$FIXTURE_PID" ] && { kill "$FIXTURE_PID" 2>/dev/null; wait "$FIXTURE_PID" 2>/dev/null; }
  "$FIXTURE" --log "$log" --class firefox "$@" &
  FIXTURE_PID=$!
  await ready 10 "$log" || { fail "fixture did not start"; exit 1; }
  local win
  win=$(xdotool search --sync --onlyvisible --pid "$FIXTURE_PID" | head -1)
  xdotool windowfocus --sync "$win" 2>/dev/null
  xdotool mousemove --window "$win" 200 150
  FIX_LOG=$log
}

# Presses the clip shortcut and waits for the status it leads to.
clip_and_wait() {
  local expected=$1 before
  before=$(hud_count "$expected")
  sleep 0.6  # past the 0.5 s debounce of the previous clip
  xdotool key alt+c
  for ((i = 0; i < 100; i++)); do
    [ "$(hud_count "$expected")" -gt "$before" ] && return 0
    sleep 0.05
  done
  return 1
}

mkfifo "$WORK/in"
"$DRIVER" <"$WORK/in" >"$OUT" 2>"$WORK/driver.err" &
PIDS+=($!)
exec 3>"$WORK/in"
xdotool mousemove 400 300
r=$(call start)
[ "$r" = "reply start ok null" ] || fail "start: $r"
grep -F "selection unavailable" "$OUT" && fail "no X11 selection source"

# 1. The copy path: the exact block lands in raw-clips.md, the clipboard is given back.
printf 'held before' | xclip -selection clipboard -i
LINK='https://example.com/a?b=1&c="'
fixture --copy-text "$(printf 'a\n\n  b\tc')" --copy-link "$LINK"
if clip_and_wait "ok ✓ Raw Clips"; then
  # The note is Markdown: a rule, then the text linked to its source.
  BLOCK=$'\n---\n[a b c](https://example.com/a?b=1&c=")\n'
  if [[ "$(cat "$NOTES/raw-clips.md" 2>/dev/null; echo .)" == *"$BLOCK"* ]]; then pass "copy path appended the block"; else
    fail "raw-clips.md lacks the block: $(cat "$NOTES/raw-clips.md" 2>&1)"
  fi
  grep -q copied "$FIX_LOG" || fail "the fixture saw no Ctrl+C"
  now=$(timeout 3 xclip -selection clipboard -o 2>&1)
  [ "$now" = "held before" ] && pass "clipboard given back" || fail "clipboard holds: $now"
else
  fail "no success status: $(grep '^hud' "$OUT")"
fi

# 1b. A copied table keeps its cell spans and loses its styles.
fixture --copy-text "cell one" --copy-link "$LINK" \
  --copy-html '<table style="color:red"><tr><td colspan="2" style="font-weight:bold">cell one</td></tr></table>'
if clip_and_wait "ok ✓ Raw Clips"; then
  table=$(grep -oF '<td colspan="2">cell one</td>' "$NOTES/raw-clips.md")
  if [ -n "$table" ] && ! grep -F 'cell one' "$NOTES/raw-clips.md" | grep -q 'style='; then
    pass "copied table kept colspan and lost style"
  else
    fail "table clip: $(grep -F 'cell one' "$NOTES/raw-clips.md")"
  fi
else
  fail "no success status for the table: $(grep '^hud' "$OUT")"
fi

# 2. The accessibility path: the fixture's selected range, no Ctrl+C, the clipboard untouched.
if grep -qF "accessibility unavailable" "$OUT"; then
  echo "note: no AT-SPI bus, accessibility path not checked"
else
  printf 'held again' | xclip -selection clipboard -i
  fixture
  if clip_and_wait "ok ✓ Raw Clips"; then
    grep -qF 'quick brown fox' "$NOTES/raw-clips.md" && pass "accessibility path clipped the selection" ||
      fail "raw-clips.md lacks the selected text: $(tail -c 300 "$NOTES/raw-clips.md")"
    grep -q 'key-press c ' "$FIX_LOG" && fail "accessibility path sent Ctrl+C"
    now=$(timeout 3 xclip -selection clipboard -o 2>&1)
    [ "$now" = "held again" ] && pass "clipboard untouched" || fail "clipboard holds: $now"
  else
    fail "no success status for the accessibility path: $(grep '^hud' "$OUT")"
  fi
fi

# 3. Nothing selected.
fixture --copy-none 1
clip_and_wait "fail ✕ Nothing selected" && pass "no selection" || fail "no '✕ Nothing selected': $(grep '^hud' "$OUT")"
call sync >/dev/null
grep -qF '"hud"' "$XDG_DATA_HOME"/Corvane/logs/*.jsonl 2>/dev/null && grep -qF 'Nothing selected' "$XDG_DATA_HOME"/Corvane/logs/*.jsonl ||
  fail "the status is not in the app log"

# 4. The notes folder refuses the write: the fallback file keeps what it had and gains the clip.
mkdir -p "$(dirname "$FALLBACK")"
printf '[earlier] kept entry\n\n' >"$FALLBACK"
if [ "$(id -u)" -ne 0 ]; then
  chmod a-w "$NOTES" "$NOTES/raw-clips.md"
else
  # Modes do not stop root: a note over the body size limit is refused the same way.
  printf 'Raw Clips\n' >"$NOTES/raw-clips.md.big" && truncate -s 70M "$NOTES/raw-clips.md.big" &&
    mv "$NOTES/raw-clips.md.big" "$NOTES/raw-clips.md"
fi
fixture --copy-text "fallback words" --copy-link "$LINK"
if clip_and_wait "ok ✓ Saved to file"; then
  head -2 "$FALLBACK" | grep -qF '[earlier] kept entry' || fail "earlier fallback entry lost"
  grep -qF '] fallback words' "$FALLBACK" && grep -qF "Source: $LINK" "$FALLBACK" &&
    pass "fallback entry appended" || fail "fallback file: $(cat "$FALLBACK")"
else
  fail "no '✓ Saved to file': $(grep '^hud' "$OUT")"
fi
chmod -R u+w "$NOTES" 2>/dev/null

exec 3>&-
[ "$FAILURES" -eq 0 ] && echo "all clip checks passed" || echo "$FAILURES clip check(s) failed"
[ "$FAILURES" -eq 0 ]
