#!/usr/bin/env bash
# Builds the certificate chains the certificate tests check, with openssl
# alone: tests/pki/make_chains.sh <folder>. Every file lands in <folder>.
#
#   root        RSA-2048 self-signed CA (keyCertSign, cRLSign)
#   int         CA under root, pathlen:0, policy .1, CRL point root.crl
#   leaf        end entity under int (serverAuth, SAN, policy .1, CRL point int.crl)
#   sub/leafsub CA under int (breaks int's pathlen:0) and its end entity
#   nobc/leafnobc  CA without basicConstraints and its end entity
#   noku/leafnoku  CA whose keyUsage lacks keyCertSign and its end entity
#   leafcrit    end entity with a critical extension nobody knows
#   leaffresh   end entity with a critical freshest-CRL extension
#   leafsha1, leafmd5   end entities signed with SHA-1 and MD5
#   leafpolicy  end entity with critical policies the issuer does not list
#   leafexpired, leaffuture   validity in the past and in the future
#   leafrev     end entity revoked by int.crl (keyCompromise)
#   leafedge    validity 2030-01-01 00:00:00 to 2030-06-30 00:00:00 UTC
#   ecroot/ecint/ecleaf   P-256 and P-384 chain (ECDSA with SHA-256/384)
#   edroot/edleaf         Ed25519 chain
#   dsaroot/dsaleaf       DSA-2048 chain (DSA with SHA-256)
#   pssleaf     end entity signed by root with RSASSA-PSS (SHA-256, salt 32)
#   int.crl, root.crl     CRLs made by `openssl ca -gencrl`
#   nc          CA under root, critical nameConstraints: permitted DNS
#               good.test and IP 127.0.0.0/8, excluded DNS bad.good.test
#               and IP 127.9.0.0/16
#   ncsoft      the same constraints, not critical
#   ncsub       CA under nc (no constraints of its own)
#   ncdir       CA under root, permitted directory C=US, O=Chain Test, OU=Allowed
#   nc-in, nc-out, nc-excl, nc-ip-out, nc-ip-excl, nc-cn-out, nc-cn-in
#               end entities under nc (SAN inside, outside, excluded; an IP
#               outside or excluded; no SAN, CN outside or inside)
#   ncsoft-in, ncsoft-out    end entities under ncsoft
#   ncsub-in, ncsub-out      end entities under ncsub
#   ncdir-in, ncdir-out      end entities under ncdir (subject inside, outside)
#   roll-a      CA "Chain Test Roll" under root (key rolla, pathlen:0)
#   roll-b      the same name with another key (rollb), signed by roll-a's key:
#               a key rollover (self-issued, not self-signed; pathlen:0)
#   roll-leaf   end entity under roll-b; roll-leaf-noaki the same without an
#               authority key identifier (only the signature tells its
#               issuer from roll-a)
#   roll-x      "Chain Test Roll" again, a third key, under root; roll-a-leaf
#               an end entity under roll-a (two issuers of one name)
#   cycle-1, cycle-2   "Chain Test Cycle" with keys c1 and c2, each signed by
#               the other's key; cycle-leaf under cycle-1
#   ncroll-a, ncroll-b   a rollover under nc (ncroll-b carries a DNS name
#               outside nc's subtrees: self-issued, it is exempt);
#               ncroll-in, ncroll-out   end entities under ncroll-b
#   ncem/ncemc  CAs under root permitting email nc.test (not critical,
#               critical); ncemd ".nc.test", ncemm the mailbox a@nc.test;
#               ncemx/ncemxs excluding evil.test (critical, not critical)
#   ncuh/ncud   CAs permitting URI hosts nc.test (critical) and .nc.test
#               (not critical); ncux excluding URI .evil.test
#   ncem-*, ncuh-*, ...  end entities under those (see the table of
#               test_cert_chains.cpp for what each carries)
#   leafdp3     end entity with three distribution points (a.crl, b.crl, c.crl)
#   int-idp-c.crl    int's CRL whose issuing distribution point names c.crl
#   int-idp-user.crl int's CRL for end entities only (no point name)
#   int-idp-ca.crl   int's CRL for CA certificates only
#   leafreasons end entity whose revocation is split by reason: x.crl for
#               keyCompromise, y.crl for every other reason
#   leafsplit   the same points the other way round: y.crl first
#   leafnoreasons, leafunusedreason   one point (int.crl) whose reasons
#               field names no reason: empty, or the unused bit alone
#   leafindirect   a point (ind.crl) whose lists root issues (cRLIssuer)
#   leafcrlissuer  a point named only by its CRL issuer (root)
#   leafrelative   a point named relative to its CRL issuer (CN=CRL One)
#   root-x      root's name and key certified by another root (xother, not
#               trusted by the tests): a cross-certificate; root-x-expired
#               the same, expired
#   int-expired an expired copy of int (same name and key, same issuer)
#   linkroot-old, linkroot-new   two self-signed roots of one name
#               ("Chain Test Link Root"), the old and the new key; link the
#               new key certified by the old one (a rollover link
#               certificate); linkint a CA under the new key, link-leaf an
#               end entity under linkint
#   decoys-int-3072   190 self-issued certificates with int's name, random
#               RSA-3072 keys with 3000-bit exponents and random subject key
#               identifiers (make_decoys.py); decoys-int-16384 4 such with
#               RSA-16384 keys and 16000-bit exponents
#   decoy-leaf  end entity issued by "Chain Test Decoy" without an authority
#               key identifier, with a random RSA-3072-sized signature;
#               decoys-3072 190 self-issued certificates of that name with
#               RSA-3072 keys, 3000-bit exponents and no key identifiers;
#               decoy-leaf-16384 the same with an RSA-16384-sized signature,
#               decoys-16384-legal 40 of that name with RSA-16384 keys of
#               64-bit exponents (the largest accepted), no key identifiers
#   deep-1 .. deep-33   CAs each under the one before (deep-1 under root),
#               P-256 keys; deep-leaf-31, deep-leaf-33 end entities under
#               deep-31 and deep-33 (the intermediates in deep-path-31.pem
#               and deep-path-33.pem, nearest first)
set -euo pipefail
export TZ=UTC
out=$1
vectors=$(cd "$(dirname "$0")/../vectors/keys" && pwd)
decoys=$(cd "$(dirname "$0")" && pwd)/make_decoys.py
# Debian's interpreter, which has python3-asn1crypto.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
mkdir -p "$out"
cd "$out"

O() { openssl "$@" 2>/dev/null; }

# ext <file> <lines...>: an extension file for `openssl x509 -extfile`.
ext() {
  local f=$1
  shift
  printf '%s\n' "$@" >"$f"
}

# sign <csr-subject> <key> <cert> <issuer-cert> <issuer-key> <extfile> [extra x509 args...]
sign() {
  local subj=$1 key=$2 cert=$3 ca=$4 cakey=$5 extf=$6
  shift 6
  O req -new -key "$key" -subj "$subj" -out "$cert.csr"
  O x509 -req -in "$cert.csr" -CA "$ca" -CAkey "$cakey" -set_serial "0x$(openssl rand -hex 8)" \
    -days 3650 -extfile "$extf" -out "$cert" "$@"
  rm -f "$cert.csr"
}

O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out int.key
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca2.key
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key

ext ca.ext "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" \
  "subjectKeyIdentifier=hash"
# selfca SUBJECT KEY OUT DAYS: a self-signed CA of ca.ext's extensions.
selfca() {
  O req -x509 -new -key "$2" -subj "$1" -days "$4" -sha256 \
    -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat ca.ext) -out "$3"
}
selfca "/C=US/O=Chain Test/CN=Chain Test Root" root.key root.pem 3650

ext int.ext "basicConstraints=critical,CA:true,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign" \
  "certificatePolicies=1.3.6.1.4.1.99999.1" "crlDistributionPoints=URI:http://crl.test/root.crl" \
  "authorityKeyIdentifier=keyid" "subjectKeyIdentifier=hash"
sign "/C=US/O=Chain Test/CN=Chain Test Int" int.key int.pem root.pem root.key int.ext -sha256

leafext() {
  ext "$1" "basicConstraints=CA:false" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:leaf.test,IP:127.0.0.1" \
    "certificatePolicies=1.3.6.1.4.1.99999.1" "crlDistributionPoints=URI:http://crl.test/int.crl" "${@:2}"
}
leafext leaf.ext
sign "/C=US/O=Chain Test/CN=leaf.test" leaf.key leaf.pem int.pem int.key leaf.ext -sha256

ext sub.ext "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign"
sign "/C=US/O=Chain Test/CN=Chain Test Sub" ca2.key sub.pem int.pem int.key sub.ext -sha256
ext plain.ext "basicConstraints=CA:false" "keyUsage=critical,digitalSignature"
sign "/C=US/O=Chain Test/CN=leafsub.test" leaf.key leafsub.pem sub.pem ca2.key plain.ext -sha256

ext nobc.ext "keyUsage=critical,keyCertSign,cRLSign"
sign "/C=US/O=Chain Test/CN=Chain Test NoBC" ca2.key nobc.pem root.pem root.key nobc.ext -sha256
sign "/C=US/O=Chain Test/CN=leafnobc.test" leaf.key leafnobc.pem nobc.pem ca2.key plain.ext -sha256

ext noku.ext "basicConstraints=critical,CA:true" "keyUsage=critical,digitalSignature"
sign "/C=US/O=Chain Test/CN=Chain Test NoKU" ca2.key noku.pem root.pem root.key noku.ext -sha256
sign "/C=US/O=Chain Test/CN=leafnoku.test" leaf.key leafnoku.pem noku.pem ca2.key plain.ext -sha256

leafext crit.ext "1.3.6.1.4.1.99999.7=critical,DER:0500"
sign "/C=US/O=Chain Test/CN=leafcrit.test" leaf.key leafcrit.pem int.pem int.key crit.ext -sha256
ext fresh.ext "basicConstraints=CA:false" "freshestCRL=critical,URI:http://crl.test/delta.crl"
sign "/C=US/O=Chain Test/CN=leaffresh.test" leaf.key leaffresh.pem int.pem int.key fresh.ext -sha256
sign "/C=US/O=Chain Test/CN=leafsha1.test" leaf.key leafsha1.pem int.pem int.key leaf.ext -sha1
sign "/C=US/O=Chain Test/CN=leafmd5.test" leaf.key leafmd5.pem int.pem int.key leaf.ext -md5
ext policy.ext "basicConstraints=CA:false" "certificatePolicies=critical,1.3.6.1.4.1.99999.2"
sign "/C=US/O=Chain Test/CN=leafpolicy.test" leaf.key leafpolicy.pem int.pem int.key policy.ext -sha256

# Validity windows through faketime (openssl takes "now" from the clock).
faketime -f "@2020-01-01 00:00:00" openssl req -new -key leaf.key -subj "/C=US/O=Chain Test/CN=leafexpired.test" \
  -out e.csr 2>/dev/null
faketime -f "@2020-01-01 00:00:00" openssl x509 -req -in e.csr -CA int.pem -CAkey int.key -set_serial 0x7001 \
  -days 30 -extfile leaf.ext -sha256 -out leafexpired.pem 2>/dev/null
faketime -f "@2040-01-01 00:00:00" openssl x509 -req -in e.csr -CA int.pem -CAkey int.key -set_serial 0x7002 \
  -days 30 -extfile leaf.ext -sha256 -out leaffuture.pem 2>/dev/null
rm -f e.csr

# Revocation: int.crl revokes leafrev; root.crl revokes nothing.
sign "/C=US/O=Chain Test/CN=leafrev.test" leaf.key leafrev.pem int.pem int.key leaf.ext -sha256
caconf() {
  mkdir -p "db-$1"
  : >"db-$1/index.txt"
  echo 1000 >"db-$1/crlnumber"
  printf '[ca]\ndefault_ca=CA\n[CA]\ndatabase=db-%s/index.txt\ncrlnumber=db-%s/crlnumber\ndefault_md=sha256\ndefault_crl_days=3650\ncrl_extensions=crlext\n[crlext]\nauthorityKeyIdentifier=keyid\n' \
    "$1" "$1" >"$1.cnf"
}
caconf int
caconf root
O ca -config int.cnf -cert int.pem -keyfile int.key -revoke leafrev.pem -crl_reason keyCompromise
O ca -config int.cnf -cert int.pem -keyfile int.key -gencrl -out int.crl
O ca -config root.cnf -cert root.pem -keyfile root.key -gencrl -out root.crl

# Three distribution points, and CRLs scoped by issuing distribution points.
printf '%s\n' "basicConstraints=CA:false" "crlDistributionPoints=dpa,dpb,dpc" "[dpa]" \
  "fullname=URI:http://crl.test/a.crl" "[dpb]" "fullname=URI:http://crl.test/b.crl" "[dpc]" \
  "fullname=URI:http://crl.test/c.crl" >dp3.ext
O req -new -key leaf.key -subj "/C=US/O=Chain Test/CN=leafdp3.test" -out dp3.csr
O x509 -req -in dp3.csr -CA int.pem -CAkey int.key -set_serial 0x7004 -days 3650 -sha256 \
  -extfile <(printf '[v3]\n'; cat dp3.ext) -extensions v3 -out leafdp3.pem
rm -f dp3.csr
printf '%s\n' "basicConstraints=CA:false" "crlDistributionPoints=dpx,dpy" "[dpx]" \
  "fullname=URI:http://crl.test/x.crl" "reasons=keyCompromise" "[dpy]" "fullname=URI:http://crl.test/y.crl" \
  "reasons=CACompromise,affiliationChanged,superseded,cessationOfOperation,certificateHold,privilegeWithdrawn,AACompromise" \
  >reasons.ext
O req -new -key leaf.key -subj "/C=US/O=Chain Test/CN=leafreasons.test" -out reasons.csr
O x509 -req -in reasons.csr -CA int.pem -CAkey int.key -set_serial 0x7007 -days 3650 -sha256 \
  -extfile <(printf '[v3]\n'; cat reasons.ext) -extensions v3 -out leafreasons.pem
rm -f reasons.csr
# Distribution points written as DER (openssl's configuration cannot say
# them): der TAG HEX makes one element (lengths below 256).
der() {
  local n=$((${#2} / 2))
  if [ $n -lt 128 ]; then printf '%s%02x%s' "$1" $n "$2"; else printf '%s81%02x%s' "$1" $n "$2"; fi
}
hexof() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
uri() { der 86 "$(hexof "$1")"; }
fullname() { der a0 "$(der a0 "$(uri "$1")")"; }
rootdn=$(der 30 "$(der 31 "$(der 30 "0603550406$(der 13 "$(hexof US)")")")$(der 31 "$(der 30 \
  "060355040a$(der 0c "$(hexof "Chain Test")")")")$(der 31 "$(der 30 "0603550403$(der 0c "$(hexof "Chain Test Root")")")")")
# dpleaf NAME SERIAL POINT...: an end entity under int whose distribution
# points are the DistributionPoint elements given (hex).
dpleaf() {
  local name=$1 serial=$2 points=""
  shift 2
  for p in "$@"; do points+=$p; done
  printf '%s\n' "basicConstraints=CA:false" "crlDistributionPoints=DER:$(der 30 "$points")" >"$name.ext"
  O req -new -key leaf.key -subj "/C=US/O=Chain Test/CN=$name.test" -out "$name.csr"
  O x509 -req -in "$name.csr" -CA int.pem -CAkey int.key -set_serial "$serial" -days 3650 -sha256 \
    -extfile <(printf '[v3]\n'; cat "$name.ext") -extensions v3 -out "$name.pem"
  rm -f "$name.csr"
}
kcreasons=$(der 81 0640)
otherreasons=$(der 81 073f80)
dpleaf leafsplit 0x7008 "$(der 30 "$(fullname http://crl.test/y.crl)$otherreasons")" \
  "$(der 30 "$(fullname http://crl.test/x.crl)$kcreasons")"
dpleaf leafnoreasons 0x7009 "$(der 30 "$(fullname http://crl.test/int.crl)$(der 81 00)")"
dpleaf leafunusedreason 0x700A "$(der 30 "$(fullname http://crl.test/int.crl)$(der 81 0780)")"
dpleaf leafindirect 0x700B "$(der 30 "$(fullname http://crl.test/ind.crl)$(der a2 "$(der a4 "$rootdn")")")"
dpleaf leafcrlissuer 0x700C "$(der 30 "$(der a2 "$(der a4 "$rootdn")")")"
dpleaf leafrelative 0x700D \
  "$(der 30 "$(der a0 "$(der a1 "$(der 30 "0603550403$(der 0c "$(hexof "CRL One")")")")")")"
idpcrl() {
  local name=$1
  shift
  printf '[ca]\ndefault_ca=CA\n[CA]\ndatabase=db-int/index.txt\ncrlnumber=db-int/crlnumber\ndefault_md=sha256\ndefault_crl_days=3650\ncrl_extensions=crlext\n[crlext]\nissuingDistributionPoint=critical,@idp\n[idp]\n' >"$name.cnf"
  printf '%s\n' "$@" >>"$name.cnf"
  O ca -config "$name.cnf" -cert int.pem -keyfile int.key -gencrl -out "$name.crl"
}
O ca -config int.cnf -cert int.pem -keyfile int.key -revoke leafdp3.pem -crl_reason superseded
idpcrl int-idp-c "fullname=URI:http://crl.test/c.crl"
idpcrl int-idp-user "onlyuser=TRUE"
idpcrl int-idp-ca "onlyCA=TRUE"

# EC chain: P-384 root, P-256 intermediate and leaf.
O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ecroot.key
O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ecint.key
O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ecleaf.key
O req -x509 -new -key ecroot.key -subj "/CN=EC Root" -days 3650 -sha384 \
  -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat ca.ext) -out ecroot.pem
sign "/CN=EC Int" ecint.key ecint.pem ecroot.pem ecroot.key ca.ext -sha384
sign "/CN=ecleaf.test" ecleaf.key ecleaf.pem ecint.pem ecint.key plain.ext -sha256

# Ed25519 chain.
O genpkey -algorithm ED25519 -out edroot.key
O genpkey -algorithm ED25519 -out edleaf.key
O req -x509 -new -key edroot.key -subj "/CN=Ed Root" -days 3650 \
  -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat ca.ext) -out edroot.pem
sign "/CN=edleaf.test" edleaf.key edleaf.pem edroot.pem edroot.key plain.ext

# DSA chain (the key of the key tests; a 2048-bit prime takes long to make).
cp "$vectors/dsa2048.pem" dsaroot.key
O req -x509 -new -key dsaroot.key -subj "/CN=DSA Root" -days 3650 -sha256 \
  -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat ca.ext) -out dsaroot.pem
sign "/CN=dsaleaf.test" leaf.key dsaleaf.pem dsaroot.pem dsaroot.key plain.ext -sha256

# RSASSA-PSS signature by the RSA root.
sign "/CN=pssleaf.test" leaf.key pssleaf.pem root.pem root.key plain.ext -sha256 \
  -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32

# Name constraints (RFC 5280 4.2.1.10).
nc_constraints="permitted;DNS:good.test,permitted;IP:127.0.0.0/255.0.0.0,excluded;DNS:bad.good.test,excluded;IP:127.9.0.0/255.255.0.0"
ext nc.ext "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" \
  "nameConstraints=critical,$nc_constraints"
sign "/C=US/O=Chain Test/CN=Chain Test NC" ca2.key nc.pem root.pem root.key nc.ext -sha256
ext ncsoft.ext "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" \
  "nameConstraints=$nc_constraints"
sign "/C=US/O=Chain Test/CN=Chain Test NC Soft" ca2.key ncsoft.pem root.pem root.key ncsoft.ext -sha256
sign "/C=US/O=Chain Test/CN=Chain Test NC Sub" int.key ncsub.pem nc.pem ca2.key ca.ext -sha256
printf '%s\n' "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" \
  "nameConstraints=critical,permitted;dirName:nc_dir" "[nc_dir]" "C=US" "O=Chain Test" "OU=Allowed" >ncdir.ext
sign "/C=US/O=Chain Test/CN=Chain Test NC Dir" ca2.key ncdir.pem root.pem root.key ncdir.ext -sha256
# ncleaf <name> <issuer> <issuer key> <subject> [SAN]
ncleaf() {
  if [ -n "${5:-}" ]; then ext "$1.ext" "basicConstraints=CA:false" "subjectAltName=$5"
  else ext "$1.ext" "basicConstraints=CA:false"; fi
  sign "$4" leaf.key "$1.pem" "$2.pem" "$3" "$1.ext" -sha256
}
ncleaf nc-in nc ca2.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:a.good.test,DNS:good.test,IP:127.0.0.5"
ncleaf nc-out nc ca2.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:a.good.test,DNS:evil.test"
ncleaf nc-excl nc ca2.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:x.bad.good.test"
ncleaf nc-ip-out nc ca2.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:a.good.test,IP:10.0.0.1"
ncleaf nc-ip-excl nc ca2.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:a.good.test,IP:127.9.1.1"
ncleaf nc-cn-out nc ca2.key "/C=US/O=Chain Test/CN=www.evil.test"
ncleaf nc-cn-in nc ca2.key "/C=US/O=Chain Test/CN=www.good.test"
ncleaf ncsoft-in ncsoft ca2.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:a.good.test"
ncleaf ncsoft-out ncsoft ca2.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:evil.test"
ncleaf ncsub-in ncsub int.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:db.good.test"
ncleaf ncsub-out ncsub int.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:db.evil.test"
ncleaf ncdir-in ncdir ca2.key "/C=US/O=Chain Test/OU=Allowed/CN=Leaf Dir" "DNS:dir.test"
ncleaf ncdir-out ncdir ca2.key "/C=US/O=Chain Test/OU=Other/CN=Leaf Dir" "DNS:dir.test"

# Key rollover: "Chain Test Roll" with key A under root, the same name with
# key B signed by A, and end entities under each (RFC 5280 self-issued
# certificates). Identifiers as openssl makes them by default.
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rolla.key
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rollb.key
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rollx.key
ext roll.ext "basicConstraints=critical,CA:true,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign" \
  "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid"
roll_name="/C=US/O=Chain Test/CN=Chain Test Roll"
sign "$roll_name" rolla.key roll-a.pem root.pem root.key roll.ext -sha256
sign "$roll_name" rollb.key roll-b.pem roll-a.pem rolla.key roll.ext -sha256
sign "$roll_name" rollx.key roll-x.pem root.pem root.key roll.ext -sha256
ext rollleaf.ext "basicConstraints=CA:false" "keyUsage=critical,digitalSignature" "subjectAltName=DNS:roll.test"
sign "/C=US/O=Chain Test/CN=roll.test" leaf.key roll-leaf.pem roll-b.pem rollb.key rollleaf.ext -sha256
sign "/C=US/O=Chain Test/CN=roll.test" leaf.key roll-a-leaf.pem roll-a.pem rolla.key rollleaf.ext -sha256
ext rollnoaki.ext "basicConstraints=CA:false" "keyUsage=critical,digitalSignature" "subjectAltName=DNS:roll.test" \
  "authorityKeyIdentifier=none"
sign "/C=US/O=Chain Test/CN=roll.test" leaf.key roll-leaf-noaki.pem roll-b.pem rollb.key rollnoaki.ext -sha256

# A cycle: two certificates of one name, each signed by the other's key
# (through self-signed stand-ins that carry the name and key of each).
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out c1.key
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out c2.key
cycle_name="/C=US/O=Chain Test/CN=Chain Test Cycle"
for k in c1 c2; do selfca "$cycle_name" "$k.key" "$k-self.pem" 1; done
sign "$cycle_name" c1.key cycle-1.pem c2-self.pem c2.key roll.ext -sha256
sign "$cycle_name" c2.key cycle-2.pem c1-self.pem c1.key roll.ext -sha256
rm -f c1-self.pem c2-self.pem
sign "/C=US/O=Chain Test/CN=roll.test" leaf.key cycle-leaf.pem cycle-1.pem c1.key rollleaf.ext -sha256

# A rollover under the constrained CA nc.
ext ncroll-a.ext "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign"
ext ncroll-b.ext "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" \
  "subjectAltName=DNS:roll.evil.test"
ncroll_name="/C=US/O=Chain Test/CN=Chain Test NC Roll"
sign "$ncroll_name" rolla.key ncroll-a.pem nc.pem ca2.key ncroll-a.ext -sha256
sign "$ncroll_name" rollb.key ncroll-b.pem ncroll-a.pem rolla.key ncroll-b.ext -sha256
ncleaf ncroll-in ncroll-b rollb.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:a.good.test"
ncleaf ncroll-out ncroll-b rollb.key "/C=US/O=Chain Test/CN=Leaf NC" "DNS:a.evil.test"

# Email and URI name constraints.
# ncca <name> <nameConstraints value>: a CA under root.
ncca() {
  ext "$1.ext" "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" "nameConstraints=$2"
  sign "/C=US/O=Chain Test/CN=Chain Test ${1^^}" ca2.key "$1.pem" root.pem root.key "$1.ext" -sha256
}
ncca ncem "permitted;email:nc.test"
ncca ncemc "critical,permitted;email:nc.test"
ncca ncemd "permitted;email:.nc.test"
ncca ncemm "permitted;email:a@nc.test"
ncca ncemx "critical,excluded;email:evil.test"
ncca ncemxs "excluded;email:evil.test"
ncca ncuh "critical,permitted;URI:nc.test"
ncca ncud "permitted;URI:.nc.test"
ncca ncux "excluded;URI:.evil.test"
em="/C=US/O=Chain Test/CN=Leaf Mail"
ncleaf ncem-in ncem ca2.key "$em" "email:a@nc.test"
ncleaf ncem-out ncem ca2.key "$em" "email:a@evil.test"
ncleaf ncem-subj-in ncem ca2.key "$em/emailAddress=a@nc.test"
ncleaf ncem-subj-out ncem ca2.key "$em/emailAddress=a@evil.test"
ncleaf ncem-both ncem ca2.key "$em/emailAddress=a@evil.test" "email:a@nc.test"
ncleaf ncem-sub ncem ca2.key "$em" "email:a@x.nc.test"
ncleaf ncem-noat ncem ca2.key "$em" "email:nc.test"
ncleaf ncem-dns ncem ca2.key "$em" "DNS:evil.test"
ncleaf ncemc-in ncemc ca2.key "$em" "email:a@NC.test"
ncleaf ncemc-out ncemc ca2.key "$em" "email:a@evil.test"
ncleaf ncemd-in ncemd ca2.key "$em" "email:a@x.nc.test"
ncleaf ncemd-out ncemd ca2.key "$em" "email:a@nc.test"
ncleaf ncemm-in ncemm ca2.key "$em" "email:a@NC.TEST"
ncleaf ncemm-out ncemm ca2.key "$em" "email:A@nc.test"
ncleaf ncemx-in ncemx ca2.key "$em" "email:a@good.test"
ncleaf ncemx-out ncemx ca2.key "$em" "email:a@evil.test"
ncleaf ncemx-subj ncemx ca2.key "$em/emailAddress=a@evil.test" "DNS:good.test"
ncleaf ncemxs-in ncemxs ca2.key "$em/emailAddress=a@good.test"
ncleaf ncemxs-out ncemxs ca2.key "$em/emailAddress=a@EVIL.test"
ncleaf ncuh-in ncuh ca2.key "$em" "URI:https://NC.test:8443/a"
ncleaf ncuh-sub ncuh ca2.key "$em" "URI:https://x.nc.test/"
ncleaf ncud-in ncud ca2.key "$em" "URI:https://x.nc.test/"
ncleaf ncud-self ncud ca2.key "$em" "URI:https://nc.test/"
ncleaf ncud-out ncud ca2.key "$em" "URI:https://evil.test/"
ncleaf ncud-nohost ncud ca2.key "$em" "URI:urn:x.nc.test"
ncleaf ncud-userinfo ncud ca2.key "$em" "URI:https://u@x.nc.test/"
ncleaf ncud-ip ncud ca2.key "$em" "URI:https://127.0.0.1/"
ncleaf ncux-in ncux ca2.key "$em" "URI:https://good.test/"
ncleaf ncux-out ncux ca2.key "$em" "URI:http://x.evil.test:80/"
ncleaf ncux-nohost ncux ca2.key "$em" "URI:https:///x"
ncleaf ncux-userinfo ncux ca2.key "$em" "URI:https://u@x.evil.test/"
ncleaf ncux-ip ncux ca2.key "$em" "URI:https://[::1]/"

# A cross-certificate of the root: its name and key certified by another
# root, current and expired.
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out xother.key
selfca "/C=US/O=Chain Test/CN=Chain Test Other Root" xother.key xother.pem 3650
ext cross.ext "basicConstraints=critical,CA:true" "keyUsage=critical,keyCertSign,cRLSign" \
  "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid"
root_name="/C=US/O=Chain Test/CN=Chain Test Root"
sign "$root_name" root.key root-x.pem xother.pem xother.key cross.ext -sha256
O req -new -key root.key -subj "$root_name" -out x.csr
faketime -f "@2020-01-01 00:00:00" openssl x509 -req -in x.csr -CA xother.pem -CAkey xother.key -set_serial 0x7005 \
  -days 30 -extfile cross.ext -sha256 -out root-x-expired.pem 2>/dev/null
rm -f x.csr

# An expired copy of int: the same name, key and issuer.
O req -new -key int.key -subj "/C=US/O=Chain Test/CN=Chain Test Int" -out ie.csr
faketime -f "@2020-01-01 00:00:00" openssl x509 -req -in ie.csr -CA root.pem -CAkey root.key -set_serial 0x7006 \
  -days 30 -extfile int.ext -sha256 -out int-expired.pem 2>/dev/null
rm -f ie.csr

# A root's key rollover with its link certificate.
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out linkold.key
O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out linknew.key
link_name="/C=US/O=Chain Test/CN=Chain Test Link Root"
for k in old new; do selfca "$link_name" "link$k.key" "linkroot-$k.pem" 3650; done
sign "$link_name" linknew.key link.pem linkroot-old.pem linkold.key cross.ext -sha256
sign "/C=US/O=Chain Test/CN=Chain Test Link Int" int.key linkint.pem linkroot-new.pem linknew.key cross.ext -sha256
sign "/C=US/O=Chain Test/CN=link.test" leaf.key link-leaf.pem linkint.pem int.key rollleaf.ext -sha256

# Decoys of one name with keys that are dear to check.
"$py" "$decoys" decoys decoys-int-3072.pem 190 int.pem subject 3072 3000 keyid
"$py" "$decoys" decoys decoys-int-16384.pem 4 int.pem subject 16384 16000 keyid
"$py" "$decoys" leaf decoy-leaf.pem leaf.pem "Chain Test Decoy" 384
"$py" "$decoys" decoys decoys-3072.pem 190 decoy-leaf.pem issuer 3072 3000
"$py" "$decoys" leaf decoy-leaf-16384.pem leaf.pem "Chain Test Decoy" 2048
"$py" "$decoys" decoys decoys-16384-legal.pem 40 decoy-leaf-16384.pem issuer 16384 64

# A path of 33 CAs, each under the one before.
prev=root prevkey=root.key
: >deep-path-31.pem
: >deep-path-33.pem
for i in $(seq 1 33); do
  O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "deep-$i.key"
  sign "/C=US/O=Chain Test/CN=Chain Test Deep $i" "deep-$i.key" "deep-$i.pem" "$prev.pem" "$prevkey" cross.ext -sha256
  prev=deep-$i prevkey=deep-$i.key
done
for i in 31 33; do
  sign "/C=US/O=Chain Test/CN=deep.test" leaf.key "deep-leaf-$i.pem" "deep-$i.pem" "deep-$i.key" rollleaf.ext -sha256
  for j in $(seq "$i" -1 1); do cat "deep-$j.pem" >>"deep-path-$i.pem"; done
done

# A leaf with a validity window on exact seconds, for the clock edges.
O req -new -key leaf.key -subj "/CN=leafedge.test" -out edge.csr
TZ=UTC faketime -f "@2030-01-01 00:00:00" openssl x509 -req -in edge.csr -CA int.pem -CAkey int.key \
  -set_serial 0x7003 -extfile plain.ext -sha256 -days 180 -out leafedge.pem 2>/dev/null
rm -f edge.csr
echo done
