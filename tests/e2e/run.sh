#!/usr/bin/env bash
# End-to-end tests of the real application: a private D-Bus session with a throw-away keyring,
# a virtual display, the development backend on loopback, and WebKitWebDriver.
#
#   tests/e2e/run.sh BUILD_DIR [TEST_FILES...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
shift
exec bash "$root/scripts/with-session.sh" bash "$here/run-inside.sh" "$build" "$@"
