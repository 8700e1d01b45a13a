#!/usr/bin/env bash
# Makes the development key pair that signs the Hub's own update archives, in OUTDIR:
#   update.key      the minisign secret key, without a password (test signing only)
#   update.pub      the minisign public-key file
#   update.pub.b64  the public-key file in Base64 on one line, as a development build carries it
# Files that already exist are kept, so repeated configure runs keep the same key. The secret key
# is private to the owner and must never be committed: it only signs archives for local tests.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1

command -v minisign >/dev/null || { echo "dev-update-keys: minisign is not installed" >&2; exit 1; }
mkdir -p "$out"
chmod 0700 "$out"

# Parallel configure runs share the folder; one at a time keeps a half-written pair from being used.
exec 9>"$out/.lock"
flock 9

umask 077
if [ ! -s "$out/update.key" ] || [ ! -s "$out/update.pub" ]; then
  tmp=$(mktemp -d "$out/.tmp.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  minisign -G -W -p "$tmp/update.pub" -s "$tmp/update.key" >/dev/null
  mv "$tmp/update.key" "$out/update.key"
  mv "$tmp/update.pub" "$out/update.pub"
  rm -f "$out/update.pub.b64"
fi
if [ ! -s "$out/update.pub.b64" ]; then
  base64 -w0 "$out/update.pub" >"$out/update.pub.b64.tmp"
  mv "$out/update.pub.b64.tmp" "$out/update.pub.b64"
fi
