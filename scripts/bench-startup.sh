#!/usr/bin/env bash
# Start-up benchmark (not a test): median time from process start to the page's first
# "[ui/boot]" report over N launches, and the native process's peak resident memory.
#
#   scripts/bench-startup.sh [BUILD_DIR] [LAUNCHES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
launches=${2:-10}

if [ -z "${HUB_BENCH_INSIDE:-}" ]; then
  exec env HUB_BENCH_INSIDE=1 dbus-run-session -- bash "$0" "$build" "$launches"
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
export NO_AT_BRIDGE=1

times=()
peak_kb=0
for i in $(seq 1 "$launches"); do
  home="$work/home$i"
  mkdir -p "$home"
  start=$(date +%s%N)
  HOME="$home" "$build/src/kavro-hub" 2>"$work/err$i" &
  pid=$!
  until grep -q '^\[ui/boot\]' "$work/err$i" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "launch $i ended early:"; cat "$work/err$i"; exit 1; fi
    sleep 0.005
  done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  sleep 1
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  (( hwm > peak_kb )) && peak_kb=$hwm
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done

sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
if (( n % 2 )); then median=${sorted[$((n / 2))]}; else median=$(( (sorted[n / 2 - 1] + sorted[n / 2]) / 2 )); fi
echo "launches: $n; time to first [ui/boot] (ms): ${times[*]}"
echo "median: ${median} ms (target: under 1000 ms on an 8-core machine)"
echo "native process peak RSS: $((peak_kb / 1024)) MiB"
