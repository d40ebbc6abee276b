#!/usr/bin/env bash
# Certificates and keys for the TLS tests, made with openssl.
#
#   tests/server/tls_certs.sh DIR   writes into DIR (created fresh):
#     ca.pem ca.key            the test CA (RSA 2048, "zq test CA")
#     other-ca.pem             an unrelated CA nobody trusts
#     server-rsa.pem/.key      RSA 2048 server certificate of the test CA
#     server-ec.pem/.key       P-256 server certificate of the test CA
#       (both name DNS:localhost and IP:127.0.0.1, serverAuth only)
#     wronghost.pem/.key       a server certificate naming only
#                              DNS:elsewhere.invalid
#     expired.pem/.key         a server certificate that expired (made a
#                              year in the past with faketime)
#     untrusted.pem/.key       a server certificate of other-ca
#     leafca.pem               an end-entity certificate (CA:FALSE) of the
#                              test CA, and leafca-server.pem/.key a server
#                              certificate it signed: a leaf acting as CA
#     leafca-chain.pem         leafca-server.pem then leafca.pem
#     clientonly.pem/.key      a certificate of the test CA for clientAuth
#                              only, naming localhost and 127.0.0.1
#     inter.pem/.key           an intermediate CA of the test CA, and
#                              inter-server.pem/.key a server certificate it
#                              issued
#     kenc.pem                 a server certificate whose key usage lacks
#                              digitalSignature
#     cnonly.pem               a server certificate naming cnonly.test in
#                              its common name only (no subjectAltName)
#     sanwins.pem              CN=cn.test with subjectAltName DNS:san.test
#     selfsigned.pem/.key      a self-signed server certificate naming
#                              localhost and 127.0.0.1
#     crldp.pem                a server certificate naming a revocation
#                              list at http://127.0.0.1:9/zq-test.crl
#     nc-outside.pem/.key      a server certificate naming localhost and
#                              127.0.0.1 under an intermediate of the test
#                              CA whose name constraints permit only
#                              good.test and 10.0.0.0/8; nc-outside-chain.pem
#                              is it and that intermediate
#     nc-inside.pem/.key       the same under an intermediate that permits
#                              localhost and 127.0.0.1/32 (and excludes
#                              127.0.0.2); nc-inside-chain.pem with it
#     roll-server.pem/.key     a server certificate naming localhost and
#                              127.0.0.1 under a key rollover of the test
#                              CA's intermediate "zq rollover CA":
#                              roll-old.pem (key A, issued by the test CA)
#                              and roll-new.pem (the same name, key B,
#                              signed by A); roll-server-chain.pem is the
#                              server certificate, roll-new and roll-old,
#                              roll-server-swapped-chain.pem the same with
#                              roll-old before roll-new
#     cross-root.pem           a root "zq cross root" (not the test CA);
#                              cross-root-x.pem its name and key certified
#                              by other-ca (a cross-certificate);
#                              cross-server-chain.pem a server certificate
#                              (cross-server.key) under cross-int.pem, a CA
#                              under cross-root, then cross-int and
#                              cross-root-x
#     link-old.pem, link-new.pem   two self-signed roots "zq link root", the
#                              old and the new key; link.pem the new key
#                              certified by the old (the rollover's link
#                              certificate); link-server-chain.pem a server
#                              certificate (link-server.key) under
#                              link-int.pem (a CA under the new key), then
#                              link-int and link
#     deep-server-chain.pem    a server certificate (deep-server.key) of the
#                              test CA through 33 intermediates (P-256),
#                              nearest first
#     client-rsa.pem/.key      client certificate (RSA) "CN=zqx509"
#     client-ec.pem/.key       client certificate (P-256) "CN=zqx509"
#     client-rsa-enc.key       client-rsa.key encrypted with "keypass"
#     dh.pem                   the RFC 7919 ffdhe2048 group
# Keys are PKCS#8 PEM. Everything is valid for 30 days from now.
set -euo pipefail

dir=${1:-}
[ -n "$dir" ] || { echo "usage: $0 DIR" >&2; exit 2; }
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

key() { # name kind
  if [ "$2" = ec ]; then
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  else
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  fi
}

ca() { # name subject
  key "$1" rsa
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -days 30 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# leaf NAME KIND SUBJECT ISSUER EXTENSIONS [DATE-OFFSET]
leaf() {
  key "$1" "$2"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
  printf '%b\n' "$5" >"$1.ext"
  local sign=(openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial
              -out "$1.pem" -days 30 -extfile "$1.ext")
  if [ -n "${6:-}" ]; then
    faketime -f "$6" "${sign[@]}" 2>/dev/null
  else
    "${sign[@]}" 2>/dev/null
  fi
  rm -f "$1.csr" "$1.ext"
}

server_ext='basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1'
client_ext='basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth'

ca ca "/O=zq tests/CN=zq test CA"
ca other-ca "/O=zq tests/CN=zq other CA"
leaf server-rsa rsa "/O=zq tests/CN=localhost" ca "$server_ext"
leaf server-ec ec "/O=zq tests/CN=localhost" ca "$server_ext"
leaf wronghost rsa "/O=zq tests/CN=elsewhere.invalid" ca \
  'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:elsewhere.invalid'
leaf expired rsa "/O=zq tests/CN=localhost" ca "$server_ext" "-400d"
leaf untrusted rsa "/O=zq tests/CN=localhost" other-ca "$server_ext"
leaf leafca rsa "/O=zq tests/CN=zq leaf" ca 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyCertSign'
leaf leafca-server rsa "/O=zq tests/CN=localhost" leafca "$server_ext"
cat leafca-server.pem leafca.pem >leafca-chain.pem
leaf clientonly rsa "/O=zq tests/CN=localhost" ca \
  'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1'
leaf inter rsa "/O=zq tests/CN=zq intermediate CA" ca \
  'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign'
leaf inter-server rsa "/O=zq tests/CN=localhost" inter "$server_ext"
leaf kenc rsa "/O=zq tests/CN=localhost" ca \
  'basicConstraints=CA:FALSE\nkeyUsage=keyEncipherment\nsubjectAltName=DNS:localhost'
leaf cnonly rsa "/O=zq tests/CN=cnonly.test" ca 'basicConstraints=CA:FALSE'
leaf sanwins rsa "/O=zq tests/CN=cn.test" ca 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:san.test'
leaf crldp rsa "/O=zq tests/CN=localhost" ca \
  "$server_ext\ncrlDistributionPoints=URI:http://127.0.0.1:9/zq-test.crl"
key selfsigned rsa
openssl req -new -x509 -key selfsigned.key -out selfsigned.pem -days 30 -subj "/O=zq tests/CN=localhost" \
  -addext "basicConstraints=CA:FALSE" -addext "keyUsage=digitalSignature,keyEncipherment" \
  -addext "extendedKeyUsage=serverAuth" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
leaf nc-outside-ca rsa "/O=zq tests/CN=zq constrained CA" ca \
  'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nnameConstraints=critical,permitted;DNS:good.test,permitted;IP:10.0.0.0/255.0.0.0'
leaf nc-outside rsa "/O=zq tests/CN=localhost" nc-outside-ca "$server_ext"
cat nc-outside.pem nc-outside-ca.pem >nc-outside-chain.pem
leaf nc-inside-ca rsa "/O=zq tests/CN=zq constrained CA" ca \
  'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nnameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,excluded;IP:127.0.0.2/255.255.255.255'
leaf nc-inside rsa "/O=zq tests/CN=localhost" nc-inside-ca "$server_ext"
cat nc-inside.pem nc-inside-ca.pem >nc-inside-chain.pem
rollover_ext='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
leaf roll-old rsa "/O=zq tests/CN=zq rollover CA" ca "$rollover_ext"
leaf roll-new rsa "/O=zq tests/CN=zq rollover CA" roll-old "$rollover_ext"
leaf roll-server rsa "/O=zq tests/CN=localhost" roll-new "$server_ext"
cat roll-server.pem roll-new.pem roll-old.pem >roll-server-chain.pem
cat roll-server.pem roll-old.pem roll-new.pem >roll-server-swapped-chain.pem
# selfroot NAME SUBJECT KEY: a self-signed root with the key KEY.key.
selfroot() {
  openssl req -new -x509 -key "$3.key" -out "$1.pem" -days 30 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
# certify NAME SUBJECT KEY ISSUER ISSUER-KEY: the subject and KEY.key
# certified by ISSUER (a CA certificate with the key of a root's).
certify() {
  openssl req -new -key "$3.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf '%b\n' "$rollover_ext" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$5.key" -CAcreateserial -out "$1.pem" -days 30 \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
key cross-root rsa
selfroot cross-root "/O=zq tests/CN=zq cross root" cross-root
certify cross-root-x "/O=zq tests/CN=zq cross root" cross-root other-ca other-ca
leaf cross-int rsa "/O=zq tests/CN=zq cross intermediate" cross-root "$rollover_ext"
leaf cross-server rsa "/O=zq tests/CN=localhost" cross-int "$server_ext"
cat cross-server.pem cross-int.pem cross-root-x.pem >cross-server-chain.pem
key link-old rsa
key link-new rsa
selfroot link-old "/O=zq tests/CN=zq link root" link-old
selfroot link-new "/O=zq tests/CN=zq link root" link-new
certify link "/O=zq tests/CN=zq link root" link-new link-old link-old
leaf link-int rsa "/O=zq tests/CN=zq link intermediate" link-new "$rollover_ext"
leaf link-server rsa "/O=zq tests/CN=localhost" link-int "$server_ext"
cat link-server.pem link-int.pem link.pem >link-server-chain.pem
prev=ca
deep_ext='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign'
for i in $(seq 1 33); do
  leaf "deep-$i" ec "/O=zq tests/CN=zq deep CA $i" "$prev" "$deep_ext"
  prev=deep-$i
done
leaf deep-server rsa "/O=zq tests/CN=localhost" deep-33 "$server_ext"
cp deep-server.pem deep-server-chain.pem
for i in $(seq 33 -1 1); do cat "deep-$i.pem" >>deep-server-chain.pem; rm -f "deep-$i.key"; done
leaf client-rsa rsa "/O=zq tests/CN=zqx509" ca "$client_ext"
leaf client-ec ec "/O=zq tests/CN=zqx509" ca "$client_ext"
openssl pkcs8 -topk8 -in client-rsa.key -out client-rsa-enc.key -v2 aes-256-cbc -passout pass:keypass 2>/dev/null
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem 2>/dev/null
rm -f ./*.srl
