#!/usr/bin/env python3
"""Independent elliptic-curve oracle for the differential tests: answers one
line per request line on stdin, computed by python3-cryptography or, for the
requests starting with "ossl_", by the openssl command line (pkeyutl) on key
files that python3-cryptography writes.

Requests (hex fields, curve names as openssl and SEC 2 spell them):
  x25519 PRIV PEER                 -> shared secret
  x25519pub PRIV                   -> public key
  ed25519sign SEED MSG             -> PUBLIC SIGNATURE
  ed25519verify PUB MSG SIG        -> 1 or 0
  ecpub CURVE PRIV                 -> uncompressed public point
  ecdh CURVE PRIV PEERPOINT        -> shared x coordinate
  ecdsasign CURVE HASH PRIV MSG    -> DER signature (random nonce)
  ecdsaverify CURVE HASH POINT MSG DERSIG -> 1 or 0
  ossl_ecdh CURVE PRIV PEERPOINT   -> shared secret by openssl pkeyutl -derive
  ossl_ecdsasign CURVE PRIV DIGEST -> DER signature by openssl pkeyutl -sign
  ossl_ecdsaverify CURVE POINT DIGEST DERSIG -> 1 or 0 by pkeyutl -verify
  ossl_x25519 PRIV PEER            -> shared secret by openssl pkeyutl -derive
  ossl_ed25519sign SEED MSG        -> signature by openssl pkeyutl -sign -rawin
  ossl_ed25519verify PUB MSG SIG   -> 1 or 0 by pkeyutl -verify -rawin
"""
import os
import subprocess
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization as ser
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519

CURVES = {
    'secp256r1': ec.SECP256R1, 'prime256v1': ec.SECP256R1, 'secp384r1': ec.SECP384R1,
    'secp521r1': ec.SECP521R1, 'secp256k1': ec.SECP256K1, 'secp224r1': ec.SECP224R1,
    'secp192r1': ec.SECP192R1, 'sect163k1': ec.SECT163K1, 'sect163r2': ec.SECT163R2,
    'sect233k1': ec.SECT233K1, 'sect233r1': ec.SECT233R1, 'sect283k1': ec.SECT283K1,
    'sect283r1': ec.SECT283R1, 'sect409k1': ec.SECT409K1, 'sect409r1': ec.SECT409R1,
    'sect571k1': ec.SECT571K1, 'sect571r1': ec.SECT571R1,
}
HASHES = {'sha1': hashes.SHA1, 'sha224': hashes.SHA224, 'sha256': hashes.SHA256,
          'sha384': hashes.SHA384, 'sha512': hashes.SHA512}

RAW = (ser.Encoding.Raw, ser.PublicFormat.Raw)
PEM_PRIV = (ser.Encoding.PEM, ser.PrivateFormat.PKCS8, ser.NoEncryption())
PEM_PUB = (ser.Encoding.PEM, ser.PublicFormat.SubjectPublicKeyInfo)
TMP = tempfile.mkdtemp(prefix='zqecoracle')


def ec_priv(curve, h):
    return ec.derive_private_key(int(h, 16), CURVES[curve]())


def ec_pub(curve, h):
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVES[curve](), bytes.fromhex(h))


def write(name, data):
    path = os.path.join(TMP, name)
    with open(path, 'wb') as f:
        f.write(data)
    return path


def openssl(*args):
    r = subprocess.run(['openssl', 'pkeyutl', *args], capture_output=True)
    return r.returncode, r.stdout


def ossl_derive(priv_pem, peer_pem):
    rc, out = openssl('-derive', '-inkey', write('k.pem', priv_pem), '-peerkey', write('p.pem', peer_pem))
    return out.hex() if rc == 0 else 'error'


def ossl_verify(pub_pem, data, sig, raw):
    extra = ['-rawin'] if raw else []
    rc, out = openssl('-verify', '-pubin', '-inkey', write('p.pem', pub_pem), *extra,
                      '-in', write('d.bin', data), '-sigfile', write('s.bin', sig))
    return '1' if rc == 0 and b'Success' in out else '0'


def answer(f):
    op = f[0]
    if op == 'x25519':
        k = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(f[1]))
        return k.exchange(x25519.X25519PublicKey.from_public_bytes(bytes.fromhex(f[2]))).hex()
    if op == 'x25519pub':
        return x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(f[1])).public_key().public_bytes(*RAW).hex()
    if op == 'ed25519sign':
        k = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(f[1]))
        return k.public_key().public_bytes(*RAW).hex() + ' ' + k.sign(bytes.fromhex(f[2])).hex()
    if op == 'ed25519verify':
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(bytes.fromhex(f[1])).verify(bytes.fromhex(f[3]),
                                                                                  bytes.fromhex(f[2]))
            return '1'
        except (InvalidSignature, ValueError):
            return '0'
    if op == 'ecpub':
        return ec_priv(f[1], f[2]).public_key().public_bytes(ser.Encoding.X962,
                                                              ser.PublicFormat.UncompressedPoint).hex()
    if op == 'ecdh':
        return ec_priv(f[1], f[2]).exchange(ec.ECDH(), ec_pub(f[1], f[3])).hex()
    if op == 'ecdsasign':
        return ec_priv(f[1], f[3]).sign(bytes.fromhex(f[4]), ec.ECDSA(HASHES[f[2]]())).hex()
    if op == 'ecdsaverify':
        try:
            ec_pub(f[1], f[3]).verify(bytes.fromhex(f[5]), bytes.fromhex(f[4]), ec.ECDSA(HASHES[f[2]]()))
            return '1'
        except InvalidSignature:
            return '0'
    if op == 'ossl_ecdh':
        return ossl_derive(ec_priv(f[1], f[2]).private_bytes(*PEM_PRIV), ec_pub(f[1], f[3]).public_bytes(*PEM_PUB))
    if op == 'ossl_ecdsasign':
        rc, out = openssl('-sign', '-inkey', write('k.pem', ec_priv(f[1], f[2]).private_bytes(*PEM_PRIV)),
                          '-in', write('d.bin', bytes.fromhex(f[3])))
        return out.hex() if rc == 0 else 'error'
    if op == 'ossl_ecdsaverify':
        return ossl_verify(ec_pub(f[1], f[2]).public_bytes(*PEM_PUB), bytes.fromhex(f[3]), bytes.fromhex(f[4]), False)
    if op == 'ossl_x25519':
        k = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(f[1]))
        p = x25519.X25519PublicKey.from_public_bytes(bytes.fromhex(f[2]))
        return ossl_derive(k.private_bytes(*PEM_PRIV), p.public_bytes(*PEM_PUB))
    if op == 'ossl_ed25519sign':
        k = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(f[1]))
        rc, out = openssl('-sign', '-rawin', '-inkey', write('k.pem', k.private_bytes(*PEM_PRIV)),
                          '-in', write('d.bin', bytes.fromhex(f[2])))
        return out.hex() if rc == 0 else 'error'
    if op == 'ossl_ed25519verify':
        p = ed25519.Ed25519PublicKey.from_public_bytes(bytes.fromhex(f[1]))
        return ossl_verify(p.public_bytes(*PEM_PUB), bytes.fromhex(f[2]), bytes.fromhex(f[3]), True)
    raise ValueError('unknown request ' + op)


def main():
    try:
        for line in sys.stdin:
            f = line.split()
            # An empty message is written as "-".
            f = ['' if x == '-' else x for x in f]
            if f:
                print(answer(f), flush=False)
    finally:
        for name in os.listdir(TMP):
            os.remove(os.path.join(TMP, name))
        os.rmdir(TMP)


main()
