#!/usr/bin/env bash
# End to end: nothing the user typed is lost, checked in the note files.
#   keep_typing.sh BIN_DIR
# In the real tray under a virtual X server with openbox, driven by xdotool:
# text typed just before Ctrl+Q, before SIGTERM and before a replacing launch
# is in the file; text typed before SIGKILL comes back as a draft offered at
# the next start; a line another program appends to the open note shows in
# the editor, and while the user types both texts are kept; a pasted image is
# stored durably and survives a restart.
set -uo pipefail
bin=$(cd "$1" && pwd)

# shellcheck source=../lib/tray_session.sh
source "$(dirname "$0")/../lib/tray_session.sh"
if [ -z "${CORVANE_E2E_INNER:-}" ] && [ ! -f "$1/../share/corvane/web/index.html" ]; then
  echo "SKIP: the page is not built (node and npm build web/ into share/corvane/web)"
  exit 77
fi
tray_session_enter 1440x900x24 "dbus-run-session xvfb-run openbox xdotool" "$@"
tray_session_home keep
export UBSAN_OPTIONS=print_stacktrace=1
has() { local f; f=$(note_file "$1") && [ -n "$f" ] && grep -qF -- "$2" "$f"; }
start() {  # start NAME: a copy of the tray, its page up
  tray_start "$1"
  wait_for 40 tray_page_up || { echo "FAIL the tray did not start ($1)"; exit 1; }
  wait_for 10 tray_visible
  focus_tray
}
new_note() {  # new_note NAME: created through the page, open in the editor
  xdotool key --clearmodifiers ctrl+n
  sleep 1
  xdotool type --delay 20 "$1"
  xdotool key --clearmodifiers Return
  wait_for 10 note_file "$1" >/dev/null || echo "FAIL note $1 was not created"
  sleep 1.5  # the editor loads the note and takes the focus
}

tray_session_wm

# 1. Ctrl+Q right after typing: the text is in the file.
start first
new_note Quitting
xdotool type --delay 15 "typed before ctrl q"
xdotool key --clearmodifiers ctrl+q
check "Ctrl+Q quits" wait_for 10 dead $tray
check "text typed just before Ctrl+Q is in the file" has Quitting "typed before ctrl q"
check "the quit waited for the page's save" log_has_n "page flushed before quitting: saved" 1

# 2. SIGTERM (the session ending) right after typing.
start second
new_note Terminated
xdotool type --delay 15 "typed before sigterm"
kill -TERM $tray
check "SIGTERM quits" wait_for 10 dead $tray
check "text typed just before SIGTERM is in the file" has Terminated "typed before sigterm"

# 3. A replacing launch right after typing.
start third
new_note Replaced
xdotool type --delay 15 "typed before a new launch"
old=$tray
start fourth
check "the replaced copy quit" dead $old
check "text typed just before a replacing launch is in the file" has Replaced "typed before a new launch"

# 4. SIGKILL while typing (the debounced save never ran): the next start
# offers the draft, which Restore writes into the note.
new_note Crashed
xdotool type --delay 80 "gamma delta epsilon zeta eta"
kill -KILL $tray
wait_for 5 dead $tray
check "the note itself does not have the text" bash -c "! grep -q gamma '$(note_file Crashed)'"
check "a draft survived the kill" grep -q 'gamma' "$HOME/Corvane/drafts.json"
start fifth
sleep 1  # the offer opens over the page with Restore focused
xdotool key --clearmodifiers Return
check "Restore writes the draft into the note" wait_for 10 has Crashed "gamma"
check "the draft is gone once restored" wait_for 5 bash -c "! grep -q gamma '$HOME/Corvane/drafts.json'"

# 5. The restored note is open and clean: a line appended by another program
# shows in the editor.
sleep 1
printf '\nappended outside\n' >>"$(note_file Crashed)"
check "the editor shows the outside change in place" wait_for 10 log_has_n "a change made outside was shown in place" 1
xdotool key --clearmodifiers ctrl+End
xdotool type --delay 15 " and mine"
xdotool key --clearmodifiers Escape
check "typing after the reload keeps the outside line" wait_for 10 bash -c "grep -q 'appended outside' '$(note_file Crashed)' && grep -q 'and mine' '$(note_file Crashed)'"
check "no conflict copy for a clean reload" bash -c "! ls '$notes' | grep -q conflict"

# 6. An outside append while the user types: both texts survive.
new_note Shared
xdotool type --delay 60 "first words " &
typing=$!
sleep 0.3
printf '\nline from elsewhere\n' >>"$(note_file Shared)"
wait $typing
xdotool type --delay 15 "last words"
xdotool key --clearmodifiers Escape
sleep 2
both() {
  local all
  all=$(cat "$notes"/*.md 2>/dev/null)
  grep -q 'line from elsewhere' <<<"$all" && grep -q 'first words' <<<"$all" && grep -q 'last words' <<<"$all"
}
check "an outside append while typing: both texts kept" wait_for 10 both
check "the outside line stays in the note itself" has Shared "line from elsewhere"

# 7. A pasted image is kept durably: never a page-lifetime (blob:) address;
# inline, or a file beside the notes that exists.
image_kept() {
  local f ref
  f=$(note_file Pasted)
  [ -n "$f" ] && ! grep -q 'blob:' "$f" || return 1
  grep -q 'data:image/png' "$f" && return 0
  ref=$(grep -oE '!\[[^]]*\]\([^) ]+' "$f" | head -1 | sed -E 's/^!\[[^]]*\]\(//; s/%20/ /g')
  [ -n "$ref" ] && [ -s "$notes/$ref" ]
}
if command -v xclip >/dev/null && command -v convert >/dev/null; then
  convert -size 24x16 xc:'#3346d6' "$work/pasted.png"
  new_note Pasted
  xclip -selection clipboard -t image/png -i "$work/pasted.png"
  sleep 0.3
  xdotool key --clearmodifiers ctrl+v
  sleep 1
  xdotool key --clearmodifiers Escape
  check "a pasted image is saved durably (inline or as a file), never as blob:" wait_for 10 image_kept
fi

# 8. Everything above survives a restart.
xdotool key --clearmodifiers ctrl+q
wait_for 10 dead $tray
check "after a restart: Quitting" has Quitting "typed before ctrl q"
check "after a restart: Terminated" has Terminated "typed before sigterm"
check "after a restart: Replaced" has Replaced "typed before a new launch"
if [ -f "$work/pasted.png" ]; then
  start last
  check "after a restart: the pasted image is still durable" image_kept
  xdotool key --clearmodifiers ctrl+q
  wait_for 10 dead $tray
fi

if [ $failures -ne 0 ]; then
  for f in "$work"/*.log; do echo "--- $f"; tail -15 "$f"; done
  echo "--- application log"; cat "$logdir"/2*.jsonl | grep -v '"debug"' | tail -40
  for f in "$notes"/*.md; do echo "--- $f"; cat "$f"; echo; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
