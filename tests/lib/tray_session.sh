# shellcheck shell=bash
# Shared set-up of the scripts that drive the real tray under a virtual X
# server (end-to-end tests and benchmarks). Source it, then:
#   tray_session_enter SCREEN "TOOL..." "$@"
#       checks the tools (a missing one is exit 77: the install step is
#       missing), then runs the script again under a private session bus and
#       Xvfb at SCREEN (e.g. 1440x900x24); returns at once in that second run
#   tray_session_home NAME
#       a private HOME and XDG_RUNTIME_DIR under /tmp/corvane-NAME.XXXXXX
#       ($work), removed at exit (kept with KEEP_E2E=1) after the processes
#       in `pids` are stopped; $logdir and $notes name the tray's log folder
#       and its Markdown folder
# and the helpers below, with those of e2e_common.sh (check, wait_for...).
# Scripts keep their own set -uo pipefail.

# shellcheck source=e2e_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"

tray_session_enter() {
  local screen=$1 tools=$2
  shift 2
  [ -n "${CORVANE_E2E_INNER:-}" ] && return 0
  # shellcheck disable=SC2086  # a list of tool names
  e2e_need $tools
  e2e_x_session "$screen" "$@"
}

tray_session_home() {
  e2e_work "$1"
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset XDG_DATA_HOME XDG_CONFIG_HOME CORVANE_WEB_ROOT CORVANE_OSASCRIPT
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 NO_AT_BRIDGE=1
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0
  logdir=$HOME/.local/share/Corvane/logs
  notes=$HOME/Corvane/Notes
}

# The application log; its lines holding TEXT: counted, present, at least N.
log_text() { cat "$logdir"/2*.jsonl 2>/dev/null; }
log_count() { cat "$logdir"/2*.jsonl 2>/dev/null | grep -c -- "$1"; }
log_has() { cat "$logdir"/2*.jsonl 2>/dev/null | grep -q -- "$1"; }
log_has_n() { [ "$(log_count "$1")" -ge "$2" ]; }
# tray_session_wm [SECONDS]: openbox, stopped at exit, given SECONDS (0.5)
# to take the screen.
tray_session_wm() {
  openbox >/dev/null 2>&1 &
  pids+=("$!")
  sleep "${1:-0.5}"
}
# Status-panel ("hud") lines holding TEXT: counted, more than N.
hud_count() { log_text | grep -F '"hud"' | grep -cF -- "$1"; }
hud_more() { [ "$(hud_count "$1")" -gt "$2" ]; }
# The shortlist picker. xdotool fails when a window vanishes mid-search:
# closed means two empty answers in a row.
picker_open() { xdotool search --onlyvisible --classname '^corvane-picker$' >/dev/null 2>&1; }
picker_closed() { ! picker_open && sleep 0.05 && ! picker_open; }
# The rows of the last picker shown, one per line.
picker_rows() {
  log_text | grep -F 'picker on screen in' | tail -1 | sed -e 's/.*ms: //' -e 's/".*//' | sed 's/ | /\n/g'
}
# tray_start NAME: one more copy of the tray ($bin/corvane), its output in
# $work/NAME.log; $tray is its pid. tray_page_up: that copy's page has
# answered its first list_notes (each start adds one such line).
starts=0
tray_start() {
  "$bin/corvane" >>"$work/$1.log" 2>&1 &
  tray=$!
  pids+=("$tray")
  starts=$((starts + 1))
}
tray_page_up() { log_has_n "first list_notes answered" "$starts"; }
tray_window() { xdotool search --onlyvisible --classname '^corvane$' 2>/dev/null | head -1; }
tray_visible() { [ -n "$(tray_window)" ]; }
tray_hidden() { ! tray_visible; }
dead() { ! kill -0 "$1" 2>/dev/null; }
focus_tray() {
  local win
  win=$(tray_window)
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  sleep 0.3
}
# fixture_front PROGRAM LOG ARGS...: the fixture application, logging to LOG,
# ready and focused with the pointer over it; $fixture is its pid (stopped at
# exit), $fixture_win its window. False when it never gets ready.
fixture_front() {
  local program=$1 log=$2
  shift 2
  "$program" --log "$log" "$@" &
  fixture=$!
  pids+=("$fixture")
  wait_for 10 grep -qs ready "$log" || return 1
  fixture_win=$(xdotool search --sync --onlyvisible --pid "$fixture" | head -1)
  xdotool windowfocus --sync "$fixture_win" 2>/dev/null
  xdotool mousemove --window "$fixture_win" 200 150
}
# The capture driver takes commands on fd 3 and answers in $OUT.
# driver_call CMD...: one command; prints its reply line.
driver_call() {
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
# await TEXT [SECONDS [FILE]]: a line holding TEXT in FILE ($OUT), within SECONDS (5).
await() { wait_for "${2:-5}" grep -qsF -- "$1" "${3:-$OUT}"; }
# A note's file found by its name (the store picks the file name).
note_file() { grep -lx -- "# $1" "$notes"/*.md 2>/dev/null | head -1; }
# The note file whose text holds both arguments.
note_with() { grep -lF -- "$1" "$notes"/*.md 2>/dev/null | xargs -r grep -lF -- "$2" 2>/dev/null | head -1; }
has_notes() { [ -n "$(ls "$notes" 2>/dev/null)" ]; }
