"""Small helpers shared by the module's tests."""
import json
import os
import socket
import subprocess
import sys
import time
import uuid

import mysql

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.path.dirname(os.path.abspath(mysql.__file__))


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


def unique(prefix):
    """A name no other test uses."""
    return prefix + uuid.uuid4().hex[:8]


def connect(server, **extra):
    """A connection to the test server, with extra keyword arguments."""
    args = dict(host=server.host, port=server.port, user=server.user,
                password=server.password, database=server.database)
    args.update(extra)
    return mysql.connect(**args)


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
