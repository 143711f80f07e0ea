#!/usr/bin/env bash
# Makes throwaway TLS files with the openssl command line, for local runs and tests (never for
# production: the CA key lies beside the certificates).
#
# Usage: scripts/tls-certs.sh DIR [NAME]   (NAME: the services' name, default upstream.test)
# Writes into DIR (keys mode 600, certificates 644):
#   ca.pem ca.key                 the CA the agent trusts (tls.ca_file)
#   server.pem server.key         the services' certificate for NAME (DNS NAME and IP 127.0.0.1)
#   client.pem client.key         a client certificate from the same CA (tls.cert_file/key_file)
#   rogue-ca.pem rogue-ca.key     another CA
#   rogue.pem rogue.key           a certificate for NAME from the other CA
#   other-name.pem other-name.key a certificate from the right CA for another name (other.test)
set -euo pipefail
dir=${1:?usage: scripts/tls-certs.sh DIR [NAME]}
name=${2:-upstream.test}
mkdir -p "$dir"
cd "$dir"
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# ca STEM SUBJECT
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# leaf STEM CA-STEM COMMON-NAME EXTENSIONS...
leaf() {
  local stem=$1 ca=$2 cn=$3
  shift 3
  key "$stem.key"
  openssl req -new -key "$stem.key" -subj "/CN=$cn" -out "$stem.csr"
  printf '%s\n' "$@" >"$stem.ext"
  openssl x509 -req -in "$stem.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 30 \
    -extfile "$stem.ext" -out "$stem.pem" 2>/dev/null
  rm -f "$stem.csr" "$stem.ext"
}

ca ca "agent upstream test CA"
ca rogue-ca "rogue test CA"
leaf server ca "$name" "subjectAltName=DNS:$name,IP:127.0.0.1" "extendedKeyUsage=serverAuth"
leaf client ca "agent" "extendedKeyUsage=clientAuth"
leaf rogue rogue-ca "$name" "subjectAltName=DNS:$name,IP:127.0.0.1" "extendedKeyUsage=serverAuth"
leaf other-name ca "other.test" "subjectAltName=DNS:other.test" "extendedKeyUsage=serverAuth"
rm -f ./*.srl
chmod 644 ./*.pem
