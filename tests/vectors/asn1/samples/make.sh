#!/usr/bin/env bash
# Makes sample structures with openssl (and a CRL with python3-cryptography)
# in the folder given, for the test that reads them with the library's
# descriptions: a CA certificate carrying most X.509 extensions and an
# RSASSA-PSS signature, a CRL with entry extensions, CMS signed data and
# enveloped data for all four kinds of recipient, PKCS#8 keys (plain and
# PBES2-encrypted), SEC 1 and PKCS#1 keys, and two PKCS#12 files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$1"
exec 2>/dev/null
echo "hello CMS" > msg.txt
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=Test CA/O=Example" -days 3 \
  -config "$here/ext.cnf" -extensions ext -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32
openssl x509 -in ca.pem -outform DER -out ca.der
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem \
  -subj "/CN=EC Recipient" -days 3 -addext subjectKeyIdentifier=hash
python3 "$here/crl.py" .
openssl cms -encrypt -in msg.txt -recip ca.pem -aes256 -outform DER -out env_ktri.der
openssl cms -encrypt -in msg.txt -recip ca.pem -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 \
  -outform DER -out env_oaep.der
openssl cms -encrypt -in msg.txt -recip ec.pem -keyid -outform DER -out env_kari.der
openssl cms -encrypt -in msg.txt -secretkey 000102030405060708090a0b0c0d0e0f -secretkeyid 0a0b0c \
  -outform DER -out env_kekri.der
openssl cms -encrypt -in msg.txt -pwri_password s3cret -aes128 -outform DER -out env_pwri.der
openssl cms -sign -in msg.txt -signer ca.pem -inkey ca.key -nodetach -outform DER -out signed.der
openssl pkcs8 -topk8 -in ca.key -v2 aes-256-cbc -v2prf hmacWithSHA256 -passout pass:pw -outform DER -out rsa_enc.p8
openssl pkcs8 -topk8 -in ca.key -nocrypt -outform DER -out rsa.p8
openssl rsa -in ca.key -traditional -outform DER -out rsa_pkcs1.der
openssl rsa -in ca.key -pubout -outform DER -out rsa_spki.der
openssl pkcs8 -topk8 -in ec.key -nocrypt -outform DER -out ec.p8
openssl ec -in ec.key -outform DER -out ec_sec1.der
openssl ec -in ec.key -pubout -outform DER -out ec_spki.der
openssl genpkey -algorithm ed25519 -outform DER -out ed.p8
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsap.pem
openssl genpkey -paramfile dsap.pem -out dsa.pem
openssl pkcs8 -topk8 -in dsa.pem -nocrypt -outform DER -out dsa.p8
openssl dsa -in dsa.pem -outform DER -out dsa_pkcs1.der
openssl pkcs12 -export -in ca.pem -inkey ca.key -passout pass:pw -certpbe NONE -keypbe PBE-SHA1-3DES \
  -macalg sha256 -out plain_certs.p12
openssl pkcs12 -export -in ca.pem -inkey ca.key -passout pass:pw -out pbes2.p12
