#!/usr/bin/env python3
"""SSL 3.0 vectors (RFC 6101 sections 5.2.3.1, 5.6.8, 5.6.9, 6.1, 6.2.3.1)
computed straight from the RFC's formulas with hashlib: master secret, key
block, record MACs (MD5 and SHA-1) and the Finished and CertificateVerify
hashes over a fixed transcript. Writes ssl3.json beside this script:
    python3 tests/vectors/tls/gen_ssl3_vectors.py
"""
import hashlib
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def expand(secret, randoms, length):
    out = b""
    for i in range(1, 27):
        label = bytes([64 + i]) * i
        out += hashlib.md5(secret + hashlib.sha1(label + secret + randoms).digest()).digest()
        if len(out) >= length:
            break
    return out[:length]


def keyed(name, pad_len, secret, data):
    inner = hashlib.new(name, data + secret + b"\x36" * pad_len).digest()
    return hashlib.new(name, secret + b"\x5c" * pad_len + inner).digest()


def record_mac(name, pad_len, key, seq, ctype, data):
    head = seq.to_bytes(8, "big") + bytes([ctype]) + len(data).to_bytes(2, "big")
    inner = hashlib.new(name, key + b"\x36" * pad_len + head + data).digest()
    return hashlib.new(name, key + b"\x5c" * pad_len + inner).digest()


def main():
    pre = bytes([3, 0]) + bytes((i * 7 + 1) & 0xFF for i in range(46))
    client_random = bytes((i * 5 + 3) & 0xFF for i in range(32))
    server_random = bytes((0xF0 - i * 3) & 0xFF for i in range(32))
    master = expand(pre, client_random + server_random, 48)
    key_block = expand(master, server_random + client_random, 416)
    transcript = b"".join(bytes([t, 0, 0, n]) + bytes([t]) * n for t, n in ((1, 60), (2, 70), (11, 90), (14, 0), (16, 66)))
    out = {
        "pre_master_secret": pre.hex(), "client_random": client_random.hex(), "server_random": server_random.hex(),
        "master_secret": master.hex(), "key_block_416": key_block.hex(),
        "master_swapped_randoms": expand(pre, server_random + client_random, 48).hex(),
        "transcript": transcript.hex(),
        "client_finished": (keyed("md5", 48, master, transcript + b"CLNT") + keyed("sha1", 40, master, transcript + b"CLNT")).hex(),
        "server_finished": (keyed("md5", 48, master, transcript + b"SRVR") + keyed("sha1", 40, master, transcript + b"SRVR")).hex(),
        "certificate_verify": (keyed("md5", 48, master, transcript) + keyed("sha1", 40, master, transcript)).hex(),
        "macs": [],
    }
    for name, size, pad in (("md5", 16, 48), ("sha1", 20, 40)):
        key = key_block[:size]
        data = b"record payload of some length " * 3
        out["macs"].append({"hash": name, "key": key.hex(), "seq": 5, "type": 23, "data": data.hex(),
                            "mac": record_mac(name, pad, key, 5, 23, data).hex()})
    with open(os.path.join(HERE, "ssl3.json"), "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
