#!/usr/bin/python3
"""Writes the key pairs the key-operation tests and the benchmark use, made
by the openssl command line: RSA 1024/2048/3072 (PKCS#1 "RSA PRIVATE KEY"),
DSA 2048/256 and 1024/160 ("DSA PRIVATE KEY"), each with its
SubjectPublicKeyInfo ("PUBLIC KEY"). The tests hand these files to
`openssl pkeyutl` at run time, so rerunning this only changes the keys.
Also pss_params.json: the RSASSA-PSS-params that openssl writes into the
public keys of RSA-PSS keys made with the given digests and salt lengths.

Run: /usr/bin/python3 tests/vectors/keys/gen_keys.py
"""
import json
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*cmd, data=None):
    return subprocess.run(cmd, input=data, check=True, capture_output=True).stdout


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    for bits in (1024, 2048, 3072):
        pem = run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}")
        write(f"rsa{bits}.pem", run("openssl", "rsa", "-traditional", data=pem))
        write(f"rsa{bits}_pub.pem", run("openssl", "pkey", "-pubout", data=pem))
    for bits, qbits in ((2048, 256), (1024, 160)):
        params = run("openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", f"dsa_paramgen_bits:{bits}",
                     "-pkeyopt", f"dsa_paramgen_q_bits:{qbits}")
        pem = run("openssl", "genpkey", "-paramfile", "/dev/stdin", data=params)
        write(f"dsa{bits}.pem", run("openssl", "pkey", "-traditional", data=pem))
        write(f"dsa{bits}_pub.pem", run("openssl", "pkey", "-pubout", data=pem))
    pss = []
    for md, mgf, salt in (("sha256", "sha256", 32), ("sha384", "sha1", 48), ("sha512", "sha512", 0)):
        pem = run("openssl", "genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt",
                  f"rsa_pss_keygen_md:{md}", "-pkeyopt", f"rsa_pss_keygen_mgf1_md:{mgf}", "-pkeyopt",
                  f"rsa_pss_keygen_saltlen:{salt}")
        spki = run("openssl", "pkey", "-pubout", "-outform", "DER", data=pem)
        listing = run("openssl", "asn1parse", "-inform", "DER", data=spki).decode()
        # The parameters: the SEQUENCE right after the rsassaPss OID.
        m = re.search(r"rsassaPss\s*\n\s*(\d+):d=2\s+hl=(\d+)\s+l=\s*(\d+)", listing)
        start, header, length = (int(x) for x in m.groups())
        pss.append({"der": spki[start:start + header + length].hex(), "hash": md, "mgf_hash": mgf, "salt": salt})
    with open(os.path.join(HERE, "pss_params.json"), "w") as f:
        json.dump({"source": "openssl genpkey -algorithm RSA-PSS, public key parameters", "cases": pss}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
