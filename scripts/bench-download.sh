#!/usr/bin/env bash
# Download benchmark (not a test). Streams a package of about 1 GiB from the development backend
# over loopback TLS three ways, in the same run:
#   hub   the Hub's own streaming download (hash while writing, write-through at the end)
#   curl  curl -o FILE URL, then sha256sum FILE
#   bare  curl -o FILE URL alone
#   sync  curl -o FILE URL, then sync FILE (for scale: the Hub writes the file through to the disk
#         before it reports success, which curl does not)
# and reports the best of ROUNDS runs of each, the ratios, and the peak memory of the Hub's
# process for this package and for one of 64 MiB (memory must not grow with the file).
#
#   scripts/bench-download.sh [BUILD_DIR] [ROUNDS]
#
# Targets: hub at least as fast as curl + sha256sum, and at least 0.8 x curl alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-3}
large_mb=1023  # the package stays within the 1 GiB a plug-in ticket may announce

cmake --build "$build" -j8 --target hub-bench-download kavro-devbackend kavro-pkgtool >/dev/null

# The work folder lies on the same disk as the build (not a memory file system), as the staging
# folder would.
work=$(mktemp -d "$build/bench-download.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the packages (${large_mb} MiB and 64 MiB)..."
mkdir -p "$work/root/Library" "$work/packages" "$work/out"
echo bench >"$work/root/Library/readme.txt"
"$build/tools/kavro-pkgtool" build --identifier com.kavrolabs.bench.pkg --version 1.0.0 --root "$work/root" \
  --pad-mb "$large_mb" --identity "$build/devsigning/installer" "$work/packages/Glasshouse-Pianos-3.1.0.pkg"
"$build/tools/kavro-pkgtool" build --identifier com.kavrolabs.bench.pkg --version 1.0.0 --root "$work/root" \
  --pad-mb 64 --identity "$build/devsigning/installer" "$work/packages/Kavro-2.4.1.pkg"
size=$(stat -c %s "$work/packages/Glasshouse-Pianos-3.1.0.pkg")

"$build/devbackend/kavro-devbackend" --certs "$build/devcerts" --packages "$work/packages" \
  --port-file "$work/port" --ticket-seconds 3600 --quiet >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
address=127.0.0.1:$port
ca=$build/devcerts/ca.pem

bench() { "$build/tools/hub-bench-download" --address "$address" --ca "$ca" --out "$work/out" "$@"; }
url=$(bench --slug glasshouse_pianos --print-url)
now() { date +%s.%N; }

best_hub="" best_curl="" best_bare="" best_sync="" rss=""
better() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
for round in $(seq 1 "$rounds"); do
  line=$(bench --slug glasshouse_pianos)
  t=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
  rss=$(sed -E 's/.*maxrss_kib=([0-9]+).*/\1/' <<<"$line")
  events=$(sed -E 's/.*events=([0-9]+).*/\1/' <<<"$line")
  best_hub=$(better "$best_hub" "$t")

  a=$(now)
  curl -sS --fail --cacert "$ca" --connect-to "api.kavrohub.test:443:$address" -o "$work/out/curl.bin" "$url"
  sha256sum "$work/out/curl.bin" >/dev/null
  b=$(now)
  rm -f "$work/out/curl.bin"
  best_curl=$(better "$best_curl" "$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')")

  a=$(now)
  curl -sS --fail --cacert "$ca" --connect-to "api.kavrohub.test:443:$address" -o "$work/out/bare.bin" "$url"
  b=$(now)
  rm -f "$work/out/bare.bin"
  best_bare=$(better "$best_bare" "$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')")

  a=$(now)
  curl -sS --fail --cacert "$ca" --connect-to "api.kavrohub.test:443:$address" -o "$work/out/sync.bin" "$url"
  sync "$work/out/sync.bin"
  b=$(now)
  rm -f "$work/out/sync.bin"
  best_sync=$(better "$best_sync" "$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')")
  echo "round $round: hub ${t}s (peak ${rss} KiB, ${events} events)"
done
small_rss=$(bench --slug kavro | sed -E 's/.*maxrss_kib=([0-9]+).*/\1/')

awk -v size="$size" -v hub="$best_hub" -v curl="$best_curl" -v bare="$best_bare" -v synced="$best_sync" -v rss="$rss" -v small="$small_rss" 'BEGIN {
  mib = size / 1048576
  printf "package: %d bytes (%.0f MiB), best of the rounds\n", size, mib
  printf "hub (stream, hash, write-through): %6.3f s  %7.1f MiB/s\n", hub, mib / hub
  printf "curl -o, then sha256sum:           %6.3f s  %7.1f MiB/s\n", curl, mib / curl
  printf "curl -o alone:                     %6.3f s  %7.1f MiB/s\n", bare, mib / bare
  printf "curl -o, then sync FILE:           %6.3f s  %7.1f MiB/s\n", synced, mib / synced
  printf "speed of hub / (curl + sha256sum): %.2fx (target >= 1.00)\n", curl / hub
  printf "speed of hub / curl alone:         %.2fx (target >= 0.80)\n", bare / hub
  printf "speed of hub / (curl + sync FILE): %.2fx\n", synced / hub
  printf "peak memory of the hub process: %d KiB for %.0f MiB, %d KiB for 64 MiB\n", rss, mib, small
}'
