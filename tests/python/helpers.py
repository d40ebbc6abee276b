"""Small helpers shared by the module's tests."""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import uuid

import mysql

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.path.dirname(os.path.abspath(mysql.__file__))

# For scripts that run in interpreters of their own (after "import mysql"):
# a connect, and a statement whose row is checked.
CHECKED_SESSION = r"""
def session(**kw):
    conn = mysql.connect(**kw)
    try:
        cur = conn.cursor()
        cur.execute("SELECT 1")
        if cur.fetchall() != [(1,)]:
            raise AssertionError("a wrong row")
    finally:
        conn.close()
"""


def docstrings():
    with open(os.path.join(HERE, "data", "docstrings.json"), encoding="utf-8") as f:
        return json.load(f)


def module_type(name):
    """A type of the module that is not a module attribute (description,
    cursor, ...), found by its repr: every readied type is a subclass of
    object."""
    found = [t for t in object.__subclasses__() if repr(t) == "<class '%s'>" % name]
    assert found, name
    return found[0]


def plain_environment():
    """This environment without the sanitizer runtime that the sanitizer
    build's test run preloads (other programs, the servers' scripts among
    them, do not start with it)."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def run_python(code, env=None, with_stderr=False, timeout=120):
    """Runs code in a fresh interpreter that imports the module from the
    same place; returns its stdout (stderr shown on failure), or stdout and
    stderr when with_stderr. timeout only guards against a hang: a run that
    does much work on a loaded machine may need a longer one."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = MODULE_DIR
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", code], env=full_env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return (proc.stdout, proc.stderr) if with_stderr else proc.stdout


def namespace_ready():
    """Why a private mount namespace (for a hosts file, a resolver
    configuration and a name-service switch of a test's own) cannot be made
    here, or None."""
    if os.geteuid() != 0:
        return "needs root, for a private mount namespace and a name server on port 53"
    if not shutil.which("unshare") or not shutil.which("mount"):
        return "unshare(1) or mount(8) is missing"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "no private mount namespace: " + probe.stderr.strip()
    return None


def unique(prefix):
    """A name no other test uses."""
    return prefix + uuid.uuid4().hex[:8]


# Whether the suite runs on the embedded road (see conftest.py).
EMBEDDED = os.environ.get("ZQ_TEST_ROAD") == "embedded"

# A session whose changes the server no longer reports (the connection then
# follows them by itself).
HIDE_REPORTS = "SET session_track_system_variables = ''"


def hide_reports(cursor):
    """Turns the server's reports of the session's changes off: the
    embedded server has no session tracking, and sends none anyway."""
    if not EMBEDDED:
        cursor.execute(HIDE_REPORTS)


# Why a test runs on the server road only (pytest.mark.server_road, see
# conftest.py): what the embedded road has no way to do.
MYSQLCLIENT = "compared with mysqlclient, which reaches the server over TCP only"
OVER_TCP = "connects over TCP (to the server, a relay or a program in front of it)"
OWN_PROGRAM = "a program of its own connects to the test server (the embedded one and its data are this process's)"
USERS = "the embedded server has no users to log in as"
NO_SERVER = "reaches no server: the server road runs it"
# The embedded server has no session tracking: it reports no SET NAMES, so
# every SET NAMES there is one the module cannot follow (the tests' "SET
# NAMES, untracked" cases, which run on both roads).
SET_NAMES = "the embedded server reports no SET NAMES: the untracked cases stand for it there"


def followed_set_names():
    """A test's "SET NAMES" case (a SET NAMES the server reports), for its
    parameters: on the server road only."""
    import pytest
    return pytest.param("SET NAMES", marks=pytest.mark.server_road(SET_NAMES))


def connect_args(server, **extra):
    """The keyword arguments of a connection to the test server, with extra
    ones: over TCP, or to the embedded server on the embedded road."""
    if server.embedded:
        args = dict(Embedded=True, database=server.database)
    else:
        args = dict(host=server.host, port=server.port, user=server.user,
                    password=server.password, database=server.database)
    args.update(extra)
    return args


def connect(server, **extra):
    """A connection to the test server, with extra keyword arguments."""
    return mysql.connect(**connect_args(server, **extra))


def scalar(conn, sql, *params):
    """The first column of the first row of a statement, on a cursor of its
    own that is closed again."""
    cur = conn.cursor()
    try:
        cur.execute(sql, *params)
        return cur.fetchone()[0]
    finally:
        cur.close()


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


TAMPER_RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tamper_relay.py")


class Relay:
    """tamper_relay.py (its options: see that file) in its own process,
    between the client and host:port; the port to connect to is .port."""

    def __init__(self, host, port, *options):
        self.proc = subprocess.Popen([sys.executable, TAMPER_RELAY, host, str(port)] + list(options),
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# tests/python/data/freezing_relay.py: a relay to host:port that stops
# forwarding (and reading) on SIGUSR1; run as [sys.executable, FREEZING_RELAY,
# host, port]; its first line of output is its port.
FREEZING_RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "freezing_relay.py")


def refused_by_chain_server(folder, keys):
    """Serves folder/chain.pem with folder/key.pem from the scripted TLS
    server (data/decoy_chain_server.py) and connects with `keys`, which
    must fail: the time the connect took, and its OperationalError."""
    import pytest
    server = os.path.join(HERE, "data", "decoy_chain_server.py")
    proc = subprocess.Popen([sys.executable, server, str(folder)], stdout=subprocess.PIPE, text=True,
                            env=dict(plain_environment(), PYTHONPATH=os.path.dirname(server)))
    try:
        port = int(proc.stdout.readline())
        start = time.monotonic()
        with pytest.raises(mysql.OperationalError) as caught:
            mysql.connect(host="localhost", port=port, user="u", password="p", **keys).close()
        return time.monotonic() - start, caught.value
    finally:
        proc.kill()
        proc.wait()


def tls_version(conn):
    """The TLS version the server reports for a connection (ours or
    mysqlclient's), which is closed then."""
    try:
        cur = conn.cursor()
        cur.execute("SHOW SESSION STATUS LIKE 'Ssl_version'")
        return cur.fetchone()[1]
    finally:
        conn.close()


def openssl_s_client(port, ca, *options):
    """The reference verdict on a TLS MySQL server at 127.0.0.1:port:
    whether `openssl s_client -starttls mysql` completes its handshake with
    the chain checked against ca, and the peer signature type it reports."""
    out = subprocess.run(["openssl", "s_client", "-starttls", "mysql", "-connect", "127.0.0.1:%d" % port,
                          "-CAfile", str(ca), "-verify_return_error"] + list(options),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    kind = [line.split(":", 1)[1].strip() for line in out.stdout.splitlines()
            if line.startswith("Peer signature type:")]
    return out.returncode == 0 and "Verify return code: 0 (ok)" in out.stdout, kind[0] if kind else None


class OwnTlsServer:
    """A MariaDB of a test's own (tests/server/mariadb.sh under folder/db)
    that serves folder/NAME.pem and NAME.key, starting with first; serve()
    switches it to another pair (FLUSH SSL). args: how to log in."""

    SCRIPT = os.path.join(os.path.dirname(HERE), "server", "mariadb.sh")

    def __init__(self, folder, first, *options):
        self.folder = folder
        self.cert, self.key = folder / "served.pem", folder / "served.key"
        self._copy(first)
        self.dbdir = folder / "db"
        subprocess.run(["bash", self.SCRIPT, "start", str(self.dbdir), "--ssl-cert=%s" % self.cert,
                        "--ssl-key=%s" % self.key] + list(options),
                       check=True, capture_output=True, env=plain_environment())
        env = dict(line.split(" ", 1)[1].split("=", 1) for line in (self.dbdir / "env").read_text().splitlines())
        self.args = dict(host="localhost", port=int(env["MYSQL_TEST_PORT"]), user=env["MYSQL_TEST_USER"],
                         password=env["MYSQL_TEST_PASSWORD"], database=env["MYSQL_TEST_DATABASE"])

    def _copy(self, name):
        import shutil
        shutil.copyfile(self.folder / (name + ".pem"), self.cert)
        shutil.copyfile(self.folder / (name + ".key"), self.key)

    def serve(self, name):
        self._copy(name)
        admin = mysql.connect(**dict(self.args, **{"Use SSL": True, "Trust Server Certificate": True}))
        try:
            admin.cursor().execute("FLUSH SSL")
        finally:
            admin.close()

    def stop(self):
        subprocess.run(["bash", self.SCRIPT, "stop", str(self.dbdir)], capture_output=True, env=plain_environment())


def self_signed_certificate(folder):
    """Writes folder/cert.pem and folder/key.pem: a self-signed P-256
    certificate for localhost and 127.0.0.1; returns folder."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", os.path.join(folder, "key.pem"), "-out", os.path.join(folder, "cert.pem")],
                   check=True, capture_output=True, env=plain_environment())
    return folder


class Tls13ScriptedServer:
    """data/tls13_scripted_server.py serving the chain and key files with the
    options given, at 127.0.0.1:port, until the block ends."""

    SCRIPT = os.path.join(HERE, "data", "tls13_scripted_server.py")

    def __init__(self, chain, key, *options):
        self.peer = subprocess.Popen([sys.executable, self.SCRIPT, str(chain), str(key)] + list(options),
                                     stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(self.SCRIPT),
                                     env=dict(os.environ, PYTHONPATH=os.path.dirname(self.SCRIPT)))
        self.port = int(self.peer.stdout.readline())

    def alerts(self):
        """The alerts the client sent on the next connection to end, as
        (level, description) pairs (waits for its end)."""
        seen = []
        for line in self.peer.stdout:
            if line.startswith("end"):
                break
            if line.startswith("alert "):
                seen.append(tuple(int(x) for x in line.split()[1:]))
        return seen

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.peer.kill()
        self.peer.wait()


def forked_runs(runs, deadline):
    """Program text (for a child program that defines run() and imports os,
    signal and time): run() in runs - 1 children forked one after another,
    each reaped within deadline seconds and reported as "child <exit code>"
    (or "child hung", once killed), then once in the program itself. runs
    is a number or the name of the program's variable that holds it."""
    return """
for _ in range(%s - 1):
    pid = os.fork()
    if pid == 0:
        run()
    deadline = time.monotonic() + %d
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child", os.waitstatus_to_exitcode(status), flush=True)
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("child hung", flush=True)
            break
        time.sleep(0.01)
run()
""" % (runs, deadline)


def kill_later(conn, session, delay, query=False):
    """A thread, started, that kills the session from conn after delay
    seconds (with query, only the statement it runs): join it."""
    def kill():
        time.sleep(delay)
        conn.cursor().execute("KILL %s%d" % ("QUERY " if query else "", session))

    thread = threading.Thread(target=kill)
    thread.start()
    return thread
