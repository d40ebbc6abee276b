#!/usr/bin/env python3
"""What python3-cryptography reads from PKCS#12 files, for the PKCS#12
tests: one line per "<file>\t<password hex>" line of standard input (an
empty password hex is no password):

  <key: 0 or 1> <certificates> <friendly names of the certificates, hex, sorted, comma-separated>
"""
import sys
import warnings

from cryptography.hazmat.primitives.serialization import pkcs12

warnings.simplefilter("ignore")

for line in sys.stdin:
    path, password = line.rstrip("\n").split("\t")
    data = open(path, "rb").read()
    p12 = pkcs12.load_pkcs12(data, bytes.fromhex(password) if password else None)
    certs = ([p12.cert] if p12.cert else []) + list(p12.additional_certs)
    names = sorted((c.friendly_name or b"").hex() for c in certs)
    print(1 if p12.key else 0, len(certs), ",".join(names))
