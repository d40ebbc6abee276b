#!/usr/bin/env python3
"""Writes prf.json: TLS 1.0/1.1 (MD5-SHA1) and TLS 1.2 (SHA-256, SHA-384)
PRF outputs computed by `openssl kdf ... TLS1-PRF` for the uses the TLS
layer makes of the PRF: master secret, extended master secret (RFC 7627),
key block and Finished, plus odd secret lengths and lengths across the
digest-size boundaries. Inputs come from a fixed-seed generator, so a rerun
gives the same file.

Rerun: python3 tests/vectors/tls/gen_prf_vectors.py
"""
import json
import os
import random
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def openssl_prf(digest, secret, seed, length):
    out = subprocess.run(["openssl", "kdf", "-keylen", str(length), "-kdfopt", "digest:" + digest,
                          "-kdfopt", "hexsecret:" + secret.hex(), "-kdfopt", "hexseed:" + seed.hex(), "TLS1-PRF"],
                         check=True, capture_output=True, text=True).stdout
    return bytes.fromhex(out.strip().replace(":", ""))


def main():
    rng = random.Random(7627)
    rnd = lambda n: bytes(rng.getrandbits(8) for _ in range(n))
    cases = []
    for digest in ("MD5-SHA1", "SHA256", "SHA384"):
        hash_len = {"MD5-SHA1": 36, "SHA256": 32, "SHA384": 48}[digest]
        uses = [
            ("master secret", rnd(48), rnd(64), 48),
            ("extended master secret", rnd(48), rnd(hash_len), 48),
            ("key expansion", rnd(48), rnd(64), 104),   # AES-128-CBC-SHA
            ("key expansion", rnd(48), rnd(64), 40),    # AES-128-GCM
            ("key expansion", rnd(48), rnd(64), 136),   # AES-256-CBC-SHA256
            ("client finished", rnd(48), rnd(hash_len), 12),
            ("server finished", rnd(48), rnd(hash_len), 12),
            ("test label", rnd(47), rnd(20), 100),      # odd secret: the halves share a byte
            ("test label", rnd(1), rnd(5), 1),
            ("test label", rnd(131), rnd(77), 257),
        ]
        for label, secret, seed, length in uses:
            output = openssl_prf(digest, secret, label.encode() + seed, length)
            cases.append({"digest": digest, "label_ascii": label, "secret": secret.hex(), "seed": seed.hex(),
                          "output": output.hex()})
    with open(os.path.join(HERE, "prf.json"), "w") as f:
        json.dump(cases, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
