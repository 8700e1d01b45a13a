#!/usr/bin/env bash
# The inner half of run.sh, already inside the private session.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$1
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/hub-e2e.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The app may have left folders without write permission in a home; they go as well.
  chmod -R u+rwx "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A virtual display of our own; -displayfd picks a free number.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

# Tests publish the Hub's own releases (latest.json and archives) in this folder.
mkdir -p "$work/public/hub-releases"
"$build/devbackend/kavro-devbackend" --port 0 --port-file "$work/port" --certs "$build/devcerts" \
  --data "$root/devbackend/data/demo.json" --packages "$build/packages" --public "$work/public" --quiet \
  >"$work/devbackend.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
export HUB_DEV_BACKEND_ADDRESS="127.0.0.1:$port"
export HUB_E2E_ADMIN_URL="https://127.0.0.1:$port/__admin"
export NODE_EXTRA_CA_CERTS="$build/devcerts/ca.pem"
export HUB_BUILD_DIR="$build"
export HUB_E2E_HOMES_DIR="$work/homes"
export HUB_E2E_PUBLIC_DIR="$work/public"

files=("$@")
if [ ${#files[@]} -eq 0 ]; then files=("$here"/*.test.mjs); fi
node --test --test-concurrency=1 "${files[@]}"
