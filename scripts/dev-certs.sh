#!/usr/bin/env bash
# Makes the TLS material of the local development backend in OUTDIR:
#   ca.key, ca.pem          a development certificate authority
#   server.key, server.pem  the backend's certificate (api.kavrohub.test, localhost, 127.0.0.1)
#   trust.pem               the system's trust bundle followed by ca.pem
# Files that already exist are kept, so repeated builds keep the same authority. The keys are
# private to the owner and must never be committed: they only protect a loopback test server.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
host=api.kavrohub.test
system_bundle=/etc/ssl/certs/ca-certificates.crt

command -v openssl >/dev/null || { echo "dev-certs: openssl is not installed" >&2; exit 1; }
mkdir -p "$out"
chmod 0700 "$out"

# Parallel configure runs share the folder; one at a time keeps a half-written pair from being used.
exec 9>"$out/.lock"
flock 9

umask 077
tmp=$(mktemp -d "$out/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A certificate that is missing, unreadable or about to expire is made again.
still_valid() {
  [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend 86400 >/dev/null 2>&1
}

made_ca=0
if [ ! -s "$out/ca.key" ] || ! still_valid "$out/ca.pem"; then
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 3650 -sha256 \
    -subj "/O=KAVRO Hub development/CN=KAVRO Hub development CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
  mv -f "$tmp/ca.key" "$out/ca.key"
  mv -f "$tmp/ca.pem" "$out/ca.pem"
  made_ca=1
fi

if [ "$made_ca" = 1 ] || [ ! -s "$out/server.key" ] || ! still_valid "$out/server.pem" \
   || ! openssl verify -CAfile "$out/ca.pem" "$out/server.pem" >/dev/null 2>&1; then
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/server.key" -out "$tmp/server.csr" \
    -subj "/O=KAVRO Hub development/CN=$host" 2>/dev/null
  cat >"$tmp/server.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:$host,DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
  openssl x509 -req -in "$tmp/server.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
    -CAcreateserial -CAserial "$tmp/ca.srl" -out "$tmp/server.pem" -days 825 -sha256 \
    -extfile "$tmp/server.ext" 2>/dev/null
  mv -f "$tmp/server.key" "$out/server.key"
  mv -f "$tmp/server.pem" "$out/server.pem"
fi

if [ ! -s "$out/trust.pem" ] || [ "$out/ca.pem" -nt "$out/trust.pem" ] \
   || ! grep -qF "$(sed -n 2p "$out/ca.pem")" "$out/trust.pem"; then
  if [ -r "$system_bundle" ]; then
    cat "$system_bundle" "$out/ca.pem" >"$tmp/trust.pem"
  else
    echo "dev-certs: $system_bundle is missing; trust.pem holds only the development CA" >&2
    cat "$out/ca.pem" >"$tmp/trust.pem"
  fi
  chmod 0644 "$tmp/trust.pem"
  mv -f "$tmp/trust.pem" "$out/trust.pem"
fi
chmod 0644 "$out/ca.pem" "$out/server.pem"
