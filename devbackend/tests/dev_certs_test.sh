#!/usr/bin/env bash
# The certificate script makes a usable chain once and keeps it on later runs.
set -euo pipefail
script=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

bash "$script" "$out/certs"
for f in ca.key ca.pem server.key server.pem trust.pem; do
  [ -s "$out/certs/$f" ] || { echo "missing $f"; exit 1; }
done
[ "$(stat -c %a "$out/certs/server.key")" = 600 ] || { echo "server.key is not private"; exit 1; }
openssl verify -CAfile "$out/certs/ca.pem" "$out/certs/server.pem"
openssl x509 -in "$out/certs/server.pem" -noout -ext subjectAltName \
  | grep -q 'DNS:api.kavrohub.test, DNS:localhost, IP Address:127.0.0.1'
# trust.pem ends with the development CA, after the system bundle.
[ "$(tail -n "$(wc -l <"$out/certs/ca.pem")" "$out/certs/trust.pem")" = "$(cat "$out/certs/ca.pem")" ]

before=$(sha256sum "$out"/certs/*.pem "$out"/certs/*.key)
bash "$script" "$out/certs"
[ "$before" = "$(sha256sum "$out"/certs/*.pem "$out"/certs/*.key)" ] || { echo "a second run changed the files"; exit 1; }

# A lost server key is made again and signed by the kept authority.
rm "$out/certs/server.key"
bash "$script" "$out/certs"
openssl verify -CAfile "$out/certs/ca.pem" "$out/certs/server.pem"
echo "dev-certs ok"
