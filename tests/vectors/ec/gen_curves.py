#!/usr/bin/env python3
"""Writes tests/vectors/ec/curves.json: the SEC 2 domain parameters of every
secp and sect curve as `openssl ecparam -param_enc explicit -text` prints
them, an independent source for the curve tests (and for checking the
library's own curve table against).

Each record: field size in bytes, p (or the reduction polynomial), a, b,
Gx, Gy, n and the cofactor, upper-case hexadecimal.
"""
import json
import os
import re
import subprocess

NAMES = {  # our name -> openssl's
    'secp160r1': 'secp160r1', 'secp160r2': 'secp160r2', 'secp160k1': 'secp160k1',
    'secp192r1': 'prime192v1', 'secp192k1': 'secp192k1', 'secp224r1': 'secp224r1',
    'secp224k1': 'secp224k1', 'secp256r1': 'prime256v1', 'secp256k1': 'secp256k1',
    'secp384r1': 'secp384r1', 'secp521r1': 'secp521r1',
    'sect163r1': 'sect163r1', 'sect163r2': 'sect163r2', 'sect163k1': 'sect163k1',
    'sect193r1': 'sect193r1', 'sect193r2': 'sect193r2', 'sect233r1': 'sect233r1',
    'sect233k1': 'sect233k1', 'sect239k1': 'sect239k1', 'sect283r1': 'sect283r1',
    'sect283k1': 'sect283k1', 'sect409r1': 'sect409r1', 'sect409k1': 'sect409k1',
    'sect571r1': 'sect571r1', 'sect571k1': 'sect571k1',
}


def fields(text):
    out, key = {}, None
    for line in text.splitlines():
        m = re.match(r'^(Prime|Polynomial|A|B|Generator \(uncompressed\)|Order|Cofactor|Seed):\s*(.*)$', line)
        if m:
            key = m.group(1).split()[0]
            rest = m.group(2).strip()
            out[key] = ''
            if rest:
                v = re.match(r'(\d+)', rest)
                out[key] = format(int(v.group(1)), 'X') if v and ':' not in rest else rest
            continue
        if key and line.startswith('    '):
            out[key] += line.strip()
    return {k: v.replace(':', '').upper().lstrip('0') or '0' for k, v in out.items()}


curves = {}
for ours, theirs in NAMES.items():
    text = subprocess.run(['openssl', 'ecparam', '-name', theirs, '-param_enc', 'explicit', '-text', '-noout'],
                          capture_output=True, text=True, check=True).stdout
    f = fields(text)
    binary = 'Polynomial' in f
    p = f['Polynomial' if binary else 'Prime']
    bits = int(p, 16).bit_length() - (1 if binary else 0)
    size = (bits + 7) // 8
    g = f['Generator'].rjust(2 + 4 * size, '0')[2:]
    curves[ours] = {'binary': binary, 'field_size': size, 'p': p, 'a': f['A'], 'b': f['B'],
                    'gx': g[:2 * size].lstrip('0') or '0', 'gy': g[2 * size:].lstrip('0') or '0',
                    'n': f['Order'], 'cofactor': int(f['Cofactor'], 16)}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'curves.json')
with open(out, 'w') as fh:
    json.dump({'source': 'openssl ecparam -param_enc explicit (SEC 2)', 'curves': curves}, fh, indent=1)
