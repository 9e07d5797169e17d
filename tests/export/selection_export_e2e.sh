#!/usr/bin/env bash
# End to end: the selection export in the running tray, under a virtual X
# server with openbox on a private session bus, with the fixture application
# in front holding "Meeting Notes / - a / - b" as its copy.
#   selection_export_e2e.sh BIN_DIR
# Alt+A shows the format picker; 6 is not a format and reaches the fixture
# with the picker still open; 5 writes ~/Desktop/CorvaneFiles/Artifact_….md
# (auto-formatted) and the notice "✓ Saved Artifact_….md"; a click outside
# the picker and Escape close it with no file written; a click on a card
# picks it; HTML and RTF copies
# keep their formatting; a copy of nothing says so; with "CorvaneFiles" taken
# by a file the export fails with its status and notice.
set -uo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../lib/tray_session.sh
source "$here/../lib/tray_session.sh"
tray_session_enter 1440x900x24 "dbus-run-session xvfb-run openbox xdotool" "$@"
tray_session_home e2e-export
export CORVANE_WEB_ROOT=$here/../e2e/page
export LANG=C.UTF-8
out=$HOME/Desktop/CorvaneFiles
fixture_has() { grep -qx -- "$1" "$work/fixture.log"; }
fixture_lacks() { ! grep -qx -- "$1" "$work/fixture.log"; }
picker_visible() { xdotool search --onlyvisible --classname '^corvane-export-picker$' >/dev/null 2>&1; }
picker_gone() { ! picker_visible; }
exports() { find "$out" -maxdepth 1 -name 'Artifact_*' 2>/dev/null | wc -l; }
exports_are() { [ "$(exports)" -eq "$1" ]; }

tray_session_wm 0
"$bin/corvane-tray" >"$work/tray.log" 2>&1 & pids+=($!)
check "global hotkeys registered" wait_for 40 log_has_n '"hotkeys".*registered' 1

# start_fixture OPTIONS...: the fixture in front (a fresh log), copying as told.
fixture_pid=
start_fixture() {
  [ -n "$fixture_pid" ] && { kill "$fixture_pid"; wait "$fixture_pid" 2>/dev/null; }
  rm -f "$work/fixture.log"
  "$bin/corvane-fixture" --log "$work/fixture.log" "$@" & fixture_pid=$!; pids+=($fixture_pid)
  check "fixture started" wait_for 10 fixture_has ready
  local win
  win=$(xdotool search --sync --onlyvisible --pid "$fixture_pid" | head -1)
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  xdotool mousemove 400 300
  sleep 0.3
}
# export_with KEY: the action shortcut, then KEY in the picker.
export_with() {
  sleep 0.6  # past the action's half-second debounce
  xdotool key alt+a
  check "picker shown for key $1" wait_for 5 picker_visible
  xdotool key "$1"
  check "picker closed by key $1" wait_for 5 picker_gone
}
newest() { ls -t "$out"/Artifact_*."$1" 2>/dev/null | head -1; }

# The fixture in front, its copy the plain text of the selection.
start_fixture --copy-text $'Meeting Notes\n\n- a\n- b'

# 1. Alt+A copies the selection and shows the picker.
xdotool key alt+a
check "Alt+A copies in the fixture" wait_for 5 fixture_has copied
check "picker shown" wait_for 5 picker_visible
[ -n "${CORVANE_E2E_SHOT:-}" ] && import -window root "$CORVANE_E2E_SHOT" 2>/dev/null

# 2. 6 is not a format: the fixture gets it and the picker stays.
xdotool key 6
check "key 6 reaches the fixture" wait_for 5 fixture_has 'key-press 6 state=0'
check "picker still open after 6" picker_visible
check "nothing written yet" exports_are 0

# 3. 5 is Markdown.
xdotool key 5
check "picker closes on 5" wait_for 5 picker_gone
check "one document written" wait_for 10 exports_are 1
file=$(find "$out" -maxdepth 1 -name 'Artifact_*.md' | head -1)
check "named Artifact_yyyy-MM-dd_HH-mm-ss.md" \
  grep -Eq '/Artifact_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.md$' <<<"$file"
printf '# Meeting Notes\n\n- a\n- b\n' >"$work/expected.md"
check "auto-formatted Markdown" cmp -s "$file" "$work/expected.md"
check "5 never reached the fixture" fixture_lacks 'key-press 5 state=0'
name=$(basename "$file")
check "notice \"✓ Saved $name\" in the notification log" \
  wait_for 5 grep -qF "✓ Saved $name" "$HOME/Corvane/notifications.json"
check "its body names the folder and the format" grep -qF "Exported to ~/Desktop/CorvaneFiles as MD." "$HOME/Corvane/notifications.json"
check "status \"✓ Saved Meeting Notes\" near the pointer" wait_for 5 log_has_n '"hud".*success: ✓ Saved Meeting Notes' 1
check "one document counted" wait_for 5 grep -Eq '"documents": *1' "$HOME/Corvane/stats.json"
check "a copy kept in the media library" wait_for 5 sh -c "ls '$HOME'/Corvane/Media/*.md >/dev/null 2>&1"

# 4. A click outside the picker closes it; the click still reaches the fixture.
sleep 0.6
xdotool key alt+a
check "picker shown again" wait_for 5 picker_visible
xdotool mousemove 300 420 click 1
check "outside click closes the picker" wait_for 5 picker_gone
check "the click reaches the fixture" wait_for 5 fixture_has 'button-press 1'

# 5. Escape closes it too, and is not passed on.
sleep 0.6
xdotool key alt+a
check "picker shown a third time" wait_for 5 picker_visible
xdotool key Escape
check "Escape closes the picker" wait_for 5 picker_gone
check "Escape never reached the fixture" fixture_lacks 'key-press Escape state=0'
sleep 0.5
check "no file from the closed pickers" exports_are 1

# 6. Clicking a card picks it: the Text card (third of five, the panel centred
# on the 1440×900 screen) writes the selection's plain text unchanged.
export_click() {
  sleep 0.6
  xdotool key alt+a
  check "picker shown for a click" wait_for 5 picker_visible
  xdotool mousemove 720 450
  sleep 0.2
  [ -n "${CORVANE_E2E_SHOT:-}" ] && import -window root "${CORVANE_E2E_SHOT%.png}-hover.png" 2>/dev/null
  xdotool click 1
  check "picker closed by the click on a card" wait_for 5 picker_gone
}
export_click
check "the Text card writes a .txt" wait_for 10 sh -c "ls '$out'/Artifact_*.txt >/dev/null 2>&1"
printf 'Meeting Notes\n\n- a\n- b' >"$work/expected.txt"
check "plain text, not auto-formatted" cmp -s "$(newest txt)" "$work/expected.txt"

# 7. Formatted selections keep their formatting: HTML (preferred over the
# text) as Markdown, with its image as an RTFD package, and as PDF; RTF as a
# Word document.
png='iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
start_fixture --copy-text 'Bold words' \
  --copy-html "<meta charset=\"utf-8\"><p><b>Bold</b> words</p><p><img src=\"data:image/png;base64,$png\"></p>"
export_with 5
check "HTML selection keeps its bold in Markdown" wait_for 10 sh -c "grep -qF '**Bold** words' \"\$(ls -t '$out'/Artifact_*.md | head -1)\""
export_with 4
check "with an image, Rich Text becomes an RTFD package" wait_for 10 sh -c "ls -d '$out'/Artifact_*.rtfd >/dev/null 2>&1"
rtfd=$(basename "$(ls -td "$out"/Artifact_*.rtfd | head -1)")
check "the notice names the package" wait_for 5 grep -qF "✓ Saved $rtfd" "$HOME/Corvane/notifications.json"
export_with 1
check "PDF written" wait_for 10 sh -c "head -c 5 \"\$(ls -t '$out'/Artifact_*.pdf | head -1)\" | grep -q '%PDF-'"
start_fixture --copy-text 'Rich words' --copy-rtf '{\rtf1\ansi {\b Rich} words\par}'
export_with 2
check "RTF selection written as Word" wait_for 10 sh -c "ls '$out'/Artifact_*.docx >/dev/null 2>&1"
docx=$(newest docx)
if command -v unzip >/dev/null; then
  check "the Word document holds the bold run" sh -c "unzip -p '$docx' word/document.xml | grep -q '<w:b/>.*Rich'"
fi

# 8. A copy that yields nothing: "✕ Nothing selected" and no picker.
start_fixture --copy-none 1
sleep 0.6
xdotool key alt+a
check "nothing selected is said near the pointer" wait_for 8 log_has_n '"hud".*failure: ✕ Nothing selected' 1
check "no picker without a selection" picker_gone

# 9. "CorvaneFiles" is a file: the export fails clearly and leaves nothing.
mv "$out" "$work/exported"
echo "not a folder" >"$out"
start_fixture --copy-text 'Lost words'
export_with 3
check "failure status near the pointer" wait_for 5 log_has_n '"hud".*failure: ✕ Export failed' 1
check "notice \"✗ Export failed\" in the notification log" \
  wait_for 5 grep -qF "✗ Export failed" "$HOME/Corvane/notifications.json"
check "CorvaneFiles is still the user's file" grep -qx "not a folder" "$out"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; tray output:"; tail -20 "$work/tray.log"
  exit 1
fi
echo "all selection export checks passed"
