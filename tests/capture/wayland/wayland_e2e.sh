#!/bin/bash
# The Wayland copy path against a real compositor: a headless sway as an
# unprivileged user (sway refuses to run as root), the GTK fixture as a native
# Wayland client, and the test program (or a benchmark) as the same user on a
# session bus of its own (the accessibility bus starts from it).
#   wayland_e2e.sh PROGRAM FIXTURE [program arguments…]
set -euo pipefail
test_program=$1 fixture=$2
shift 2
lib=$(cd "$(dirname "$0")/../../lib" && pwd)
# shellcheck source=../../lib/e2e_common.sh
source "$lib/e2e_common.sh"
e2e_keep=''
for tool in sway wl-copy wl-paste Xwayland dbus-run-session setpriv; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/debian-packages.txt)" >&2; exit 1; }
done

user=corvane-wayland
if [ "$(id -u)" = 0 ]; then
  id -u "$user" >/dev/null 2>&1 || useradd --system --create-home --shell /usr/sbin/nologin "$user"
  # setpriv replaces itself with the program, so $! below is the program.
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
else
  user=$(id -un)
  as_user=()
fi

# Build outputs belong to root: the user runs copies.
sway_pid=
e2e_before_exit() {
  if [ -n "$sway_pid" ]; then
    # sway leads its own process group, with XWayland and whatever it started.
    kill -TERM -- "-$sway_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sway_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$sway_pid" 2>/dev/null || true
    wait "$sway_pid" 2>/dev/null || true
  fi
}
e2e_work wayland
chmod 0755 "$work"
cp "$test_program" "$work/test" && cp "$fixture" "$work/fixture"
chmod 0755 "$work/test" "$work/fixture"
runtime=$work/runtime
mkdir -m 0700 "$runtime"
chown "$user" "$runtime"
touch "$work/sway.log" && chown "$user" "$work/sway.log"
# XWayland starts on the first X11 connection; its display name is written
# where the test finds it.
cat > "$work/sway.config" <<CONFIG
xwayland enable
exec printf %s "\$DISPLAY" > $runtime/xwayland-display
CONFIG
chmod 0644 "$work/sway.config"

env_common=(XDG_RUNTIME_DIR="$runtime" HOME="$work" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1
            WLR_RENDERER=pixman XDG_SESSION_TYPE=wayland)
setsid "${as_user[@]}" env -i PATH="$PATH" "${env_common[@]}" sway --config "$work/sway.config" >"$work/sway.log" 2>&1 &
sway_pid=$!
for _ in $(seq 100); do
  sock=$(ls "$runtime" 2>/dev/null | grep -E '^wayland-[0-9]+$' | head -1 || true)
  [ -n "$sock" ] && break
  kill -0 "$sway_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "${sock:-}" ]; then
  echo "sway did not start:" >&2
  cat "$work/sway.log" >&2
  exit 1
fi

set +e
"${as_user[@]}" env -i PATH="$PATH" "${env_common[@]}" WAYLAND_DISPLAY="$sock" CORVANE_FIXTURE="$work/fixture" \
  CORVANE_XWAYLAND_DISPLAY_FILE="$runtime/xwayland-display" CORVANE_E2E_LIB="$lib" \
  SWAYSOCK="$(ls "$runtime"/sway-ipc.* 2>/dev/null | head -1)" \
  CORVANE_BENCH_SMOKE="${CORVANE_BENCH_SMOKE:-}" ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
  dbus-run-session -- "$work/test" "$@"
status=$?
set -e
if [ "$status" != 0 ]; then
  echo "--- sway log (tail)" >&2
  tail -30 "$work/sway.log" >&2
fi
exit "$status"
