#!/usr/bin/env bash
# Installs the Debian and npm packages the build and the tests need, skipping what is present.
# Safe to run again and again; `make run` and `make test` call it first.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential cmake pkg-config git ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libexpected-dev libfmt-dev
  libsecret-1-dev libsodium-dev libarchive-dev libplist-dev libbrotli-dev libxtst-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev googletest
  brotli minisign openssl acl
  xvfb xauth x11-utils imagemagick webkit2gtk-driver libsecret-tools gnome-keyring dbus dbus-x11
  nodejs npm
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node and npm may come from outside Debian's packages on a developer machine; keep those.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/web/package.json" ]; then
  if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]; then
    echo "[deps] installing npm packages"
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
