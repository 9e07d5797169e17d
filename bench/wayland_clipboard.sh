#!/bin/bash
# The Wayland clipboard benchmark under a headless sway run as an
# unprivileged user (sway refuses root). Builds nothing: pass the build
# directory (default build/dev; a release build gives the real figures).
#   bench/wayland_clipboard.sh [BUILD_DIR] [benchmark arguments…]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
shift || true
exec "$root/tests/capture/wayland/wayland_e2e.sh" "$build/bin/bench_wayland_clipboard" "$build/bin/corvane-fixture" "$@"
