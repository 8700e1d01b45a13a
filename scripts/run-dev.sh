#!/usr/bin/env bash
# `make run`: starts the development backend and the app against it, with a throw-away HOME
# under the build folder so nothing of the user's own folders is touched. Without a display (or
# with HUB_RUN_HEADLESS set to anything but empty) the app runs under Xvfb: a screenshot is saved
# 6 s after it starts, and it is stopped HUB_RUN_SECONDS (20) s after it starts.
#
# `make dev` (the option --dev-server): the same, but the page comes from the page's development
# server (Vite, started here), which reloads it whenever a source file under web/ changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
dev_server=""
[ "${2:-}" = "--dev-server" ] && dev_server="--dev-server"

# Checked before anything starts: a run shorter than the wait for its screenshot has no meaning.
if [ -n "${HUB_RUN_SECONDS:-}" ] && ! { [[ "$HUB_RUN_SECONDS" =~ ^[0-9]+$ ]] && ((10#$HUB_RUN_SECONDS >= 6)); }; then
  echo "[run] HUB_RUN_SECONDS must be a whole number of seconds, at least 6 (the screenshot is taken at 6 s): got '$HUB_RUN_SECONDS'" >&2
  exit 2
fi

if [ -z "${HUB_RUN_INSIDE:-}" ]; then
  # A private session bus with a keyring of this run folder's own, so a signed-in session is
  # remembered across runs without touching the user's keyring.
  mkdir -p "$build/run-home"
  exec env HUB_RUN_INSIDE=1 HUB_SESSION_DIR="$build/run-home/.keyring" bash "$root/scripts/with-session.sh" bash "$0" "$build" $dev_server
fi

home="$build/run-home"
mkdir -p "$home" "$build/packages"
work=$(mktemp -d "${TMPDIR:-/tmp}/hub-run.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The Hub's own update manifest names the running version: nothing newer is offered.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
mkdir -p "$work/public/hub-releases"
printf '{"version": "%s", "notes": null, "pub_date": null, "platforms": {}}\n' "$version" \
  >"$work/public/hub-releases/latest.json"

# The backend keeps its sessions beside the keyring that holds the refresh token, as the hosted
# service keeps them across its restarts: the next run restores the session of this one.
"$build/devbackend/kavro-devbackend" --port 0 --port-file "$work/port" --certs "$build/devcerts" \
  --data "$root/devbackend/data/demo.json" --packages "$build/packages" --public "$work/public" \
  --sessions "$home/.devbackend-sessions.json" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
export HUB_DEV_BACKEND_ADDRESS="127.0.0.1:$(cat "$work/port")"
export HOME="$home"
export NO_AT_BRIDGE=1

echo "[run] development backend on $HUB_DEV_BACKEND_ADDRESS; demo account demo@kavrolabs.test / kavro-demo-2026"
echo "[run] HOME for this run: $home"
# Publishing a later release is held in the backend's memory until this run ends. Merlox's 1.9.0
# carries its factory library 1.4.0, so that one request offers both.
publish="curl --cacert $build/devcerts/ca.pem https://127.0.0.1:$(cat "$work/port")/__admin/publish -d"
echo "[run] to offer Kavro's later release (2.5.0): $publish '{\"product_slug\": \"kavro\", \"version\": \"2.5.0\"}'"
echo "[run] to offer Merlox's later release (1.9.0, with factory library 1.4.0): $publish '{\"product_slug\": \"merlox\", \"version\": \"1.9.0\"}'"

if [ -n "$dev_server" ]; then
  # The address and port are the configuration's development address; vite.config.ts holds them.
  (cd "$root/web" && exec node_modules/.bin/vite --clearScreen false) &
  pids+=($!)
  for _ in $(seq 1 150); do curl -fso /dev/null http://localhost:1420/ && break; sleep 0.2; done
  curl -fso /dev/null http://localhost:1420/ || { echo "[run] the page's development server did not start" >&2; exit 1; }
  echo "[run] page from the development server at http://localhost:1420/ (edits under web/src reload it)"
fi

if [ -n "${DISPLAY:-}" ] && [ -z "${HUB_RUN_HEADLESS:-}" ]; then
  "$build/src/kavro-hub" $dev_server
  exit 0
fi

# No display, or headless asked for: run under Xvfb, take a screenshot, and stop after a while.
why="no display"
[ -n "${DISPLAY:-}" ] && why="headless run"
seconds=$((10#${HUB_RUN_SECONDS:-20}))
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
"$build/src/kavro-hub" $dev_server &
app=$!
pids+=($app)
sleep 6
import -window root "$build/run-screenshot.png"
echo "[run] $why: screenshot saved to $build/run-screenshot.png; stopping in $((seconds - 6)) s"
sleep $((seconds - 6))
