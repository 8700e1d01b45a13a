#!/usr/bin/env bash
# Page benchmark (not a test): what a large download costs the page. Downloads a package of about
# 1 GiB in the real app, in pairs, run back to back:
#   view  started from its card's Install button, with the downloads view shown the whole time
#   none  the same download started through the bridge while no view shows a job
# and reports, per run, the web process's CPU time and the wall time from the start until the
# whole file is staged, then the medians of the per-pair ratios and their spread.
#
#   scripts/bench-page-progress.sh [BUILD_DIR] [PAIRS]
#
# With HUB_BENCH_PAGE_DIST set to a built page folder (npm run build's dist/), that page is shown
# instead of the embedded one: it is served by the page's preview server on the development
# address and the development build shows it with --dev-server. That compares two builds of the
# page on one binary.
#
# Targets: web-process CPU at most 1.5 s per GiB with the downloads view shown, and the wall time
# within 5% of the download with no view.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pairs=${2:-5}
large_mb=1023  # the package stays within the 1 GiB a plug-in ticket may announce

if [ -z "${HUB_BENCH_INSIDE:-}" ]; then
  cmake --build "$build" -j8 --target kavro-hub kavro-devbackend kavro-pkgtool >/dev/null
  exec env HUB_BENCH_INSIDE=1 bash "$root/scripts/with-session.sh" bash "$0" "$build" "$pairs"
fi

work=$(mktemp -d "$build/bench-page.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the package (${large_mb} MiB)..."
mkdir -p "$work/root/Library" "$work/packages"
echo bench >"$work/root/Library/readme.txt"
"$build/tools/kavro-pkgtool" build --identifier com.kavrolabs.bench.pkg --version 3.1.0 --root "$work/root" \
  --pad-mb "$large_mb" --identity "$build/devsigning/installer" "$work/packages/Glasshouse-Pianos-3.1.0.pkg"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

"$build/devbackend/kavro-devbackend" --port 0 --port-file "$work/port" --certs "$build/devcerts" \
  --data "$root/devbackend/data/demo.json" --packages "$work/packages" --ticket-seconds 3600 --quiet \
  >"$work/devbackend.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
export HUB_DEV_BACKEND_ADDRESS="127.0.0.1:$(cat "$work/port")"
export HUB_E2E_ADMIN_URL="https://$HUB_DEV_BACKEND_ADDRESS/__admin"
export NODE_EXTRA_CA_CERTS="$build/devcerts/ca.pem"
export HUB_BUILD_DIR="$build"

app_args=""
if [ -n "${HUB_BENCH_PAGE_DIST:-}" ]; then
  dist=$(cd "$HUB_BENCH_PAGE_DIST" && pwd)
  (cd "$root/web" && exec node_modules/.bin/vite preview --outDir "$dist" --host localhost --port 1420 --strictPort) \
    >"$work/preview.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do curl -fso /dev/null http://localhost:1420/ && break; sleep 0.1; done
  app_args="--dev-server"
  echo "page: $dist, relayed from the preview server"
fi

HUB_BENCH_APP_ARGS="$app_args" node "$root/scripts/bench-page-progress.mjs" "$pairs"
