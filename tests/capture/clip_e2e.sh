#!/bin/bash
# End-to-end check of clips on X11: the copy path with the fixture posing as
# "firefox" (block with the page address appended to "Raw Clips", the user's
# clipboard given back), the accessibility path (clipboard untouched), no selection, and a note store that refuses the
# write (the fallback file keeps earlier entries and gains the new one).
#   clip_e2e.sh DRIVER FIXTURE
set -u
DRIVER=$1
FIXTURE=$2
# shellcheck source=../lib/tray_session.sh
source "$(dirname "$0")/../lib/tray_session.sh"
e2e_ok='ok: ' e2e_fail='FAIL: ' e2e_skip_note='' e2e_poll_cs=5 e2e_stop=wait e2e_keep=CORVANE_E2E_KEEP

if [ -z "${CORVANE_E2E_INNER:-}" ]; then
  e2e_need xvfb-run xdotool dbus-run-session xauth xclip
  # The session bus and the accessibility bus it starts get a home and a
  # runtime folder of this run's own, so parallel runs never share a socket.
  e2e_work
  export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  e2e_x_session 1440x900x24 "$@"
fi

e2e_work
OUT=$work/driver.out
NOTES=$HOME/Corvane/Notes
FALLBACK=$HOME/Desktop/Corvane/clips-fallback.txt
# The notes folder is made read-only below.
e2e_before_exit() {
  exec 3>&- 2>/dev/null
  chmod -R u+w "$work" 2>/dev/null
}

# Status lines as the driver prints them (hud_more counts these).
hud_count() { grep -cF -- "hud $1" "$OUT" || true; }

# Starts the fixture with the given options and gives it the focus.
fixture=
fixture() {
  local log=$work/fixture-$RANDOM.log
  [ -n "$fixture" ] && { kill "$fixture" 2>/dev/null; wait "$fixture" 2>/dev/null; }
  fixture_front "$FIXTURE" "$log" --class firefox "$@" || { fail "fixture did not start"; exit 1; }
  FIX_LOG=$log
}

# Presses the clip shortcut and waits for the status it leads to.
clip_and_wait() {
  local expected=$1 before
  before=$(hud_count "$expected")
  sleep 0.6  # past the 0.5 s debounce of the previous clip
  xdotool key alt+c
  wait_for 5 hud_more "$expected" "$before"
}

mkfifo "$work/in"
"$DRIVER" <"$work/in" >"$OUT" 2>"$work/driver.err" &
pids+=($!)
exec 3>"$work/in"
xdotool mousemove 400 300
r=$(driver_call start)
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
driver_call sync >/dev/null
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
[ "$failures" -eq 0 ] && echo "all clip checks passed" || echo "$failures clip check(s) failed"
[ "$failures" -eq 0 ]
