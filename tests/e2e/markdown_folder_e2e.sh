#!/usr/bin/env bash
# End to end: a Markdown folder chosen as the note source stays Markdown,
# checked in the files on disk.
#   markdown_folder_e2e.sh BIN_DIR
# In the real tray (WebKitGTK) under a virtual X server with openbox, driven
# by xdotool: a note with front matter, a task list, a wikilink, bold text and
# a code fence (CRLF line ends) is opened from a search, its second task box
# ticked with a click (the boxes are found in a screenshot of the window) and
# a line added at its end; after Ctrl+Q the file differs from the original by
# exactly that tick and that line. A PNG pasted from the clipboard becomes a
# file in the folder's attachments/ with the same bytes and an image link in
# the note, and is shown again after a restart. A clip (Alt+C in a browser
# stand-in) appends Markdown to the clips note. Screenshots are kept when
# CORVANE_E2E_SHOTS names a folder.
set -uo pipefail
export LC_ALL=C.UTF-8
bin=$(cd "$1" && pwd)

# shellcheck source=../lib/tray_session.sh
source "$(dirname "$0")/../lib/tray_session.sh"
if [ -z "${CORVANE_E2E_INNER:-}" ]; then
  e2e_need dbus-run-session xvfb-run openbox xdotool import convert xclip python3
  for program in corvane corvane-fixture; do
    [ -x "$bin/$program" ] || { echo "SKIP: $program is not built"; exit 77; }
  done
  if [ ! -f "$1/../share/corvane/web/index.html" ]; then
    echo "SKIP: the page is not built (node and npm build web/ into share/corvane/web)"
    exit 77
  fi
  e2e_x_session 1440x900x24 "$@"
fi
tray_session_home markdown
export UBSAN_OPTIONS=print_stacktrace=1
vault=$work/vault
note=$vault/quotes.md
keys() { xdotool key --clearmodifiers "$@"; sleep 0.25; }
shot() {  # shot NAME: the tray window, into $work (and CORVANE_E2E_SHOTS)
  import -window "$(tray_window)" "$work/$1.png" 2>/dev/null
  if [ -n "${CORVANE_E2E_SHOTS:-}" ]; then mkdir -p "$CORVANE_E2E_SHOTS" && cp "$work/$1.png" "$CORVANE_E2E_SHOTS/"; fi
}

# The outcome; on a failure the programs' output, the log and the files.
finish() {
  if [ $failures -ne 0 ]; then
    for f in "$work"/*.log; do echo "--- $f"; tail -15 "$f"; done
    echo "--- application log"; cat "$logdir"/2*.jsonl 2>/dev/null | grep -v '"debug"' | tail -30
    for f in "$note" "$vault/raw-clips.md"; do echo "--- $f"; cat -A "$f"; done
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# The task boxes the tray window shows, found in a screenshot: a box glyph is
# a small square outline of dark pixels; an empty inside is an open box, a
# mark inside a ticked one. Prints "open X Y" / "done X Y" (the centre, in
# window coordinates) from top to bottom.
boxes() {
  shot boxes
  convert "$work/boxes.png" -colorspace gray -depth 8 pgm:- | python3 -c '
import sys
data = sys.stdin.buffer.read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace(): pos += 1
    end = pos
    while not data[end:end + 1].isspace(): end += 1
    fields.append(data[pos:end]); pos = end
pos += 1
w, h = int(fields[1]), int(fields[2])
px = data[pos:pos + w * h]
ink = bytearray(1 if v < 150 else 0 for v in px)
seen = bytearray(w * h)
found = []
for start in range(w * h):
    if not ink[start] or seen[start]: continue
    stack, cells = [start], []
    seen[start] = 1
    while stack:
        p = stack.pop(); cells.append(p)
        x, y = p % w, p // w
        for q in ((p - 1) if x > 0 else -1, (p + 1) if x < w - 1 else -1, p - w, p + w):
            if 0 <= q < w * h and ink[q] and not seen[q]:
                seen[q] = 1; stack.append(q)
    xs = [p % w for p in cells]; ys = [p // w for p in cells]
    x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
    bw, bh = x1 - x0 + 1, y1 - y0 + 1
    if not (7 <= bw <= 30 and 7 <= bh <= 30 and abs(bw - bh) <= 2): continue
    # The outline: ink all along the four sides.
    cellset = set(cells)
    def covered(points): return sum(1 for q in points if q in cellset) / len(points)
    top = [y0 * w + x for x in range(x0, x1 + 1)]; bottom = [y1 * w + x for x in range(x0, x1 + 1)]
    left = [y * w + x0 for y in range(y0, y1 + 1)]; right = [y * w + x1 for y in range(y0, y1 + 1)]
    if min(covered(top), covered(bottom), covered(left), covered(right)) < 0.9: continue
    inside = sum(1 for y in range(y0 + 2, y1 - 1) for x in range(x0 + 2, x1 - 1) if ink[y * w + x])
    found.append((y0, x0, "done" if inside > 2 else "open", (x0 + x1) // 2, (y0 + y1) // 2))
for _, _, kind, cx, cy in sorted(found):
    print(kind, cx, cy)
'
}
open_boxes() { boxes | grep -c '^open'; }
open_boxes_at_least() { [ "$(open_boxes)" -ge "$1" ]; }
done_box_near() {  # done_box_near X Y: a ticked box within 3 px of there
  boxes | awk -v x="$1" -v y="$2" '$1 == "done" && ($2 - x) ^ 2 <= 9 && ($3 - y) ^ 2 <= 9 { hit = 1 } END { exit !hit }'
}

# 1. The folder: a note with front matter, title, tasks, a wikilink, bold
# text and a code fence, written with CRLF line ends; a second note the link
# names; a clips note. Settings choose the folder before the first start.
mkdir -p "$vault" "$HOME/Corvane"
chmod 700 "$HOME/Corvane"
printf '%s\r\n' \
  '---' \
  'title: Quotes' \
  'tags: [reading, e2e]' \
  'created: 2026-01-05' \
  '---' \
  '# Quotes' \
  '' \
  '- [ ] Call the printer' \
  '- [ ] Send the draft to Ana' \
  '' \
  '```js' \
  'const answer = 42;' \
  '```' \
  '' \
  'Read [[Other note]] before **Friday** and keep *these* words.' >"$note"
cp "$note" "$work/quotes.orig"
printf '# Other note\n\nLinked from the quotes.\n' >"$vault/Other note.md"
printf '# Raw Clips\n\nAn earlier clip.\n' >"$vault/raw-clips.md"
cp "$vault/raw-clips.md" "$work/raw-clips.orig"
# The note is also the newest, so the grid's first card is it while the search runs.
touch -d '2 days ago' "$vault/Other note.md" "$vault/raw-clips.md"
python3 - "$vault" >"$HOME/Corvane/settings.json" <<'PY'
import json, sys
print(json.dumps({"tutorialSeen": True, "configured": True, "initialNotesCreated": True,
                  "noteSource": "obsidian", "obsidianVaultPath": sys.argv[1], "rawClipsId": "raw-clips"}))
PY
chmod 600 "$HOME/Corvane/settings.json"

tray_session_wm
start() {  # start NAME: a copy of the tray, its page up and focused
  tray_start "$1"
  check "the tray starts ($1)" wait_for 40 tray_page_up || finish
  wait_for 10 tray_visible
  sleep 1
  focus_tray
}
open_note() {  # open_note WORDS: searched for, the first card opened
  xdotool type --delay 40 "$1"
  sleep 1
  keys Down
  keys Return
  sleep 1.5  # the editor loads the note and takes the focus
}
quit() {
  focus_tray
  keys ctrl+q
  check "Ctrl+Q quits ($1)" wait_for 15 dead $tray
}

# 2. Open the note, tick its second task box with a click, add a line.
start first
open_note Quotes
wait_for 10 open_boxes_at_least 2  # the editor has loaded the note
shot opened
mapfile -t before < <(boxes | grep '^open')
check "two open boxes in the screenshot (${#before[@]})" test ${#before[@]} -ge 2 || finish
# The two lowest open boxes are the tasks' (the toolbar's to-do button may
# show one higher up): one above the other in the list, the second is clicked.
read -r _ ax ay <<<"${before[-2]}"
read -r _ bx by <<<"${before[-1]}"
check "the two task boxes are one above the other" test "$ax" = "$bx" -a "$by" -gt "$ay"
xdotool mousemove --window "$(tray_window)" "$bx" "$by" click 1
sleep 0.5
check "the clicked box shows ticked" wait_for 5 done_box_near "$bx" "$by"
ticked() { grep -q -- '- \[x\] Send the draft to Ana' "$note"; }
check "the tick is saved" wait_for 10 ticked
keys ctrl+End Return
xdotool type --delay 40 "Added from the tray."
check "the added line is saved" wait_for 10 grep -q 'Added from the tray\.' "$note"
shot edited
quit first

# 3. The file differs from the original by exactly the tick and the added
# line (a line typed after a paragraph continues it, as a line break): front
# matter, title, markers, emphasis, the fence and the CRLF ends are the
# original bytes.
expected_diff=$(printf '%s\n' '9c9' '< - [ ] Send the draft to Ana'$'\r' '---' '> - [x] Send the draft to Ana'$'\r' \
  '15a16' '> Added from the tray.'$'\r')
actual_diff=$(diff "$work/quotes.orig" "$note")
check "the file differs from the original by the tick and the added line only" test "$actual_diff" = "$expected_diff"
[ "$actual_diff" = "$expected_diff" ] || { echo "--- diff original file"; echo "$actual_diff" | cat -A; }
cp "$note" "$work/quotes.edited"

# 4. A PNG pasted from the clipboard becomes a file in attachments/ and an
# image link at the end of the note.
convert -size 180x120 xc:'#d81b9a' -fill '#1bd8c0' -draw 'rectangle 50,30 130,90' "$work/source-image.png"
start second
open_note Quotes
xclip -quiet -selection clipboard -t image/png -i "$work/source-image.png" >/dev/null 2>&1 & pids+=($!)
sleep 0.5
keys ctrl+End Return
keys ctrl+v
image_link() { grep -qE '!\[[^]]*\]\(attachments/Pasted%20image%20[0-9]{14}\.png\)' "$note"; }
check "the note holds a link to the pasted image" wait_for 10 image_link
shot pasted
quit second
pasted=("$vault"/attachments/Pasted\ image\ *.png)
check "one pasted image file in attachments/ (${#pasted[@]})" test ${#pasted[@]} -eq 1 -a -f "${pasted[0]}"
# The toolkit's clipboard hands the page the picture re-encoded as PNG, so
# the file holds the same pixels (the bytes the page sent, unchanged).
same_pixels() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }
check "it is a PNG with the pasted pixels" same_pixels "${pasted[0]}" "$work/source-image.png"
cp "${pasted[0]}" "$work/attachment.saved"
link=$(basename "${pasted[0]}" | sed 's/ /%20/g')
expected_diff=$(printf '%s\n' '16a17' "> ![](attachments/$link)"$'\r')
actual_diff=$(diff "$work/quotes.edited" "$note")
check "the note gained that image link and nothing else" test "$actual_diff" = "$expected_diff"
[ "$actual_diff" = "$expected_diff" ] || { echo "--- diff edited file"; echo "$actual_diff" | cat -A; }
check "no data: or blob: address in the note" bash -c "! grep -qE 'data:|blob:' '$note'"
cp "$note" "$work/quotes.pasted"

# After a restart the note shows the image (its colour fills the screenshot
# where the picture is) and no request for it failed.
image_pixels() {  # the pixels of the picture's outer colour in the tray window
  shot shown
  convert "$work/shown.png" -fill black +opaque '#d81b9a' -fill white -opaque '#d81b9a' -colorspace gray \
    -format '%[fx:int(mean*w*h+0.5)]' info:
}
image_shown() { [ "$(image_pixels)" -ge 10000 ]; }
start third
open_note Quotes
check "after a restart the pasted image is shown" wait_for 10 image_shown

# 5. A clip from a browser stand-in (the copy path, with the page address)
# into the clips note of the folder appends Markdown.
"$bin/corvane-fixture" --log "$work/fixture.log" --class firefox \
  --copy-text "A line worth keeping" --copy-link "https://example.com/article?id=7" & pids+=($!)
fixture=$!
wait_for 10 grep -qs ready "$work/fixture.log" || echo "FAIL the fixture did not start"
fixture_win=$(xdotool search --sync --onlyvisible --pid "$fixture" | head -1)
xdotool windowactivate --sync "$fixture_win" 2>/dev/null || xdotool windowfocus --sync "$fixture_win"
xdotool mousemove --window "$fixture_win" 200 150
sleep 0.6
xdotool key alt+c
check "Alt+C clips into the clips note" wait_for 15 log_has_n '"hud".*success: ✓' 1
check "the clips note keeps its earlier bytes" cmp -s -n "$(stat -c %s "$work/raw-clips.orig")" "$work/raw-clips.orig" "$vault/raw-clips.md"
added=$(tail -c +"$(( $(stat -c %s "$work/raw-clips.orig") + 1 ))" "$vault/raw-clips.md")
check "the clip appended the quoted text" grep -qF "A line worth keeping" <<<"$added"
check "the clip appended its source link" grep -qF "https://example.com/article?id=7" <<<"$added"
check "the clip is Markdown, not markup" bash -c '! grep -qiE "<(div|hr|br|a |p>|span)" <<<"$1"' _ "$added"
kill "$fixture" 2>/dev/null
quit third
check "the image file is unchanged after the restart" cmp -s "${pasted[0]}" "$work/attachment.saved"
check "the note is as the paste left it" cmp -s "$work/quotes.pasted" "$note"

finish
