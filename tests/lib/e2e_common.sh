# shellcheck shell=bash
# Shared helpers of the end-to-end scripts (bash; fine under set -euo
# pipefail). Source it, then:
#   e2e_need TOOL...          a missing tool is exit 77: the install step is missing
#   e2e_x_session SCREEN "$@" runs the script again under a private session bus
#                             and Xvfb at SCREEN (e.g. 1440x900x24), with
#                             CORVANE_E2E_INNER=1 (the caller checks it first);
#                             a $work made before goes to the second run
#   e2e_work [NAME]           $work: /tmp/corvane-NAME.XXXXXX (mktemp -d without
#                             NAME, or CORVANE_E2E_WORK when the outer run made
#                             it), removed at exit after the processes in `pids`
#                             are stopped
#   check WHAT CMD...         runs CMD: a result line, a failure counted
#   check_eq WHAT EXPECTED ACTUAL
#   pass TEXT / fail TEXT     a result line; fail counts in `failures`
#   wait_for SECONDS CMD...   true once CMD succeeds, false after SECONDS
#   check_sanitizers LOG      a sanitizer report in a program's output fails
# Where scripts differ, these say how (set them after sourcing):
#   e2e_ok, e2e_fail   the start of a result line
#   e2e_mismatch       printf format of a failed check_eq: WHAT, EXPECTED, ACTUAL
#   e2e_skip_note      what a skip line adds after "SKIP: TOOL is not installed"
#   e2e_skip_status    the exit status of a missing tool
#   e2e_poll_cs        wait_for's poll interval, in hundredths of a second
#   e2e_bus_config     a configuration file for the private session bus
#   e2e_stop           how `pids` stop at exit: "kill9" (TERM, 0.3 s, then KILL)
#                      or "wait" (TERM, then waited for)
#   e2e_keep           what keeps $work: "KEEP_E2E" (KEEP_E2E=1), "CORVANE_E2E_KEEP"
#                      (set, and a check failed) or "" (nothing)
# A script's own e2e_before_exit function, when it has one, runs first at exit.

failures=0
pids=()
e2e_ok='ok   '
e2e_fail='FAIL '
e2e_mismatch='%s: expected [%s] got [%s]'
e2e_skip_note=' (scripts/debian-packages.txt lists it)'
e2e_skip_status=77
e2e_poll_cs=10
e2e_bus_config=
e2e_stop=kill9
e2e_keep=KEEP_E2E

pass() { echo "$e2e_ok$*"; }
fail() {
  echo "$e2e_fail$*"
  failures=$((failures + 1))
}
# check WHAT CMD...: its status is CMD's.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else
    fail "$what"
    return 1
  fi
}
check_eq() {
  if [ "$2" == "$3" ]; then
    pass "$1"
  else
    # shellcheck disable=SC2059  # the format is the script's own
    printf "$e2e_fail$e2e_mismatch\n" "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
wait_for() {
  local n=$(($1 * 100 / e2e_poll_cs)) pause i
  pause=$(printf '0.%02d' "$e2e_poll_cs")
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep "$pause"; done
  return 1
}

# The dev build runs under the sanitizers: a report is a failure of its own.
check_sanitizers() {
  if grep -q 'runtime error\|ERROR: AddressSanitizer' "$1"; then
    fail "sanitizer report: $(grep -A12 'runtime error\|ERROR: AddressSanitizer' "$1" | head -30)"
  fi
}

e2e_need() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed$e2e_skip_note"
      exit "$e2e_skip_status"
    fi
  done
}

e2e_x_session() {
  local screen=$1
  shift
  export CORVANE_E2E_INNER=1
  if [ -n "${work:-}" ]; then export CORVANE_E2E_WORK=$work; fi
  exec dbus-run-session ${e2e_bus_config:+"--config-file=$e2e_bus_config"} -- \
    xvfb-run -a -s "-screen 0 $screen" "$0" "$@"
}

e2e_work() {
  if [ -n "${CORVANE_E2E_WORK:-}" ]; then
    work=$CORVANE_E2E_WORK
  elif [ -n "${1:-}" ]; then
    work=$(mktemp -d "/tmp/corvane-$1.XXXXXX")
  else
    work=$(mktemp -d)
  fi
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  local p
  if declare -F e2e_before_exit >/dev/null; then e2e_before_exit || true; fi
  if [ ${#pids[@]} -ne 0 ]; then
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ "$e2e_stop" = wait ]; then
      for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    else
      sleep 0.3
      for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    fi
  fi
  if { [ "$e2e_keep" = KEEP_E2E ] && [ "${KEEP_E2E:-}" = 1 ]; } ||
    { [ "$e2e_keep" = CORVANE_E2E_KEEP ] && [ "$failures" -ne 0 ] && [ -n "${CORVANE_E2E_KEEP:-}" ]; }; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
