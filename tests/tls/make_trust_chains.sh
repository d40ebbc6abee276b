#!/usr/bin/env bash
# Builds the chains of the trust tests with openssl alone:
# tests/tls/make_trust_chains.sh <folder>. Every file lands in <folder>.
# Keys are P-256 (quick to make; what is tested is the path, not the key).
#
#   trusted       self-signed CA "Trust Test Root" with key identifiers: the
#                 CA file (or the system root) the tests trust
#   trusted-leaf  an end entity under trusted for localhost (trusted-leaf.key)
#   other         an unrelated self-signed CA "Trust Test Other CA"
#
# A server's self-made path, without a single key identifier, for localhost
# and 127.0.0.1, in two sets: <set> "self" (the root "Trust Test Self Root")
# and "copy" (a root that copies trusted's name "Trust Test Root", with
# another key):
#   <set>-root        the self-signed root
#   <set>-int         a CA "Trust Test <Set> Int" under <set>-root
#   <set>-leaf        the end entity under <set>-int (<set>-leaf.key)
#   <set>-int-decoy-1 .. 4    self-issued CAs named like <set>-int, each
#                     with a key of its own and signed by yet another key
#   <set>-root-decoy-1 .. 4   the same, named like <set>-root
set -euo pipefail
export TZ=UTC
out=$1
mkdir -p "$out"
cd "$out"

O() { openssl "$@" 2>/dev/null; }
key() { O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

# The extension files: a CA and a server, with or without key identifiers.
printf '%s\n' "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" \
  "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >ca-ids.ext
printf '%s\n' "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" \
  "subjectKeyIdentifier=none" "authorityKeyIdentifier=none" >ca.ext
server_ext() {
  printf '%s\n' "basicConstraints=CA:false" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
    "subjectAltName=DNS:localhost,IP:127.0.0.1" "$@"
}
server_ext "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >server-ids.ext
server_ext "subjectKeyIdentifier=none" "authorityKeyIdentifier=none" >server.ext

# selfca SUBJECT KEY OUT EXTFILE: a self-signed CA.
selfca() {
  O req -x509 -new -key "$2" -subj "$1" -days 3650 -sha256 -extensions v3 \
    -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat "$4") -out "$3"
}
# sign SUBJECT KEY OUT ISSUER-CERT ISSUER-KEY EXTFILE
sign() {
  O req -new -key "$2" -subj "$1" -out "$3.csr" -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n')
  O x509 -req -in "$3.csr" -CA "$4" -CAkey "$5" -set_serial "0x$(openssl rand -hex 8)" -days 3650 -sha256 \
    -extfile "$6" -out "$3"
  rm -f "$3.csr"
}

key trusted.key
selfca "/O=Trust Test/CN=Trust Test Root" trusted.key trusted.pem ca-ids.ext
key trusted-leaf.key
sign "/O=Trust Test/CN=localhost" trusted-leaf.key trusted-leaf.pem trusted.pem trusted.key server-ids.ext
key other.key
selfca "/O=Trust Test/CN=Trust Test Other CA" other.key other.pem ca-ids.ext

# decoys NAME PREFIX: four self-issued CAs of the name, each signed by a key
# other than its own (through a self-signed stand-in of the name).
decoys() {
  key stand-in.key
  selfca "$1" stand-in.key stand-in.pem ca.ext
  for i in 1 2 3 4; do
    key "$2-$i.key"
    sign "$1" "$2-$i.key" "$2-$i.pem" stand-in.pem stand-in.key ca.ext
    rm -f "$2-$i.key"
  done
  rm -f stand-in.key stand-in.pem
}

# path SET ROOT-NAME INT-NAME
path() {
  key "$1-root.key"
  key "$1-int.key"
  key "$1-leaf.key"
  selfca "$2" "$1-root.key" "$1-root.pem" ca.ext
  sign "$3" "$1-int.key" "$1-int.pem" "$1-root.pem" "$1-root.key" ca.ext
  sign "/O=Trust Test/CN=localhost" "$1-leaf.key" "$1-leaf.pem" "$1-int.pem" "$1-int.key" server.ext
  decoys "$3" "$1-int-decoy"
  decoys "$2" "$1-root-decoy"
  rm -f "$1-root.key" "$1-int.key"
}
path self "/O=Trust Test/CN=Trust Test Self Root" "/O=Trust Test/CN=Trust Test Self Int"
path copy "/O=Trust Test/CN=Trust Test Root" "/O=Trust Test/CN=Trust Test Copy Int"
rm -f ./*.ext other.key
echo done
