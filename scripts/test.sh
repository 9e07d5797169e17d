#!/usr/bin/env bash
# Installs dependencies, builds the dev configuration (AddressSanitizer +
# UndefinedBehaviorSanitizer) with tests and benchmarks, and runs the whole
# suite through CTest: the unit tests and reliability checks (short kill
# test, hostile paths, disk full) first, then the end-to-end runs, 5 seconds
# of every fuzz target and each benchmark once in smoke mode; then the
# threaded tests under ThreadSanitizer (scripts/tsan.sh; CORVANE_SKIP_TSAN=1
# leaves that out); then builds and
# checks the Debian package (scripts/package.sh; CORVANE_SKIP_PACKAGE=1).
# Each phase prints how long it took ("ci: <phase> took N s").
set -euo pipefail
cd "$(dirname "$0")/.."

ci_start=$(date +%s)
phase_start=$ci_start
took() {
  local now
  now=$(date +%s)
  echo "ci: $1 took $((now - phase_start)) s"
  phase_start=$now
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Texts with non-ASCII characters are compared: a UTF-8 locale even on a
# minimal system that has none configured.
export LC_ALL=C.UTF-8
log=$(mktemp)
finish() {
  local status=$?
  rm -f "$log"
  [ "$status" -eq 0 ] || echo "ci: failed after $(($(date +%s) - ci_start)) s"
}
trap finish EXIT

scripts/install-deps.sh
took install
# One npm ci for the dev build and the package: both take its node_modules
# instead of installing their own.
scripts/npm-ci.sh build/npm
took "npm ci"
# Without node or npm a configure fails (CORVANE_REQUIRE_PAGE) rather than
# leave the page and its tests out.
page=(-DCORVANE_REQUIRE_PAGE=ON -DCORVANE_NPM_CI=OFF -DCORVANE_NODE_MODULES="$PWD/build/npm/node_modules")

# Every fuzz target runs 5 s (two at a time) as a smoke test of its corpus
# and harness (every seed, then mutations); long fuzzing is the "fuzz"
# preset. CORVANE_FUZZ_SECONDS changes it.
cmake --preset dev -DCORVANE_FUZZ_SMOKE_SECONDS="${CORVANE_FUZZ_SECONDS:-5}" "${page[@]}" >/dev/null
cmake --build --preset dev
took "dev build"
# The fast lane first: every unit case (each gtest case on its own, the
# page's unit tests, the layering check, the reliability cases); a failure
# stops here, before the slower end-to-end runs, fuzzing and benchmarks.
ctest --preset dev -L unit 2>&1 | tee "$log"
took "unit tests"
ctest --preset dev -LE unit 2>&1 | tee -a "$log"
took "end-to-end, fuzz and benchmark tests"
# Under CI a skipped test (exit status 77: a tool is missing) is a missing
# install step, not a pass.
if [ "${CI:-}" = true ] && grep -q "The following tests did not run" "$log"; then
  echo "CI: tests were skipped (listed above); install what they need (scripts/debian-packages.txt)" >&2
  exit 1
fi

if [ "${CORVANE_SKIP_TSAN:-0}" != 1 ]; then
  scripts/tsan.sh build
  took "tsan build"
  scripts/tsan.sh run
  took "tsan run"
fi
# The Debian package: built from the release configuration and checked with
# lintian, desktop-file-validate and appstreamcli (CORVANE_SKIP_PACKAGE=1
# leaves it out). CORVANE_PACKAGE_INSTALL_TEST=1 also installs it into a
# clean Debian 12 root (debootstrap; needs root and the Debian mirror; 3 to
# 5 minutes, most of it downloading).
if [ "${CORVANE_SKIP_PACKAGE:-0}" != 1 ]; then
  scripts/package.sh
  took package
  if [ "${CORVANE_PACKAGE_INSTALL_TEST:-0}" = 1 ]; then
    tests/package/install_test.sh
    took "package install test"
  fi
fi
echo "ci: passed in $(($(date +%s) - ci_start)) s"
