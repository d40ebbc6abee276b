"""Revocation lists over TLS: the TLS MariaDB of tests/server/tls.sh
behind a relay on loopback that speaks TLS to the module itself (Python's
ssl, as the server would) with a certificate of the test CA, made with
openssl, that names a base list and a delta list at a small scripted HTTP
server; the lists are made with python3-cryptography, the genuine ones with
the CA's key, the forged one with the CA's name and another key.

A forged answer fails the connection that got it and is kept nowhere: the
next connection asks again and connects, and the genuine list is kept (in
HOME/CRL) for the connections after it, in other processes too. A forged
list an older version left on disk is dropped and fetched again. A delta
list that cannot be had (404) refuses the certificate as a missing base
list does, one that is no list refuses it as not valid, and one that
revokes it refuses it.

Each connection runs in a child process whose HOME is a folder of the
test's own, so the real home's cache is never read or written."""
import datetime
import hashlib
import http.server
import json
import os
import select
import socket
import ssl
import subprocess
import threading
import time

import pytest

from helpers import run_python

NEEDED = ("MYSQL_TEST_TLS_HOST", "MYSQL_TEST_TLS_PORT", "MYSQL_TEST_TLS_CERTS")
PREFIX = "SSL connection error\r\n"
# A generous bound that catches a hang: the 5 s time-out plus 3 s.
HANG = 8.0


class CrlServer:
    """Answers GET <path> from a queue per path (status, body): each request
    takes the first answer, the last one stays; status None closes the
    connection without an answer, "silent" holds it open unanswered until
    the server stops (30 s at most). Serves until stopped, and
    stops by itself after two minutes at the latest."""

    def __init__(self):
        self.answers = {}
        self.requests = []
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with owner.lock:
                    owner.requests.append(self.path)
                    queue = owner.answers.get(self.path, [(404, b"not here")])
                    status, body = queue[0] if len(queue) == 1 else queue.pop(0)
                if status is None:
                    return  # cut: the connection closes unanswered
                if status == "silent":
                    owner.stopped.wait(30)
                    return
                self.send_response(status)
                self.send_header("Content-Type", "application/pkix-crl")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.timeout = 0.2
        self.port = self.httpd.server_address[1]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        deadline = time.monotonic() + 120
        while not self.stopped.is_set() and time.monotonic() < deadline:
            self.httpd.handle_request()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def serve(self, **paths):
        """serve(base=[...], delta=[...]): the answers of /base.crl and
        /delta.crl from now on; the request log starts afresh."""
        with self.lock:
            self.answers = {"/%s.crl" % name: list(queue) for name, queue in paths.items()}
            self.requests = []

    def asked(self, name):
        with self.lock:
            return self.requests.count("/%s.crl" % name)

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self.httpd.server_close()


class Lists:
    """CRLs of the test CA for the served certificate (serial)."""

    def __init__(self, certs, serial):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import rsa
        self.x509, self.hashes, self.serialization = x509, hashes, serialization
        with open(os.path.join(certs, "ca.pem"), "rb") as f:
            self.ca = x509.load_pem_x509_certificate(f.read())
        with open(os.path.join(certs, "ca.key"), "rb") as f:
            self.ca_key = serialization.load_pem_private_key(f.read(), None)
        self.other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.serial = serial

    def make(self, revoked=False, delta=False, key=None, next_days=1, reasons=None, point=None, number=None,
             base=None, reason=None):
        """reasons: the list's onlySomeReasons (x509.ReasonFlags names) and
        point: the distribution point it names (a URL), in an issuing
        distribution point; next_days below 0: outdated. number: the CRL
        number (1, a delta 2) and base: a delta's BaseCRLNumber (1);
        reason: the entry's reason code (an x509.ReasonFlags name) when
        revoked."""
        x509 = self.x509
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        next_update = now + datetime.timedelta(days=next_days)
        builder = (x509.CertificateRevocationListBuilder().issuer_name(self.ca.subject)
                   .last_update(min(now - datetime.timedelta(minutes=5), next_update - datetime.timedelta(days=1)))
                   .next_update(next_update)
                   .add_extension(x509.CRLNumber(number or (2 if delta else 1)), critical=False))
        if delta:
            builder = builder.add_extension(x509.DeltaCRLIndicator(base or 1), critical=True)
        if reasons or point:
            builder = builder.add_extension(x509.IssuingDistributionPoint(
                full_name=[x509.UniformResourceIdentifier(point)] if point else None, relative_name=None,
                only_contains_user_certs=False, only_contains_ca_certs=False,
                only_some_reasons=frozenset(getattr(x509.ReasonFlags, r) for r in reasons) if reasons else None,
                indirect_crl=False, only_contains_attribute_certs=False), critical=True)
        if revoked:
            entry = (x509.RevokedCertificateBuilder().serial_number(self.serial)
                     .revocation_date(now - datetime.timedelta(minutes=1)))
            if reason:
                entry = entry.add_extension(x509.CRLReason(getattr(x509.ReasonFlags, reason)), critical=False)
            builder = builder.add_revoked_certificate(entry.build())
        crl = builder.sign(key or self.ca_key, self.hashes.SHA256())
        return crl.public_bytes(self.serialization.Encoding.DER)

    def forged(self):
        # The CA's name, another key, valid for ten years.
        return self.make(key=self.other_key, next_days=3650)


def base_and_delta(crl):
    """Extension lines naming the base and delta lists of the CRL server."""
    return "crlDistributionPoints=URI:%s\nfreshestCRL=URI:%s\n" % (crl.url("/base.crl"), crl.url("/delta.crl"))


def make_leaf(certs, folder, crl, points=base_and_delta):
    """A server certificate of the test CA for localhost and 127.0.0.1
    naming the lists of the CRL server that points(crl) gives (extension
    lines, sections after them); its files and serial."""
    ext = os.path.join(folder, "leaf.ext")
    with open(ext, "w") as f:
        f.write("[v3]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n" + points(crl))
    key, csr, pem = (os.path.join(folder, n) for n in ("leaf.key", "leaf.csr", "leaf.pem"))
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/O=zq tests/CN=localhost"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(certs, "ca.pem"),
                    "-CAkey", os.path.join(certs, "ca.key"), "-set_serial", "0x5a17c0de", "-days", "30",
                    "-extfile", ext, "-extensions", "v3", "-out", pem], check=True, capture_output=True)
    return pem, key, 0x5A17C0DE


def read_packet(s):
    """One MySQL packet, whole (header and payload)."""
    data = b""
    while len(data) < 4 or len(data) < 4 + int.from_bytes(data[:3], "little"):
        chunk = s.recv(4 + int.from_bytes(data[:3], "little") - len(data) if len(data) >= 4 else 4 - len(data))
        if not chunk:
            raise ConnectionError("closed inside a packet")
        data += chunk
    return data


class TlsRelay:
    """Takes the module's connection in place of the server: passes the
    greeting and the SSL request on, then ends TLS with the module itself
    (leaf certificate and key) and opens TLS to the server, and forwards
    between the two. Connections are served one at a time; the relay stops
    by itself after two minutes at the latest, a connection after 30 s."""

    def __init__(self, server, pem, key):
        self.server = server
        self.inner = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.inner.load_cert_chain(pem, key)
        self.outer = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.outer.check_hostname = False
        self.outer.verify_mode = ssl.CERT_NONE
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        deadline = time.monotonic() + 120
        while not self.stopped.is_set() and time.monotonic() < deadline:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            upstream = None
            try:
                client.settimeout(10)
                upstream = socket.create_connection(self.server, timeout=10)
                client.sendall(read_packet(upstream))
                upstream.sendall(read_packet(client))
                upstream = self.outer.wrap_socket(upstream)
                client = self.inner.wrap_socket(client, server_side=True)
                self._forward(client, upstream)
            except (OSError, ConnectionError):
                pass  # the module refused the certificate, or went away
            finally:
                for s in (client, upstream):
                    if s is not None:
                        s.close()

    def _forward(self, a, b):
        # Reads do not block: a readable socket may bring a record with no
        # data in it (a TLS 1.3 session ticket), and a blocked read would
        # hold the other direction up.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not self.stopped.is_set():
            ready = [s for s in (a, b) if s.pending()] or select.select([a, b], [], [], 0.2)[0]
            for s in ready:
                s.setblocking(False)
                try:
                    data = s.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                finally:
                    s.settimeout(10)
                if not data:
                    return
                (b if s is a else a).sendall(data)

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self.listener.close()


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    yield from serve_leaf(tmp_path_factory)


def serve_leaf(tmp_path_factory, points=base_and_delta):
    """The set-up of a module's tests (generator of a fixture): the CRL
    server, a leaf naming its lists (make_leaf's points) behind a relay, and
    the connection arguments."""
    missing = [v for v in NEEDED if v not in os.environ]
    if missing:
        pytest.skip("no TLS test server: %s not set (run through scripts/test.sh)" % ", ".join(missing))
    env = os.environ
    certs = env["MYSQL_TEST_TLS_CERTS"]
    crl = CrlServer()
    relay = None
    try:
        pem, key, serial = make_leaf(certs, str(tmp_path_factory.mktemp("crl")), crl, points)
        relay = TlsRelay((env["MYSQL_TEST_TLS_HOST"], int(env["MYSQL_TEST_TLS_PORT"])), pem, key)
        args = {"host": "localhost", "port": relay.port, "user": env["MYSQL_TEST_TLS_USER"],
                "password": env["MYSQL_TEST_TLS_PASSWORD"], "database": env["MYSQL_TEST_TLS_DATABASE"],
                "SSL CA Cert": os.path.join(certs, "ca.pem"), "Connection Timeout": 5}
        yield dict(crl=crl, lists=Lists(certs, serial), args=args, leaf=pem)
    finally:
        if relay is not None:
            relay.stop()
        crl.stop()


CHILD = r"""
import json, sys, time
import mysql
args = json.loads(sys.argv[1])
for _ in range(int(sys.argv[2])):
    start = time.monotonic()
    try:
        conn = mysql.connect(**args)
        cur = conn.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone()[0] == 1
        conn.close()
        print(json.dumps(["ok", time.monotonic() - start]))
    except mysql.Error as e:
        print(json.dumps([e.error_code, str(e), time.monotonic() - start]))
"""


def connect_in_child(setup, home, times=1):
    """Connections one after another in one fresh process whose HOME is
    home: each gives ["ok", seconds] or [code, message, seconds]."""
    argv = [json.dumps(setup["args"]), str(times)]
    code = "import sys; sys.argv[1:] = %r\n%s" % (argv, CHILD)
    out = run_python(code, env={"HOME": str(home)})
    results = [json.loads(line) for line in out.splitlines()]
    assert len(results) == times, out
    for r in results:
        assert r[-1] < HANG, r
    return results


def cache_file(home, url):
    return home / "CRL" / (hashlib.sha1(url.encode()).hexdigest() + ".crl")


def test_a_forged_answer_fails_one_connection_and_is_kept_nowhere(setup, tmp_path):
    crl, lists = setup["crl"], setup["lists"]
    real, delta = lists.make(), lists.make(delta=True)
    crl.serve(base=[(200, lists.forged()), (200, real)], delta=[(200, delta)])
    first, second = connect_in_child(setup, tmp_path, times=2)
    assert first[:2] == ["2026", PREFIX + "The CRL signature is not valid"]
    assert second[0] == "ok", second
    assert crl.asked("base") == 2
    # The genuine list is what the cache keeps, and another process uses
    # it without asking.
    with open(cache_file(tmp_path, crl.url("/base.crl")), "rb") as f:
        assert f.read() == real
    assert cache_file(tmp_path, crl.url("/delta.crl")).exists()
    crl.serve(base=[(200, lists.forged())], delta=[(200, lists.forged())])
    assert connect_in_child(setup, tmp_path)[0][0] == "ok"
    assert crl.asked("base") == 0 and crl.asked("delta") == 0


def test_a_forged_list_left_on_disk_is_dropped_and_fetched_again(setup, tmp_path):
    # As an older version kept it: unchecked, next update ten years ahead.
    crl, lists = setup["crl"], setup["lists"]
    real = lists.make()
    planted = cache_file(tmp_path, crl.url("/base.crl"))
    planted.parent.mkdir()
    planted.write_bytes(lists.forged())
    crl.serve(base=[(200, real)], delta=[(200, lists.make(delta=True))])
    assert connect_in_child(setup, tmp_path)[0][0] == "ok"
    assert crl.asked("base") == 1
    assert planted.read_bytes() == real


@pytest.mark.parametrize("delta, outcome", [
    ((404, b"not here"), "The CRL is not found"),
    ((200, b"<html>no list</html>"), "The CRL is not valid"),
    ("revoking", "The certificate is revoked"),
    ("empty", "ok"),
], ids=["404", "garbage", "revoking", "empty"])
def test_a_delta_list_that_cannot_be_had_refuses_the_certificate(setup, tmp_path, delta, outcome):
    crl, lists = setup["crl"], setup["lists"]
    if delta == "revoking":
        delta = (200, lists.make(revoked=True, delta=True))
    elif delta == "empty":
        delta = (200, lists.make(delta=True))
    crl.serve(base=[(200, lists.make())], delta=[delta])
    result = connect_in_child(setup, tmp_path)[0]
    if outcome == "ok":
        assert result[0] == "ok", result
    else:
        assert result[:2] == ["2026", PREFIX + outcome]
    assert crl.asked("delta") >= 1


def test_a_base_list_that_revokes_refuses_whatever_the_delta(setup, tmp_path):
    crl, lists = setup["crl"], setup["lists"]
    crl.serve(base=[(200, lists.make(revoked=True))], delta=[(200, lists.make(delta=True))])
    assert connect_in_child(setup, tmp_path)[0][:2] == ["2026", PREFIX + "The certificate is revoked"]
