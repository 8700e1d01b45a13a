#!/usr/bin/env bash
# Content placement benchmark (not a test). Makes a signed content package of about 1 GiB (FILES
# samples of 4 MiB each and some presets), expands it once with pkgutil --expand-full (timed
# apart, for scale), and then places the expanded payload two ways, in pairs within the same run,
# on the same file system:
#   hub   the Hub's content placement as an install runs it (checks, each file copied beside its
#         target with the system's file copy and renamed into place, everything placed flushed
#         to the disk before the journal notes it, the work finished)
#   cp    cp -R of the same expanded payload, and sync of its file system (as the placement's
#         own flush)
# and reports the median of each over ROUNDS pairs (the order within a pair alternates) and the
# ratio of the speeds. Memory: the peak of the Hub's process for the whole payload and for an
# eighth of it (it must not grow with the package's size).
#
#   scripts/bench-content.sh [BUILD_DIR] [ROUNDS] [FILES]
#
# Target: hub at least 0.9 x the speed of cp -R + sync, memory flat.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
files=${3:-256}

cmake --build "$build" -j8 --target hub-bench-content kavro-pkgtool hub_standins >/dev/null

# On the same disk as the build (not a memory file system), as the content folder would be.
work=$(mktemp -d "$build/bench-content.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making the package ($files samples of 4 MiB)..."
payload=$work/payload
mkdir -p "$payload/Samples/Loops" "$payload/Samples/Hits" "$payload/Presets"
for i in $(seq 1 "$files"); do
  folder=Loops
  [ $((i % 2)) -eq 0 ] && folder=Hits
  head -c $((4 << 20)) /dev/urandom >"$payload/Samples/$folder/Sample $i.wav"
done
for i in $(seq 1 64); do printf '{"name": "Bench %d"}\n' "$i" >"$payload/Presets/Bench $i.json"; done
package=$work/Bench-Content-1.0.0.pkg
"$build/tools/kavro-pkgtool" build --identifier com.kavrolabs.bench.content.pkg --version 1.0.0 --root "$payload" \
  --identity "$build/devsigning/installer" "$package"
rm -rf "$payload"
echo "package: $(stat -c %s "$package") bytes"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

sync
a=$(now)
"$build/tools/standins/pkgutil" --expand-full "$package" "$work/expanded"
b=$(now)
expand_seconds=$(elapsed "$a" "$b")
expanded=$work/expanded/Payload
echo "pkgutil --expand-full: ${expand_seconds}s (timed apart)"
# An eighth of the payload, as hard links, for the memory comparison.
small=$work/small
mkdir -p "$small/Samples/Loops"
find "$expanded/Samples/Loops" -type f | head -n $((files / 8)) | while read -r f; do ln "$f" "$small/Samples/Loops/"; done

hub_target=$work/content-hub/bench
mkdir -p "$work/home"
cp_target=$work/content-cp/bench

run_hub() { # PAYLOAD: prints "seconds maxrss_kib"
  rm -rf "$work/content-hub"
  mkdir -p "$work/content-hub"
  sync
  local line
  line=$("$build/tools/hub-bench-content" --payload "$1" --destination "$hub_target" --home "$work/home")
  sed -E 's/seconds=([0-9.]+) files=[0-9]+ maxrss_kib=([0-9]+)/\1 \2/' <<<"$line"
}

run_cp() {
  rm -rf "$work/content-cp"
  mkdir -p "$work/content-cp"
  sync
  local a b
  a=$(now)
  cp -R "$expanded" "$cp_target"
  sync -f "$cp_target"
  b=$(now)
  elapsed "$a" "$b"
}

# One unmeasured round first, to warm the caches for both.
run_hub "$expanded" >/dev/null
run_cp >/dev/null
hub_times=() cp_times=() rss=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    read -r h m < <(run_hub "$expanded"); c=$(run_cp)
  else
    c=$(run_cp); read -r h m < <(run_hub "$expanded")
  fi
  hub_times+=("$h") cp_times+=("$c") rss+=("$m")
  echo "round $round: hub ${h}s (peak ${m} KiB), cp -R + sync ${c}s"
done
read -r _ small_rss < <(run_hub "$small")
rm -rf "$work/content-hub" "$work/content-cp"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
hub_median=$(median "${hub_times[@]}")
cp_median=$(median "${cp_times[@]}")
rss_max=$(printf '%s\n' "${rss[@]}" | sort -g | tail -n1)
bytes=$(du -sb "$expanded" | cut -f1)
awk -v hub="$hub_median" -v cp="$cp_median" -v rounds="$rounds" -v bytes="$bytes" -v big="$rss_max" \
  -v small="$small_rss" -v expand="$expand_seconds" 'BEGIN {
  printf "payload: %.0f MiB; pkgutil --expand-full took %.3f s (not in the figures below)\n", bytes / 1048576, expand
  printf "medians of %d pairs: hub placement %.3f s (%.0f MiB/s), cp -R + sync %.3f s (%.0f MiB/s)\n", rounds, hub, bytes / 1048576 / hub, cp, bytes / 1048576 / cp
  printf "hub speed / cp -R + sync speed: %.2fx (target >= 0.90)\n", cp / hub
  printf "peak memory of the placement: %d KiB for the whole payload, %d KiB for an eighth of it\n", big, small
}'
