# The SSH-2 exchange hash and key derivation (RFC 4253 sections 7.2 and 8,
# RFC 5656 section 4, RFC 8731) on hashlib, with the shared secret from
# python3-cryptography (X25519) or Python integers (Diffie-Hellman), for
# the key-exchange tests.
#
# Input lines (hex fields):
#   METHOD V_C V_S I_C I_S K_S CLIENT SERVER PRIVATE P
# METHOD: curve25519-sha256 or diffie-hellman-group14-sha256 / -group16-sha512;
# CLIENT / SERVER: Q_C and Q_S, or e and f as unsigned big-endian numbers;
# PRIVATE: the client's X25519 scalar or DH exponent bytes; P: the group's
# prime (- for X25519). Output: K H and the keys of the letters A to F, 64
# bytes each, all hex, blank separated.
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint(n):
    if n == 0:
        return string(b"")
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")  # a zero byte when the top bit is set
    return string(b)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    method, vc, vs = f[0], bytes.fromhex(f[1]), bytes.fromhex(f[2])
    ic, is_, ks, client, server, private = (bytes.fromhex(x) for x in f[3:9])
    hashf = hashlib.sha512 if method.endswith("sha512") else hashlib.sha256
    if method.startswith("curve25519"):
        raw = X25519PrivateKey.from_private_bytes(private).exchange(X25519PublicKey.from_public_bytes(server))
        k = int.from_bytes(raw, "big")
        h = hashf(string(vc) + string(vs) + string(ic) + string(is_) + string(ks) + string(client) +
                  string(server) + mpint(k)).digest()
    else:
        p = int(f[9], 16)
        x = int.from_bytes(private, "big")
        e, fv = int.from_bytes(client, "big"), int.from_bytes(server, "big")
        assert pow(2, x, p) == e
        k = pow(fv, x, p)
        h = hashf(string(vc) + string(vs) + string(ic) + string(is_) + string(ks) + mpint(e) + mpint(fv) +
                  mpint(k)).digest()
    keys = []
    for letter in b"ABCDEF":
        key = hashf(mpint(k) + h + bytes([letter]) + h).digest()
        while len(key) < 64:
            key += hashf(mpint(k) + h + key).digest()
        keys.append(key[:64].hex())
    kx = format(k, "x")
    print(kx.zfill(len(kx) + len(kx) % 2), h.hex(), " ".join(keys))
