#!/usr/bin/env bash
# Runs the README's test command in a clean Debian 12 root: debootstrap's
# minimal system, nothing installed by hand, the working tree's committed
# state cloned in. What the suite needs must come from its own scripts.
#   tests/clean_root/run_suite.sh [-- ENV=VALUE...]   (root; the Debian mirror)
# Extra ENV=VALUE words are passed to scripts/test.sh (for example
# CORVANE_SKIP_PACKAGE=1). The log is kept in build/clean-root.log.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
mirror=${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
[ "$(id -u)" -eq 0 ] || { echo "clean root: needs root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "clean root: debootstrap is not installed" >&2; exit 1; }
[ "${1:-}" = -- ] && shift
work=$(mktemp -d /tmp/corvane-clean-root.XXXXXX)
root=$work/root
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
start=$(date +%s)
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Certificate authorities this machine adds to its trust store (a site's
# intercepting proxy, say) belong to the network, not to the suite: the root
# trusts them too (ca-certificates picks them up when the suite installs it;
# Node reads them through NODE_EXTRA_CA_CERTS).
extra_ca=()
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  mkdir -p "$root/etc/ssl"
  cat /usr/local/share/ca-certificates/*.crt >"$root/etc/ssl/site-extra-ca.pem"
  extra_ca=(NODE_EXTRA_CA_CERTS=/etc/ssl/site-extra-ca.pem)
fi
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sys "$root/sys" && mounted+=("$root/sys")
mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
# The committed tree, as a fresh clone would have it.
git clone -q --no-local "$repo" "$root/src"
echo "clean root: ready after $(( $(date +%s) - start )) s; running scripts/test.sh"
mkdir -p build
set +e
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  TERM=dumb CI=true "${extra_ca[@]}" "$@" bash -c 'cd /src && ./scripts/test.sh' >build/clean-root.log 2>&1
status=$?
set -e
# The suite's own logs (CTest, the sanitizers) outlive the root.
if [ $status -ne 0 ]; then
  rm -rf build/clean-root-logs && mkdir -p build/clean-root-logs
  cp -r "$root/src/build/dev/Testing/Temporary" build/clean-root-logs/ctest 2>/dev/null || true
  cp "$root"/src/build/tsan/*.log build/clean-root-logs/ 2>/dev/null || true
fi
tail -n 40 build/clean-root.log
echo "clean root: scripts/test.sh exited $status after $(( $(date +%s) - start )) s (log: build/clean-root.log)"
exit $status
