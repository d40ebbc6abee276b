# An independent SSH-2 packet protection (RFC 4253 section 6, RFC 5647 as
# OpenSSH runs it, OpenSSH's encrypt-then-MAC and chacha20-poly1305 forms)
# on python3-cryptography and hmac, for the packet-layer tests.
#
# Input lines (hex fields):
#   open KIND KEY IV MACKEY SEQ STREAM       -> the payloads, comma separated
#   seal KIND KEY IV MACKEY SEQ PAYLOAD,...  -> the wire stream
# KIND: ctr-<hash>, cbc-<hash>, ctr-etm-<hash>, gcm, chacha.
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.poly1305 import Poly1305


def chacha(key, seq, counter, data):
    iv = struct.pack("<Q", counter) + struct.pack(">Q", seq)
    return Cipher(algorithms.ChaCha20(key, iv), None).encryptor().update(data)


class Direction:
    def __init__(self, kind, key, iv, mackey, seq, encrypt):
        self.kind, self.key, self.iv, self.mackey, self.seq = kind, key, iv, mackey, seq
        parts = kind.split("-")
        self.etm = "etm" in parts
        self.hash = getattr(hashlib, parts[-1]) if parts[0] in ("ctr", "cbc") else None
        if parts[0] in ("ctr", "cbc"):
            mode = modes.CTR(iv) if parts[0] == "ctr" else modes.CBC(iv)
            c = Cipher(algorithms.AES(key), mode)
            self.cipher = c.encryptor() if encrypt else c.decryptor()
            self.block = 16
        elif kind == "gcm":
            self.aead = AESGCM(key)
            self.block = 16
        else:
            self.block = 8

    def mac(self, data):
        return hmac.new(self.mackey, struct.pack(">I", self.seq) + data, self.hash).digest()

    def seal(self, payload):
        clear = self.kind in ("gcm", "chacha") or self.etm
        pad = (15 if clear else 11) - len(payload) % self.block
        if pad < 4:
            pad += self.block
        body = bytes([pad]) + payload + bytes(range(pad))
        length = struct.pack(">I", len(body))
        if self.kind == "gcm":
            out = length + self.aead.encrypt(self.iv, body, length)
            self.iv = self.iv[:4] + struct.pack(">Q", (struct.unpack(">Q", self.iv[4:])[0] + 1) % 2**64)
        elif self.kind == "chacha":
            enc = chacha(self.key[32:], self.seq, 0, length) + chacha(self.key[:32], self.seq, 1, body)
            polykey = chacha(self.key[:32], self.seq, 0, bytes(32))
            out = enc + Poly1305.generate_tag(polykey, enc)
        elif self.etm:
            enc = length + self.cipher.update(body)
            out = enc + self.mac(enc)
        else:
            out = self.cipher.update(length + body) + self.mac(length + body)
        self.seq = (self.seq + 1) % 2**32
        return out

    def open(self, stream, pos):
        if self.kind == "gcm":
            n = struct.unpack(">I", stream[pos:pos + 4])[0]
            body = self.aead.decrypt(self.iv, stream[pos + 4:pos + 4 + n + 16], stream[pos:pos + 4])
            self.iv = self.iv[:4] + struct.pack(">Q", (struct.unpack(">Q", self.iv[4:])[0] + 1) % 2**64)
            end = pos + 4 + n + 16
        elif self.kind == "chacha":
            n = struct.unpack(">I", chacha(self.key[32:], self.seq, 0, stream[pos:pos + 4]))[0]
            enc = stream[pos:pos + 4 + n]
            polykey = chacha(self.key[:32], self.seq, 0, bytes(32))
            p = Poly1305(polykey)
            p.update(enc)
            p.verify(stream[pos + 4 + n:pos + 4 + n + 16])
            body = chacha(self.key[:32], self.seq, 1, enc[4:])
            end = pos + 4 + n + 16
        elif self.etm:
            n = struct.unpack(">I", stream[pos:pos + 4])[0]
            enc = stream[pos:pos + 4 + n]
            size = self.hash().digest_size
            if not hmac.compare_digest(self.mac(enc), stream[pos + 4 + n:pos + 4 + n + size]):
                raise ValueError("bad MAC")
            body = self.cipher.update(enc[4:])
            end = pos + 4 + n + size
        else:
            first = self.cipher.update(stream[pos:pos + 16])
            n = struct.unpack(">I", first[:4])[0]
            clear = first + self.cipher.update(stream[pos + 16:pos + 4 + n])
            size = self.hash().digest_size
            if not hmac.compare_digest(self.mac(clear), stream[pos + 4 + n:pos + 4 + n + size]):
                raise ValueError("bad MAC")
            body = clear[4:]
            end = pos + 4 + n + size
        self.seq = (self.seq + 1) % 2**32
        pad = body[0]
        return body[1:len(body) - pad], end


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    op, kind = f[0], f[1]
    key, iv, mackey = (bytes.fromhex(x) if x != "-" else b"" for x in f[2:5])
    seq = int(f[5])
    if op == "open":
        d = Direction(kind, key, iv, mackey, seq, False)
        stream, pos, out = bytes.fromhex(f[6]), 0, []
        while pos < len(stream):
            payload, pos = d.open(stream, pos)
            out.append(payload.hex())
        print(",".join(out))
    else:
        d = Direction(kind, key, iv, mackey, seq, True)
        print("".join(d.seal(bytes.fromhex(p)).hex() for p in f[6].split(",")))
