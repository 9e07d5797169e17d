#!/usr/bin/env bash
# A finished AI run posts a desktop notification through libnotify when a
# notification server answers (a python-dbusmock notification daemon on a
# private session bus), and the status-panel fallback is used when none does.
set -u
# Menu texts, titles and notes hold non-ASCII text: a UTF-8 locale whatever the machine has.
export LC_ALL=C.UTF-8
CLI=${CORVANE_CLI:-corvane-cli}
# shellcheck source=../lib/e2e_common.sh
source "$(dirname "$0")/../lib/e2e_common.sh"
e2e_ok='ok - ' e2e_fail='not ok - ' e2e_skip_note='' e2e_stop=wait e2e_keep=''
if [ "${1:-}" != "--inside" ]; then
  e2e_need dbus-run-session
  /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "SKIP: python3-dbusmock is not installed"; exit 77; }
  exec dbus-run-session -- bash "$0" --inside
fi

e2e_work
trap e2e_cleanup INT TERM
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export SHELL=/bin/sh LANG=C.UTF-8 CORVANE_APPROVE_AI=allow
mkdir -p "$HOME/.local/bin"
cat > "$HOME/.local/bin/gemini" <<'TOOL'
#!/bin/sh
echo "SUMMARY: Wrote a haiku."
TOOL
chmod 755 "$HOME/.local/bin/gemini"

contains() { grep -qF -- "$2" "$1" 2>/dev/null; }
run_note() { # name
  "$CLI" create_note "{\"name\":\"$1\",\"html\":\"<div>write a haiku</div>\"}" >/dev/null 2>&1
  "$CLI" run_ai "{\"title\":\"$1\"}" >/dev/null 2>&1
}
"$CLI" set_ai_provider '{"provider":"gemini"}' >/dev/null

# 1. A server answers: the notice is posted there.
/usr/bin/python3 -m dbusmock --session -t notification_daemon -l "$work/mock.log" >/dev/null 2>&1 &
MOCK=$!
pids+=("$MOCK")
server_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'
}
wait_for 10 server_up
run_note Poem
check "notification posted to the server" contains "$work/mock.log" "✦ Poem — Corvane AI done"
check "its body is the answer" contains "$work/mock.log" "Wrote a haiku."

# 2. No server: the status panel (logged with the activity "hud").
kill "$MOCK"; wait "$MOCK" 2>/dev/null; pids=()
run_note Verse
check "fallback to the status panel" sh -c "cat '$XDG_DATA_HOME'/Corvane/logs/* | grep -q '\"activity\":\"hud\".*Verse — Corvane AI done'"
check "both in the notification log" sh -c "'$CLI' get_notification_log | grep -q 'Verse — Corvane AI done'"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all notice checks passed"
