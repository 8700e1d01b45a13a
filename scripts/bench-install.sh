#!/usr/bin/env bash
# Install benchmark (not a test). Installs a plug-in package holding about 200 MB of bundle
# contents (one VST3 and one AU bundle, signed) two ways, in pairs within the same run:
#   hub   install_product as the command runs it: verified again, expanded into a workspace,
#         both bundles' signatures checked, copied beside their targets, swapped in, recorded,
#         the workspace removed
#   pair  pkgutil --expand-full PKG DIR, then cp -R of the two bundles into the plug-in folders,
#         then sync of that file system (the install has what it placed on the disk before it
#         notes it placed)
# and reports the median of each over ROUNDS pairs (the order within a pair alternates) and the
# ratio of the medians. For scale it also times, in each round, the checks that the install runs
# and the pair does not: spctl and pkgutil --check-signature on the package, codesign on both
# bundles; what remains of the install beyond pair and checks is the Hub's own work (reading
# property lists, renames, the record, removing the workspace).
#
#   scripts/bench-install.sh [BUILD_DIR] [ROUNDS] [BUNDLE_MB]
#
# Target: hub at most 1.3 x pair.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-7}
bundle_mb=${3:-100}  # each of the two bundles

cmake --build "$build" -j8 --target hub-bench-install kavro-pkgtool hub_standins >/dev/null

# On the same disk as the build (not a memory file system), as the user's folders would be.
work=$(mktemp -d "$build/bench-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making the package (two bundles of ${bundle_mb} MiB)..."
pkgtool=$build/tools/kavro-pkgtool
payload=$work/payload
vst3=$payload/Library/Audio/Plug-Ins/VST3/Bench.vst3
au=$payload/Library/Audio/Plug-Ins/Components/Bench.component
for b in "$vst3" "$au"; do
  mkdir -p "$b/Contents/MacOS" "$b/Contents/Resources"
  cat >"$b/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.kavrolabs.bench</string>
	<key>CFBundleShortVersionString</key>
	<string>1.0.0</string>
</dict>
</plist>
PLIST
  head -c $((4 << 20)) /dev/urandom >"$b/Contents/MacOS/Bench"
  chmod 0755 "$b/Contents/MacOS/Bench"
  # Samples and wavetables: many files of random (incompressible) bytes.
  for i in $(seq 1 $(((bundle_mb - 4) / 4))); do head -c $((4 << 20)) /dev/urandom >"$b/Contents/Resources/data-$i.bin"; done
done
"$pkgtool" sign-bundle --identity "$build/devsigning/application" "$vst3" "$au"
package=$work/Bench-1.0.0.pkg
"$pkgtool" build --identifier com.kavrolabs.bench.pkg --version 1.0.0 --root "$payload" \
  --identity "$build/devsigning/installer" "$package"
rm -rf "$payload"
echo "package: $(stat -c %s "$package") bytes"

home=$work/home
hub_plugins=$home/Library/Audio/Plug-Ins
pair_dir=$work/pair
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

run_hub() {
  rm -rf "$hub_plugins"
  sync
  local line
  line=$("$build/tools/hub-bench-install" --home "$home" --package "$package" --slug bench)
  sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line"
}

run_checks() {
  local a b requirement
  requirement="=anchor apple generic and certificate leaf[subject.OU] = \"$(sed -n 's/.*kExpectedTeamId = "\(.*\)";/\1/p' "$build/src/generated/build_config.h")\""
  a=$(now)
  "$build/tools/standins/spctl" --assess --type install --verbose=4 --ignore-cache --no-cache "$package" >/dev/null 2>&1
  "$build/tools/standins/pkgutil" --check-signature "$package" >/dev/null
  for b in "$pair_dir/VST3/Bench.vst3" "$pair_dir/Components/Bench.component"; do
    "$build/tools/standins/codesign" --verify --strict --deep -R "$requirement" "$b"
  done
  b=$(now)
  elapsed "$a" "$b"
}

run_pair() {
  rm -rf "$pair_dir"
  mkdir -p "$pair_dir/VST3" "$pair_dir/Components"
  sync
  local a b
  a=$(now)
  "$build/tools/standins/pkgutil" --expand-full "$package" "$pair_dir/expanded"
  cp -R "$pair_dir/expanded/Payload/Library/Audio/Plug-Ins/VST3/Bench.vst3" "$pair_dir/VST3/"
  cp -R "$pair_dir/expanded/Payload/Library/Audio/Plug-Ins/Components/Bench.component" "$pair_dir/Components/"
  sync -f "$pair_dir/VST3"
  b=$(now)
  elapsed "$a" "$b"
}

# One unmeasured install first: it stages the package and warms the caches for both.
run_hub >/dev/null
hub_times=() pair_times=() check_times=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    h=$(run_hub); p=$(run_pair)
  else
    p=$(run_pair); h=$(run_hub)
  fi
  c=$(run_checks)
  hub_times+=("$h") pair_times+=("$p") check_times+=("$c")
  echo "round $round: hub ${h}s, expand + cp + sync ${p}s (checks alone ${c}s)"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
hub_median=$(median "${hub_times[@]}")
pair_median=$(median "${pair_times[@]}")
check_median=$(median "${check_times[@]}")
awk -v hub="$hub_median" -v pair="$pair_median" -v checks="$check_median" -v rounds="$rounds" 'BEGIN {
  printf "medians of %d pairs: hub install_product %.3f s, pkgutil --expand-full + cp -R + sync %.3f s\n", rounds, hub, pair
  printf "hub / (expand + cp + sync): %.2fx (target <= 1.30)\n", hub / pair
  printf "checks the install runs (spctl, pkgutil --check-signature, codesign x2): %.3f s\n", checks
  printf "hub / (expand + cp + sync + checks): %.2fx; the Hub'"'"'s own work beyond them: %.3f s\n", hub / (pair + checks), hub - pair - checks
}'
