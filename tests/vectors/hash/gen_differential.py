#!/usr/bin/env python3
"""Writes differential.json and mysql_native_password.json: digests, HMACs
and MySQL native-password scrambles computed by Python's hashlib/hmac over
random inputs, each with a random split into pieces for streaming feeds.

Run from this folder: python3 gen_differential.py (deterministic seed)."""
import hashlib
import hmac
import json
import random

rng = random.Random(20261214)
BOUNDARY = [0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 255, 256, 257]


def pieces(n):
    out = []
    while n > 0:
        k = min(n, rng.choice([1, 2, 3, 7, 13, 55, 64, 100, 127, 128, 129, 300]))
        out.append(k)
        n -= k
    return out


def msg(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


ALGS = {
    "md5": lambda d=b"": hashlib.md5(d),
    "sha1": lambda d=b"": hashlib.sha1(d),
    "sha224": lambda d=b"": hashlib.sha224(d),
    "sha256": lambda d=b"": hashlib.sha256(d),
    "sha384": lambda d=b"": hashlib.sha384(d),
    "sha512": lambda d=b"": hashlib.sha512(d),
    "sha512_256": lambda d=b"": hashlib.new("sha512_256", d),
    "blake2b": lambda d=b"": hashlib.blake2b(d),
}

digests = []
for name, ctor in ALGS.items():
    lengths = BOUNDARY + [rng.randrange(258, 700) for _ in range(4)]
    for n in lengths:
        m = msg(n)
        h = ctor()
        h.update(m)
        digests.append({"alg": name, "msg": m.hex(), "pieces": pieces(n), "digest": h.hexdigest()})

for size in [1, 16, 20, 28, 32, 33, 48, 63]:
    for n in [0, 3, 127, 128, 129, 256, rng.randrange(300, 600)]:
        m = msg(n)
        digests.append({"alg": "blake2b", "digest_size": size, "msg": m.hex(), "pieces": pieces(n),
                        "digest": hashlib.blake2b(m, digest_size=size).hexdigest()})

hmacs = []
for name, ctor in ALGS.items():
    for klen in [0, 1, 20, 32, 63, 64, 65, 127, 128, 129, 200]:
        key = msg(klen)
        n = rng.choice([0, 1, 55, 64, 111, 128, 200])
        m = msg(n)
        hmacs.append({"alg": name, "key": key.hex(), "msg": m.hex(), "pieces": pieces(n),
                      "mac": hmac.new(key, m, ctor).hexdigest()})

with open("differential.json", "w") as f:
    json.dump({"source": "Python hashlib/hmac, gen_differential.py", "digests": digests, "hmacs": hmacs}, f,
              indent=0)
    f.write("\n")


def scramble(password, seed):
    if not password:
        return b""
    s1 = hashlib.sha1(password).digest()
    s2 = hashlib.sha1(s1).digest()
    s3 = hashlib.sha1(seed + s2).digest()
    return bytes(a ^ b for a, b in zip(s1, s3))


cases = []
for pw in [b"", b"a", b"secret", b"p\xc3\xa4ssw\xc3\xb6rd", b"x" * 100, msg(17)]:
    seed = msg(20)
    cases.append({"password": pw.hex(), "seed": seed.hex(), "scramble": scramble(pw, seed).hex()})
with open("mysql_native_password.json", "w") as f:
    json.dump({"source": "SHA1(pw) XOR SHA1(seed + SHA1(SHA1(pw))) by Python hashlib, gen_differential.py",
               "cases": cases}, f, indent=1)
    f.write("\n")
