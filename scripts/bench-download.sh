#!/usr/bin/env bash
# Download benchmark (not a test). Streams a package of about 1 GiB from the development backend
# over loopback TLS, in PAIRS rounds; each round runs these four back to back, in an order that
# rotates from round to round:
#   hub   the Hub's own download (hub-bench-download: sign-in, ticket, then the stream: receive,
#         hash, write, write-through to the disk)
#   null  curl -o /dev/null: the transfer alone
#   sync  curl -o FILE, then sync FILE: the same file on the disk with the same durability
#   sha   curl -o FILE, then sha256sum FILE: the same file and its hash
# No side deletes its file inside its timed span: every file is removed after the span, and the
# whole file system is synced before each run, so that one side's deletion (1 GiB to discard on
# this kind of disk) and dirty pages are never paid by the next side.
#
# Per round it computes the ratios below; it prints the median of each over the rounds with the
# spread (lowest-highest), beside the floors measured in the same run: the disk's own write of
# 1 GiB with fsync (dd) and SHA-256 of the cached file (openssl).
#   stream  the Hub's stream time / curl's own transfer time (time_total of the null run)
#   whole   the Hub's whole process / each curl side's whole run
# and the Hub's peak resident memory for this package and for one of 64 MiB (memory must not
# grow with the file).
#
#   scripts/bench-download.sh [BUILD_DIR] [PAIRS]
#
# Targets: stream at most 1.15 x the transfer alone; the whole Hub process faster than
# curl + sync and curl + sha256sum.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pairs=${2:-5}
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
package=$work/packages/Glasshouse-Pianos-3.1.0.pkg
size=$(stat -c %s "$package")

"$build/devbackend/kavro-devbackend" --certs "$build/devcerts" --packages "$work/packages" \
  --port-file "$work/port" --ticket-seconds 36000 --quiet >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
address=127.0.0.1:$(cat "$work/port")
ca=$build/devcerts/ca.pem

bench() { "$build/tools/hub-bench-download" --address "$address" --ca "$ca" --out "$work/out" "$@"; }
url=$(bench --slug glasshouse_pianos --print-url)
fetch() { curl -sS --fail --cacert "$ca" --connect-to "api.kavrohub.test:443:$address" "$@" "$url"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# Removes what a run left and settles the disk before the next run; never timed.
settle() {
  rm -f "$work/out/"*
  sync
}

run_hub() {
  local a line
  a=$(now)
  line=$(bench --slug glasshouse_pianos)
  hub_whole=$(since "$a")
  hub_stream=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
  hub_rss=$(sed -E 's/.*maxrss_kib=([0-9]+).*/\1/' <<<"$line")
  hub_events=$(sed -E 's/.*events=([0-9]+).*/\1/' <<<"$line")
}
run_null() {
  local a
  a=$(now)
  null_transfer=$(fetch -o /dev/null -w '%{time_total}')
  null_whole=$(since "$a")
}
run_sync() {
  local a
  a=$(now)
  fetch -o "$work/out/sync.bin"
  sync "$work/out/sync.bin"
  sync_whole=$(since "$a")
}
run_sha() {
  local a
  a=$(now)
  fetch -o "$work/out/sha.bin"
  sha256sum "$work/out/sha.bin" >/dev/null
  sha_whole=$(since "$a")
}
floor_disk() {
  local a
  a=$(now)
  dd if=/dev/zero of="$work/out/dd.bin" bs=1M count="$large_mb" conv=fsync status=none
  since "$a"
}
floor_hash() {
  local a
  cat "$package" >/dev/null
  a=$(now)
  openssl dgst -sha256 "$package" >/dev/null
  since "$a"
}

# One unmeasured run of each first: caches, the server's file, the first connection.
settle; run_hub; settle; run_null; settle; run_sync; settle; run_sha; settle
sides=(hub null sync sha)
rows=()
disk_floors=() hash_floors=()
for round in $(seq 1 "$pairs"); do
  for i in 0 1 2 3; do
    settle
    "run_${sides[$(((i + round - 1) % 4))]}"
  done
  settle
  disk_floors+=("$(floor_disk)")
  settle
  hash_floors+=("$(floor_hash)")
  rows+=("$hub_stream $hub_whole $null_transfer $null_whole $sync_whole $sha_whole")
  echo "round $round (load $(cut -d' ' -f1 /proc/loadavg)): hub stream ${hub_stream}s, whole ${hub_whole}s" \
    "(${hub_events} events, peak ${hub_rss} KiB); curl -o /dev/null ${null_transfer}s (whole ${null_whole}s);" \
    "curl + sync ${sync_whole}s; curl + sha256sum ${sha_whole}s"
done
settle
small_rss=$(bench --slug kavro | sed -E 's/.*maxrss_kib=([0-9]+).*/\1/')
settle

printf '%s\n' "${rows[@]}" | awk -v size="$size" -v rss="$hub_rss" -v small="$small_rss" \
  -v disk="$(printf '%s\n' "${disk_floors[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" \
  -v hash="$(printf '%s\n' "${hash_floors[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" '
function median(a, n,   i, j, t) {
  for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function summary(name, a, n, target,   lo, hi, i) {
  lo = hi = a[1]
  for (i = 2; i <= n; i++) { if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i] }
  printf "%-44s median %.3fx (%.3f-%.3f)%s\n", name, median(a, n), lo, hi, target
}
{
  n++
  stream[n] = $1 / $3; whole_null[n] = $2 / $4; whole_sync[n] = $2 / $5; whole_sha[n] = $2 / $6
  hs[n] = $1; hw[n] = $2; nt[n] = $3; sy[n] = $5; sh[n] = $6
}
END {
  mib = size / 1048576
  printf "package: %d bytes (%.0f MiB); %d rounds; medians:\n", size, mib, n
  printf "  hub stream %.3f s, hub whole process %.3f s, curl -o /dev/null %.3f s,\n", median(hs, n), median(hw, n), median(nt, n)
  printf "  curl -o + sync %.3f s, curl -o + sha256sum %.3f s\n", median(sy, n), median(sh, n)
  printf "floors: disk write of the same size with fsync (dd) %.3f s; SHA-256 of the cached file (openssl) %.3f s\n", disk, hash
  summary("stream: hub / transfer alone", stream, n, "; target <= 1.15x")
  summary("whole process: hub / (curl -o + sync)", whole_sync, n, "; target < 1x")
  summary("whole process: hub / (curl -o + sha256sum)", whole_sha, n, "; target < 1x")
  summary("whole process: hub / curl -o /dev/null", whole_null, n, " (for scale)")
  printf "peak memory of the hub process: %d KiB for %.0f MiB, %d KiB for 64 MiB\n", rss, mib, small
}'
