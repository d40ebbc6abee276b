#!/usr/bin/env python3
"""A scripted MySQL server for the session tests: it speaks the protocol-10
handshake and plays one scenario per connection.

Start it, read "PORT <n>" from its standard output, then for each connection
write one JSON line naming the scenario to its standard input and connect.
When the connection is over the peer writes one line: "OK" when the client
behaved as the scenario expects, else "FAIL <reason>". It stops at the end
of its input.

The scenarios check what the client sends (auth data, sequence numbers,
padding of encrypted passwords) with an implementation of the algorithms of
our own here and Python's cryptography package for RSA.
"""
import hashlib
import json
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

LONG_PASSWORD = 0x1
CONNECT_WITH_DB = 0x8
PROTOCOL_41 = 0x200
SSL = 0x800
TRANSACTIONS = 0x2000
SECURE_CONNECTION = 0x8000
PLUGIN_AUTH = 0x80000
DEFAULT_CAPS = LONG_PASSWORD | CONNECT_WITH_DB | PROTOCOL_41 | TRANSACTIONS | SECURE_CONNECTION | PLUGIN_AUTH

KEYS = {}


def key_of(bits):
    if bits not in KEYS:
        KEYS[bits] = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    return KEYS[bits]


def pem_of(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


class Fail(Exception):
    pass


class ClientGone(Exception):
    pass


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def native_scramble(password, seed):
    h1 = hashlib.sha1(password).digest()
    h2 = hashlib.sha1(h1).digest()
    return xor(hashlib.sha1(seed + h2).digest(), h1)


def sha2_scramble(password, seed):
    h1 = hashlib.sha256(password).digest()
    h2 = hashlib.sha256(h1).digest()
    return xor(hashlib.sha256(h2 + seed).digest(), h1)


def old_hash(data):
    nr, add, nr2 = 1345345333, 7, 0x12345671
    for c in data:
        if c in (32, 9):
            continue
        nr ^= ((((nr & 63) + add) * c) + (nr << 8)) & 0xFFFFFFFF
        nr2 = (nr2 + ((nr2 << 8) ^ nr)) & 0xFFFFFFFF
        add = (add + c) & 0xFFFFFFFF
    return nr & 0x7FFFFFFF, nr2 & 0x7FFFFFFF


def old_scramble(password, seed):
    """The pre-4.1 answer over the first 8 bytes of the seed."""
    hp, hm = old_hash(password), old_hash(seed[:8])
    top = 0x3FFFFFFF
    state = [(hp[0] ^ hm[0]) % top, (hp[1] ^ hm[1]) % top]

    def rnd():
        state[0] = (state[0] * 3 + state[1]) % top
        state[1] = (state[0] + state[1] + 33) % top
        return state[0] / float(top)

    out = [int(rnd() * 31) + 64 for _ in range(8)]
    extra = int(rnd() * 31)
    return bytes(b ^ extra for b in out)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.seq = 0

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ClientGone("client closed the connection")
            data += chunk
        return data

    def read(self):
        header = self.recv_exact(4)
        length = header[0] | header[1] << 8 | header[2] << 16
        if header[3] != self.seq:
            raise Fail("client sequence %d, expected %d" % (header[3], self.seq))
        self.seq = (self.seq + 1) & 0xFF
        return self.recv_exact(length)

    def send(self, payload, seq=None):
        s = self.seq if seq is None else seq
        self.sock.sendall(struct.pack("<I", len(payload))[:3] + bytes([s]) + payload)
        self.seq = (s + 1) & 0xFF

    def send_raw(self, data):
        self.sock.sendall(data)

    def ok(self):
        self.send(b"\x00\x00\x00\x02\x00\x00\x00")

    def error(self, code, state, text):
        self.send(b"\xff" + struct.pack("<H", code) + b"#" + state + text)


def greeting(version=b"8.0.36", caps=DEFAULT_CAPS, plugin=b"mysql_native_password", seed=None,
             auth_len=21, charset=45, part2=None, ext=0):
    """ext: MariaDB's capabilities past the 32 bits, in the last 4 of the 10
    filler bytes (a MariaDB server leaves bit 0 out of caps)."""
    seed = seed if seed is not None else os.urandom(20)
    g = b"\x0a" + version + b"\x00" + struct.pack("<I", 77) + seed[:8] + b"\x00"
    g += struct.pack("<H", caps & 0xFFFF) + bytes([charset]) + struct.pack("<H", 2)
    g += struct.pack("<H", caps >> 16) + bytes([auth_len]) + b"\x00" * 6 + struct.pack("<I", ext)
    g += (part2 if part2 is not None else seed[8:]) + b"\x00"
    if caps & PLUGIN_AUTH:
        g += plugin + b"\x00"
    return g, seed


def parse_response(p):
    """The handshake response of a PROTOCOL_41 client."""
    flags, maxpkt, charset = struct.unpack_from("<IIB", p, 0)
    if p[9:28] != b"\x00" * 19:
        raise Fail("reserved bytes not zero")
    # MariaDB's capabilities past the 32 bits; only without bit 0 in flags.
    ext = struct.unpack_from("<I", p, 28)[0]
    if ext and flags & 1:
        raise Fail("further capabilities with bit 0 set")
    pos = 32
    end = p.index(b"\x00", pos)
    user = p[pos:end]
    pos = end + 1
    n = p[pos]
    auth = p[pos + 1:pos + 1 + n]
    if len(auth) != n:
        raise Fail("auth data shorter than its count")
    pos += 1 + n
    rest = p[pos:]
    return {"flags": flags, "maxpkt": maxpkt, "charset": charset, "user": user, "auth": auth, "rest": rest,
            "ext": ext}


def expect(cond, what):
    if not cond:
        raise Fail(what)


def decrypt(key, block, oaep):
    pad = (padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
           if oaep else padding.PKCS1v15())
    try:
        return key.decrypt(block, pad)
    except ValueError:
        raise Fail("encrypted password does not decrypt with %s" % ("OAEP" if oaep else "PKCS#1 v1.5"))


def client_gone(c):
    """The client must hang up without sending another packet."""
    try:
        got = c.read()
    except ClientGone:
        return
    raise Fail("client sent %r" % got)


def check_block(key, block, seed, password, oaep):
    expect(len(block) == key.key_size // 8, "encrypted block of %d bytes" % len(block))
    plain = decrypt(key, block, oaep)
    expect(plain == xor(password + b"\x00", (seed * 20)[:len(password) + 1]), "wrong decrypted password")


def rsa_exchange(c, sc, seed, password):
    """Sends a public key (`offered_bits` stands for a key put in by someone
    on the path) and checks the password encrypted to the real one."""
    key = key_of(sc.get("bits", 2048))
    c.send(b"\x01" + pem_of(key_of(sc.get("offered_bits", sc.get("bits", 2048)))))
    check_block(key, c.read(), seed, password, sc["oaep"])


def full_authentication(c, sc, seed, password):
    """caching_sha2's full path without TLS: key request, encrypted password;
    with `client_key` the password encrypted to the key the client holds,
    with `clear` (a local socket) the password itself, with `refused` no
    answer at all."""
    c.send(b"\x01\x04")
    if sc.get("refused"):
        client_gone(c)
        return
    if sc.get("clear"):
        expect(c.read() == password + b"\x00", "the password must go as it is over a local socket")
    elif sc.get("client_key"):
        check_block(key_of(sc.get("bits", 2048)), c.read(), seed, password, sc["oaep"])
    else:
        expect(c.read() == b"\x02", "no public-key request")
        rsa_exchange(c, sc, seed, password)
    c.ok()


# ---- scenarios: each gets the connection and its JSON object ----

def handshake(c, sc, **kw):
    g, seed = greeting(version=sc.get("version", "8.0.36").encode(), caps=sc.get("caps", DEFAULT_CAPS),
                       plugin=sc.get("plugin", "mysql_native_password").encode(), **kw)
    c.send(g)
    return parse_response(c.read()), seed


def sc_caching(c, sc):
    pw = sc["password"].encode()
    r, seed = handshake(c, sc)
    expect(r["auth"] == sha2_scramble(pw, seed), "wrong SHA-256 scramble")
    expect(r["rest"].endswith(b"caching_sha2_password\x00"), "plugin name not sent")
    if sc.get("fast"):
        c.send(b"\x01\x03")
        c.ok()
        return
    full_authentication(c, sc, seed, pw)


def sc_caching_switch(c, sc):
    pw = sc["password"].encode()
    r, seed = handshake(c, sc)
    expect(r["auth"] == native_scramble(pw, seed), "wrong native scramble")
    seed2 = os.urandom(20)
    c.send(b"\xfecaching_sha2_password\x00" + seed2 + b"\x00")
    expect(c.read() == sha2_scramble(pw, seed2), "wrong SHA-256 scramble after the switch")
    full_authentication(c, sc, seed2, pw)


def sc_sha256(c, sc):
    """sha256_password as the server's plugin. A client that may not use
    an RSA key answers for mysql_native_password instead; `switch` then
    insists on sha256_password, which such a client must refuse."""
    pw = sc["password"].encode()
    r, seed = handshake(c, sc)
    if sc.get("expect_native"):
        expect(r["auth"] == native_scramble(pw, seed), "wrong native scramble")
        expect(r["rest"].endswith(b"mysql_native_password\x00"), "answer not named mysql_native_password")
        if sc.get("switch"):
            c.send(b"\xfesha256_password\x00" + os.urandom(20) + b"\x00")
            client_gone(c)
            return
        c.ok()
        return
    expect(r["auth"] == b"\x01", "auth data %r, expected the public-key request" % r["auth"])
    rsa_exchange(c, dict(sc, oaep=True), seed, pw)
    c.ok()


def sc_sha256_switch(c, sc):
    pw = sc["password"].encode()
    handshake(c, sc)
    seed2 = os.urandom(20)
    c.send(b"\xfesha256_password\x00" + seed2 + b"\x00")
    if sc.get("refused"):
        client_gone(c)
        return
    if sc.get("client_key"):
        check_block(key_of(sc.get("bits", 2048)), c.read(), seed2, pw, True)
    else:
        expect(c.read() == b"\x01", "no public-key request")
        rsa_exchange(c, dict(sc, oaep=True), seed2, pw)
    c.ok()


def sc_native_switch(c, sc):
    pw = sc["password"].encode()
    handshake(c, sc)
    seed2 = os.urandom(20)
    c.send(b"\xfemysql_native_password\x00" + seed2 + b"\x00")
    answer = c.read()
    expect(answer == (native_scramble(pw, seed2) if pw else b""), "wrong answer %r" % answer)
    c.ok()


def sc_native(c, sc):
    """Checks the handshake response itself."""
    pw = sc["password"].encode()
    g, seed = greeting(version=sc.get("version", "8.0.36").encode(), caps=sc.get("caps", DEFAULT_CAPS),
                       ext=sc.get("ext", 0))
    c.send(g)
    p = c.read()
    caps = sc.get("caps", DEFAULT_CAPS)
    if not caps & PROTOCOL_41:
        flags = struct.unpack_from("<H", p, 0)[0]
        expect(p[2:5] == b"\x00\x00\x00", "max packet size not 3 zero bytes")
        expect(not flags & PROTOCOL_41, "PROTOCOL_41 sent to a server without it")
        c.ok()
        return
    r = parse_response(p)
    expect(r["user"] == sc["user"].encode(), "user %r" % r["user"])
    expect(r["maxpkt"] == 0x40000000, "max packet size %x" % r["maxpkt"])
    expect(r["charset"] == sc["charset"], "charset %d" % r["charset"])
    expect(r["flags"] == sc["flags"], "flags %x, expected %x" % (r["flags"], sc["flags"]))
    expect(r["ext"] == sc.get("extSent", 0), "further capabilities %x, expected %x" % (r["ext"], sc.get("extSent", 0)))
    expect(r["auth"] == (native_scramble(pw, seed) if pw else b""), "wrong native scramble")
    rest = sc.get("db", "").encode() + b"\x00" if caps & CONNECT_WITH_DB else b""
    rest += b"mysql_native_password\x00" if caps & PLUGIN_AUTH else b""
    expect(r["rest"] == rest, "after the auth data %r, expected %r" % (r["rest"], rest))
    c.ok()


def sc_old(c, sc):
    """The old scramble: after a lone 0xFE, or as the auth data for a server
    without SECURE_CONNECTION (no count byte then)."""
    pw = sc["password"].encode()
    caps = sc.get("caps", DEFAULT_CAPS)
    g, seed = greeting(caps=caps)
    c.send(g)
    p = c.read()
    answer = old_scramble(pw, seed) + b"\x00" if pw else b"\x00"
    if not caps & SECURE_CONNECTION:
        end = p.index(b"\x00", 32)
        got = p[end + 1:end + 1 + len(answer)]
        expect(got == answer, "auth data %r, expected %r" % (got, answer))
        c.ok()
        return
    parse_response(p)
    c.send(b"\xfe")
    got = c.read()
    expect(got == answer, "answer %r, expected %r" % (got, answer))
    c.ok()


def sc_ssl(c, sc):
    """TLS offered: the SSL request alone, then the full response. With
    `tls` ({"cert", "key"}) the connection really switches to TLS (Python's
    ssl module as the server; `refused`: the client must give up in the
    handshake); else the client's handler only pretends to. `plugin`:
    caching_sha2_password (full path, or `fast`) or sha256_password."""
    pw = sc["password"].encode()
    plugin = sc.get("plugin", "caching_sha2_password")
    g, seed = greeting(caps=DEFAULT_CAPS | SSL, plugin=plugin.encode())
    c.send(g)
    req = c.read()
    expect(len(req) == 32, "SSL request of %d bytes" % len(req))
    expect(struct.unpack_from("<I", req)[0] & SSL, "SSL request without the SSL flag")
    expect(c.seq == 2, "SSL request not sequence 1")
    if "tls" in sc:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sc["tls"]["cert"], sc["tls"]["key"])
        try:
            c.sock = ctx.wrap_socket(c.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if sc.get("refused"):
                return
            raise Fail("TLS handshake failed: %s" % e)
        if sc.get("refused"):
            client_gone(c)
            return
    r = parse_response(c.read())
    expect(r["flags"] & SSL, "response without the SSL flag")
    if plugin == "sha256_password":
        expect(r["auth"] == pw + b"\x00", "sha256_password over TLS must send the password")
        c.ok()
        return
    expect(r["auth"] == sha2_scramble(pw, seed), "wrong SHA-256 scramble")
    if sc.get("fast"):
        c.send(b"\x01\x03")
        c.ok()
        return
    c.send(b"\x01\x04")
    expect(c.read() == pw + b"\x00", "full authentication over TLS must send the password")
    c.ok()


def sc_switch_to(c, sc):
    """A switch to a named plugin; the client must answer each step's
    `expect` (hex), or with `closed` hang up without another packet."""
    handshake(c, sc)
    c.send(b"\xfe" + sc["to"].encode() + b"\x00" + bytes.fromhex(sc.get("data", "")))
    for step in sc.get("then", []):
        got = c.read()
        expect(got == bytes.fromhex(step["expect"]), "got %r" % got)
        if "send" in step:
            c.send(bytes.fromhex(step["send"]))
    if sc.get("closed"):
        try:
            got = c.read()
        except ClientGone:
            return
        raise Fail("client sent %r" % got)
    c.ok()


def sc_raw(c, sc):
    """Sends raw bytes (greeting or a reply after the response) and reads
    until the client goes away."""
    if sc.get("after_handshake"):
        handshake(c, sc)
        if "reply_seq" in sc:
            c.send(bytes.fromhex(sc["reply"]), seq=sc["reply_seq"])
        else:
            c.send(bytes.fromhex(sc["reply"]))
    else:
        c.send_raw(bytes.fromhex(sc["bytes"]))
    try:
        while True:
            c.read()
    except (ClientGone, Fail):
        pass


def sc_expect_nothing(c, sc):
    """The client must hang up after the greeting without a response."""
    g, _ = greeting(caps=sc.get("caps", DEFAULT_CAPS), plugin=sc.get("plugin", "mysql_native_password").encode())
    c.send(g)
    client_gone(c)


def sc_unknown_plugin(c, sc):
    """The server's default plugin is one the client does not know: the
    client answers for mysql_native_password; `switch` then insists on the
    unknown plugin, which the client must refuse."""
    pw = sc["password"].encode()
    r, seed = handshake(c, sc)
    expect(r["auth"] == native_scramble(pw, seed), "auth data %r, expected the native scramble" % r["auth"])
    expect(r["rest"].endswith(b"mysql_native_password\x00"), "answer not named mysql_native_password")
    if sc.get("switch"):
        c.send(b"\xfe" + sc["plugin"].encode() + b"\x00" + os.urandom(20) + b"\x00")
        client_gone(c)
        return
    c.ok()


def sc_sso(c, sc):
    """Single sign-on with a real acceptor (MIT Kerberos through the gssapi
    package): a switch to `plugin` naming `service` (and `package`), then
    tokens until the context is complete, escaped as MariaDB does (a 0x01
    in front of a token starting with 0x01, 0xFE or 0xFF) or, with
    `always_prefix`, as MySQL does (a 0x01 in front of every token). The
    client must be `client`."""
    import gssapi
    os.environ["KRB5_CONFIG"] = sc["config"]
    os.environ["KRB5_KTNAME"] = sc["keytab"]
    handshake(c, sc)
    data = sc.get("service", "").encode() + b"\x00" + sc.get("package", "").encode() + b"\x00"
    c.send(b"\xfe" + sc["plugin"].encode() + b"\x00" + data)
    ctx = gssapi.SecurityContext(usage="accept")
    legs = 0
    while not ctx.complete:
        token = c.read()
        legs += 1
        try:
            out = ctx.step(token)
        except gssapi.exceptions.GSSError as e:
            raise Fail("acceptor refused leg %d: %s" % (legs, e))
        if out:
            c.send(b"\x01" + out if sc.get("always_prefix") or out[0] in (1, 254, 255) else out)
    expect(str(ctx.initiator_name) == sc["client"], "client %s" % ctx.initiator_name)
    expect(gssapi.RequirementFlag.mutual_authentication in ctx.actual_flags, "no mutual authentication")
    c.ok()


SCENARIOS = {
    "sso": sc_sso,
    "caching": sc_caching,
    "caching_switch": sc_caching_switch,
    "sha256": sc_sha256,
    "sha256_switch": sc_sha256_switch,
    "native_switch": sc_native_switch,
    "native": sc_native,
    "ssl": sc_ssl,
    "old": sc_old,
    "switch_to": sc_switch_to,
    "raw": sc_raw,
    "expect_nothing": sc_expect_nothing,
    "unknown_plugin": sc_unknown_plugin,
}


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(30)  # a client that never comes fails the scenario
    print("PORT %d" % listener.getsockname()[1], flush=True)
    unix_listener = None
    for line in sys.stdin:
        sc = json.loads(line)
        for bits in sc.get("warm", []):
            key_of(bits)
        if sc.get("name") == "warm":
            # "public_key": [bits, path] writes that key's public half for the
            # client to hold; "unix": path listens there for "via":"unix".
            if "public_key" in sc:
                bits, path = sc["public_key"]
                with open(path, "wb") as f:
                    f.write(pem_of(key_of(bits)))
            if "unix" in sc and unix_listener is None:
                unix_listener = socket.socket(socket.AF_UNIX)
                unix_listener.bind(sc["unix"])
                unix_listener.listen(4)
                unix_listener.settimeout(30)
            print("OK", flush=True)
            continue
        try:
            sock, _ = (unix_listener if sc.get("via") == "unix" else listener).accept()
        except socket.timeout:
            print("FAIL no connection", flush=True)
            continue
        sock.settimeout(30)
        c = Conn(sock)
        try:
            SCENARIOS[sc["name"]](c, sc)
            result = "OK"
        except Fail as e:
            result = "FAIL " + str(e)
            try:
                c.error(1045, b"28000", str(e).encode())
            except OSError:
                pass
        except ClientGone as e:
            result = "FAIL " + str(e)
        except Exception as e:  # a fault of the peer itself
            result = "FAIL peer: %r" % e
        finally:
            sock.close()
        print(result, flush=True)


if __name__ == "__main__":
    main()
