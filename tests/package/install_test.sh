#!/usr/bin/env bash
# Installs the package into a clean Debian 12 root made with debootstrap and
# checks what a person relies on:
#   - apt-get install ./corvane_*.deb pulls every dependency (no library is
#     missing for the programs), and --version prints the project version;
#   - a new user's first `corvane-cli list_notes '{}'` answers;
#   - launch at login writes an autostart entry that starts /usr/bin/corvane;
#   - the tray started with the desktop entry's command, under xvfb-run, loads
#     its page from /usr/share/corvane and answers its first list_notes, and
#     `corvane --toggle` is handed to it;
#   - apt-get remove, then dpkg --purge, leave ~/Corvane exactly as it was.
#   tests/package/install_test.sh [DEB]     (default build/package/corvane_*.deb)
# Needs root (debootstrap, chroot, mounts) and the Debian mirror
# ($CORVANE_DEBIAN_MIRROR, default http://deb.debian.org/debian). Everything
# downloaded stays in its temporary folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
version=$(sed -n 's/^project(corvane VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
deb=${1:-build/package/corvane_${version}_amd64.deb}
mirror=${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
[ -f "$deb" ] || { echo "install test: $deb not found (scripts/package.sh builds it)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "install test: needs root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "install test: debootstrap is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/corvane-install.XXXXXX)
root=$work/root
mounted=()
cleanup() {
  # Unmount in reverse order before anything is removed.
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
as_user() { in_root /usr/sbin/runuser -l alice -c "$1"; }

start=$(date +%s)
echo "install test: debootstrap bookworm from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
for fs in proc sys dev dev/pts; do
  case $fs in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    *) mount --bind "/$fs" "$root/$fs" ;;
  esac
  mounted+=("$root/$fs")
done
echo "install test: root ready after $(( $(date +%s) - start )) s"

cp "$deb" "$root/tmp/"
export DEBIAN_FRONTEND=noninteractive
in_root apt-get update -qq
echo "install test: apt-get install ./$(basename "$deb")"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1 || {
  tail -n 30 "$work/install.log" >&2; exit 1; }
echo "install test: installed after $(( $(date +%s) - start )) s"
missing_libraries() {
  ! in_root sh -c 'ldd /usr/bin/corvane /usr/bin/corvane-tray /usr/bin/corvane-cli' | grep "not found"
}
check "every library of the programs is installed" missing_libraries
check "corvane --version is the project version" test "$(in_root corvane --version)" = "corvane $version"
check "corvane-cli --version is the project version" test "$(in_root corvane-cli --version)" = "corvane-cli $version"
check "the page is under /usr/share/corvane" test -f "$root/usr/share/corvane/web/index.html"

# The virtual X server and a session bus are the test's, not the package's.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  xvfb xauth dbus dbus-daemon >"$work/xvfb.log" 2>&1 || { tail -n 30 "$work/xvfb.log" >&2; exit 1; }
in_root useradd -m -s /bin/bash alice

lists_notes() { as_user "corvane-cli list_notes '{}'" >"$work/list.json" && grep -q '^\[' "$work/list.json"; }
check "a new user's corvane-cli list_notes answers" lists_notes
check "... and makes ~/Corvane" test -d "$root/home/alice/Corvane"

autostart=$root/home/alice/.config/autostart/com.corvane.app.desktop
check "launch at login: set" as_user "corvane-cli set_launch_at_login '{\"on\":true}' >/dev/null"
check "launch at login starts /usr/bin/corvane" grep -qx "Exec=/usr/bin/corvane" "$autostart"
if command -v desktop-file-validate >/dev/null; then
  check "the autostart entry is a valid desktop entry" desktop-file-validate "$autostart"
fi
check "launch at login: unset" as_user "corvane-cli set_launch_at_login '{\"on\":false}' >/dev/null"
check "... removes the entry" test ! -e "$autostart"

# The menu's command, as the desktop runs it (without a URL to open).
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/com.corvane.app.desktop" | head -n 1)
command=${exec_line% %u}
cat >"$root/tmp/tray-check.sh" <<TRAY
#!/bin/sh
# The WebKit sandbox cannot start inside a chroot.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 NO_AT_BRIDGE=1
$command &
pid=\$!
answered=no
i=0
while [ \$i -lt 600 ]; do
  if grep -qs "first list_notes answered" "\$HOME"/.local/share/Corvane/logs/*; then answered=yes; break; fi
  kill -0 \$pid 2>/dev/null || break
  sleep 0.1
  i=\$((i + 1))
done
echo "answered=\$answered"
corvane --toggle && echo "toggle=handed"
kill \$pid 2>/dev/null
wait \$pid 2>/dev/null
exit 0
TRAY
chmod 755 "$root/tmp/tray-check.sh"
as_user "dbus-run-session -- xvfb-run -a -s '-screen 0 1280x800x24' /tmp/tray-check.sh" >"$work/tray.log" 2>&1 || true
check "the tray started from the menu's command answers its first list_notes" grep -qx "answered=yes" "$work/tray.log"
check "corvane --toggle is handed to the running tray" grep -qx "toggle=handed" "$work/tray.log"
[ "$failures" -eq 0 ] || { echo "--- tray output"; cat "$work/tray.log"; }

snapshot() { (cd "$root/home/alice/Corvane" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum; find . | sort); }
before=$(snapshot)
check "~/Corvane holds the user's data" test -n "$(find "$root/home/alice/Corvane" -type f)"
removes() { in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq corvane >"$work/remove.log" 2>&1; }
check "apt-get remove corvane" removes
check "... removes the programs and the page" test ! -e "$root/usr/bin/corvane" -a ! -e "$root/usr/share/corvane"
check "... leaves ~/Corvane as it was" test "$(snapshot)" = "$before"
# apt no longer knows a package installed from a file once it is removed.
purges() { in_root dpkg --purge corvane >"$work/purge.log" 2>&1; }
check "dpkg --purge corvane" purges
check "... leaves ~/Corvane as it was" test "$(snapshot)" = "$before"

echo "install test: $(( $(date +%s) - start )) s"
if [ "$failures" -ne 0 ]; then
  echo "install test: $failures check(s) failed" >&2
  exit 1
fi
echo "install test: all checks passed"
