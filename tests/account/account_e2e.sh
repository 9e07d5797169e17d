#!/usr/bin/env bash
# Accounts end to end against corvane-mock-backend, through corvane-cli:
# the default build sends nothing; e-mail link across two processes; Apple
# through the start page and the corvane://auth/apple callback; a foreign state;
# Google through the loopback redirect; sign-out; the log upload; the cloud sync.
# Usage: account_e2e.sh BIN_DIR
set -u
BIN=${1:?bin dir}
CLI=$BIN/corvane-cli
MOCK=$BIN/corvane-mock-backend
# shellcheck source=../lib/e2e_common.sh
source "$(dirname "$0")/../lib/e2e_common.sh"
e2e_skip_note='' e2e_stop=wait e2e_keep=''
e2e_need curl python3 mkfifo

e2e_work
e2e_before_exit() { exec 3>&- 2>/dev/null; }
contains() {  # contains NAME NEEDLE HAYSTACK
  case "$3" in *"$2"*) pass "$1" ;; *) fail "$1: [$2] not in [$3]" ;; esac
}

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
unset DBUS_SESSION_BUS_ADDRESS BROWSER
mkdir -p "$HOME" "$work/none" "$work/res"

"$MOCK" --port 0 > "$work/port" 2> "$work/mock.err" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
PORT=$(head -1 "$work/port")
[ -n "$PORT" ] || { echo "FAIL mock did not start"; cat "$work/mock.err"; exit 1; }
M=http://127.0.0.1:$PORT
requests() { curl -s "$M/_mock/requests"; }
count() {  # count METHOD PATH
  requests | python3 -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin) if r["method"]==sys.argv[1] and r["path"]==sys.argv[2]))' "$1" "$2"
}

# ---- the default build: no configuration, nothing leaves the machine
export CORVANE_RESOURCE_DIR=$work/none
check_eq "disabled get_account" '{"enabled":false,"signedIn":false,"email":"","provider":"","biometric":false,"configured":false}' "$("$CLI" get_account)"
contains "disabled sign_in_email" "Accounts aren't set up in this build" "$("$CLI" sign_in_email '{"email":"a@b.co"}' 2>&1)"
contains "disabled sign_in_apple" "Accounts aren't set up in this build" "$("$CLI" sign_in_apple 2>&1)"
"$CLI" refresh_account >/dev/null
check_eq "disabled: the mock saw no request" "0" "$(requests | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')"

# ---- configured
cat > "$work/res/auth.json" <<JSON
{"apiKey":"test-key","identityURL":"$M/identity","siteURL":"$M","functionsURL":"$M",
 "googleClientId":"desktop-client","googleAuthURL":"$M/o/oauth2/auth","googleTokenURL":"$M/o/oauth2/token"}
JSON
export CORVANE_RESOURCE_DIR=$work/res

# E-mail link: the request in one process, the link opened in another.
check_eq "sign_in_email" "null" "$("$CLI" sign_in_email '{"email":"  Me@Example.COM "}')"
LINK=$(curl -s "$M/_mock/outbox" | python3 -c 'import json,sys; print(json.load(sys.stdin)[-1]["link"])')
ENC=$(python3 -c 'import urllib.parse,sys; print(urllib.parse.quote(sys.argv[1], safe=""))' "$LINK")
contains "email link signs in" "status: ✓ Signed in" "$("$CLI" open-url "corvane://auth/email?link=$ENC" 2>&1)"
check_eq "email account" '{"enabled":false,"signedIn":true,"email":"me@example.com","provider":"email","biometric":false,"configured":true}' "$("$CLI" get_account)"
contains "a used link finds no pending address" "status: ✕ Enter your email in Settings first" "$("$CLI" open-url "corvane://auth/email?link=$ENC" 2>&1)"

# Apple: the "browser" follows the start page to its corvane:// callback and
# hands it to the running program, as the desktop's URL handler would.
mkfifo "$work/in"
cat > "$work/apple-browser" <<SH
#!/bin/sh
loc=\$(curl -s -o /dev/null -w '%{redirect_url}' "\$1")
printf '{"openURL":"%s"}\n' "\$loc" > "$work/in"
SH
chmod +x "$work/apple-browser"
BROWSER=$work/apple-browser "$CLI" --stdio < "$work/in" > "$work/apple.out" 2> "$work/apple.err" &
STDIO_PID=$!
pids+=("$STDIO_PID")
exec 3> "$work/in"
echo '{"callId":1,"cmd":"sign_in_apple","args":{}}' >&3
for _ in $(seq 100); do grep -q '__cvResolve(1' "$work/apple.out" && break; sleep 0.1; done
exec 3>&-
wait "$STDIO_PID"; unset 'pids[-1]'
contains "apple provider" '"provider":"apple"' "$(cat "$work/apple.out")"
check_eq "apple: verifier matches the challenge" "True" "$(requests | python3 -c '
import json, sys, hashlib, base64, urllib.parse
rs = json.load(sys.stdin)
start = [r for r in rs if r["path"] == "/auth/apple/"][-1]
q = dict(p.split("=", 1) for p in start["query"].split("&"))
red = json.loads([r for r in rs if r["path"] == "/redeemNativeAppleCode"][-1]["body"])
s = base64.urlsafe_b64encode(hashlib.sha256(red["verifier"].encode()).digest()).decode().rstrip("=")
print(s == q["challenge"] and red["state"] == q["state"] and len(red["verifier"]) == 64)')"

# A callback whose state belongs to no sign-in.
contains "foreign state" "status: ✕ That sign-in expired — please try again" \
  "$("$CLI" open-url 'corvane://auth/apple?state=someone-else&code=x' 2>&1)"

# Google: the browser step is the mock's redirect to the loopback listener.
BROWSER="curl -s -L -o /dev/null" "$CLI" sign_in_google > "$work/google.out" 2>&1
contains "google provider" '"provider":"google"' "$(cat "$work/google.out")"

check_eq "sign_out" "null" "$("$CLI" sign_out)"
check_eq "signed out" '{"enabled":false,"signedIn":false,"email":"","provider":"","biometric":false,"configured":true}' "$("$CLI" get_account)"

# ---- log upload (signed in again)
BROWSER="curl -s -L -o /dev/null" "$CLI" sign_in_google > /dev/null 2>&1
LOGS=$XDG_DATA_HOME/Corvane/logs
mkdir -p "$LOGS"
python3 -c '
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(450):
        f.write(json.dumps({"ts": 1768478400000 + i, "level": "warn", "activity": "e2e", "message": "line %d" % i}, separators=(",", ":")) + "\n")
' "$LOGS/pending-upload.jsonl"
curl -s -X POST "$M/_mock/script" -d '{"path":"/ingestClientLogs","status":500,"times":1}' > /dev/null
"$CLI" upload-logs
check_eq "upload 500 keeps all" "450" "$(wc -l < "$LOGS/pending-upload.jsonl" | tr -d ' ')"
"$CLI" upload-logs
check_eq "upload 200 leaves 50" "50" "$(wc -l < "$LOGS/pending-upload.jsonl" | tr -d ' ')"
check_eq "remainder starts at line 400" '"message":"line 400"}' "$(head -1 "$LOGS/pending-upload.jsonl" | grep -o '"message":"line 400"}')"
check_eq "upload body and bearer" "True" "$(requests | python3 -c '
import json, sys
r = [r for r in json.load(sys.stdin) if r["path"] == "/ingestClientLogs"][-1]
b = json.loads(r["body"])
print(list(b) == ["appVersion", "osVersion", "deviceId", "sessionId", "entries"] and len(b["entries"]) == 400
      and r["headers"]["Authorization"].startswith("Bearer id-token-"))')"

# ---- cloud sync: a refresh pulls and merges, quitting pushes with the token
cat > "$work/res/cloud.json" <<JSON
{"enabled":true,"insightsURL":"$M/insights","getInsightsURL":"$M/insights"}
JSON
printf '%s\n' '{"callId":1,"cmd":"refresh_account","args":{}}' | "$CLI" --stdio > "$work/sync.out" 2> "$work/sync.err"
contains "merge emits account:updated" 'window.__cvEmit("account:updated"' "$(cat "$work/sync.out")"
check_eq "one pull" "1" "$(count GET /insights)"
check_eq "one push" "1" "$(count POST /insights)"
check_eq "push carries the token" "True" "$(requests | python3 -c '
import json, sys
r = [r for r in json.load(sys.stdin) if r["path"] == "/insights" and r["method"] == "POST"][-1]
print(r["headers"].get("Authorization", "").startswith("Bearer id-token-") and "totals" in json.loads(r["body"]))')"

exit $((failures > 0))
