"""The database through an SSH tunnel: OpenSSH's sshd (the tunnel daemon of
tests/server/sshd.sh) forwards the connection to the test server. Through it:
password, keyboard-interactive (PAM) and public-key logins with key files
from ssh-keygen and puttygen, a query and a 50 MB result, a long fetch while
the server re-keys every 64 KB; the host key trusted on first use and then
held to, or given as a file; TLS to the TLS test server inside the tunnel;
and the failures a user meets, each a DB API error that says what
happened."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import types

import pytest

import mysql
from helpers import MODULE_DIR, connect, run_python

MB = 1024 * 1024


class Sshd:
    def __init__(self):
        env = os.environ
        self.user = env["ZQ_TEST_SSH_USER"]
        self.password = env["ZQ_TEST_SSH_PASSWORD"]
        self.port = int(env["ZQ_TEST_SSH_TUNNEL_PORT"])
        self.kbd_port = int(env["ZQ_TEST_SSH_KBD_PORT"])
        self.noforward_port = int(env["ZQ_TEST_SSH_NOFORWARD_PORT"])
        self.rekey_port = int(env["ZQ_TEST_SSH_REKEY_PORT"])
        self.keys = env["ZQ_TEST_SSH_CLIENT_KEYS"]
        self.passphrase = env["ZQ_TEST_SSH_KEY_PASSPHRASE"]
        self.dir = env["ZQ_TEST_SSHD_DIR"]

    def key(self, name):
        return os.path.join(self.keys, name)

    def host_key(self, kind):
        return os.path.join(self.dir, "ssh_host_%s_key.pub" % kind)

    def fingerprint(self, kind):
        out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", self.host_key(kind)],
                             capture_output=True, text=True, check=True).stdout
        return out.split()[1]


@pytest.fixture(scope="module")
def sshd(server):
    if "ZQ_TEST_SSH_TUNNEL_PORT" not in os.environ:
        pytest.skip("no tunnel sshd: ZQ_TEST_SSH_* not set (run through scripts/test.sh)")
    return Sshd()


@pytest.fixture
def store(tmp_path):
    """A key storage folder of the test's own (host keys trusted on first
    use go there)."""
    path = tmp_path / "ssh-store"
    path.mkdir()
    return path


def ssh_keys(sshd, store, port=None, **extra):
    keys = {"Use SSH": True, "SSH Host Name": "127.0.0.1", "SSH Port": port or sshd.port,
            "SSH User Name": sshd.user, "SSH Password": sshd.password, "SSH Storage Path": str(store)}
    keys.update(extra)
    return keys


def via_ssh(server, sshd, store, port=None, **extra):
    return connect(server, **ssh_keys(sshd, store, port, **extra))


def one(conn, sql):
    cur = conn.cursor()
    cur.execute(sql)
    row = cur.fetchone()
    cur.close()
    return row


def failure(server, sshd, store, port=None, **extra):
    with pytest.raises(mysql.OperationalError) as info:
        via_ssh(server, sshd, store, port, **extra).close()
    assert isinstance(info.value, mysql.MyOperationalError)
    return str(info.value)


def test_password_login_and_a_query(server, sshd, store):
    c = via_ssh(server, sshd, store)
    try:
        assert one(c, "SELECT 1 + 1, CURRENT_USER() LIKE CONCAT(%s, '@%%')" % repr(server.user)) == (2, 1)
        cur = c.cursor()
        cur.execute("SELECT :a, :b", {"a": "ü€", "b": 5})
        assert cur.fetchall() == [("ü€", 5)]
    finally:
        c.close()
    # The server's key was trusted on first use and stored; the second
    # connection is held to it.
    assert os.listdir(store) == ["127.0.0.1861690563F1B.key"]
    via_ssh(server, sshd, store).close()


def test_connection_string_synonyms(server, sshd, store):
    text = ("UseSSH=True;SSHHostname=127.0.0.1;SSHPort=%d;SSHUsername=%s;SSHPassword=%s;SSHStoragePath=%s"
            % (sshd.port, sshd.user, sshd.password, store))
    c = mysql.connect(text, host=server.host, port=server.port, user=server.user, password=server.password,
                      database=server.database)
    try:
        assert one(c, "SELECT 7") == (7,)
        # The SSH password is not shown with the connection.
        assert sshd.password not in repr(c)
    finally:
        c.close()


def test_keyboard_interactive_when_the_server_takes_no_password(server, sshd, store):
    # PasswordAuthentication no: the password goes to PAM's prompt instead.
    c = via_ssh(server, sshd, store, port=sshd.kbd_port)
    try:
        assert one(c, "SELECT 3") == (3,)
    finally:
        c.close()
    text = failure(server, sshd, store, port=sshd.kbd_port, **{"SSH Password": "not-it"})
    assert text == "Authentication failed \r\npublickey,keyboard-interactive"


KEY_FILES = [
    ("id_rsa", False), ("id_ecdsa", False), ("id_ed25519", False),
    ("id_rsa_pass", True), ("id_ecdsa_pass", True), ("id_ed25519_pass", True),
    ("id_rsa.ppk", False), ("id_ed25519_pass.ppk", True),
]


@pytest.mark.parametrize("name,encrypted", KEY_FILES)
def test_public_key_logins(server, sshd, store, name, encrypted):
    extra = {"SSH Client Key": sshd.key(name), "SSH Password": ""}
    if encrypted:
        extra["SSH Client Key Password"] = sshd.passphrase
    c = via_ssh(server, sshd, store, **extra)
    try:
        assert one(c, "SELECT 'key'") == ("key",)
    finally:
        c.close()
    # The private key stays in memory: only the server's key was stored.
    assert os.listdir(store) == ["127.0.0.1861690563F1B.key"]


def test_key_file_failures(server, sshd, store):
    text = failure(server, sshd, store, **{"SSH Client Key": sshd.key("id_refused"), "SSH Password": ""})
    assert text == "Authentication failed \r\npublickey,password"
    text = failure(server, sshd, store, **{"SSH Client Key": sshd.key("id_rsa_pass"),
                                           "SSH Client Key Password": "wrong"})
    assert "password" in text.lower()
    text = failure(server, sshd, store, **{"SSH Client Key": sshd.key("id_rsa_pass")})
    assert "password" in text.lower()


def test_fifty_megabytes_through_the_tunnel(server, sshd, store):
    c = via_ssh(server, sshd, store)
    try:
        cur = c.cursor()
        cur.execute("SELECT seq, REPEAT(CHAR(65 + seq %% 26), %d) FROM seq_0_to_49" % MB)
        rows = cur.fetchall()
        assert len(rows) == 50
        for seq, value in rows:
            assert value == chr(65 + seq % 26) * MB
        # The tunnel still carries statements after it.
        assert one(c, "SELECT 'after'") == ("after",)
    finally:
        c.close()


def test_a_long_fetch_while_the_server_rekeys(server, sshd, store):
    # The server re-keys after every 64 KB it sends.
    c = via_ssh(server, sshd, store, port=sshd.rekey_port)
    try:
        cur = c.cursor()
        cur.execute("SELECT seq, SHA2(seq, 256), REPEAT('z', 1000) FROM seq_1_to_20000")
        n = 0
        for seq, digest, filler in cur.fetchall():
            n += 1
            assert digest == hashlib.sha256(str(seq).encode()).hexdigest()
            assert filler == "z" * 1000
        assert n == 20000
        # Data the client sends through re-keys too.
        big = "q" * (3 * MB)
        cur.execute("SELECT LENGTH(:v), MD5(:v)", {"v": big})
        assert cur.fetchone() == (3 * MB, hashlib.md5(big.encode()).hexdigest())
    finally:
        c.close()


def test_a_changed_host_key_is_refused(server, sshd, store, tmp_path):
    # A key stored for this host that is not the server's.
    other = tmp_path / "other"
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", str(other)], check=True)
    shutil.copy(str(other) + ".pub", store / "127.0.0.1861690563F1B.key")
    text = failure(server, sshd, store)
    assert text == ("Host key not verified: the server's ssh-rsa key %s is not the key expected for this host"
                    % sshd.fingerprint("rsa"))
    # The stored key is left as it was.
    with open(store / "127.0.0.1861690563F1B.key") as f:
        assert f.read() == open(str(other) + ".pub").read()


@pytest.mark.parametrize("kind", ["rsa", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519"])
def test_a_given_server_key_is_the_only_one_accepted(server, sshd, store, tmp_path, kind):
    c = via_ssh(server, sshd, store, **{"SSH Server Key": sshd.host_key(kind)})
    try:
        assert one(c, "SELECT 1") == (1,)
    finally:
        c.close()
    other = tmp_path / "other"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)], check=True)
    text = failure(server, sshd, store, **{"SSH Server Key": str(other) + ".pub"})
    assert text.startswith("Host key not verified: the server's ")


@pytest.mark.parametrize("kind", ["ecdsa256", "ed25519", "rsa"])
def test_a_given_server_key_stays_trusted_without_it(server, sshd, store, tmp_path, kind):
    # The key given once takes the host's place in the store; a later
    # connect without it asks the server first for that key's type (as
    # OpenSSH does for the keys it knows), so the unchanged server shows
    # the stored key instead of its first one and is not refused.
    via_ssh(server, sshd, store, **{"SSH Server Key": sshd.host_key(kind)}).close()
    c = via_ssh(server, sshd, store)
    try:
        assert one(c, "SELECT 1") == (1,)
    finally:
        c.close()
    # ssh, beside, with only that key known for the host: it gets past the
    # host key (and then stops at the login it may not make here).
    known = tmp_path / "known_hosts"
    with open(sshd.host_key(kind)) as f:
        known.write_text("[127.0.0.1]:%d %s" % (sshd.port, f.read()))
    out = subprocess.run(["ssh", "-p", str(sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                          "-o", "UserKnownHostsFile=%s" % known, "-o", "GlobalKnownHostsFile=/dev/null",
                          "-o", "PubkeyAuthentication=no", "-o", "ConnectTimeout=10", "%s@127.0.0.1" % sshd.user,
                          "true"], capture_output=True, text=True, timeout=30)
    assert "Host key verification failed" not in out.stderr, out.stderr
    assert "Permission denied" in out.stderr, out.stderr


def test_the_channel_refusals(server, sshd, store, tmp_path):
    text = failure(server, sshd, store, port=sshd.noforward_port)
    assert text == "Opening channel is administratively prohibited: open failed"
    # Nothing listens on the database port behind the server.
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    closed = s.getsockname()[1]
    s.close()
    with pytest.raises(mysql.OperationalError) as info:
        mysql.connect(host="127.0.0.1", port=closed, user=server.user, password=server.password,
                      **ssh_keys(sshd, store))
    assert str(info.value) == "Opening channel failed - connection failed: Connection refused"


def test_wrong_password_and_unknown_server(server, sshd, store):
    text = failure(server, sshd, store, **{"SSH Password": "not-it"})
    assert text == "Authentication failed \r\npublickey,password"
    text = failure(server, sshd, store, **{"SSH User Name": ""})
    assert text == "User name is not set"
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    nobody = s.getsockname()[1]
    s.close()
    text = failure(server, sshd, store, port=nobody)
    assert "127.0.0.1" in text


def test_storage_in_the_folder_current_at_start(server, sshd, tmp_path):
    # Without SSH Storage Path the host key goes to the folder that was
    # current when the module was loaded.
    code = """
import mysql, os
c = mysql.connect(host=%r, port=%d, user=%r, password=%r, **%r)
c.cursor().execute("SELECT 1")
c.close()
print(sorted(os.listdir(".")))
""" % (server.host, server.port, server.user, server.password,
       {k: v for k, v in ssh_keys(sshd, tmp_path).items() if k != "SSH Storage Path"})
    work = tmp_path / "cwd"
    work.mkdir()
    here = os.getcwd()
    os.chdir(work)
    try:
        out = run_python(code)
    finally:
        os.chdir(here)
    assert out.strip() == "['127.0.0.1861690563F1B.key']"


def test_ssh_through_the_http_tunnel(server, sshd, store, tmp_path):
    if shutil.which("php") is None:
        pytest.skip("php is not installed (scripts/setup.sh installs php-cli)")
    from test_tunnel import PrivateScript
    # A tunnel script that may reach the SSH server only.
    script = PrivateScript(types.SimpleNamespace(host="127.0.0.1", port=sshd.port), tmp_path / "script")
    try:
        c = via_ssh(server, sshd, store, **{"Use Http": True, "Http Url": script.url})
        try:
            assert one(c, "SELECT 'ssh over http'") == ("ssh over http",)
            cur = c.cursor()
            cur.execute("SELECT REPEAT('h', %d)" % (2 * MB))
            assert cur.fetchone()[0] == "h" * (2 * MB)
        finally:
            c.close()
    finally:
        script.stop()


# The client of the test below, in a process of its own: a hang fails the
# test instead of stalling the run.
TUNNEL_DIES_CLIENT = r"""
import json, sys, time
import mysql
keys = json.loads(sys.argv[1])
conn = mysql.connect(**keys)
cur = conn.cursor()
cur.execute("SELECT 1")
cur.fetchall()
parameter = b"w" * (64 * 1024 * 1024)
print("writing", flush=True)
code, text = None, ""
try:
    cur.execute("SELECT LENGTH(:p)", {"p": parameter})
    cur.fetchall()
except mysql.Error as e:
    code, text = getattr(e, "error_code", None), str(e)
print(json.dumps({"code": code, "text": text}), flush=True)
try:
    conn.close()
except mysql.Error:
    pass
"""


def test_the_http_tunnel_under_ssh_dies_during_a_large_write(server, sshd, store, tmp_path):
    # The web server and the script's processes are killed while a 64 MiB
    # parameter goes through SSH and the tunnel (one request per SSH
    # packet): the statement ends with a lost connection and the tunnel's
    # reason, within the connection's time-out, and the connection closes.
    if shutil.which("php-cgi") is None or shutil.which("lighttpd") is None:
        pytest.skip("php-cgi or lighttpd is not installed (scripts/setup.sh installs them)")
    from test_tunnel import PrivateScript
    script = PrivateScript(types.SimpleNamespace(host="127.0.0.1", port=sshd.port), tmp_path / "script")
    proc = None
    try:
        keys = dict(host=server.host, port=server.port, user=server.user, password=server.password,
                    database=server.database, **ssh_keys(sshd, store))
        keys.update({"Use Http": True, "Http Url": script.url, "Connection Timeout": 5})
        proc = subprocess.Popen([sys.executable, "-c", TUNNEL_DIES_CLIENT, json.dumps(keys)],
                                env=dict(os.environ, PYTHONPATH=MODULE_DIR), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "writing", proc.communicate(timeout=60)
        # Some of the write has gone through the script.
        writes = script.log().count("a=w")
        for _ in range(600):
            if script.log().count("a=w") >= writes + 20:
                break
            time.sleep(0.05)
        assert script.log().count("a=w") >= writes + 20, "the write did not start"
        script.signal(signal.SIGKILL)
        killed = time.monotonic()
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            pytest.fail("the client hung after the tunnel died")
        elapsed = time.monotonic() - killed
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        script.stop()
    assert proc.returncode == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    print("the client ended %.2f s after the tunnel died: %r" % (elapsed, result["text"]))
    assert result["code"] == "2013", result
    first, _, reason = result["text"].partition("\r\n")
    assert first == "Lost connection to MySQL server during query"
    assert reason, result
    # The 5 s time-out, with room for the sanitizer build; a hang goes past.
    assert elapsed < 5 + 10, result


@pytest.fixture
def tls_server():
    """The TLS test server (tests/server/tls.sh), which the tunnel sshd
    reaches on loopback like the plain one."""
    env = os.environ
    if "MYSQL_TEST_TLS_PORT" not in env:
        pytest.skip("no TLS test server: MYSQL_TEST_TLS_* not set (run through scripts/test.sh)")
    return types.SimpleNamespace(port=int(env["MYSQL_TEST_TLS_PORT"]), database=env["MYSQL_TEST_TLS_DATABASE"],
                                 ca=os.path.join(env["MYSQL_TEST_TLS_CERTS"], "ca.pem"),
                                 user=env["MYSQL_TEST_TLS_SSL_USER"], password=env["MYSQL_TEST_TLS_SSL_PASSWORD"])


def tls_via_ssh(tls, sshd, store, host="127.0.0.1", port=None, **extra):
    keys = ssh_keys(sshd, store, port, **{"SSL CA Cert": tls.ca})
    keys.update(extra)
    return mysql.connect(host=host, port=tls.port, user=tls.user, password=tls.password, database=tls.database,
                         **keys)


def test_tls_inside_the_tunnel(server, sshd, store, tls_server):
    # The user is created REQUIRE SSL: the server lets it in only over TLS,
    # which here runs inside the SSH channel. The SSH server re-keys every
    # 64 KB while the result streams through both layers.
    # The database is named as the SSH server resolves it; the certificate
    # names localhost.
    c = tls_via_ssh(tls_server, sshd, store, host="localhost", port=sshd.rekey_port)
    try:
        assert one(c, "SHOW SESSION STATUS LIKE 'Ssl_version'") == ("Ssl_version", "TLSv1.3")
        assert one(c, "SELECT CURRENT_USER()") == (tls_server.user + "@%",)
        cur = c.cursor()
        cur.execute("SELECT seq, REPEAT(CHAR(65 + seq %% 26), %d) FROM seq_0_to_7" % MB)
        rows = cur.fetchall()
        assert [(seq, len(v)) for seq, v in rows] == [(i, MB) for i in range(8)]
        assert all(v == chr(65 + seq % 26) * MB for seq, v in rows)
        blob = os.urandom(2 * MB)
        cur.execute("SELECT LENGTH(:b), MD5(:b)", {"b": mysql.Binary(blob)})
        assert cur.fetchone() == (len(blob), hashlib.md5(blob).hexdigest())
    finally:
        c.close()


def test_tls_inside_the_tunnel_keeps_both_checks(server, sshd, store, tls_server, tmp_path):
    def refused(**keys):
        with pytest.raises(mysql.OperationalError) as info:
            tls_via_ssh(tls_server, sshd, store, **keys).close()
        return info.value
    # The certificate is checked against the host as the SSH server sees
    # it: 127.0.0.2 reaches the same server, but the certificate does not
    # name it.
    e = refused(host="127.0.0.2")
    assert e.error_code == "2026"
    assert str(e) == "SSL connection error\r\nThe certificate subject name is not complies the server DNS name"
    e = refused(**{"SSL CA Cert": os.path.join(os.path.dirname(tls_server.ca), "other-ca.pem")})
    assert str(e) == "SSL connection error\r\nThe certificate is not trusted by the trust provider"
    # The SSH side's own failures come first and unchanged.
    assert str(refused(**{"SSH Password": "not-it"})) == "Authentication failed \r\npublickey,password"
    assert str(refused(port=sshd.noforward_port)) == "Opening channel is administratively prohibited: open failed"
    other = tmp_path / "other"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)], check=True)
    assert str(refused(**{"SSH Server Key": str(other) + ".pub"})).startswith("Host key not verified: ")
