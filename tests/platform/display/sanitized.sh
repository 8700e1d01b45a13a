#!/usr/bin/env bash
# Builds the display tests with AddressSanitizer or ThreadSanitizer, in a clang build folder of
# their own, and runs them as CTest does (with-session.sh, then with-display.sh). Not part of
# `make test`: the build takes a few minutes.
#
#   tests/platform/display/sanitized.sh address|thread [BUILD_DIR]
#
# The build folder is build-display-<sanitizer> unless given. Exits with the tests' status, which
# is not 0 when the sanitizer reported anything.
#
# Only this project's code is instrumented; the toolkit's libraries are not. AddressSanitizer
# still sees every allocation and free, the toolkit's included. ThreadSanitizer sees the order
# that mutexes and condition variables give (the handing over of a waiter's request, for one),
# but not the order that GLib's own locks give; tsan.supp names the places that rely on those.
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

flags="-fsanitize=$sanitizer -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizer" \
  -DHUB_SKIP_DIRS="tools/bench;devbackend" >/dev/null
cmake --build "$build" -j"$(nproc)" --target platform_display_tests

# The toolkit keeps objects for the life of the process, which the leak checker would report;
# GLib's slice allocator would hide its objects' frees from AddressSanitizer.
export G_SLICE=always-malloc
export ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:abort_on_error=1
export TSAN_OPTIONS="suppressions=$here/tsan.supp:second_deadlock_stack=1"
exec bash "$root/scripts/with-session.sh" bash "$here/with-display.sh" "$build/tests/platform_display_tests"
