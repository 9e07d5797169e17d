#!/bin/bash
# Many short bridge sessions, three at a time: every one must end with status
# 0 and no abort, even though its start-up work (the AI availability probe
# through the login shell, the note cache, log maintenance) is often still
# running when the input ends. CORVANE_SHORT_SESSIONS sets the count.
set -u
export LC_ALL=C.UTF-8
CLI=${CORVANE_CLI:-corvane-cli}
COUNT=${CORVANE_SHORT_SESSIONS:-210}
# shellcheck source=../lib/e2e_common.sh
source "$(dirname "$0")/../lib/e2e_common.sh"
e2e_keep=''
e2e_work
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
# A login shell that takes a moment, so the probe is still running at exit.
mkdir -p "$HOME"
cat >"$work/slowsh" <<'SH'
#!/bin/sh
sleep 0.05
exec /bin/sh "$@"
SH
chmod 755 "$work/slowsh"
export SHELL=$work/slowsh
unset DBUS_SESSION_BUS_ADDRESS

session() { # index
  local out=$work/out.$1 status
  printf '{"callId":1,"cmd":"get_settings","args":{}}\n' | "$CLI" --stdio >"$out" 2>"$out.err"
  status=$?
  if [ "$status" -ne 0 ] || grep -q "pure virtual\|ERROR: AddressSanitizer\|runtime error" "$out.err"; then
    echo "session $1: status $status: $(head -c 2000 "$out.err")"
    return 1
  fi
  grep -q '__cvResolve(1, true' "$out" || { echo "session $1: no reply: $(head -c 500 "$out")"; return 1; }
  rm -f "$out" "$out.err"
}

"$CLI" get_settings >/dev/null || { echo "FAIL: the first command failed"; exit 1; }
FAILS=0
for ((i = 0; i < COUNT; i += 3)); do
  session "$i" & a=$!
  session $((i + 1)) & b=$!
  session $((i + 2)) & c=$!
  for pid in $a $b $c; do wait "$pid" || FAILS=$((FAILS + 1)); done
done
if [ "$FAILS" -ne 0 ]; then echo "FAIL: $FAILS of $COUNT short sessions failed"; exit 1; fi
echo "ok - $COUNT short sessions ended cleanly"
