#!/usr/bin/env python3
"""Writes tests/vectors/bigint_vectors.txt: big-integer results computed with
Python's own integers, for the differential test of TBigInteger.

One case per line, fields separated by single blanks, numbers in signed
upper-case hexadecimal ("-1F"):
  add A B R | sub A B R | mul A B R
  div A B Q      quotient truncated toward zero
  mod A B R      remainder in [0, |B|)
  divk TAG A B Q R   long-division corner cases (TAG names the path taken)
  pow B E M R    B^E mod M for B, E >= 0, M > 0
  inv A M R      A^-1 mod M, or R = "none" when there is no inverse
  radix N A TEXT A written in radix N (TEXT "0" for zero, "-" for negatives)
  bytes A HEX    minimal big-endian bytes of A >= 0 (HEX in lower case)
  bytesle A HEX  minimal little-endian bytes of A >= 0

Deterministic: a fixed seed, so re-running it gives the same file.
"""
import os
import random
import sys

sys.set_int_max_str_digits(0)

B = 1 << 32
rng = random.Random(20261214)

SIZES = [1, 2, 3, 7, 8, 9, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129,
         255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 1536, 2047, 2048,
         2049, 3072, 4095, 4096, 4097, 6144, 8191, 8192]


def h(x):
    return ('-' if x < 0 else '') + format(abs(x), 'X')


def rand_bits(bits):
    """A random number of exactly `bits` bits, sometimes with a word pattern
    (all ones, a single top bit, long zero runs) that stresses carries."""
    kind = rng.randrange(6)
    if kind == 0:
        return (1 << bits) - 1
    if kind == 1:
        return (1 << (bits - 1)) | rng.getrandbits(max(bits // 3, 1)) % (1 << (bits - 1))
    if kind == 2 and bits > 32:
        words = [rng.choice([0, 0xFFFFFFFF, 0x80000000, 1, rng.getrandbits(32)])
                 for _ in range((bits + 31) // 32)]
        x = sum(w << (32 * i) for i, w in enumerate(words)) % (1 << bits)
        return x | (1 << (bits - 1))
    return rng.getrandbits(bits) | (1 << (bits - 1))


def signed(x):
    return -x if rng.random() < 0.4 else x


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return -q if (a < 0) != (b < 0) else q


def knuth_trace(u, v):
    """Knuth's Algorithm D with 32-bit words, as the library runs it; returns
    (q, r, set of paths taken)."""
    tags = set()
    vw = []
    x = v
    while x:
        vw.append(x % B)
        x //= B
    uw = []
    x = u
    while x:
        uw.append(x % B)
        x //= B
    n, m = len(vw), len(uw)
    assert n >= 2 and m >= n
    if vw[-1] == 0x80000000:
        tags.add('top80000000')
    if m == n:
        tags.add('equal_len')
    s = 32 - vw[-1].bit_length()
    vn = (v << s)
    un = (u << s)
    vnw = [(vn >> (32 * i)) % B for i in range(n)]
    unw = [(un >> (32 * i)) % B for i in range(m + 1)]
    q = [0] * (m - n + 1)
    for j in range(m - n, -1, -1):
        num = unw[j + n] * B + unw[j + n - 1]
        qhat, rhat = divmod(num, vnw[n - 1])
        dec = 0
        while qhat >= B or qhat * vnw[n - 2] > rhat * B + unw[j + n - 2]:
            qhat -= 1
            dec += 1
            rhat += vnw[n - 1]
            if rhat >= B:
                break
        if dec >= 2:
            tags.add('qhat_dec2')
        seg = sum(unw[j + i] << (32 * i) for i in range(n + 1))
        diff = seg - qhat * vn
        if diff < 0:
            tags.add('addback')
            qhat -= 1
            diff += vn
        for i in range(n + 1):
            unw[j + i] = (diff >> (32 * i)) % B
        q[j] = qhat
    qv = sum(w << (32 * i) for i, w in enumerate(q))
    rv = sum(unw[i] << (32 * i) for i in range(n)) >> s
    assert (qv, rv) == divmod(u, v)
    return qv, rv, tags


def corner_cases():
    """Searches structured operands for each rare path of the long division
    and returns a few cases per path."""
    want = {'qhat_dec2': 6, 'addback': 6, 'top80000000': 6, 'equal_len': 6}
    found = {t: [] for t in want}
    # Known add-back case with 32-bit words (the high word pattern that makes
    # the two-word estimate one too large after its correction).
    seeds = [(0x7FFFFFFF_80000000_00000000_00000000, 0x80000000_00000000_00000001),
             (0x00008000_00000000_FFFFFFFE_00000000, 0x00008000_00000000_FFFFFFFF),
             (0x80000000_00000000_00000003_00000000_00000000, 0x20000000_00000000_00000001_00000000)]
    pats = [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF]

    def word(p):
        return rng.choice(pats) if rng.random() < p else rng.getrandbits(32)

    def consider(u, v):
        if v < B or u < v:
            return
        _, _, tags = knuth_trace(u, v)
        for t in tags:
            if len(found[t]) < want[t] and (u, v) not in [c[:2] for c in found[t]]:
                found[t].append((u, v))

    for u, v in seeds:
        consider(u, v)
    tries = 0
    while any(len(found[t]) < want[t] for t in want):
        tries += 1
        assert tries < 3_000_000, {t: len(found[t]) for t in found}
        n = rng.randrange(2, 6)
        m = n + rng.randrange(0, 4)
        v = sum(word(0.8) << (32 * i) for i in range(n))
        v |= (rng.choice([0x80000000, 0x80000001, 0xFFFFFFFF, 0x40000000, 1]) << (32 * (n - 1)))
        u = sum(word(0.8) << (32 * i) for i in range(m))
        if rng.random() < 0.5:
            # Make the dividend's top words match the divisor's: the estimate
            # then tends to overshoot.
            u = (v << (32 * (m - n))) - rng.getrandbits(32 * (m - n) + 8) if m > n else v * B - 1
            u = max(u, v)
        consider(u, v)
    out = []
    for t in sorted(want):
        for u, v in found[t]:
            q, r = divmod(u, v)
            out.append(f'divk {t} {h(u)} {h(v)} {h(q)} {h(r)}')
    return out


def main():
    lines = []
    for bits in SIZES:
        for _ in range(3):
            a = signed(rand_bits(bits))
            b = signed(rand_bits(rng.choice([bits, max(1, rng.randrange(1, bits + 1))])))
            lines.append(f'add {h(a)} {h(b)} {h(a + b)}')
            lines.append(f'sub {h(a)} {h(b)} {h(a - b)}')
            lines.append(f'mul {h(a)} {h(b)} {h(a * b)}')
        lines.append(f'add {h(a)} {h(-a)} 0')
        lines.append(f'sub {h(a)} {h(a)} 0')
        for _ in range(4):
            a = signed(rand_bits(bits))
            b = signed(rand_bits(max(1, rng.randrange(1, bits + 1))))
            lines.append(f'div {h(a)} {h(b)} {h(trunc_div(a, b))}')
            lines.append(f'mod {h(a)} {h(b)} {h(a % abs(b))}')
        # Divisor longer than the dividend, and equal values.
        a = signed(rand_bits(bits))
        b = signed(rand_bits(bits + 40))
        lines.append(f'div {h(a)} {h(b)} 0')
        lines.append(f'mod {h(a)} {h(b)} {h(a % abs(b))}')
        lines.append(f'div {h(a)} {h(a)} 1')
        # Modular exponentiation: full-size exponents up to 2048 bits, then
        # the public exponent and short ones (keeps the test quick).
        if bits >= 2:
            for i in range(3):
                m = rand_bits(bits)
                if i == 0 and m % 2 == 0:
                    m += 1
                base = rng.getrandbits(bits + rng.choice([0, 0, 17]))
                if bits <= 2048 and i < 2:
                    e = rand_bits(bits)
                elif i == 2:
                    e = 65537
                else:
                    e = rand_bits(rng.choice([3, 64, 160]))
                lines.append(f'pow {h(base)} {h(e)} {h(m)} {h(pow(base, e, m))}')
            lines.append(f'pow {h(rand_bits(bits))} 0 {h(m)} {h(pow(3, 0, m))}')
        # Inverses.
        if bits >= 2 and bits <= 4096:
            for _ in range(3):
                m = rand_bits(bits)
                if m < 2:
                    m = 2
                a = rng.randrange(0, 2 * m)
                if rng.random() < 0.3:
                    a = -a
                try:
                    r = pow(a, -1, m)
                    lines.append(f'inv {h(a)} {h(m)} {h(r)}')
                except ValueError:
                    lines.append(f'inv {h(a)} {h(m)} none')
        # Text and bytes.
        a = rand_bits(bits)
        for radix in (2, 3, 7, 10, 16, 36, rng.randrange(2, 37)):
            x = signed(a)
            text = ''
            v = abs(x)
            digits = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'
            while v:
                v, d = divmod(v, radix)
                text = digits[d] + text
            text = ('-' if x < 0 else '') + (text or '0')
            assert int(text, radix) == x
            lines.append(f'radix {radix} {h(x)} {text}')
        nbytes = (a.bit_length() + 7) // 8
        lines.append(f'bytes {h(a)} {a.to_bytes(nbytes, "big").hex()}')
        lines.append(f'bytesle {h(a)} {a.to_bytes(nbytes, "little").hex()}')
    # Inverses around the modulus itself and small moduli.
    for a, m in [(1, 2), (3, 7), (6, 9), (0, 7), (7, 7), (8, 7), (-1, 7), (2, 4), (1, 1 << 64),
                 ((1 << 64) - 1, 1 << 64), (65537, (1 << 2048) - 159)]:
        try:
            lines.append(f'inv {h(a)} {h(m)} {h(pow(a, -1, m))}')
        except ValueError:
            lines.append(f'inv {h(a)} {h(m)} none')
    lines.append(f'bytes 0 00')
    lines.append(f'bytesle 0 00')
    lines.extend(corner_cases())
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'bigint_vectors.txt')
    with open(path, 'w') as f:
        f.write('# Generated by gen_bigint.py from Python integers; do not edit.\n')
        f.write('\n'.join(lines) + '\n')
    print(f'{len(lines)} cases -> {path}')


if __name__ == '__main__':
    main()
