#!/usr/bin/env bash
# Installs the page's packages (npm ci on web/package-lock.json) into DIR,
# never into web/, and only when DIR's copy of package.json or the lock file
# differs from web/'s. scripts/test.sh and scripts/package.sh share one
# install: every build then takes DIR/node_modules (CORVANE_NPM_CI=OFF).
#   scripts/npm-ci.sh DIR
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: scripts/npm-ci.sh DIR}
if [ ! -f "$dir/node_modules/.package-lock.json" ] || ! cmp -s web/package.json "$dir/package.json" ||
   ! cmp -s web/package-lock.json "$dir/package-lock.json"; then
  mkdir -p "$dir"
  cp web/package.json web/package-lock.json "$dir/"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
