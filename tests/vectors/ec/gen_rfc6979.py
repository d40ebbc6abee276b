#!/usr/bin/env python3
"""Writes tests/vectors/ec/rfc6979.json: deterministic ECDSA signatures by
the procedure of RFC 6979 section 3.2 for the private keys of its
appendices A.2.5 (P-256), A.2.6 (P-384) and A.2.7 (P-521), the messages
"sample" and "test" and SHA-1 to SHA-512, computed with Python integers
from the curves in curves.json. Each signature is checked with
python3-cryptography before it is written; the P-256 SHA-256 "sample" nonce
is the RFC's published A6E3C57D...8AAD60.
"""
import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

HERE = os.path.dirname(os.path.abspath(__file__))
CURVES = json.load(open(os.path.join(HERE, 'curves.json')))['curves']
KEYS = {
    'secp256r1': 'C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721',
    'secp384r1': '6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5',
    'secp521r1': '0FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1'
                 '466F6D8FBEC67DB89EC0C08B0E996B83538',
}
PY = {'secp256r1': ec.SECP256R1, 'secp384r1': ec.SECP384R1, 'secp521r1': ec.SECP521R1}
HASHES = {'sha1': (hashlib.sha1, hashes.SHA1), 'sha224': (hashlib.sha224, hashes.SHA224),
          'sha256': (hashlib.sha256, hashes.SHA256), 'sha384': (hashlib.sha384, hashes.SHA384),
          'sha512': (hashlib.sha512, hashes.SHA512)}


def curve_math(c):
    p, a, n = int(c['p'], 16), int(c['a'], 16), int(c['n'], 16)
    g = (int(c['gx'], 16), int(c['gy'], 16))

    def add(P, Q):
        if P is None:
            return Q
        if Q is None:
            return P
        if P[0] == Q[0] and (P[1] + Q[1]) % p == 0:
            return None
        if P == Q:
            lam = (3 * P[0] * P[0] + a) * pow(2 * P[1], -1, p)
        else:
            lam = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, p)
        x = (lam * lam - P[0] - Q[0]) % p
        return x, (lam * (P[0] - x) - P[1]) % p

    def mul(k, P):
        R = None
        while k:
            if k & 1:
                R = add(R, P)
            P = add(P, P)
            k >>= 1
        return R
    return n, g, mul


def rfc6979(n, x, h1, hf):
    qlen = n.bit_length()
    rlen = (qlen + 7) // 8

    def bits2int(b):
        v = int.from_bytes(b, 'big')
        return v >> (len(b) * 8 - qlen) if len(b) * 8 > qlen else v
    xo = x.to_bytes(rlen, 'big')
    ho = (bits2int(h1) % n).to_bytes(rlen, 'big')
    hl = hf().digest_size
    V, K = b'\x01' * hl, b'\x00' * hl
    K = hmac.new(K, V + b'\x00' + xo + ho, hf).digest()
    V = hmac.new(K, V, hf).digest()
    K = hmac.new(K, V + b'\x01' + xo + ho, hf).digest()
    V = hmac.new(K, V, hf).digest()
    while True:
        T = b''
        while len(T) * 8 < qlen:
            V = hmac.new(K, V, hf).digest()
            T += V
        k = bits2int(T)
        if 1 <= k < n:
            return k, bits2int
        K = hmac.new(K, V + b'\x00', hf).digest()
        V = hmac.new(K, V, hf).digest()


cases = []
for curve, key in KEYS.items():
    n, g, mul = curve_math(CURVES[curve])
    x = int(key, 16)
    pub = ec.derive_private_key(x, PY[curve]()).public_key()
    for msg in ('sample', 'test'):
        for hname, (hf, hcls) in HASHES.items():
            h = hf(msg.encode()).digest()
            k, bits2int = rfc6979(n, x, h, hf)
            r = mul(k, g)[0] % n
            s = pow(k, -1, n) * (bits2int(h) + x * r) % n
            pub.verify(utils.encode_dss_signature(r, s), h, ec.ECDSA(utils.Prehashed(hcls())))
            cases.append({'curve': curve, 'key': key, 'hash': hname, 'message_ascii': msg,
                          'k': format(k, 'X'), 'r': format(r, 'X'), 's': format(s, 'X')})
assert cases[2]['k'] == 'A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60'
with open(os.path.join(HERE, 'rfc6979.json'), 'w') as f:
    json.dump({'source': 'RFC 6979 section 3.2 keys of A.2.5-A.2.7, by gen_rfc6979.py', 'cases': cases}, f, indent=1)
