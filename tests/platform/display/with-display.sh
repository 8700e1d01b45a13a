#!/usr/bin/env bash
# Runs a test of the platform layer that opens windows: a virtual display of its own, a throw-away
# HOME (the toolkit's dialogs keep recent files and settings there) and G_DEBUG=fatal-criticals,
# so a critical warning of the toolkit fails the run as a crash would. Run it inside the private
# session of scripts/with-session.sh, as CTest does:
#
#   scripts/with-session.sh bash tests/platform/display/with-display.sh COMMAND [ARGS...]
#
# Exits with the command's status.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
[ -n "${HUB_PRIVATE_SECRET_SERVICE:-}" ] || { echo "with-display: run this inside scripts/with-session.sh" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "with-display: Xvfb is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hub-display.XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display number, so runs side by side never share one. The screen is
# larger than the toolkit's file dialog, so every button of it can be clicked.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 600); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then
  echo "with-display: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

mkdir -m 0700 "$work/home"
export HOME="$work/home"
export XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
export GSETTINGS_BACKEND=memory
# The toolkit's own dialog, never a desktop portal's.
unset GTK_USE_PORTAL
export G_DEBUG=fatal-criticals

status=0
"$@" || status=$?
exit "$status"
