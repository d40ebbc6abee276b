#!/usr/bin/env python3
"""Writes tests/vectors/ec/fips186_3_ecdsa.json from the NIST CAVS ECDSA
files of FIPS 186-3 (SigGen.txt with the nonces k, SigVer.rsp with the
expected results) as shipped in python3-cryptography-vectors: the first
few cases of every curve and digest, P-192 to P-521 and the binary K- and
B-curves.
"""
import json
import os
import re

SRC = '/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/ECDSA/FIPS_186-3/'
CURVES = {'P-192': 'secp192r1', 'P-224': 'secp224r1', 'P-256': 'secp256r1', 'P-384': 'secp384r1',
          'P-521': 'secp521r1', 'K-163': 'sect163k1', 'K-233': 'sect233k1', 'K-283': 'sect283k1',
          'K-409': 'sect409k1', 'K-571': 'sect571k1', 'B-163': 'sect163r2', 'B-233': 'sect233r1',
          'B-283': 'sect283r1', 'B-409': 'sect409r1', 'B-571': 'sect571r1'}
PER_GROUP = {'SigGen.txt': 2, 'SigVer.rsp': 3}


def read(name):
    out, group, cur = [], None, {}
    for line in open(SRC + name):
        line = line.strip()
        m = re.match(r'^\[(\S+),(SHA-\d+)\]$', line)
        if m:
            group = (CURVES.get(m.group(1)), m.group(2).replace('-', '').lower())
            continue
        m = re.match(r'^(\w+) = (.*)$', line)
        if not m or not group or not group[0]:
            continue
        key, value = m.group(1), m.group(2)
        cur[key] = value
        if key in ('S', 'Result') and (key == 'Result' or name == 'SigGen.txt'):
            case = {'curve': group[0], 'hash': group[1]}
            case.update({k.lower(): v for k, v in cur.items()})
            if 'result' in case:
                case['result'] = case['result'].startswith('P')
            if sum(1 for c in out if (c['curve'], c['hash']) == group) < PER_GROUP[name]:
                out.append(case)
            cur = {}
    return out


siggen = [c for c in read('SigGen.txt')]
sigver = [c for c in read('SigVer.rsp')]
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fips186_3_ecdsa.json')
with open(out, 'w') as f:
    json.dump({'source': 'NIST CAVS 11 FIPS 186-3 ECDSA SigGen.txt and SigVer.rsp', 'siggen': siggen,
               'sigver': sigver}, f, indent=0)
print(len(siggen), len(sigver))
