#!/usr/bin/env bash
# Fuzzes the readers of outside input (tests/fuzz) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a clang build of its own. Not part of `make test`.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default: 60 seconds, every target)
#
# The build folder is build-fuzz, or HUB_FUZZ_BUILD when set. Each target keeps its growing corpus
# in BUILD/corpus/<target> (seeded from tests/fuzz/seeds); a crashing input lands in
# BUILD/crashes/<target>-*, and the script stops with its status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HUB_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/tests/fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHUB_FUZZ=ON -DHUB_SKIP_DIRS="tools/bench;devbackend;tests" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/crashes"
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  [ -d "$root/tests/fuzz/seeds/$target" ] && cp -n "$root/tests/fuzz/seeds/$target"/* "$corpus"/
  # Texts get a dictionary of their format's words; archives are binary and get none.
  case $target in
    plistbuddy) dict=(-dict="$root/tests/fuzz/plist.dict") ;;
    package_expansion | update_archive) dict=() ;;
    *) dict=(-dict="$root/tests/fuzz/json.dict") ;;
  esac
  echo "== $target: $seconds s"
  "$build/tests/fuzz/fuzz_$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" \
    -max_len=8192 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/crashes/$target-"
done
