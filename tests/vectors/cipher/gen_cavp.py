#!/usr/bin/env python3
"""Writes the cipher vector files of this folder from the published test
vectors that Debian ships in python3-cryptography-vectors: NIST CAVP (AES
KAT and MMT, GCM, TDES), RFC 3686 (AES-CTR), RFC 6229 (RC4), RFC 7539/8439
(ChaCha20, ChaCha20-Poly1305), RFC 2144 (CAST-128) and Eric Young's Blowfish
set. Rerun it (apt-get install python3-cryptography-vectors) to change them.

Every output file is a JSON object of named lists; each case holds hex byte
fields (key, iv, plain, cipher, aad, tag) and, where it applies, "fail": true
for a case whose authentication must be refused."""
import json
import os
import re

import cryptography_vectors

BASE = os.path.join(os.path.dirname(cryptography_vectors.__file__), "ciphers")
HERE = os.path.dirname(os.path.abspath(__file__))


def records(path):
    """The NIST-style records of a file: (section, group, fields)."""
    section, group, rec = None, {}, {}
    out = []
    for raw in open(path, encoding="ascii", errors="replace"):
        line = raw.strip()
        if not line or line.startswith("#"):
            if rec:
                out.append((section, dict(group), rec))
                rec = {}
            continue
        m = re.match(r"^\[(\w+)\s*=\s*(\w+)\]$", line)
        if m:
            group[m.group(1)] = m.group(2)
            continue
        m = re.match(r"^\[(\w+)\]$", line)
        if m:
            if rec:
                out.append((section, dict(group), rec))
                rec = {}
            section = m.group(1)
            continue
        if line == "FAIL":
            rec["FAIL"] = True
            continue
        m = re.match(r"^(\w+)\s*=\s*(.*)$", line)
        if m:
            key = m.group(1).upper()
            if key == "COUNT" and rec:
                out.append((section, dict(group), rec))
                rec = {}
            rec[key] = m.group(2).strip()
    if rec:
        out.append((section, dict(group), rec))
    return out


def hexfield(v):
    if v.startswith('"') and v.endswith('"'):
        return v[1:-1].encode().hex()
    return v.lower()


def path(*parts):
    return os.path.join(BASE, *parts)


def aes():
    ecb, cbc = [], []
    for kind in ("GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"):
        for bits in (128, 192, 256):
            for sec, _, r in records(path("AES", "ECB", "ECB%s%d.rsp" % (kind, bits))):
                if kind != "MMT" and sec != "ENCRYPT":
                    continue
                ecb.append({"key": hexfield(r["KEY"]), "plain": hexfield(r["PLAINTEXT"]),
                            "cipher": hexfield(r["CIPHERTEXT"])})
            if kind in ("GFSbox", "MMT"):
                for sec, _, r in records(path("AES", "CBC", "CBC%s%d.rsp" % (kind, bits))):
                    if kind != "MMT" and sec != "ENCRYPT":
                        continue
                    cbc.append({"key": hexfield(r["KEY"]), "iv": hexfield(r["IV"]),
                                "plain": hexfield(r["PLAINTEXT"]), "cipher": hexfield(r["CIPHERTEXT"])})
    ctr = []
    for bits in (128, 192, 256):
        for _, _, r in records(path("AES", "CTR", "aes-%d-ctr.txt" % bits)):
            ctr.append({"key": hexfield(r["KEY"]), "iv": hexfield(r["IV"]),
                        "plain": hexfield(r["PLAINTEXT"]), "cipher": hexfield(r["CIPHERTEXT"])})
    gcm = []
    for name, per_group in (("gcmEncryptExtIV", 1), ("gcmDecrypt", 2)):
        for bits in (128, 192, 256):
            taken = {}
            for _, g, r in records(path("AES", "GCM", "%s%d.rsp" % (name, bits))):
                if g.get("Taglen") != "128":
                    continue
                k = tuple(sorted(g.items()))
                if taken.get(k, 0) >= per_group:
                    continue
                taken[k] = taken.get(k, 0) + 1
                case = {"key": hexfield(r["KEY"]), "iv": hexfield(r["IV"]), "aad": hexfield(r.get("AAD", "")),
                        "cipher": hexfield(r.get("CT", "")), "tag": hexfield(r["TAG"])}
                if r.get("FAIL"):
                    case["fail"] = True
                else:
                    case["plain"] = hexfield(r.get("PT", ""))
                gcm.append(case)
    return {"source": "NIST CAVP AES KAT/MMT (ECB, CBC), GCM (tags of 128 bits, a few cases per group), "
                      "RFC 3686 (CTR)", "ecb": ecb, "cbc": cbc, "ctr": ctr, "gcm": gcm}


def tdes():
    ecb, cbc = [], []
    for kind in ("invperm", "permop", "subtab", "varkey", "vartext"):
        for sec, _, r in records(path("3DES", "ECB", "TECB%s.rsp" % kind)):
            if sec != "ENCRYPT":
                continue
            ecb.append({"key": hexfield(r["KEYS"]) * 3, "single": True, "plain": hexfield(r["PLAINTEXT"]),
                        "cipher": hexfield(r["CIPHERTEXT"])})
    for mode, out in (("ECB", ecb), ("CBC", cbc)):
        for n in (1, 2, 3):
            for _, _, r in records(path("3DES", mode, "T%sMMT%d.rsp" % (mode, n))):
                case = {"key": hexfield(r["KEY1"]) + hexfield(r["KEY2"]) + hexfield(r["KEY3"]),
                        "plain": hexfield(r["PLAINTEXT"]), "cipher": hexfield(r["CIPHERTEXT"])}
                if "IV" in r:
                    case["iv"] = hexfield(r["IV"])
                out.append(case)
    return {"source": "NIST CAVP TDES KAT (single-key cases, usable as DES) and MMT, ECB and CBC",
            "ecb": ecb, "cbc": cbc}


def others():
    bf = [{"key": hexfield(r["KEY"]), "plain": hexfield(r["PLAINTEXT"]), "cipher": hexfield(r["CIPHERTEXT"])}
          for _, _, r in records(path("Blowfish", "bf-ecb.txt"))]
    rc4 = []
    for f in sorted(os.listdir(path("ARC4"))):
        if f.startswith("rfc-6229"):
            for _, _, r in records(path("ARC4", f)):
                rc4.append({"key": hexfield(r["KEY"]), "offset": int(r["OFFSET"]),
                            "plain": hexfield(r["PLAINTEXT"]), "cipher": hexfield(r["CIPHERTEXT"])})
    chacha = [{"key": hexfield(r["KEY"]), "iv": hexfield(r["NONCE"]), "counter": int(r["INITIAL_BLOCK_COUNTER"]),
               "plain": hexfield(r["PLAINTEXT"]), "cipher": hexfield(r["CIPHERTEXT"])}
              for _, _, r in records(path("ChaCha20", "rfc7539.txt"))]
    aead = []
    for _, _, r in records(path("ChaCha20Poly1305", "openssl.txt")):
        case = {"key": hexfield(r["KEY"]), "iv": hexfield(r["IV"]), "aad": hexfield(r["AAD"]),
                "plain": hexfield(r["PLAINTEXT"]), "cipher": hexfield(r["CIPHERTEXT"]), "tag": hexfield(r["TAG"])}
        if r.get("RESULT") == "CIPHERFINAL_ERROR":
            case["fail"] = True
        aead.append(case)
    for _, _, r in records(path("ChaCha20Poly1305", "boringssl.txt")):
        if len(hexfield(r["NONCE"])) != 24 or len(hexfield(r["TAG"])) != 32:
            continue
        aead.append({"key": hexfield(r["KEY"]), "iv": hexfield(r["NONCE"]), "aad": hexfield(r["AD"]),
                     "plain": hexfield(r["IN"]), "cipher": hexfield(r["CT"]), "tag": hexfield(r["TAG"])})
    cast = [{"key": hexfield(r["KEY"]), "plain": hexfield(r["PLAINTEXT"]), "cipher": hexfield(r["CIPHERTEXT"])}
            for _, _, r in records(path("CAST5", "cast5-ecb.txt"))]
    return {"source": "Eric Young's Blowfish set, RFC 6229 (RC4 keystream at offsets), RFC 7539 A.2 (ChaCha20), "
                      "ChaCha20-Poly1305 AEAD sets (12-byte nonces, 16-byte tags), RFC 2144 B.1 (CAST-128)",
            "blowfish": bf, "rc4": rc4, "chacha20": chacha, "chacha20_poly1305": aead, "cast128": cast}


def write(name, obj):
    with open(os.path.join(HERE, name), "w") as f:
        json.dump(obj, f, indent=0, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    write("aes_cavp.json", aes())
    write("tdes_cavp.json", tdes())
    write("stream_and_other.json", others())
