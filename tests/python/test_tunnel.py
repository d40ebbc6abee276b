"""The database through the HTTP tunnel: the PHP tunnel script
(tests/server/tunnel.php under lighttpd with PHP as FastCGI, started by
tests/server/tunnel.sh) carries the connection to the test server. Through
it: a query, a prepared statement, a 20 MB result, a 5 MiB INSERT, a tunnel
left idle past the script's keep-alive time; Basic and Bearer credentials;
an https script address; and the failures a user meets (wrong credentials,
a target the script does not allow, no script, the script's error replies,
the script stopped mid-session, a web server certificate nobody trusts),
each a DB API error that says what happened; TLS and SSH through the
tunnel."""
import hashlib
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import time

import pytest

import mysql
from helpers import connect, free_port, plain_environment, unique

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "server", "tunnel.php")
MB = 1024 * 1024


class Tunnel:
    def __init__(self):
        env = os.environ
        self.url = env["ZQ_TEST_TUNNEL_URL"]
        self.auth_url = env["ZQ_TEST_TUNNEL_AUTH_URL"]
        self.user = env["ZQ_TEST_TUNNEL_USER"]
        self.password = env["ZQ_TEST_TUNNEL_PASSWORD"]
        self.token = env["ZQ_TEST_TUNNEL_TOKEN"]
        self.dir = env["ZQ_TEST_TUNNEL_DIR"]

    def log(self):
        """The queries the open server got."""
        with open(os.path.join(self.dir, "open", "requests.log"), encoding="utf-8", errors="replace") as f:
            return f.read()


@pytest.fixture(scope="module")
def tunnel(server):
    if "ZQ_TEST_TUNNEL_URL" not in os.environ:
        pytest.skip("no tunnel script: ZQ_TEST_TUNNEL_* not set (run through scripts/test.sh)")
    return Tunnel()


def through(server, url, **extra):
    return connect(server, UseHttp=True, HttpUrl=url, **extra)


def wait_for_port(port, proc):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            assert proc.poll() is None, "the server ended"
            time.sleep(0.1)
    raise AssertionError("nothing listens on port %d" % port)


class PrivateScript:
    """A tunnel script server of one test's own, which the test may stop.
    lighttpd and PHP run in sessions of their own (so that the test can
    signal them without signalling itself): stop ends both process groups
    and returns once nothing of them runs, and the server ends by itself
    when this process does, however it ended."""

    def __init__(self, server, tmp_path, allow=None, tls=False, **env):
        self.dir = tmp_path
        self.dir.mkdir(parents=True)
        self.port = free_port()
        full = dict(plain_environment(), TUNNEL_ALLOW=allow or "%s:%d" % (server.host, server.port),
                    TUNNEL_OWNER_PID=str(os.getpid()), **env)
        if tls:
            # A certificate of its own, which nobody trusts.
            cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, capture_output=True, env=plain_environment())
            full.update(TUNNEL_TLS_CERT=cert, TUNNEL_TLS_KEY=key)
        self.proc = subprocess.Popen(["bash", os.path.join(os.path.dirname(SCRIPT), "tunnel.sh"), "run",
                                      str(tmp_path), str(self.port)],
                                     env=full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            wait_for_port(self.port, self.proc)
        except BaseException:
            # Nobody gets the object to stop it.
            self.stop()
            raise
        self.url = "%s://127.0.0.1:%d/tunnel.php" % ("https" if tls else "http", self.port)

    def log(self):
        path = self.dir / "requests.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def groups(self):
        # lighttpd leads the group of the server; PHP's processes (and the
        # tunnels they started) are in a group of their own.
        groups = [self.proc.pid]
        pid_file = self.dir / "run" / "php.pid"
        if pid_file.exists():
            text = pid_file.read_text().strip()
            if text:
                groups.append(int(text))
        return groups

    def signal(self, sig):
        for group in self.groups():
            try:
                os.killpg(group, sig)
            except ProcessLookupError:
                pass

    def running(self):
        """The processes of the server's groups that have not ended (the
        killed ones that init has still to reap have)."""
        groups = set(self.groups())
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[2]) in groups and fields[0] not in ("Z", "X"):
                found.append(int(entry))
        return found

    def stop(self):
        self.signal(signal.SIGKILL)
        self.proc.wait()
        for _ in range(200):
            if not self.running():
                return
            time.sleep(0.05)
        raise AssertionError("the tunnel script's processes outlived their stop: %s" % self.running())


@pytest.fixture
def private_script(server, tmp_path):
    if shutil.which("php-cgi") is None or shutil.which("lighttpd") is None:
        pytest.skip("php-cgi or lighttpd is not installed (scripts/setup.sh installs them)")
    made = []

    def make(allow=None, tls=False, **env):
        s = PrivateScript(server, tmp_path / str(len(made)), allow, tls, **env)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


def test_statements_and_big_values_through_the_tunnel(server, tunnel):
    c = through(server, tunnel.url)
    table = unique("zq_tunnel_")
    try:
        cur = c.cursor()
        cur.execute("SELECT 6 * 7, CONNECTION_ID()")
        answer, conn_id = cur.fetchone()
        assert answer == 42
        # Seen by the server as a connection of its own.
        cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %d" % conn_id)
        assert cur.fetchone()[0] == 1
        # Parameters make a prepared statement.
        cur.execute("SELECT :a + 1, CONCAT(:b, '!')", {"a": 41, "b": "tunnel"})
        assert cur.fetchone() == (42, "tunnel!")
        # 20 MB of result.
        cur.execute("SELECT seq, REPEAT(CHAR(64 + seq), %d) FROM seq_1_to_20" % MB)
        rows = cur.fetchall()
        assert [r[0] for r in rows] == list(range(1, 21))
        assert all(r[1] == chr(64 + r[0]) * MB for r in rows)
        # 5 MiB the other way, checked by the server's own digest.
        value = bytes(i * 7 % 251 for i in range(5 * MB))
        cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, data LONGBLOB)" % table)
        cur.execute("INSERT INTO %s VALUES (1, :data)" % table, {"data": value})
        cur.execute("SELECT LENGTH(data), MD5(data) FROM %s" % table)
        assert cur.fetchone() == (len(value), hashlib.md5(value).hexdigest())
        cur.execute("SELECT data FROM %s" % table)
        assert cur.fetchone()[0] == value
    finally:
        try:
            c.cursor().execute("DROP TABLE IF EXISTS %s" % table)
        finally:
            c.close()


def test_connection_string_keys_and_a_url_without_the_script_name(server, tunnel):
    text = "Use Http=True;Http Url=%s" % tunnel.url
    c = mysql.connect(text, host=server.host, port=server.port, user=server.user,
                      password=server.password, database=server.database)
    try:
        cur = c.cursor()
        cur.execute("SELECT 'keys'")
        assert cur.fetchone()[0] == "keys"
    finally:
        c.close()
    # A folder address: the server's index file is the script.
    index = os.path.join(tunnel.dir, "open", "www", "index.php")
    if not os.path.exists(index):
        shutil.copy(SCRIPT, index)
    c = through(server, tunnel.url[:-len("tunnel.php")])
    try:
        cur = c.cursor()
        cur.execute("SELECT 'folder'")
        assert cur.fetchone()[0] == "folder"
    finally:
        c.close()


def test_a_tunnel_idle_past_the_keep_alive_time_still_works(server, tunnel):
    # The open server drops a tunnel nobody touched for 3 s; keep-alives
    # every second hold it.
    c = through(server, tunnel.url)
    try:
        cur = c.cursor()
        cur.execute("SELECT CONNECTION_ID()")
        before = cur.fetchone()[0]
        kept = tunnel.log().count("a=l&")
        time.sleep(7)
        assert tunnel.log().count("a=l&") >= kept + 4
        cur.execute("SELECT CONNECTION_ID()")
        assert cur.fetchone()[0] == before
    finally:
        c.close()


def test_the_tunnel_is_closed_with_the_connection(server, tunnel):
    c = through(server, tunnel.url)
    cur = c.cursor()
    cur.execute("SELECT CONNECTION_ID()")
    conn_id = cur.fetchone()[0]
    closes = tunnel.log().count("a=x&")
    c.close()
    assert tunnel.log().count("a=x&") == closes + 1
    other = connect(server)
    try:
        check = other.cursor()
        for _ in range(50):
            check.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %d" % conn_id)
            if check.fetchone()[0] == 0:
                break
            time.sleep(0.1)
        else:
            raise AssertionError("the server still has the tunnelled connection")
    finally:
        other.close()


@pytest.mark.parametrize("keys", ["basic", "bearer"])
def test_credentials_the_script_accepts(server, tunnel, keys):
    if keys == "basic":
        extra = dict(HttpUsername=tunnel.user, HttpPassword=tunnel.password)
    else:
        extra = dict(HttpToken=tunnel.token, HttpAuthenticationType="atBearerToken")
    c = through(server, tunnel.auth_url, **extra)
    try:
        cur = c.cursor()
        cur.execute("SELECT 'let in'")
        assert cur.fetchone()[0] == "let in"
        # Keys with passwords stay out of the connection's text.
        assert tunnel.password not in repr(c) and tunnel.token not in repr(c)
    finally:
        c.close()


@pytest.mark.parametrize("extra", [
    {},
    {"HttpUsername": "tunnel", "HttpPassword": "not-the-password"},
    {"HttpToken": "not-the-token", "HttpAuthenticationType": "atBearerToken"},
])
def test_wrong_credentials(server, tunnel, extra):
    start = time.monotonic()
    with pytest.raises(mysql.OperationalError) as info:
        through(server, tunnel.auth_url, **extra).close()
    assert str(info.value).startswith("Cannot establish HTTP connection: Unauthorized"), str(info.value)
    assert time.monotonic() - start < 10
    for secret in extra.values():
        if secret.startswith("not-"):
            assert secret not in str(info.value)


def test_a_target_the_script_does_not_allow(server, tunnel):
    port = free_port()
    with pytest.raises(mysql.OperationalError) as info:
        through(server, tunnel.url, port=port).close()
    message = str(info.value)
    assert message.startswith("Cannot establish HTTP connection: "), message
    assert message.endswith("The tunnel does not connect to %s port %d" % (server.host, port)), message


def test_a_target_that_does_not_answer(server, private_script):
    port = free_port()
    script = private_script(allow="%s:%d" % (server.host, port))
    with pytest.raises(mysql.OperationalError) as info:
        through(server, script.url, port=port).close()
    message = str(info.value)
    assert message.startswith("Cannot establish HTTP connection: Cannot connect to %s port %d: "
                              % (server.host, port)), message
    assert "refused" in message


def test_no_script_there(server, tunnel):
    port = free_port()
    with pytest.raises(mysql.OperationalError) as info:
        through(server, "http://127.0.0.1:%d/tunnel.php" % port).close()
    message = str(info.value)
    assert message.startswith("Cannot establish HTTP connection: "), message
    assert "refused" in message
    # Not a web server at all: the test server's own port.
    with pytest.raises(mysql.OperationalError) as info:
        through(server, "http://%s:%d/tunnel.php" % (server.host, server.port), ConnectTimeout=3).close()
    assert str(info.value).startswith("Cannot establish HTTP connection"), str(info.value)


@pytest.fixture
def injector(tunnel):
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "data", "tunnel_injector.py"), tunnel.url],
                            stdout=subprocess.PIPE, text=True, env=plain_environment())
    try:
        yield "http://127.0.0.1:%s/tunnel.php" % proc.stdout.readline().strip()
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("kind,expected", [
    ("er-empty", "HTTP script reported error"),
    ("er-text", "the script lost its way"),
    ("short", "Invalid script response. Failed to read success flag"),
    ("unknown", "HTTP script unknown error: <ht"),
])
@pytest.mark.parametrize("when", ["w", "r"])
def test_the_scripts_error_replies(server, injector, kind, expected, when):
    c = through(server, injector)
    try:
        cur = c.cursor()
        cur.execute("SELECT 'fine'")
        assert cur.fetchone()[0] == "fine"
        with pytest.raises(mysql.OperationalError) as info:
            cur.execute("SELECT 'inject-%s-%s'" % (when, kind))
            cur.fetchall()
        message = str(info.value)
        assert expected in message, message
        assert re.search(r"[Ll]ost connection", message), message
        # The tunnel is gone: nothing more goes through it.
        with pytest.raises(mysql.Error):
            cur.execute("SELECT 1")
    finally:
        c.close()


@pytest.mark.parametrize("how", ["killed", "frozen"])
def test_the_script_stopped_mid_session(server, private_script, how):
    script = private_script()
    c = through(server, script.url, ConnectTimeout=3)
    try:
        cur = c.cursor()
        cur.execute("SELECT 'before'")
        assert cur.fetchone()[0] == "before"
        script.signal(signal.SIGKILL if how == "killed" else signal.SIGSTOP)
        start = time.monotonic()
        with pytest.raises(mysql.OperationalError) as info:
            cur.execute("SELECT 'after'")
            cur.fetchall()
        took = time.monotonic() - start
        # Within the connection's time-out (and some slack for the close).
        assert took < 8, took
        message = str(info.value)
        assert re.search(r"[Ll]ost connection", message), message
        if how == "killed":
            assert re.search("refused|reset", message), message
        else:
            assert "3 seconds" in message, message
    finally:
        if how == "frozen":
            script.signal(signal.SIGCONT)
        c.close()


def test_an_https_script_address(server, private_script):
    script = private_script(tls=True)
    # Its certificate is checked: one of no known authority is refused
    # before any request reaches the script.
    with pytest.raises(mysql.OperationalError) as info:
        through(server, script.url, ConnectTimeout=5).close()
    message = str(info.value)
    assert message.startswith("Cannot establish HTTP connection: ") and "not trusted" in message, message
    assert script.log() == ""
    # Trusted as the key says, the connection runs through it.
    c = through(server, script.url, HttpTrustServerCertificate=True)
    try:
        cur = c.cursor()
        value = bytes(i * 11 % 253 for i in range(3 * MB))
        cur.execute("SELECT LENGTH(:v), MD5(:v), REPEAT('h', %d)" % (4 * MB), {"v": value})
        assert cur.fetchone() == (len(value), hashlib.md5(value).hexdigest(), "h" * (4 * MB))
    finally:
        c.close()
    assert "a=c&" in script.log() and "a=x&" in script.log()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_tls_over_the_tunnel(server, private_script, scheme):
    # The TLS test server (tests/server/tls.sh), reached through a script
    # allowed to connect to it; TLS runs end to end inside the tunnel (and
    # inside the web server's TLS for an https address).
    env = os.environ
    if "MYSQL_TEST_TLS_PORT" not in env:
        pytest.skip("no TLS test server: MYSQL_TEST_TLS_* not set (run through scripts/test.sh)")
    host, port = env["MYSQL_TEST_TLS_HOST"], int(env["MYSQL_TEST_TLS_PORT"])
    script = private_script(allow="%s:%d" % (host, port), tls=scheme == "https")
    c = mysql.connect(host=host, port=port, user=env["MYSQL_TEST_TLS_USER"],
                      password=env["MYSQL_TEST_TLS_PASSWORD"], database=env["MYSQL_TEST_TLS_DATABASE"],
                      UseHttp=True, HttpUrl=script.url, HttpTrustServerCertificate=scheme == "https",
                      UseSSL=True, SSLCACert=os.path.join(env["MYSQL_TEST_TLS_CERTS"], "ca.pem"))
    try:
        cur = c.cursor()
        cur.execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'")
        assert cur.fetchone()[1] != ""
        cur.execute("SELECT REPEAT('t', %d)" % (4 * MB))
        assert cur.fetchone()[0] == "t" * (4 * MB)
    finally:
        c.close()
    assert "a=c&s=%s&p=%d&" % (host, port) in script.log()


def test_ssh_through_the_tunnel(server, private_script, tmp_path):
    # The SSH connection to the tunnel daemon of tests/server/sshd.sh runs
    # through the script; the daemon forwards the database connection.
    env = os.environ
    if "ZQ_TEST_SSH_TUNNEL_PORT" not in env:
        pytest.skip("no tunnel sshd: ZQ_TEST_SSH_* not set (run through scripts/test.sh)")
    ssh_port = int(env["ZQ_TEST_SSH_TUNNEL_PORT"])
    script = private_script(allow="127.0.0.1:%d" % ssh_port)
    store = tmp_path / "ssh-store"
    store.mkdir()
    c = connect(server, UseSSH=True, SSHHostname="127.0.0.1", SSHPort=ssh_port,
                SSHUsername=env["ZQ_TEST_SSH_USER"], SSHPassword=env["ZQ_TEST_SSH_PASSWORD"],
                SSHStoragePath=str(store), UseHttp=True, HttpUrl=script.url)
    try:
        cur = c.cursor()
        cur.execute("SELECT :a + 1, REPEAT('s', %d)" % (3 * MB), {"a": 41})
        answer, text = cur.fetchone()
        assert answer == 42 and text == "s" * (3 * MB)
    finally:
        c.close()
    assert "a=c&s=127.0.0.1&p=%d&" % ssh_port in script.log()
    # Its reads, waits and writes overlapped, all through the script.
    assert "a=s&" in script.log() and "a=w&" in script.log()


def test_an_https_script_through_a_proxy_that_adds_bytes(server, private_script):
    # An HTTP CONNECT proxy (tamper_relay.py --proxy) in front of an https
    # script address: bytes it sends behind its "200" reply came in clear
    # and are never read as the web server's.
    script = private_script(tls=True)
    for extra, works in ((None, True), ("485454502f312e3120323030204f4b0d0a0d0a4f4b3a", False)):
        options = ["--proxy"] + (["--append", extra] if extra else [])
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "tamper_relay.py"), "127.0.0.1", "0"] + options,
                                stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline())
            keys = {"HttpTrustServerCertificate": True, "Proxy Host Name": "127.0.0.1", "Proxy Port": port,
                    "ConnectTimeout": 10}
            if works:
                c = through(server, script.url, **keys)
                try:
                    cur = c.cursor()
                    cur.execute("SELECT 6 * 7")
                    assert cur.fetchone() == (42,)
                finally:
                    c.close()
            else:
                before = script.log()
                with pytest.raises(mysql.OperationalError) as info:
                    through(server, script.url, **keys).close()
                message = str(info.value)
                assert "22 bytes arrived in clear before the switch to TLS" in message, message
                # No request went out on that connection.
                assert script.log() == before
        finally:
            proc.kill()
            proc.wait()
