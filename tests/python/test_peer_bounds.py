"""What a server that does not play fair may cost the client, measured
against scripted servers (scripted_server.py) that speak the protocol but
never stop: a message that never ends, on every road the connection can
take (plain TCP, SOCKS5 and HTTP CONNECT proxies, an SSH channel, the HTTP
tunnel), is refused with error 2020 at a bounded cost in memory."""
import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from helpers import MODULE_DIR, plain_environment, self_signed_certificate
from scripted_server import ScriptedServer

HERE = os.path.dirname(os.path.abspath(__file__))
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
TIMEOUT = 5

# Runs in a child process: the client under an address-space limit (not
# under the sanitizer, whose shadow memory needs terabytes of it), so
# memory that grows without bound ends there instead of on the machine.
CLIENT = r"""
import json, resource, sys, time
if not %(asan)r:
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import mysql
keys, sql = json.loads(sys.argv[1]), sys.argv[2]
start = time.monotonic()
outcome = {}
try:
    c = mysql.connect(**keys)
    if sql:
        c.cursor().execute(sql)
    outcome["error"] = None
except mysql.Error as e:
    outcome["error"] = getattr(e, "error_code", None)
    outcome["message"] = str(e)
outcome["seconds"] = time.monotonic() - start
with open("/proc/self/status") as f:
    outcome["peak_kb"] = int([l for l in f if l.startswith("VmHWM")][0].split()[1])
print(json.dumps(outcome))
"""


def run_client(keys, sql=""):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    proc = subprocess.run([sys.executable, "-c", CLIENT % {"asan": UNDER_ASAN}, json.dumps(keys), sql],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.splitlines()[-1])


class Socks5Relay:
    """A SOCKS5 proxy without authentication that goes wherever it is asked
    (the test's own proxies reach their configured targets only)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        client.settimeout(30)
        try:
            client.recv(3)  # version, one method, "none"
            client.sendall(b"\x05\x00")
            head = client.recv(4)
            if head[3] == 1:
                host = socket.inet_ntoa(client.recv(4))
            else:
                host = client.recv(client.recv(1)[0]).decode()
            port = int.from_bytes(client.recv(2), "big")
            upstream = socket.create_connection((host, port), 10)
            client.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big"))
        except OSError:
            client.close()
            return
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(src, dst):
        try:
            while True:
                data = src.recv(1 << 20)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


@pytest.fixture
def road(request, tmp_path):
    """Connection keywords that reach a scripted server on one road:
    make(port) -> keywords; proxies and scripts it needs stop after the
    test."""
    kind = request.param
    cleanup = []

    def make(port):
        keys = {"host": "127.0.0.1", "port": port, "user": "u", "password": "p", "ConnectTimeout": TIMEOUT}
        if kind == "socks5":
            relay = Socks5Relay()
            cleanup.append(relay.close)
            keys.update(ProxyHostname="127.0.0.1", ProxyPort=relay.port, ProxySocksVersion="Socks5")
        elif kind == "connect":
            proc = subprocess.Popen([sys.executable, os.path.join(HERE, "tamper_relay.py"), "127.0.0.1", "0",
                                     "--proxy"], stdout=subprocess.PIPE, text=True, env=plain_environment())
            cleanup.append(lambda: (proc.kill(), proc.wait()))
            keys.update(ProxyHostname="127.0.0.1", ProxyPort=int(proc.stdout.readline()))
        elif kind == "ssh":
            env = os.environ
            if "ZQ_TEST_SSH_TUNNEL_PORT" not in env:
                pytest.skip("no tunnel sshd: ZQ_TEST_SSH_* not set (run through scripts/test.sh)")
            store = tmp_path / "ssh-store"
            store.mkdir(exist_ok=True)
            keys.update({"Use SSH": True, "SSH Host Name": "127.0.0.1", "SSH Port": int(env["ZQ_TEST_SSH_TUNNEL_PORT"]),
                         "SSH User Name": env["ZQ_TEST_SSH_USER"], "SSH Password": env["ZQ_TEST_SSH_PASSWORD"],
                         "SSH Storage Path": str(store)})
        elif kind == "tunnel":
            import shutil
            if shutil.which("php-cgi") is None or shutil.which("lighttpd") is None:
                pytest.skip("php-cgi or lighttpd is not installed (scripts/setup.sh installs them)")
            from test_tunnel import PrivateScript
            script = PrivateScript(None, tmp_path / "tunnel", allow="127.0.0.1:%d" % port)
            cleanup.append(script.stop)
            keys.update(UseHttp=True, HttpUrl=script.url)
        return keys

    yield make
    for step in reversed(cleanup):
        step()


@pytest.mark.parametrize("road", ["tcp", "socks5", "connect", "ssh", "tunnel"], indirect=True)
def test_a_greeting_that_never_ends_is_refused_at_once(road):
    # Packets of 0xFFFFFF bytes with the right numbers and never a short
    # one, where the greeting should be: the message is refused long before
    # it could fill the memory, and long before the time-out.
    with ScriptedServer("endless-greeting", lifetime=30) as peer:
        outcome = run_client(road(peer.port))
    assert outcome["error"] == "2020", outcome
    assert outcome["message"].startswith("Got packet bigger than 'max_allowed_packet'")
    assert outcome["seconds"] < TIMEOUT, outcome
    assert outcome["peak_kb"] < (400 << 10 if UNDER_ASAN else 200 << 10), outcome


# The client of the test below, in a child process under the same limit:
# the statement meets a reply that never ends, then a second connection to
# the same server must work while the first is still held.
CLIENT_AGAIN = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import mysql
keys = json.loads(sys.argv[1])
outcome = {}
first = mysql.connect(**keys)
try:
    first.cursor().execute("SELECT 'ENDLESS'")
    outcome["error"] = None
except mysql.Error as e:
    outcome["error"] = getattr(e, "error_code", None)
    outcome["message"] = str(e)
with open("/proc/self/status") as f:
    outcome["peak_kb"] = int([l for l in f if l.startswith("VmHWM")][0].split()[1])
second = mysql.connect(**keys)
cur = second.cursor()
cur.execute("DO 1")
second.close()
outcome["again"] = True
print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for localhost: folder with cert.pem and
    key.pem."""
    return self_signed_certificate(tmp_path_factory.mktemp("tls"))


# Pushing the bound (1 GiB) through takes seconds on the plain road and more
# through TLS: these two run here; the memory of the other roads was
# measured once (bench/README.md). Under the sanitizer (no address-space
# limit, its realloc a copy) the run would take minutes and show nothing
# its units do not (test_mysqlnet: ALongMessageCostsItsLengthOnce).
@pytest.mark.skipif(UNDER_ASAN, reason="1 GiB under the sanitizer takes minutes and has no memory limit")
@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_a_reply_that_never_ends_costs_the_bound_once(tls, certificate):
    # Packets of 0xFFFFFF bytes, never a short one, as the answer to a
    # statement after the login: refused with 2020 once the message passes
    # the bound (1 GiB), having held about that much and not twice it, and
    # leaving the process able to connect again under a 2 GiB address
    # space (before, a copy of the growing message beside the old one
    # raised MemoryError there, and the first connection kept it all).
    keys = {"host": "localhost" if tls else "127.0.0.1", "user": "u", "password": "p", "ConnectTimeout": 60}
    if tls:
        keys["SSL CA Cert"] = str(certificate / "cert.pem")
    with ScriptedServer("endless-reply", trigger="ENDLESS", lifetime=110, tls=certificate if tls else "") as peer:
        keys["port"] = peer.port
        env = dict(os.environ, PYTHONPATH=MODULE_DIR)
        proc = subprocess.run([sys.executable, "-c", CLIENT_AGAIN, json.dumps(keys)],
                              env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcome = json.loads(proc.stdout.splitlines()[-1])
    assert outcome["error"] == "2020", outcome
    assert outcome["again"], outcome
    # The bound and the interpreter with the module; twice the bound would
    # not fit the limit at all.
    assert outcome["peak_kb"] < (1 << 20) + (200 << 10), outcome


@pytest.mark.parametrize("road", ["ssh"], indirect=True)
def test_a_trickled_greeting_through_ssh_ends_at_the_time_out(road):
    # The greeting comes a byte every half second: the connect ends at its
    # time-out on the plain road; through SSH the handshake's own allowance
    # (30 s) was added to the MySQL part as well. Compared with the plain
    # run beside: no more than the time-out more.
    with ScriptedServer("trickled-greeting", lifetime=60) as peer:
        plain = run_client({"host": "127.0.0.1", "port": peer.port, "user": "u", "password": "p",
                            "ConnectTimeout": TIMEOUT})
        tunnelled = run_client(road(peer.port))
    for outcome in (plain, tunnelled):
        assert outcome["error"] is not None, outcome
    assert plain["seconds"] >= TIMEOUT * 0.9, plain
    assert tunnelled["seconds"] < plain["seconds"] + TIMEOUT, (plain, tunnelled)


def connect_to(peer, **extra):
    import mysql
    return mysql.connect(host="127.0.0.1", port=peer.port, user="u", password="p", ConnectTimeout=TIMEOUT, **extra)


def test_close_reads_nothing_the_server_keeps_sending():
    # A text statement (a SHOW with markers runs as text) answered with
    # result sets that each announce more, for as long as the server lives:
    # closing the connection ends the link instead of reading them.
    with ScriptedServer("more-result-sets", trigger="SHOW", lifetime=20) as peer:
        conn = connect_to(peer)
        cur = conn.cursor()
        cur.execute("SHOW VARIABLES LIKE ?", ("x",))
        start = time.monotonic()
        conn.close()
        assert time.monotonic() - start < TIMEOUT
        assert conn.id is None


# Prepared (SELECT) and as text (a SHOW with markers runs as text).
@pytest.mark.parametrize("sql,trigger", [("SELECT 1", "SELECT 1"), ("SHOW VARIABLES LIKE ?", "SHOW")])
@pytest.mark.parametrize("scenario,code,text", [
    # The connection ends in the middle of a result.
    ("cut-in-result", "2013", "Lost connection to MySQL server during query"),
    # A column definition whose first string claims 2^62 bytes, then
    # nothing: refused as it arrives, not at the time-out.
    ("huge-column", "2027", "Malformed packet"),
])
def test_a_broken_result_keeps_its_error(scenario, code, text, sql, trigger):
    with ScriptedServer(scenario, trigger=trigger, lifetime=20) as peer:
        conn = connect_to(peer)
        start = time.monotonic()
        with pytest.raises(mysql_error()) as caught:
            if trigger == "SHOW":
                conn.cursor().execute("SHOW VARIABLES LIKE ?", ("x",))
            else:
                conn.cursor().execute(sql)
        assert time.monotonic() - start < TIMEOUT
        assert caught.value.error_code == code
        assert str(caught.value).startswith(text)
        conn.close()


def test_more_results_until_the_server_goes_keep_the_lost_connection():
    # OKs that each announce more, until the server's end: the text path
    # reported the lost connection as a statement without rows.
    with ScriptedServer("more-results", trigger="SHOW", lifetime=3) as peer:
        conn = connect_to(peer)
        with pytest.raises(mysql_error()) as caught:
            conn.cursor().execute("SHOW VARIABLES LIKE ?", ("x",))
        assert caught.value.error_code == "2013"
        assert str(caught.value).startswith("Lost connection to MySQL server during query")


def test_a_file_is_sent_once_per_statement(tmp_path):
    # The server asks again for the file the statement names after each
    # upload: the second request is refused (2068) and the file went once.
    path = tmp_path / "rows.csv"
    path.write_text("1,a\n2,b\n")
    with ScriptedServer("infile-again", trigger="LOAD DATA", arg=str(path), lifetime=20) as peer:
        conn = connect_to(peer)
        with pytest.raises(mysql_error()) as caught:
            conn.cursor().execute("LOAD DATA LOCAL INFILE '%s' INTO TABLE t" % path)
        assert caught.value.error_code == "2068"
        assert "which it asked for already in this statement" in str(caught.value)
        # The exchange ended in step: the connection still works.
        conn.cursor().execute("DO 1")
        conn.close()
        assert peer.report_lines() == ["upload 8"]


def mysql_error():
    import mysql
    return mysql.Error
