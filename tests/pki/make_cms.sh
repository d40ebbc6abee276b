#!/usr/bin/env bash
# Makes the CMS messages the CMS tests read, in the folder given: signers
# and recipients (RSA, P-256, DSA), signed data from `openssl cms -sign`
# (with and without signed attributes, streamed with indefinite lengths and
# chunked content, RSASSA-PSS, a signer named by key identifier, two
# signers, a detached signature), enveloped data from `openssl cms -encrypt`
# (AES-256, AES-128 and DES-EDE3 for recipients by issuer and serial number
# and by key identifier, OAEP, streamed, and the key-agreement, KEK and
# password recipient kinds), then the messages openssl will not write
# (make_cms.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$1"
exec 2>/dev/null

cert() {  # name, key options...
  local name=$1
  shift
  openssl req -x509 "$@" -nodes -keyout "$name.key" -out "$name.pem" -subj "/CN=CMS $name/O=Example" -days 30 \
    -addext subjectKeyIdentifier=hash
}
cert rsa -newkey rsa:2048
cert rsa2 -newkey rsa:2048
cert ec -newkey ec -pkeyopt ec_paramgen_curve:P-256
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -pkeyopt dsa_paramgen_q_bits:256 -out dsa.param
openssl genpkey -paramfile dsa.param -out dsa.key
openssl req -x509 -new -key dsa.key -out dsa.pem -subj "/CN=CMS dsa/O=Example" -days 30 -sha256
for k in rsa rsa2; do openssl rsa -in $k.key -traditional -outform DER -out $k.pkcs1.der; done

printf 'hello CMS' > small.bin
head -c 65536 /dev/urandom > c65536.bin
head -c 65537 /dev/urandom > c65537.bin

sign() {  # output, options...
  local out=$1
  shift
  openssl cms -sign -nodetach -binary -outform DER -out "$out" "$@"
}
sign s_rsa.der -in small.bin -signer rsa.pem -inkey rsa.key
sign s_rsa_noattr.der -in small.bin -signer rsa.pem -inkey rsa.key -noattr
sign s_ec.der -in small.bin -signer ec.pem -inkey ec.key
sign s_ec_noattr.der -in small.bin -signer ec.pem -inkey ec.key -noattr
for n in 65536 65537; do
  sign s_rsa_$n.der -in c$n.bin -signer rsa.pem -inkey rsa.key
  sign s_rsa_stream_$n.der -in c$n.bin -signer rsa.pem -inkey rsa.key -stream
  sign s_ec_stream_noattr_$n.der -in c$n.bin -signer ec.pem -inkey ec.key -stream -noattr
done
sign s_ec_stream_small.der -in small.bin -signer ec.pem -inkey ec.key -stream
sign s_rsa_pss.der -in small.bin -signer rsa.pem -inkey rsa.key -keyopt rsa_padding_mode:pss -md sha256
sign s_dsa.der -in small.bin -signer dsa.pem -inkey dsa.key -md sha256
sign s_keyid.der -in small.bin -signer rsa.pem -inkey rsa.key -keyid
sign s_two.der -in small.bin -signer rsa2.pem -inkey rsa2.key -signer ec.pem -inkey ec.key
openssl cms -sign -binary -outform DER -in small.bin -signer rsa.pem -inkey rsa.key -out s_detached.der

for c in aes256 aes128 des3; do
  openssl cms -encrypt -binary -outform DER -in small.bin -$c -out e_${c}_serial.der rsa.pem
  openssl cms -encrypt -binary -outform DER -in c65537.bin -$c -keyid -out e_${c}_keyid.der rsa.pem
done
openssl cms -encrypt -binary -outform DER -in c65537.bin -aes256 -stream -out e_stream.der rsa.pem
openssl cms -encrypt -binary -outform DER -in small.bin -aes256 -stream -out e_stream_small.der rsa.pem
openssl cms -encrypt -binary -outform DER -in small.bin -aes256 -keyid -out e_keyid_small.der rsa.pem
openssl cms -encrypt -binary -outform DER -in small.bin -aes128 -recip rsa.pem -keyopt rsa_padding_mode:oaep \
  -keyopt rsa_oaep_md:sha256 -out e_oaep.der
openssl cms -encrypt -binary -outform DER -in small.bin -aes128 -recip rsa.pem -keyopt rsa_padding_mode:oaep \
  -out e_oaep_sha1.der
openssl cms -encrypt -binary -outform DER -in small.bin -aes128 -out e_two.der rsa2.pem rsa.pem
openssl cms -encrypt -binary -outform DER -in small.bin -aes128 -keyid -recip ec.pem -out e_kari.der
openssl cms -encrypt -binary -outform DER -in small.bin -aes128 -recip ec.pem -recip rsa.pem -out e_mixed.der
openssl cms -encrypt -binary -outform DER -in small.bin -aes128 -secretkey 000102030405060708090a0b0c0d0e0f \
  -secretkeyid 0a0b0c -out e_kekri.der
openssl cms -encrypt -binary -outform DER -in small.bin -aes128 -pwri_password s3cret -out e_pwri.der

"${PYTHON:-/usr/bin/python3}" "$here/make_cms.py" .
