#!/usr/bin/env bash
# Makes the development code-signing material of the Linux build in OUTDIR:
#   root.key, root.pem                     the signing root that the Linux stand-ins of spctl,
#                                          pkgutil and codesign trust (their only trust anchor)
#   installer.key, installer.pem           "Developer ID Installer: KAVRO Labs (TEAM)"
#   application.key, application.pem       "Developer ID Application: KAVRO Labs (TEAM)"
#   other-installer.*, other-application.* the same kinds for "Other Maker (OTHRTEAM99)"
#   rogue-root.*, rogue-installer.*,       a root nobody trusts, and leaves under it that copy our
#   rogue-application.*                    own names: signatures that must be refused
# TEAM is the team identifier the Hub is built to expect. Files that already exist, are still
# valid and name TEAM are kept, so repeated configure runs keep the same root. The keys are
# development material for tests and demo packages only; they must never be committed or shipped.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 OUTDIR TEAM" >&2
  exit 2
fi
out=$1
team=$2
other_team=OTHRTEAM99

command -v openssl >/dev/null || { echo "dev-signing-certs: openssl is not installed" >&2; exit 1; }
mkdir -p "$out"
chmod 0700 "$out"
exec 9>"$out/.lock"
flock 9

umask 077
tmp=$(mktemp -d "$out/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

still_valid() {
  [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend 86400 >/dev/null 2>&1
}

# make_root NAME COMMON_NAME
make_root() {
  local name=$1 cn=$2
  if [ -s "$out/$name.key" ] && still_valid "$out/$name.pem"; then return 1; fi
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/$name.key" -out "$tmp/$name.pem" -days 3650 -sha256 \
    -subj "/O=KAVRO Hub development/CN=$cn" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
  mv -f "$tmp/$name.key" "$out/$name.key"
  mv -f "$tmp/$name.pem" "$out/$name.pem"
  return 0
}

# make_leaf NAME ROOT KIND HOLDER TEAM FORCE
make_leaf() {
  local name=$1 root=$2 kind=$3 holder=$4 leaf_team=$5 force=$6
  local cn="Developer ID $kind: $holder ($leaf_team)"
  if [ "$force" = 0 ] && [ -s "$out/$name.key" ] && still_valid "$out/$name.pem" \
     && openssl verify -CAfile "$out/$root.pem" "$out/$name.pem" >/dev/null 2>&1 \
     && openssl x509 -in "$out/$name.pem" -noout -subject -nameopt RFC2253 | grep -qF "CN=$cn"; then
    return
  fi
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/$name.key" -out "$tmp/$name.csr" \
    -subj "/C=US/O=$holder/OU=$leaf_team/CN=$cn" 2>/dev/null
  cat >"$tmp/$name.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
  openssl x509 -req -in "$tmp/$name.csr" -CA "$out/$root.pem" -CAkey "$out/$root.key" \
    -CAcreateserial -CAserial "$tmp/$root.srl" -out "$tmp/$name.pem" -days 1825 -sha256 \
    -extfile "$tmp/$name.ext" 2>/dev/null
  mv -f "$tmp/$name.key" "$out/$name.key"
  mv -f "$tmp/$name.pem" "$out/$name.pem"
}

new_root=0
make_root root "KAVRO Hub Development Signing Root" && new_root=1
make_leaf installer root Installer "KAVRO Labs" "$team" $new_root
make_leaf application root Application "KAVRO Labs" "$team" $new_root
make_leaf other-installer root Installer "Other Maker" "$other_team" $new_root
make_leaf other-application root Application "Other Maker" "$other_team" $new_root

new_rogue=0
make_root rogue-root "KAVRO Hub Development Signing Root" && new_rogue=1
make_leaf rogue-installer rogue-root Installer "KAVRO Labs" "$team" $new_rogue
make_leaf rogue-application rogue-root Application "KAVRO Labs" "$team" $new_rogue

chmod 0644 "$out"/*.pem
chmod 0755 "$out"
