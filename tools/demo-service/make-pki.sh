#!/usr/bin/env bash
# Makes the demo's own certificate authority and a server certificate for localhost,
# 127.0.0.1 and ::1, signed by it. The launcher of the local profile trusts only this CA;
# nothing is added to the system's trust store.
# Usage: make-pki.sh <CA file>   (the CA's key and the server's files go beside it)
# Keeps existing files while they verify and stay valid for at least another day.
set -euo pipefail
if [[ $# -ne 1 ]]; then
    echo "usage: $0 <path of ca.pem>" >&2
    exit 2
fi
ca_file=$1
dir=$(dirname "$ca_file")
mkdir -p "$dir"
cd "$dir"
ca=$(basename "$ca_file")

if [[ -s "$ca" && -s ca.key && -s server.pem && -s server.key ]] &&
    openssl verify -CAfile "$ca" server.pem >/dev/null 2>&1 &&
    openssl x509 -in server.pem -noout -checkend 86400 >/dev/null 2>&1 &&
    openssl x509 -in "$ca" -noout -checkend 86400 >/dev/null 2>&1; then
    exit 0
fi

umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/ca.key" -out "$work/ca.pem" -days 3650 -sha256 \
    -subj "/O=Larkspire demo/CN=Larkspire demo CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/server.key" -out "$work/server.csr" \
    -subj "/O=Larkspire demo/CN=localhost" 2>/dev/null

cat >"$work/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
EXT
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/server.pem" -days 825 -sha256 \
    -extfile "$work/server.ext" 2>/dev/null

openssl verify -CAfile "$work/ca.pem" "$work/server.pem" >/dev/null
# Certificates are public; the keys stay readable by their owner only.
chmod 644 "$work/ca.pem" "$work/server.pem"
mv "$work/ca.key" "$work/server.key" "$work/server.pem" .
mv "$work/ca.pem" "$ca"
echo "Made the demo CA $dir/$ca and a server certificate for localhost."
