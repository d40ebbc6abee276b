"""A stand-in MySQL server that speaks just enough TLS 1.3 of its own to
put records where a real server never would:

    python3 tls13_scripted_server.py CHAIN KEY [--scheme S] [--salt N]
        [--split-hello] [--split-ee] [--split-certificate] [--pad-ee N]
        [--insert POSITION:RECORD] [--flood RECORD:COUNT]

It offers TLS in its greeting, takes the switch, and answers the
ClientHello (x25519, TLS_AES_128_GCM_SHA256) with its flight: ServerHello,
then EncryptedExtensions, Certificate (the PEM certificates of CHAIN, leaf
first), CertificateVerify (an RSASSA-PSS signature with KEY: scheme S,
0x0804 unless told, SHA-384 for 0x0805 and 0x080A, else SHA-256; salt
N, 32 unless told) and Finished, each in a record
of its own. --split-hello, --split-ee and --split-certificate cut that
message into two records. --pad-ee pads the record of EncryptedExtensions
with zeros to an inner plaintext (content, type, padding) of N bytes.
--insert puts one more record in the flight: POSITION is
"before-hello" (once the ClientHello has come, before the ServerHello),
"after-ee" (between EncryptedExtensions and Certificate), "in-hello" /
"in-ee" / "in-certificate" (between the two halves of a cut message) or
"after-finished" (right behind the server's Finished); RECORD is "ccs" (a
plaintext change_cipher_spec; "ccs-2" one whose byte is 2 instead of 1),
"unrecognized-name" (a warning alert 112),
"user-canceled" (a warning alert 90), "level-3" (an alert of level 3,
description 90), "protected-ccs" (a change_cipher_spec inside a protected
record) or "padding-only" (a protected record whose inner plaintext is
all zeros, no content type). Alerts are protected once the keys are, and
plaintext before; before the ServerHello the server stops after the
record unless it is a change_cipher_spec, and waits for the client's
answer.
After the client's Finished it reads the login and answers OK, unless
--flood sends COUNT records of one kind in its place: "user-canceled"
alerts, "empty" application data records or "key-update" messages
(update_not_requested, each followed by the new key).

It prints its port and serves connections one after another until 60
seconds have passed; for each it prints "hello" when the ClientHello has
come, "finished" when the client's Finished has, "alert LEVEL
DESCRIPTION" for an alert the client sends (plaintext or protected), and
"end" when the connection is over."""
import argparse
import base64
import hashlib
import hmac
import os
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from stand_in import greeting, packet, read_exact, read_packet, serve_each

OK = b"\x00\x00\x00\x02\x00\x00\x00"
HANDSHAKE, CCS, ALERT, DATA = 22, 20, 21, 23


def u8(b):
    return bytes([len(b)]) + b


def u16(b):
    return len(b).to_bytes(2, "big") + b


def u24(b):
    return len(b).to_bytes(3, "big") + b


def message(kind, body):
    return bytes([kind]) + u24(body)


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand_label(secret, label, context, length):
    info = length.to_bytes(2, "big") + u8(b"tls13 " + label) + u8(context)
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def derive(secret, label, transcript):
    return expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


class Protection:
    """One direction's record keys (RFC 8446 5.2, 5.3)."""

    def __init__(self, secret):
        self.secret = secret
        self.aead = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.sequence = 0

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, self.sequence.to_bytes(12, "big")))
        self.sequence += 1
        return n

    def seal(self, kind, content):
        inner = content + bytes([kind])
        head = bytes([DATA, 3, 3]) + (len(inner) + 16).to_bytes(2, "big")
        return head + self.aead.encrypt(self.nonce(), inner, head)

    def seal_inner(self, inner):
        head = bytes([DATA, 3, 3]) + (len(inner) + 16).to_bytes(2, "big")
        return head + self.aead.encrypt(self.nonce(), inner, head)

    def open(self, head, body):
        inner = self.aead.decrypt(self.nonce(), body, head).rstrip(b"\x00")
        return inner[-1], inner[:-1]

    def updated(self):
        return Protection(expand_label(self.secret, b"traffic upd", b"", 32))


def read_record(c):
    head = read_exact(c, 5)
    return head, read_exact(c, int.from_bytes(head[3:5], "big"))


def client_hello(c):
    """The ClientHello (plaintext records until it is whole): its bytes,
    session id and x25519 share."""
    data = b""
    while len(data) < 4 or len(data) < 4 + int.from_bytes(data[1:4], "big"):
        head, body = read_record(c)
        if head[0] != HANDSHAKE:
            raise EOFError("not a hello")
        data += body
    hello = data[:4 + int.from_bytes(data[1:4], "big")]
    at = 4 + 2 + 32
    session = hello[at + 1:at + 1 + hello[at]]
    at += 1 + hello[at]
    at += 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 1 + hello[at]
    end = at + 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 2
    share = None
    while at < end:
        kind, size = int.from_bytes(hello[at:at + 2], "big"), int.from_bytes(hello[at + 2:at + 4], "big")
        ext = hello[at + 4:at + 4 + size]
        if kind == 51:
            i = 2
            while i < len(ext):
                group, n = int.from_bytes(ext[i:i + 2], "big"), int.from_bytes(ext[i + 2:i + 4], "big")
                if group == 0x1D:
                    share = ext[i + 4:i + 4 + n]
                i += 4 + n
        at += 4 + size
    return hello, session, share


def extra_record(kind, write):
    """The record --insert names; write: the keys in force (None before
    the ServerHello)."""
    if kind in ("ccs", "ccs-2"):
        return bytes([CCS, 3, 3, 0, 1, 1 if kind == "ccs" else 2])
    if kind == "protected-ccs":
        return write.seal(CCS, b"\x01")
    if kind == "padding-only":
        return write.seal_inner(bytes(16))
    alert = {"unrecognized-name": b"\x01\x70", "user-canceled": b"\x01\x5a", "level-3": b"\x03\x5a"}[kind]
    if write is None:
        return bytes([ALERT, 3, 3, 0, 2]) + alert
    return write.seal(ALERT, alert)


def report_alert(content):
    print("alert %d %d" % (content[0], content[1]) if len(content) == 2 else "alert ?", flush=True)


def client_record(c, read):
    """The next record of the client but change_cipher_spec: its type and
    content, opened with read when protected (None: the client closed).
    An alert is reported."""
    while True:
        try:
            head, body = read_record(c)
        except (EOFError, OSError):
            return None
        if head[0] == CCS:
            continue
        kind, content = (read.open(head, body) if head[0] == DATA and read else (head[0], body))
        if kind == ALERT:
            report_alert(content)
        return kind, content


def serve(c, args, chain, key):
    c.settimeout(10)
    c.sendall(greeting(tls=True))
    read_packet(c)  # the switch to TLS
    hello, session, share = client_hello(c)
    print("hello", flush=True)
    position, _, inserted = (args.insert or "::").partition(":")
    if position == "before-hello":
        c.sendall(extra_record(inserted, None))
        if inserted != "ccs":
            client_record(c, None)
            return
    own = x25519.X25519PrivateKey.generate()
    public = own.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    extensions = (b"\x00\x2b" + u16(b"\x03\x04")) + (b"\x00\x33" + u16(b"\x00\x1d" + u16(public)))
    server_hello = message(2, b"\x03\x03" + os.urandom(32) + u8(session) + b"\x13\x01\x00" + u16(extensions))
    if args.split_hello:
        half = len(server_hello) // 2
        c.sendall(bytes([HANDSHAKE, 3, 3]) + u16(server_hello[:half]))
        if position == "in-hello":
            c.sendall(extra_record(inserted, None))
        c.sendall(bytes([HANDSHAKE, 3, 3]) + u16(server_hello[half:]))
    else:
        c.sendall(bytes([HANDSHAKE, 3, 3]) + u16(server_hello))
    transcript = hello + server_hello
    shared = own.exchange(x25519.X25519PublicKey.from_public_bytes(share))
    early = hkdf_extract(bytes(32), bytes(32))
    handshake_secret = hkdf_extract(derive(early, b"derived", b""), shared)
    client_hs = derive(handshake_secret, b"c hs traffic", transcript)
    write = Protection(derive(handshake_secret, b"s hs traffic", transcript))
    read = Protection(client_hs)

    ee = message(8, u16(b""))
    certificate = message(11, b"\x00" + u24(b"".join(u24(der) + u16(b"") for der in chain)))
    transcript += ee + certificate
    signed = b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\x00" + hashlib.sha256(transcript).digest()
    digest = hashes.SHA384() if args.scheme in (0x0805, 0x080A) else hashes.SHA256()
    signature = key.sign(signed, padding.PSS(mgf=padding.MGF1(digest), salt_length=args.salt), digest)
    verify = message(15, args.scheme.to_bytes(2, "big") + u16(signature))
    transcript += verify
    finished_key = expand_label(write.secret, b"finished", b"", 32)
    finished = message(20, hmac.new(finished_key, hashlib.sha256(transcript).digest(), hashlib.sha256).digest())
    transcript += finished

    records = []
    for name, body, cut in (("ee", ee, args.split_ee), ("certificate", certificate, args.split_certificate)):
        halves = [body[:len(body) // 2], body[len(body) // 2:]] if cut else [body]
        if name == "ee" and args.pad_ee:
            records.append(write.seal_inner(halves[0] + bytes([HANDSHAKE]) + bytes(args.pad_ee - len(halves[0]) - 1)))
        else:
            records.append(write.seal(HANDSHAKE, halves[0]))
        if position == "in-" + name:
            records.append(extra_record(inserted, write))
        records += [write.seal(HANDSHAKE, h) for h in halves[1:]]
        if position == "after-" + name:
            records.append(extra_record(inserted, write))
    records += [write.seal(HANDSHAKE, verify), write.seal(HANDSHAKE, finished)]
    if position == "after-finished":
        records.append(extra_record(inserted, write))
    c.sendall(b"".join(records))

    # The client's Finished, after any change_cipher_spec of its own.
    got = client_record(c, read)
    if got is None or got[0] != HANDSHAKE:
        raise EOFError("no Finished")
    print("finished", flush=True)
    master = hkdf_extract(derive(handshake_secret, b"derived", b""), bytes(32))
    write = Protection(derive(master, b"s ap traffic", transcript))
    read = Protection(derive(master, b"c ap traffic", transcript))

    def receive():
        got = client_record(c, read)
        if got is None or got[0] != DATA:
            raise EOFError("not data")
        content = got[1]
        size = int.from_bytes(content[:3], "little")
        return content[3], content[4:4 + size]

    sequence, _ = receive()  # the login
    if args.flood:
        kind, count = args.flood.split(":")
        for _ in range(int(count)):
            if kind == "key-update":
                c.sendall(write.seal(HANDSHAKE, message(24, b"\x00")))
                write = write.updated()
            elif kind == "empty":
                c.sendall(write.seal(DATA, b""))
            else:
                c.sendall(write.seal(ALERT, b"\x01\x5a"))
    c.sendall(write.seal(DATA, packet(sequence + 1, OK)))
    while True:
        sequence, body = receive()
        if body[:1] == b"\x01":
            break
        c.sendall(write.seal(DATA, packet(sequence + 1, OK)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("chain")
    parser.add_argument("key")
    parser.add_argument("--scheme", type=lambda s: int(s, 0), default=0x0804)
    parser.add_argument("--salt", type=int, default=32)
    parser.add_argument("--split-hello", action="store_true")
    parser.add_argument("--split-ee", action="store_true")
    parser.add_argument("--pad-ee", type=int)
    parser.add_argument("--split-certificate", action="store_true")
    parser.add_argument("--insert")
    parser.add_argument("--flood")
    args = parser.parse_args()
    with open(args.chain) as f:
        # Read by hand: some of the certificates are malformed on purpose.
        blocks = f.read().split("-----BEGIN CERTIFICATE-----")[1:]
        chain = [base64.b64decode(b.split("-----END CERTIFICATE-----")[0]) for b in blocks]
    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    threading.Timer(60, lambda: os._exit(0)).start()

    def each(c):
        try:
            serve(c, args, chain, key)
        finally:
            print("end", flush=True)
    serve_each(each)

if __name__ == "__main__":
    main()
