#!/usr/bin/env bash
# Builds the Debian package from the working tree into build/package/
# (corvane_<version>_amd64.deb) and checks it: lintian (an error fails, the
# warnings are listed), desktop-file-validate and appstreamcli validate. The
# version is the CMake project's; debian/changelog is written from it.
#
# The build runs in a copy of the tree under a temporary folder, so the
# debhelper files and ../*.deb never land in the tree; the C++ build takes the
# shared build lock. CORVANE_PACKAGE_JOBS sets the parallel jobs (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/package
jobs=${CORVANE_PACKAGE_JOBS:-$(nproc)}
version=$(sed -n 's/^project(corvane VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }
deb=corvane_${version}_amd64.deb

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The packaging tools, then the build dependencies named in debian/control.
scripts/install-deps.sh
if ! dpkg-checkbuilddeps debian/control 2>/dev/null; then
  echo "package: installing the build dependencies of debian/control"
  deps=$(mktemp -d)
  cp debian/control "$deps/"
  (cd "$deps" && $sudo mk-build-deps --install --remove \
      --tool 'apt-get -y -qq --no-install-recommends -o Debug::pkgProblemResolver=yes' control)
  rm -rf "$deps"
fi
# The page is built from an installed node_modules (a package build has no
# network): npm ci on the committed lock file in build/npm, never in web/,
# the same install scripts/test.sh's dev build uses; the copy of the tree gets
# it as web/node_modules, where the release configure (CORVANE_NPM_CI=OFF)
# takes it from.
npm_dir=$root/build/npm
scripts/npm-ci.sh "$npm_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/corvane-$version
mkdir -p "$src"
# Every file git would see (tracked and new, not ignored) as it is now.
git ls-files -z -co --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -C "$src" -xf -
cp -a "$npm_dir/node_modules" "$src/web/node_modules"

# The one version, in the form debian/changelog wants, dated by the last commit.
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
cat > "$src/debian/changelog" <<CHANGELOG
corvane ($version) unstable; urgency=medium

  * Release $version.

 -- $maintainer  $date
CHANGELOG

mkdir -p "$out"
rm -f "$out"/corvane_*.deb
echo "package: building $deb ($jobs jobs; log in $out/build.log)"
start=$(date +%s)
(cd "$src" && flock /tmp/corvane-build.lock \
   env DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || {
  tail -n 60 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed (the end of its log is above)" >&2
  exit 1
}
echo "package: built in $(( $(date +%s) - start )) s"
cp "$work/$deb" "$out/"

# What ships: the programs, the page, the desktop files; never the test tools.
unpacked=$work/unpacked
dpkg-deb -x "$out/$deb" "$unpacked"
for f in usr/bin/corvane usr/bin/corvane-tray usr/bin/corvane-cli usr/share/corvane/web/index.html \
         usr/share/applications/com.corvane.app.desktop usr/share/metainfo/com.corvane.app.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/corvane.svg usr/share/icons/hicolor/48x48/apps/corvane.png \
         usr/share/man/man1/corvane.1.gz usr/share/man/man1/corvane-cli.1.gz usr/share/doc/corvane/copyright; do
  [ -e "$unpacked/$f" ] || { echo "package: $deb lacks /$f" >&2; exit 1; }
done
if find "$unpacked" -name 'corvane-notes-sim' -o -name 'corvane-mock-backend' -o -name 'bench_*' -o -name 'test_*' |
   grep .; then
  echo "package: $deb ships test tools (listed above)" >&2
  exit 1
fi
desktop-file-validate "$unpacked/usr/share/applications/com.corvane.app.desktop"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/com.corvane.app.metainfo.xml"

echo "package: lintian"
lintian_log=$work/lintian.log
status=0
lintian --fail-on error --tag-display-limit 0 "$out/$deb" >"$lintian_log" 2>&1 || status=$?
cat "$lintian_log"
if [ "$status" -ne 0 ]; then
  echo "package: lintian reports errors (above)" >&2
  exit 1
fi
echo "package: $out/$deb ($(grep -c '^W:' "$lintian_log" || true) lintian warnings)"
