#!/bin/bash
# The whole tray on a Wayland session, run by wayland_e2e.sh inside a headless
# sway as an unprivileged user: the tray's window on XWayland, the GTK fixture
# as a native Wayland client in front holding a selection, and no desktop
# portal (as on sway), so the clip comes from `corvane --clip`, as a sway
# binding would run it. The clip must land in Raw Clips with its source link,
# through the compositor's clipboard and virtual keyboard.
#   tray_sway.sh BIN_DIR
set -u
bin=$1
# wayland_e2e.sh runs a copy of this script, so it names the library's folder.
# shellcheck source=../../lib/e2e_common.sh
source "${CORVANE_E2E_LIB:-$(dirname "$0")/../../lib}/e2e_common.sh"
# The home wayland_e2e.sh gives is not ours to write; the runtime folder is.
export HOME=$XDG_RUNTIME_DIR/home
mkdir -p "$HOME"
logdir=$HOME/.local/share/Corvane/logs
notes=$HOME/Corvane/Notes
log_has() { cat "$logdir"/2*.jsonl 2>/dev/null | grep -qF -- "$1"; }
clipped() { grep -lF -- "words from a native window" "$notes"/*.md 2>/dev/null | xargs -r grep -lF "https://example.com/sway" | grep -q .; }

# sway writes XWayland's display name when it starts.
wait_for 10 test -s "$CORVANE_XWAYLAND_DISPLAY_FILE" || { echo "FAIL no XWayland display"; exit 1; }
xdisplay=$(cat "$CORVANE_XWAYLAND_DISPLAY_FILE")

GDK_BACKEND=wayland "$CORVANE_FIXTURE" --log "$HOME/fixture.log" --copy-text "words from a native window" \
  --copy-link https://example.com/sway &
fixture=$!
env DISPLAY="$xdisplay" GDK_BACKEND=x11 XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway NO_AT_BRIDGE=1 \
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  "$bin/corvane-tray" >"$HOME/tray.log" 2>&1 &
tray=$!
stop() {
  kill "$tray" "$fixture" 2>/dev/null
  wait "$tray" "$fixture" 2>/dev/null
}
trap stop EXIT

if ! wait_for 90 log_has "first list_notes answered"; then
  echo "FAIL the tray did not start: $(tail -5 "$HOME/tray.log")"
  exit 1
fi
# The capture path is chosen once the page is up, so these lines may come
# just after the first answer.
wait_for 15 log_has "capture path: Wayland (sway)" && pass "the tray took the Wayland path" || fail "no Wayland capture path in the log"
wait_for 15 log_has "No desktop portal" && pass "no portal on sway, said so" || fail "the log does not say there is no portal"

# The native window in front again (the tray's window may have taken it), as
# a person would have it when pressing the bound key.
swaymsg "[pid=$fixture] focus" >/dev/null 2>&1
wait_for 10 grep -qs "focus-in" "$HOME/fixture.log" || fail "the fixture never had the focus"
sleep 0.5
"$bin/corvane" --clip
if wait_for 20 clipped; then
  pass "corvane --clip put the native window's selection and its address in Raw Clips"
else
  fail "no clip in the notes: $(cat "$logdir"/2*.jsonl 2>/dev/null | grep -E '"(hud|capture)"' | tail -4)"
fi
grep -q 'copied' "$HOME/fixture.log" && pass "the copy went through the virtual keyboard" || fail "the fixture saw no Ctrl+C"

stop
trap - EXIT
check_sanitizers "$HOME/tray.log"
[ "$failures" -eq 0 ] && echo "the tray clips on sway" || echo "$failures check(s) failed"
[ "$failures" -eq 0 ]
