#!/usr/bin/env bash
# Builds the display tests with AddressSanitizer or ThreadSanitizer, in a clang build folder of
# their own configured with HUB_SANITIZE (see the README), and runs them through CTest with that
# build's sanitizer settings (tests/sanitizers). Not part of `make test`: the build takes a few
# minutes.
#
#   tests/platform/display/sanitized.sh address|thread [BUILD_DIR]
#
# The build folder is build-display-<sanitizer> unless given. Exits with the tests' status, which
# is not 0 when the sanitizer reported anything.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

sanitizer=${1:-}
case $sanitizer in
  address | thread) ;;
  *)
    echo "usage: $0 address|thread [BUILD_DIR]" >&2
    exit 2
    ;;
esac
build=${2:-$root/build-display-$sanitizer}

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHUB_SANITIZE="$sanitizer" -DHUB_SKIP_DIRS="tools/bench;devbackend" >/dev/null
cmake --build "$build" -j"$(nproc)" --target platform_display_tests
exec ctest --test-dir "$build" -R '^platform_display_tests$' --output-on-failure
