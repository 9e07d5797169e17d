#!/usr/bin/env bash
# End to end in the real tray (WebKitGTK) under a virtual X server with
# openbox: the keyboard as a daily user meets it.
#   tray_daily.sh BIN_DIR
# A folder of 60 notes; a note made with Ctrl+N, Escape from its editor, then
# words typed while a card has the focus: they land in the search field (read
# back through the clipboard) and no note is pinned, hidden or changed. Alt+H
# hides a card and Ctrl+Z, the toast's Undo, brings it back; a card deleted
# from its menu lands in the desktop Trash and Undo restores it; Escape on
# All notes (Ctrl+L) and on Settings goes back to the cards. Screenshots at
# 560, 820 and 1400 px wide are kept when CORVANE_E2E_SHOTS names a folder.
set -uo pipefail
export LC_ALL=C.UTF-8
bin=$(cd "$1" && pwd)

# shellcheck source=../lib/tray_session.sh
source "$(dirname "$0")/../lib/tray_session.sh"
if [ -z "${CORVANE_E2E_INNER:-}" ] && [ ! -f "$1/../share/corvane/web/index.html" ]; then
  echo "SKIP: the page is not built"
  exit 77
fi
tray_session_enter 1600x1000x24 "dbus-run-session xvfb-run openbox xdotool import xclip" "$@"
tray_session_home daily
keys() { xdotool key --clearmodifiers "$@"; sleep 0.25; }
# What the focused text field holds, through the clipboard.
field_text() {
  printf '' | xclip -selection clipboard
  keys ctrl+a ctrl+c
  sleep 0.3
  xclip -selection clipboard -o 2>/dev/null
}
hidden_count() {
  python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1])).get("hidden",[])))' "$HOME/Corvane/settings.json" 2>/dev/null
}
hidden_is() { [ "$(hidden_count)" = "$1" ]; }
settings_marks() {  # the pinned and hidden ids, as stored
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(sorted(s.get("pinned",[])), sorted(s.get("hidden",[])))' \
    "$HOME/Corvane/settings.json" 2>/dev/null
}
notes_sum() { (cd "$notes" && cat -- *.md | md5sum); }

# A Markdown folder's worth of notes, oldest first; the tutorial already seen
# so the first-run offer stays out of the way.
mkdir -p "$notes" && chmod 700 "$HOME/Corvane" "$notes"
for i in $(seq -w 1 60); do
  printf 'Note %s\nline %s of the folder\n' "$i" "$i" >"$notes/note-$i.md"
  touch -d "@$(( $(date +%s) - 100000 + 10#$i * 60 ))" "$notes/note-$i.md"
done
printf 'Meeting notes\nagenda\n' >"$notes/meeting-notes.md"
printf '{"tutorialSeen": true, "configured": true, "initialNotesCreated": true}\n' >"$HOME/Corvane/settings.json"
chmod 600 "$notes"/*.md "$HOME/Corvane/settings.json"

tray_session_wm
tray_start tray
check "the page answered its first list_notes" wait_for 40 tray_page_up
check "the tray is shown" wait_for 10 tray_visible
sleep 1
focus_tray

# A new note, then Escape from its editor: the focus is back on a card.
keys ctrl+n
sleep 0.8
xdotool type --delay 30 "Help desk"
keys Return
check "Ctrl+N made the note" wait_for 10 test -f "$notes/help-desk.md"
sleep 1
before_marks=$(settings_marks)
before_sum=$(notes_sum)
keys Escape
sleep 0.6
check "Escape in the editor keeps the tray" tray_visible
xdotool type --delay 60 "help roadmap"
sleep 0.5
typed=$(field_text)
check "the typed words are in the search field (got '$typed')" test "$typed" = "help roadmap"
check "no note was pinned or hidden by the typing" test "$(settings_marks)" = "$before_marks"
check "no note file changed" test "$(notes_sum)" = "$before_sum"
keys Escape  # clears the search
sleep 0.4

# Alt+H hides the first card (the focus moves to it with Down), Undo brings it back.
keys Down
keys alt+h
check "Alt+H hides a card" wait_for 5 hidden_is 1
[ -n "${CORVANE_E2E_SHOTS:-}" ] && mkdir -p "$CORVANE_E2E_SHOTS" && import -window root "$CORVANE_E2E_SHOTS/undo-toast.png"
# Ctrl+Z (outside a text field) is the toast's Undo.
keys ctrl+z
check "Undo shows the hidden note again" wait_for 5 hidden_is 0

# Delete from the card menu (Shift+F10, last item, then the dialog's Delete):
# the file goes to the desktop Trash, and Undo puts the same bytes back.
sleep 0.5
before_sum=$(notes_sum)
before_count=$(ls "$notes"/*.md | wc -l)
trash=$HOME/.local/share/Trash
keys Down
keys shift+F10
keys Up Return
sleep 0.4
keys Tab Return
trashed() { ls "$trash/files"/*.md >/dev/null 2>&1; }
check "Delete moves the note's file to the Trash" wait_for 5 trashed
check "the folder has one note less" test "$(ls "$notes"/*.md | wc -l)" = $((before_count - 1))
check "the Trash knows where it came from" grep -q "^Path=$notes/" "$trash"/info/*.trashinfo
# The toast with its Undo comes once the page has the answer and has listed
# the notes again; the focus is back on a card then.
sleep 1
keys ctrl+z
restored() { [ "$(notes_sum)" = "$before_sum" ]; }
check "Undo puts the deleted note back byte for byte" wait_for 5 restored
check "and the Trash is empty again" test -z "$(ls -A "$trash/files")"

# Escape on All notes or Settings goes back to the cards: the window's own
# Escape, which hides the tray, acts only on a key the page left alone.
for key in ctrl+l ctrl+comma; do
  keys "$key"
  sleep 0.6
  keys Escape
  sleep 0.6
  check "Escape after $key keeps the tray" tray_visible
  xdotool type --delay 60 "back"
  sleep 0.3
  check "and the cards' search field has the focus" test "$(field_text)" = "back"
  keys Escape  # clears the search
done

# Screenshots at three widths (the window manager may refuse sizes below the
# window's minimum; what it gives is what is shot).
if [ -n "${CORVANE_E2E_SHOTS:-}" ]; then
  focus_tray
  for w in 560 820 1400; do
    xdotool windowsize --sync "$(tray_window)" "$w" 760 2>/dev/null
    sleep 1.2
    import -window "$(tray_window)" "$CORVANE_E2E_SHOTS/tray-$w.png"
  done
  keys ctrl+l
  sleep 1
  import -window "$(tray_window)" "$CORVANE_E2E_SHOTS/tray-all-notes.png"
fi

if [ $failures -ne 0 ]; then
  echo "--- tray output"; tail -30 "$work/tray.log"
  echo "--- application log"; cat "$logdir"/2*.jsonl 2>/dev/null | tail -30
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
