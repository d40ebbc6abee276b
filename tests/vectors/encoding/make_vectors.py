#!/usr/bin/python3
"""Regenerates the encoding and HTTP-date vectors from Python's codecs, the
iconv command and email.utils (run from this directory)."""
import email.utils
import random
import subprocess

rng = random.Random(20261214)


def well_formed():
    cases = ["A", "Hello, world", "é", "naïve café", "Ωμέγα", "Привет", "日本語テキスト",
             "\u007f\u0080\u07ff\u0800\ufffd", "\U00010000\U0010ffff", "😀 smile 😀",
             "x" * 40 + "é" + "y" * 40, "mixed ASCII run then 漢字 then more ASCII text here"]
    pools = [(0x20, 0x7e), (0xa0, 0x7ff), (0x800, 0xd7ff), (0xe000, 0xfffd), (0x10000, 0x10ffff)]
    for _ in range(200):
        n = rng.randint(1, 70)
        chars = []
        for _ in range(n):
            lo, hi = pools[rng.choice([0, 0, 0, 1, 2, 3, 4])]
            chars.append(chr(rng.randint(lo, hi)))
        cases.append("".join(chars))
    with open("utf8_utf16.txt", "w") as f:
        f.write("# utf-8 hex, utf-16-le hex, utf-16-be hex of one text (Python str.encode)\n")
        for s in cases:
            f.write("%s %s %s\n" % (s.encode("utf-8").hex(), s.encode("utf-16-le").hex(),
                                    s.encode("utf-16-be").hex()))


def iconv(data, src, dst):
    p = subprocess.run(["iconv", "-f", src, "-t", dst], input=data, capture_output=True)
    return p.stdout if p.returncode == 0 else None


def cp1252():
    with open("cp1252.txt", "w") as f:
        f.write("# cp1252 hex, utf-16-le hex: iconv CP1252 <-> UTF-16LE per character;\n")
        f.write("# a byte iconv cannot decode, or a character it cannot encode, pairs with '?'\n")
        f.write("# decode: every byte value\n")
        for b in range(256):
            u = iconv(bytes([b]), "CP1252", "UTF-16LE")
            f.write("D %02x %s\n" % (b, u.hex() if u else "3f00"))
        f.write("# encode: characters in and out of the code page\n")
        chars = [chr(c) for c in range(0x20, 0x100)] + list("€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ") + \
            list("ĀłŐΩЖא漢😀\ufffd")
        for ch in chars:
            u = ch.encode("utf-16-le")
            b = iconv(u, "UTF-16LE", "CP1252")
            f.write("E %s %s\n" % (b.hex() if b else "3f", u.hex()))


def http_dates():
    stamps = [0, 951782400, 1136171045, 784111777, 4102444799, 253402300799, -2208988800, -1, 86399,
              1709164800, 1583020800]
    stamps += [rng.randint(-2208988800, 4102444800) for _ in range(300)]
    with open("../http_dates.txt", "w") as f:
        f.write("# unix seconds, email.utils.formatdate(seconds, usegmt=True)\n")
        for s in stamps:
            f.write("%d %s\n" % (s, email.utils.formatdate(s, usegmt=True)))


well_formed()
cp1252()
http_dates()
