#!/usr/bin/env bash
# Builds the files the storage tests read, with openssl and Python's
# standard library: tests/pki/make_storage_fixtures.sh <folder>.
#
#   ca.pem / leaf.pem      RSA CA (rsa3072.pem) and its end entity (rsa2048.pem)
#   leaf.key / leaf.pub    the end entity's key and its public half
#   ec.key / ec.pem        P-256 key and its self-signed certificate
#   ca.crl                 a CRL of the CA revoking one serial
#   p12/<form>.p12         `openssl pkcs12 -export` of leaf.pem with its key and
#                          ca.pem, password "secret": default, legacy, 3des,
#                          nomac, sha512, iter1000, evil (friendly name
#                          "../../evil"), ec (ec.key and ec.pem), nokeys,
#                          emptypass (password ""), fuzz and fuzznomac (one
#                          iteration, with and without MAC)
#   wallet/v6/cwallet.sso  auto-login wallet, header version "6", variant "A"
#   wallet/v8/cwallet.sso  version "8", bound to this host and user
#   wallet/bang/cwallet.sso  variant "!" header before ec.p12
#   wallet/*.secret        the wallets' passwords as hex (for the tests)
set -euo pipefail
export TZ=UTC
out=$1
keys=$(cd "$(dirname "$0")/../vectors/keys" && pwd)
mkdir -p "$out/p12" "$out/wallet/v6" "$out/wallet/v8" "$out/wallet/bang"
cd "$out"

O() { openssl "$@" 2>/dev/null; }

cp "$keys/rsa2048.pem" leaf.key
cp "$keys/rsa3072.pem" ca.key
printf '[req]\ndistinguished_name=dn\n[dn]\n[v3ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' >req.cnf
O req -x509 -new -key ca.key -subj "/O=Storage Test/CN=Storage Test CA" -days 3650 -sha256 \
  -config req.cnf -extensions v3ca -set_serial 1 -out ca.pem
O req -new -key leaf.key -subj "/O=Storage Test/CN=storage.test" -out leaf.csr
O x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3650 -sha256 -out leaf.pem
O pkey -in leaf.key -pubout -out leaf.pub
O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key
O req -x509 -new -key ec.key -subj "/CN=Storage Test EC" -days 3650 -sha256 -config req.cnf -set_serial 3 \
  -out ec.pem

# A CRL of the CA (openssl ca needs its small database).
mkdir -p ca
: >ca/index.txt
echo 01 >ca/crlnumber
printf '[ca]\ndefault_ca=c\n[c]\ndatabase=ca/index.txt\ncrlnumber=ca/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n' >ca.cnf
O ca -config ca.cnf -revoke leaf.pem -keyfile ca.key -cert ca.pem -crl_reason keyCompromise
O ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca.crl

# The PKCS#12 forms.
P() {
  local name=$1
  shift
  O pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -name "storage leaf" "$@" -out "p12/$name.p12"
}
P default -passout pass:secret
P legacy -legacy -passout pass:secret
P 3des -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -passout pass:secret
P nomac -nomac -passout pass:secret
P sha512 -macalg sha512 -passout pass:secret
P iter1000 -iter 1000 -passout pass:secret
P emptypass -passout pass:
P fuzz -iter 1 -nomaciter -passout pass:secret
P fuzznomac -iter 1 -nomac -passout pass:secret
O pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -name "../../evil" -caname "." \
  -passout pass:secret -out p12/evil.p12
O pkcs12 -export -inkey ec.key -in ec.pem -name "ec key" -passout pass:secret -out p12/ec.p12
O pkcs12 -export -nokeys -in leaf.pem -certfile ca.pem -passout pass:secret -out p12/nokeys.p12

# Auto-login wallets. header <version> <des key hex> <secret>: the 13 header
# bytes and the "A" variant's two hex texts.
header() {
  local version=$1 key=$2 secret=$3
  printf '\xa1\xf8\x4e%s\x00\x00\x00\x06\x00\x00\x00A5' "$version"
  printf '%s' "$key"
  printf '%s' "$secret" | openssl enc -des-cbc -provider legacy -provider default -K "$key" \
    -iv 0000000000000000 | od -An -v -tx1 | tr -d ' \n'
}
deskey=0123456789ABCDEF

secret6=AutoLoginWallet6
O pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -name "wallet leaf" -passout "pass:$secret6" \
  -out wallet/v6.p12
{ header 6 "$deskey" "$secret6"; cat wallet/v6.p12; } >wallet/v6/cwallet.sso
printf '%s' "$secret6" | od -An -v -tx1 | tr -d ' \n' >wallet/v6.secret

# Version 8: the password is derived from the secret, this host and this
# user; a secret is chosen whose password holds no line break, so that
# openssl can take it from a file. PBES2 and no MAC: the password's bytes
# are used as they are.
read -r secret8 password8 < <(python3 - <<'EOF'
import getpass, hashlib, hmac, os, pwd, socket
host = socket.gethostname()
host = host.split('.')[0] if '.' in host else host.split('\\')[0]
try:
    user = pwd.getpwuid(os.geteuid()).pw_name
except KeyError:
    user = os.environ.get('USER') or os.environ.get('LOGNAME') or ''
for i in range(10000):
    secret = b'AutoLoginWlt%04d' % i
    mac = hmac.new((host + user).encode(), secret, hashlib.sha1).digest()[:16]
    pw = bytes((b + 0x81) & 0xFF if b >= 0x80 else b + 1 for b in mac)
    if b'\n' not in pw and b'\r' not in pw:
        print(secret.decode(), pw.hex())
        break
EOF
)
python3 -c "import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))" "$password8" >wallet/v8.pass
O pkcs12 -export -nomac -inkey ec.key -in ec.pem -name "wallet ec" -passout file:wallet/v8.pass -out wallet/v8.p12
{ header 8 "$deskey" "$secret8"; cat wallet/v8.p12; } >wallet/v8/cwallet.sso
printf '%s' "$password8" >wallet/v8.secret

{ printf '\xa1\xf8\x4e6\x00\x00\x00\x06\x00\x00\x00!\x06'; head -c 32 /dev/urandom; cat p12/ec.p12; } \
  >wallet/bang/cwallet.sso
rm -f leaf.csr
