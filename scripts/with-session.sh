#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring that serves the
# Secret Service, so keychain code can be tested without a desktop and without touching the
# user's own keyring. The keyring lives in a temporary XDG_DATA_HOME that is removed afterwards.
#
#   scripts/with-session.sh COMMAND [ARGS...]
#
# With HUB_SESSION_DIR set, the keyring lives in that folder and is kept between runs (for
# `make run`, so a signed-in session survives a restart); its random password is kept beside it.
#
# Exits with the command's status.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

# First pass: start the private bus and run this script again inside it.
if [ -z "${HUB_WITH_SESSION_INSIDE:-}" ]; then
  command -v dbus-run-session >/dev/null || { echo "with-session: dbus-run-session is not installed" >&2; exit 1; }
  exec env HUB_WITH_SESSION_INSIDE=1 dbus-run-session -- bash "$0" "$@"
fi
unset HUB_WITH_SESSION_INSIDE

command -v gnome-keyring-daemon >/dev/null || { echo "with-session: gnome-keyring-daemon is not installed" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hub-session.XXXXXX")
chmod 0700 "$tmp"
mkdir -m 0700 "$tmp/data" "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data"
export XDG_RUNTIME_DIR="$tmp/runtime"
password=""
if [ -n "${HUB_SESSION_DIR:-}" ]; then
  mkdir -p -m 0700 "$HUB_SESSION_DIR/data"
  chmod 0700 "$HUB_SESSION_DIR"
  export XDG_DATA_HOME="$HUB_SESSION_DIR/data"
  if [ ! -s "$HUB_SESSION_DIR/keyring-password" ]; then
    (umask 077 && head -c 18 /dev/urandom | base64 >"$HUB_SESSION_DIR/keyring-password")
  fi
  password=$(cat "$HUB_SESSION_DIR/keyring-password")
fi
# Tests that need the keyring check this, so they never run against a user's own session.
export HUB_PRIVATE_SECRET_SERVICE=1

daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The keyring's password only unlocks this throw-away (or this run folder's) keyring.
[ -n "$password" ] || password=$(head -c 18 /dev/urandom | base64)
printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 1 600); do  # a minute: a busy machine starts the daemon slowly
  has_owner && break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "with-session: gnome-keyring-daemon ended early:" >&2
    cat "$tmp/daemon.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! has_owner; then
  echo "with-session: the secret service did not appear on the bus" >&2
  cat "$tmp/daemon.log" >&2
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
