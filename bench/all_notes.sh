#!/usr/bin/env bash
# The All notes list of the real tray (WebKitGTK under Xvfb with openbox) at
# 40,000 Markdown notes:
#   bench/all_notes.sh [BUILD_DIR]      (default build/bench)
# The page (CORVANE_BENCH_ALLNOTES makes it report) times each opening from
# the Ctrl+L key to the first task after the frame that shows the first rows,
# with the bridge round trip of that first page, and the interval before each
# frame that follows a scroll while the wheel turns and Page Down is held.
# References in the same run: the same wheel turns over a plain page of
# 40,000 rows in the same tray (its floor in this WebKitGTK and this X
# server), list_all_notes answered by corvane-cli over the same folder, and
# the Chromium measurement of web/e2e/run.mjs (CHROMIUM=0 leaves it out).
# NOTES and OPENINGS change the size of the run. Under Xvfb WebKitGTK
# composites through software GL, a cost of every frame that a GPU takes on a
# desktop; WEBKIT_DISABLE_COMPOSITING_MODE=1 shows the figures without it.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
# shellcheck source=../tests/lib/tray_session.sh
source "$root/tests/lib/tray_session.sh"
tray_session_enter 1440x900x24 "dbus-run-session xvfb-run openbox xdotool" "$build"
total=${NOTES:-40000}
openings=${OPENINGS:-5}
tray_session_home allnotes
export CORVANE_BENCH_ALLNOTES=1
lines() { cat "$HOME"/.local/share/Corvane/logs/2*.jsonl 2>/dev/null | grep -o -- "$1[^\"]*"; }
count() { lines "$1" | wc -l; }
wait_count() { for ((i = 0; i < 600; i++)); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.05; done; return 1; }
# p50 and p95 of the numbers on stdin (nearest rank).
stats() { sort -n | awk -v what="$1" '{a[NR]=$1} END {if (!NR) {print "no samples"; exit} i50=int(NR*0.5+0.5); i95=int(NR*0.95+0.5); if (i95<1) i95=1; if (i50<1) i50=1; printf "p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d %s)\n", a[i50], a[i95], a[NR], NR, what}'; }

# Small notes with names as people give them, modified over the last two years.
mkdir -p "$notes"
python3 - "$notes" "$total" <<'EOF'
import os, random, sys, time
folder, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
first = "Meeting Weekly Roadmap Ideas Garden Budget Trip Recipe Reading Call Draft Plan Review Café Project Book Journal Notes Groceries Invoice".split()
second = "notes with Anna, plan for Q3, retro, list, sketch, for the team, à revoir, summary, ideas, follow-up, questions, checklist, and todo, draft 2".split(", ")
now = time.time()
for i in range(n):
    name = f"{rnd.choice(first)} {rnd.choice(second)} {i}"
    path = os.path.join(folder, name.replace("/", "-") + ".md")
    with open(path, "w") as f:
        f.write(f"# {name}\n\nline {i} of a note about {rnd.choice(second)}, with a few words to read\n")
    t = now - rnd.random() * 2 * 365 * 86400
    os.utime(path, (t, t))
EOF
echo "== $total notes; the tray from $build/bin"

openbox >/dev/null 2>&1 & pids+=($!)
sleep 0.5
tray=
start_tray() {  # start_tray LOG_LINE_TO_WAIT_FOR
  "$build/bin/corvane" >>"$work/tray.log" 2>&1 & tray=$!; pids+=($tray)
  wait_count "$1" 1 || { echo "the tray did not start"; exit 1; }
  win=$(xdotool search --onlyvisible --classname '^corvane$' | head -1)
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$win")"
}
quit_tray() {
  xdotool key --clearmodifiers ctrl+q
  for ((i = 0; i < 100; i++)); do kill -0 $tray 2>/dev/null || return 0; sleep 0.1; done
  kill $tray
}
# Frames while scrolling: the page reports once the list is still for a second.
frames() {  # frames PATTERN BEFORE LABEL (after the input was sent)
  local pattern=$1 before=$2 label=$3
  for ((i = 0; i < 200; i++)); do
    [ "$(count "$pattern")" -gt "$before" ] && break
    sleep 0.1
  done
  sleep 1.5
  lines "$pattern" | tail -n +$((before + 1)) | sed -E 's/.* ms=//' | tr ',' '\n' | grep . >"$work/frames"
  echo "   $label: $(stats frames <"$work/frames")"
}
wheel() {  # wheel PATTERN LABEL
  local before
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * 2 / 3))
  before=$(count "$1")
  xdotool click --repeat 300 --delay 15 5
  frames "$1" "$before" "$2"
}

start_tray "first list_notes answered"
# Opens the list and waits for its first rows; prints the report line.
open_list() {
  local before
  before=$(count "bench all-notes first-rows")
  xdotool key --clearmodifiers ctrl+l
  wait_count "bench all-notes first-rows" $((before + 1)) || { echo "(no first rows)" >&2; return 1; }
  lines "bench all-notes first-rows" | tail -1
}
close_list() { xdotool key --clearmodifiers Escape; sleep 0.6; }

# The folder is listed in the background: openings before the list counts
# every note (the sample notes come on top) are not measured.
shows_all() { [ "$(sed -E 's/.*total=([0-9]+).*/\1/' <<<"$line")" -ge "$total" ]; }
for ((i = 0; i < 240; i++)); do
  line=$(open_list) || exit 1
  shows_all && break
  close_list; sleep 0.5
done
shows_all || { echo "the list never showed $total notes: $line"; exit 1; }
close_list
: >"$work/open"
for ((r = 0; r < openings; r++)); do
  open_list >>"$work/open" || exit 1
  sleep 0.5
  [ $r -lt $((openings - 1)) ] && close_list
done
echo "== opening the list (Ctrl+L to the first rows painted), $openings openings"
echo "   each (of which the round trip): $(sed -E 's/.* ms=([0-9.]+) answer=([0-9.]+).*/\1 (\2)/' "$work/open" | tr '\n' ' ')ms"
echo "   key to first rows: $(sed -E 's/.* ms=([0-9.]+).*/\1/' "$work/open" | stats openings)"
echo "   of which the round trip of list_all_notes for the first page: $(sed -E 's/.* answer=([0-9.]+).*/\1/' "$work/open" | stats answers)"

echo "== scrolling (the interval before each frame that follows a scroll)"
wheel "bench all-notes scroll" "mouse wheel, 300 clicks down"
close_list; open_list >/dev/null || exit 1; sleep 0.5
before=$(count "bench all-notes scroll")
xdotool key --clearmodifiers ctrl+f; sleep 0.3
xdotool key --clearmodifiers Down; sleep 0.3
xdotool key --clearmodifiers --delay 30 --repeat 150 Page_Down
frames "bench all-notes scroll" "$before" "Page Down held (150 keys at 30 ms)"
before=$(count "bench all-notes scroll")
for ((j = 0; j < 5; j++)); do xdotool key --clearmodifiers End; sleep 0.4; xdotool key --clearmodifiers Home; sleep 0.4; done
frames "bench all-notes scroll" "$before" "End and Home, 5 times each"
quit_tray

# The floor: a page of 40,000 plain rows, the list's look, its rows made as
# they come into view, nothing else; the same wheel turns, the same figure.
mkdir -p "$work/plain"
cat >"$work/plain/index.html" <<'EOF'
<!doctype html><meta charset="utf-8"><style>
body { margin: 0; font: 14px sans-serif; background: #f4f4f7; }
#frame { position: absolute; inset: 120px 16px 16px; display: flex; padding: 5px 0; background: #fff; border: 1px solid #ddd; border-radius: 10px; }
#list { flex: 1; overflow-y: auto; contain: strict; }
#rows { position: relative; }
.row { position: absolute; left: 0; right: 0; height: 48px; display: grid; grid-template-columns: minmax(0, 2fr) minmax(0, 3fr) auto; gap: 12px; align-items: center; padding: 0 14px; border-bottom: 1px solid #ddd; }
.row b, .row span { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
</style><div id="frame"><div id="list"><div id="rows"></div></div></div><script>
const list = document.getElementById('list'), rows = document.getElementById('rows'), shown = new Map();
rows.style.height = 40000 * 48 + 'px';
function render() {
  const first = Math.max(0, Math.floor(list.scrollTop / 48) - 12), last = Math.min(40000, first + Math.ceil(list.clientHeight / 48) + 25);
  for (const [i, el] of shown) if (i < first || i >= last) { el.remove(); shown.delete(i); }
  for (let i = first; i < last; i++) if (!shown.has(i)) {
    const el = document.createElement('div');
    el.className = 'row';
    el.style.top = i * 48 + 'px';
    el.innerHTML = `<b>Meeting notes ${i}</b><span>line ${i} of a note about something</span><span>3 days ago</span>`;
    rows.appendChild(el);
    shown.set(i, el);
  }
}
render();
const log = (message) => window.__TAURI__.core.invoke('log_client_event', { level: 'warn', message });
log('plain list ready');
let samples = [], scrolled = false, loop = false, still = 0;
list.addEventListener('scroll', () => {
  render();
  scrolled = true; still = 0;
  if (loop) return;
  loop = true;
  let last = performance.now();
  const frame = () => {
    const at = performance.now();
    if (scrolled) samples.push(at - last); else still += at - last;
    scrolled = false; last = at;
    if (still < 1000) return void requestAnimationFrame(frame);
    loop = false;
    const all = samples; samples = [];
    for (let k = 0; k < all.length; k += 200) log(`plain scroll ms=${all.slice(k, k + 200).map((v) => v.toFixed(1)).join(',')}`);
  };
  requestAnimationFrame(frame);
});
</script>
EOF
export HOME=$work/plain-home CORVANE_WEB_ROOT=$work/plain
mkdir -p "$HOME"
echo "== reference: a plain page of 40,000 rows in the same tray"
start_tray "plain list ready"
wheel "plain scroll" "mouse wheel, 300 clicks down"
quit_tray
export HOME=$work/home
unset CORVANE_WEB_ROOT

# The command itself: the first page, a page at the end and a filtered page,
# once every note is known, over the same folder.
echo "== list_all_notes over $total notes ($build/bin/corvane-cli --stdio)"
python3 - "$build/bin/corvane-cli" "$total" <<'EOF'
import json, subprocess, sys, time
cli, total = sys.argv[1], int(sys.argv[2])
p = subprocess.Popen([cli, "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
seq = 0
def call(cmd, args):
    global seq
    seq += 1
    t = time.perf_counter()
    p.stdin.write(json.dumps({"callId": seq, "cmd": cmd, "args": args}) + "\n"); p.stdin.flush()
    while True:
        line = p.stdout.readline()
        if line.startswith(f"window.__cvResolve({seq}, "): return (time.perf_counter() - t) * 1000, line
for _ in range(1200):
    if int(call("count_notes", {})[1].split(", ")[2].rstrip(");\n")) >= total: break
    time.sleep(0.1)
for label, args in (("first page", {}), ("last page", {"offset": total - 200}), ("named like \"plan\"", {"query": "plan"})):
    ms = sorted(call("list_all_notes", args)[0] for _ in range(15))
    print(f"   {label}: p50 {ms[7]:.1f} ms, p95 {ms[13]:.1f} ms (15 calls, through the pipe)")
p.stdin.close(); p.wait()
EOF

if [ "${CHROMIUM:-1}" != 0 ] && [ -d "$build/web/page/node_modules/playwright-core" ] && command -v node >/dev/null; then
  echo "== reference: the same list in Chromium (web/e2e/run.mjs: from the list's start to its first rows; scrollTop set per frame)"
  node "$root/web/e2e/run.mjs" --cli "$build/bin/corvane-cli" --dist "$build/share/corvane/web" \
    --node-modules "$build/web/page/node_modules" --perf \
    --only "All notes list at 40,000" 2>&1 | grep -E "first rows|scrolling|FAIL|ok " | sed 's/^/   /'
fi
