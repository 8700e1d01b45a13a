#!/usr/bin/env bash
# Start-up benchmark (not a test): the time from process start to the page's first "[ui/boot]"
# report, the Hub against the least WebKitGTK program that shows a page of its own and hears
# from its script (tools/bench/minimal_window.cpp), in PAIRS pairs run back to back with the
# order alternating. Prints the median of the per-pair ratios with their spread, and the Hub's
# peak resident memory. Both run in one private D-Bus session on one virtual display.
#
#   scripts/bench-startup.sh [BUILD_DIR] [PAIRS]
#
# Target: the Hub at most 1.05 x the minimal window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pairs=${2:-9}

if [ -z "${HUB_BENCH_INSIDE:-}" ]; then
  cmake --build "$build" -j8 --target kavro-hub hub-bench-minimal-window >/dev/null
  exec env HUB_BENCH_INSIDE=1 dbus-run-session -- bash "$0" "$build" "$pairs"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/hub-bench.XXXXXX")
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

node "$root/scripts/bench-startup.mjs" "$build/src/kavro-hub" "$build/tools/hub-bench-minimal-window" "$pairs" "$work"
