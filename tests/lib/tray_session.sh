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
# and the helpers below. Scripts keep their own set -uo pipefail.

tray_session_enter() {
  local screen=$1 tools=$2
  shift 2
  [ -n "${CORVANE_E2E_INNER:-}" ] && return 0
  local tool
  for tool in $tools; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (scripts/debian-packages.txt lists it)"
      exit 77
    fi
  done
  export CORVANE_E2E_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 $screen" "$0" "$@"
}

tray_session_home() {
  work=$(mktemp -d "/tmp/corvane-$1.XXXXXX")
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset XDG_DATA_HOME XDG_CONFIG_HOME CORVANE_WEB_ROOT CORVANE_OSASCRIPT
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 NO_AT_BRIDGE=1
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0
  logdir=$HOME/.local/share/Corvane/logs
  notes=$HOME/Corvane/Notes
  pids=()
  trap tray_session_cleanup EXIT
}

tray_session_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  if [ "${KEEP_E2E:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}

failures=0
# check WHAT CMD...: runs CMD, prints ok or FAIL, counts failures.
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
# wait_for SECONDS CMD...: true once CMD succeeds, false after SECONDS.
wait_for() {
  local n=$(($1 * 10)) i
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
# The application log's lines holding TEXT: counted, present, at least N.
log_count() { cat "$logdir"/2*.jsonl 2>/dev/null | grep -c -- "$1"; }
log_has() { cat "$logdir"/2*.jsonl 2>/dev/null | grep -q -- "$1"; }
log_has_n() { [ "$(log_count "$1")" -ge "$2" ]; }
tray_window() { xdotool search --onlyvisible --classname '^corvane$' 2>/dev/null | head -1; }
tray_visible() { [ -n "$(tray_window)" ]; }
focus_tray() {
  local win
  win=$(tray_window)
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  sleep 0.3
}
# A note's file found by its name (the store picks the file name).
note_file() { grep -lx -- "# $1" "$notes"/*.md 2>/dev/null | head -1; }
