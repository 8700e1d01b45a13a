#!/usr/bin/env bash
# `make bench`: every benchmark in one run (several minutes; not part of `make test`). Each
# prints its figures against its target, with the machine's load average when it began:
#   page size      the built page's script and style sheet against 224,000 and 13,100 bytes
#   start-up       process start to the first "[ui/boot]", the Hub / a minimal WebKitGTK window
#   download       the stream / the transfer alone; the whole process / curl + sync, curl + sha256sum
#   page progress  the web process's CPU for a 1 GiB download shown in the downloads view
#   install        install_product / pkgutil --expand-full + cp -R
#   content        the Hub's content placement / cp -R of the same payload
# Figures taken on a busy machine say little: run it when the load average is low.
#
#   scripts/bench.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

section() {
  echo
  echo "== $1 ($(uname -m), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
}

section "page size"
node "$root/scripts/bench-page-size.mjs" "$root/web"
section "start-up"
bash "$root/scripts/bench-startup.sh" "$build" 9 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e '^GNOME_KEYRING'
section "download"
bash "$root/scripts/bench-download.sh" "$build" 5
section "page progress"
bash "$root/scripts/bench-page-progress.sh" "$build" 5 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e '^GNOME_KEYRING'
section "install"
bash "$root/scripts/bench-install.sh" "$build" 7
section "content"
bash "$root/scripts/bench-content.sh" "$build" 5
