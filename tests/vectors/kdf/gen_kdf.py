#!/usr/bin/python3
"""Writes the key-derivation vectors of tests/pki from references we did not
write: Python's hashlib (PBKDF2), python3-bcrypt (bcrypt_pbkdf), the openssl
command line (EVP_BytesToKey through `openssl enc -P`, the PKCS#12
derivation through `openssl kdf PKCS12KDF`, password-encrypted PKCS#8 files with PBES1, PBES2 and PKCS#12 PBE schemes) and the argon2
command (Debian package argon2).

Run it from anywhere: /usr/bin/python3 tests/vectors/kdf/gen_kdf.py
It rewrites kdf_vectors.json, argon2_cli.json and the pkcs8/ folder.
"""
import base64
import hashlib
import json
import os
import subprocess
import tempfile

import bcrypt

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, check=True, capture_output=True).stdout


def pkcs12_kdf_cases():
    # openssl kdf takes the password bytes as given: hand it the BMPString
    # (UTF-16 big-endian with two zero bytes) that the PKCS#12 derivation uses.
    cases = []
    for digest, password, salt, iterations, purpose, length in (
        ("SHA1", "smeg", "0a58cf64530d823f", 1, 1, 24),
        ("SHA1", "smeg", "0a58cf64530d823f", 1, 2, 8),
        ("SHA1", "smeg", "0a58cf64530d823f", 1, 3, 20),
        ("SHA1", "queeg", "1682c0fc5b3f7ec5", 1000, 1, 24),
        ("SHA256", "p\u00e4ssw\u00f6rd", "00112233445566778899", 2048, 1, 32),
        ("SHA256", "x" * 40, "aa", 3, 2, 16),
        ("SHA512", "123456", "0102030405060708", 7, 1, 150),
        ("SHA384", "123456", "ff", 2, 3, 48),
        ("MD5", "pw", "0807060504030201", 5, 1, 40),
    ):
        bmp = password.encode("utf-16-be") + b"\0\0"
        args = ["openssl", "kdf", "-keylen", str(length), "-kdfopt", f"digest:{digest}", "-kdfopt",
                f"hexpass:{bmp.hex()}", "-kdfopt", f"iter:{iterations}", "-kdfopt", f"id:{purpose}"]
        if salt:
            args += ["-kdfopt", f"hexsalt:{salt}"]
        out = run(args + ["PKCS12KDF"]).decode().strip().replace(":", "").lower()
        cases.append({"hash": digest.lower(), "password": password.encode().hex(), "salt": salt,
                      "iterations": iterations, "purpose": purpose - 1, "length": length, "key": out})
    return cases


def pbkdf2_cases():
    cases = []
    for hash_name in ("sha1", "sha224", "sha256", "sha384", "sha512"):
        for password, salt, iterations, length in (
            (b"password", b"salt", 1, 20),
            (b"password", b"salt", 1000, 64),
            (b"p\xc3\xa4ssw\xc3\xb6rd", b"\x00\x01\x02\x03salt", 77, 100),
            (b"", b"salt", 5, 17),
            (b"x" * 200, b"", 3, 33),
        ):
            dk = hashlib.pbkdf2_hmac(hash_name, password, salt, iterations, length)
            cases.append({"hash": hash_name, "password": password.hex(), "salt": salt.hex(),
                          "iterations": iterations, "length": length, "dk": dk.hex()})
    return cases


def pbkdf2_default_prf_cases():
    # Without a named PRF: HMAC-SHA-256 for keys of 32 bytes or more derived
    # with 2048 iterations or more, HMAC-SHA-1 otherwise.
    cases = []
    for iterations, length, hash_name in ((2048, 32, "sha256"), (2047, 32, "sha1"), (4096, 31, "sha1"),
                                          (2048, 48, "sha256"), (1, 20, "sha1")):
        dk = hashlib.pbkdf2_hmac(hash_name, b"secret", b"NaCl-salt", iterations, length)
        cases.append({"password": b"secret".hex(), "salt": b"NaCl-salt".hex(), "iterations": iterations,
                      "length": length, "expected_hash": hash_name, "dk": dk.hex()})
    return cases


def evp_bytes_to_key_cases():
    cases = []
    for cipher, md, salt, password in (
        ("aes-256-cbc", "md5", "0102030405060708", "x"),
        ("aes-128-cbc", "md5", "a1b2c3d4e5f60718", "pass phrase"),
        ("des-ede3-cbc", "md5", "0000000000000000", "x"),
        ("aes-256-cbc", "sha256", "ffeeddccbbaa9988", "p\u00e4ss"),
        ("aes-192-cbc", "sha1", "1122334455667788", "longer password text"),
    ):
        out = run(["openssl", "enc", "-" + cipher, "-md", md, "-S", salt, "-pass", "pass:" + password, "-P"])
        fields = {}
        for line in out.decode().splitlines():
            name, _, value = line.partition("=")
            fields[name.strip()] = value.strip()
        cases.append({"cipher": cipher, "md": md, "password": password.encode().hex(), "salt": salt.lower(),
                      "key": fields["key"].lower(), "iv": fields["iv"].lower()})
    return cases


def bcrypt_cases():
    cases = []
    for password, salt, length, rounds in (
        (b"password", b"salt", 16, 4),
        (b"password", b"\x00" * 16, 32, 1),
        (b"secret key", bytes(range(16)), 48, 16),
        (b"\xe2\x82\xac uni", b"saltsaltsaltsalt", 64, 2),
        (b"p", b"s" * 40, 80, 3),
        (b"password", b"salt", 7, 8),
    ):
        key = bcrypt.kdf(password, salt, length, rounds, ignore_few_rounds=True)
        cases.append({"password": password.hex(), "salt": salt.hex(), "length": length, "rounds": rounds,
                      "key": key.hex()})
    return cases


PKCS8_FORMS = [
    # file name, openssl pkcs8 arguments, provider arguments
    ("v1_sha1_3des.pem", ["-v1", "PBE-SHA1-3DES"], []),
    ("v1_sha1_2des.pem", ["-v1", "PBE-SHA1-2DES"], []),
    ("v1_sha1_rc2_40.pem", ["-v1", "PBE-SHA1-RC2-40"], ["-provider", "legacy", "-provider", "default"]),
    ("v1_sha1_rc2_128.pem", ["-v1", "PBE-SHA1-RC2-128"], ["-provider", "legacy", "-provider", "default"]),
    ("v1_sha1_rc4_128.pem", ["-v1", "PBE-SHA1-RC4-128"], ["-provider", "legacy", "-provider", "default"]),
    ("v1_sha1_rc4_40.pem", ["-v1", "PBE-SHA1-RC4-40"], ["-provider", "legacy", "-provider", "default"]),
    ("v1_md5_des.pem", ["-v1", "PBE-MD5-DES"], ["-provider", "legacy", "-provider", "default"]),
    ("v1_sha1_des.pem", ["-v1", "PBE-SHA1-DES"], ["-provider", "legacy", "-provider", "default"]),
    ("v1_md5_rc2_64.pem", ["-v1", "PBE-MD5-RC2-64"], ["-provider", "legacy", "-provider", "default"]),
    ("v1_sha1_rc2_64.pem", ["-v1", "PBE-SHA1-RC2-64"], ["-provider", "legacy", "-provider", "default"]),
    ("v2_aes256_default.pem", ["-v2", "aes-256-cbc"], []),
    ("v2_aes128_sha1.pem", ["-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA1"], []),
    ("v2_aes192_sha512.pem", ["-v2", "aes-192-cbc", "-v2prf", "hmacWithSHA512", "-iter", "1000"], []),
    ("v2_des3_sha224.pem", ["-v2", "des3", "-v2prf", "hmacWithSHA224"], []),
    ("v2_aes256_sha384_iter1.pem", ["-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA384", "-iter", "1"], []),
]


def pkcs8_files():
    folder = os.path.join(HERE, "pkcs8")
    os.makedirs(folder, exist_ok=True)
    key_path = os.path.join(folder, "plain_key.der")
    if not os.path.exists(key_path):
        pem = run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"])
        der = run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-outform", "DER"], pem)
        open(key_path, "wb").write(der)
    der = open(key_path, "rb").read()
    pem_in = run(["openssl", "pkey", "-inform", "DER"], der)
    rows = []
    for name, args, providers in PKCS8_FORMS:
        out = run(["openssl", "pkcs8", "-topk8", *providers, *args, "-passout", "pass:123456"], pem_in)
        open(os.path.join(folder, name), "wb").write(out)
        # openssl itself reads each file back to the same key.
        back = run(["openssl", "pkcs8", *providers, "-passin", "pass:123456"], out).decode()
        body = back.split("-----BEGIN PRIVATE KEY-----")[1].split("-----END PRIVATE KEY-----")[0]
        assert base64.b64decode(body) == der, name
        rows.append({"file": "kdf/pkcs8/" + name, "password": "123456", "plain_sha256": hashlib.sha256(der).hexdigest()})
    # The PKCS#12 PBE files of python3-cryptography-vectors, copied beside
    # them: openssl decrypts each, and the key it gives is the expected one.
    for name in sorted(os.listdir(folder)):
        if not name.startswith("pkcs12_s2k_pem-"):
            continue
        back = run(["openssl", "pkcs8", "-passin", "pass:123456", "-in", os.path.join(folder, name)]).decode()
        body = back.split("-----BEGIN PRIVATE KEY-----")[1].split("-----END PRIVATE KEY-----")[0]
        rows.append({"file": "kdf/pkcs8/" + name, "password": "123456",
                     "plain_sha256": hashlib.sha256(base64.b64decode(body)).hexdigest()})
    return rows


def argon2_cli_cases():
    cases = []
    for variant, t, kib, p, length, password, salt in (
        ("d", 1, 8, 1, 32, "password", "somesalt"),
        ("i", 2, 16, 1, 32, "password", "somesalt"),
        ("id", 3, 64, 2, 32, "password", "saltsaltsalt"),
        ("id", 2, 64, 2, 80, "password", "somesalt"),
        ("i", 1, 96, 3, 64, "pass phrase", "0123456789abcdef"),
        ("d", 4, 256, 4, 65, "x", "8bytesal"),
        ("id", 1, 2048, 1, 100, "\u00e4\u00f6\u00fc", "somesaltsomesalt"),
        ("id", 2, 33, 2, 16, "password", "somesalt"),
    ):
        out = run(["argon2", salt, "-" + variant, "-t", str(t), "-k", str(kib), "-p", str(p), "-l", str(length),
                   "-r"], password.encode())
        cases.append({"variant": variant, "iterations": t, "memory_kib": kib, "lanes": p, "length": length,
                      "password": password.encode().hex(), "salt": salt.encode().hex(),
                      "tag": out.decode().strip()})
    return cases


def main():
    vectors = {
        "pbkdf2": pbkdf2_cases(),
        "pbkdf2_default_prf": pbkdf2_default_prf_cases(),
        "evp_bytes_to_key": evp_bytes_to_key_cases(),
        "bcrypt_pbkdf": bcrypt_cases(),
        "pkcs12_kdf": pkcs12_kdf_cases(),
        "pkcs8_files": pkcs8_files(),
    }
    with open(os.path.join(HERE, "kdf_vectors.json"), "w") as f:
        json.dump(vectors, f, indent=1)
        f.write("\n")
    with open(os.path.join(HERE, "argon2_cli.json"), "w") as f:
        json.dump({"argon2_cli": argon2_cli_cases()}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
