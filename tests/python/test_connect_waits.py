"""Waits of a connect and of a write, against scripted peers that stall:
Ctrl-C (a signal whose Python handler raises) ends every wait of a connect
at once, the half-made connection closed and KeyboardInterrupt reaching the
caller as it is; the Connection Timeout bounds the whole connect as one
deadline, however the peer trickles its bytes; and a write to a server that
stopped reading ends within the time-out, once, on every road."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import mysql
from helpers import FREEZING_RELAY, MODULE_DIR, connect, plain_environment

# A scripted peer in a process of its own, on a free loopback port (printed
# first). Modes:
#   silent   accepts and never sends (a server or proxy that stalls);
#   ssh      sends an SSH banner, then nothing;
#   tls      sends a MySQL greeting that offers TLS, then nothing (the
#            client's SSL request and ClientHello go unanswered);
#   trickle  sends a MySQL greeting one byte a second;
#   backlog  never accepts, its queue full: a SYN that is never answered.
# Every connection is read until the client closes it; the peer ends by
# itself after LIFETIME seconds.
PEER = r"""
import socket, struct, sys, threading, time
LIFETIME = 40
mode = sys.argv[1]
lst = socket.socket()
lst.bind(("127.0.0.1", 0))
lst.listen(0 if mode == "backlog" else 8)
port = lst.getsockname()[1]
keep = []
if mode == "backlog":
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        keep.append(s)
    time.sleep(0.2)
print(port, flush=True)

def greeting(caps_low):
    body = (b"\x0a" + b"10.11.0-scripted\x00" + struct.pack("<I", 7) + b"abcdefgh\x00"
            + struct.pack("<HBHH", caps_low, 45, 2, 0x0008) + b"\x15" + b"\x00" * 10
            + b"ijklmnopqrst\x00" + b"mysql_native_password\x00")
    return struct.pack("<I", len(body))[:3] + b"\x00" + body

def serve(c):
    c.settimeout(LIFETIME)
    try:
        if mode == "ssh":
            c.sendall(b"SSH-2.0-Scripted_1.0\r\n")
        elif mode == "tls":
            c.sendall(greeting(0xAA01 | 0x0800))
        elif mode == "trickle":
            for b in greeting(0xA201):
                c.sendall(bytes([b]))
                time.sleep(1)
        while c.recv(65536):
            pass
    except OSError:
        pass
    print("closed", flush=True)
    c.close()

def run():
    if mode == "backlog":
        time.sleep(LIFETIME)
        return
    while True:
        c, _ = lst.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()

threading.Thread(target=run, daemon=True).start()
time.sleep(LIFETIME)
"""


@pytest.fixture
def peer():
    procs = []

    def start(mode):
        # A plain interpreter: the sanitizer runtime would only slow its start.
        proc = subprocess.Popen([sys.executable, "-c", PEER, mode], stdout=subprocess.PIPE, text=True,
                                env=plain_environment())
        procs.append(proc)
        return int(proc.stdout.readline())

    yield start
    for proc in procs:
        proc.kill()
        proc.wait()


# Runs one connect in a fresh interpreter and reports how it ended: the
# monotonic time of the KeyboardInterrupt (or the error), and the sockets
# the process holds before the connect and after it (the half-made
# connection must be closed by then).
CLIENT = r"""
import json, os, sys, time
import mysql

def sockets():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
        except OSError:
            pass
    return n

args = json.loads(sys.argv[1])
before = sockets()
print("ready", flush=True)
try:
    mysql.connect(**args).close()
    result = {"outcome": "connected"}
except KeyboardInterrupt:
    result = {"outcome": "interrupted"}
except Exception as e:
    result = {"outcome": "error", "error": "%s: %s" % (type(e).__name__, e)}
result["at"] = time.monotonic()
time.sleep(0.3)  # a connector thread let go closes its socket meanwhile
result["leaked"] = sockets() - before
print(json.dumps(result), flush=True)
"""


def interrupted_connect(args, after=1.0):
    """Starts a connect with args, sends SIGINT `after` seconds later;
    returns (seconds from the signal to the exception, the child's report)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    proc = subprocess.Popen([sys.executable, "-c", CLIENT, json.dumps(args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(after)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    return report["at"] - sent, report


def base(server, port, timeout):
    return {"host": "127.0.0.1", "port": port, "user": server.user, "password": server.password,
            "Connection Timeout": timeout}


# (road, peer mode, connect keywords beside host and port: the peer takes
# the place of the server, the proxy, the SSH server or the tunnel script)
STALLS = [
    ("unanswered SYN", "backlog", {}),
    ("unanswered SYN, name resolved", "backlog", {"host": "localhost"}),
    ("greeting", "silent", {}),
    ("TLS handshake", "tls", {"Use SSL": True}),
    ("SOCKS5 proxy", "silent", {"proxy": "Socks5"}),
    ("CONNECT proxy", "silent", {"proxy": "NoSocks"}),
    ("SSH handshake", "ssh", {"ssh": True}),
    ("HTTP tunnel", "silent", {"http": True}),
]


def road_args(server, peer_port, extra, timeout, tmp_path):
    extra = dict(extra)
    args = base(server, peer_port, timeout)
    proxy = extra.pop("proxy", None)
    if proxy:
        args.update(host=server.host, port=server.port, ProxyHostname="127.0.0.1", ProxyPort=peer_port,
                    ProxySocksVersion=proxy)
    if extra.pop("ssh", False):
        args.update({"host": server.host, "port": server.port, "Use SSH": True, "SSH Host Name": "127.0.0.1",
                     "SSH Port": peer_port, "SSH User Name": "nobody", "SSH Password": "x",
                     "SSH Storage Path": str(tmp_path)})
    if extra.pop("http", False):
        args.update(host=server.host, port=server.port, UseHttp=True,
                    HttpUrl="http://127.0.0.1:%d/tunnel.php" % peer_port)
    args.update(extra)
    return args


@pytest.mark.parametrize("timeout", [0, 30])
@pytest.mark.parametrize("road,mode,extra", STALLS, ids=[s[0] for s in STALLS])
def test_ctrl_c_ends_a_stalled_connect_at_once(server, peer, tmp_path, road, mode, extra, timeout):
    port = peer(mode)
    delay, report = interrupted_connect(road_args(server, port, extra, timeout, tmp_path))
    assert report["outcome"] == "interrupted", (road, report)
    # Within a fraction of a second; the bound is generous for loaded and
    # sanitizer runs, and far below the time-out (or no limit) it replaces.
    assert delay < 2.0, (road, delay)
    assert report["leaked"] == 0, (road, report)


def test_a_trickled_greeting_ends_at_the_connect_deadline(server, peer):
    # One byte a second renews any idle time-out; the connect's deadline is
    # counted from its start.
    port = peer("trickle")
    start = time.monotonic()
    with pytest.raises(mysql.OperationalError) as info:
        connect(server, host="127.0.0.1", port=port, **{"Connection Timeout": 3})
    assert time.monotonic() - start < 3 + 4, str(info.value)


def test_statements_after_the_connect_keep_their_own_time_out(server):
    # The deadline ends with the connect: a statement that takes longer than
    # the connect's whole time-out, but answers within it, still runs.
    conn = connect(server, **{"Connection Timeout": 2})
    cur = conn.cursor()
    time.sleep(2.5)
    cur.execute("SELECT SLEEP(1.5)")
    assert cur.fetchone()[0] == 0
    conn.close()


def write_roads():
    env = os.environ
    roads = [("TCP", None)]
    if "ZQ_TEST_TINYPROXY_PORT" in env:
        roads.append(("CONNECT proxy", int(env["ZQ_TEST_TINYPROXY_PORT"])))
    if "ZQ_TEST_SSH_TUNNEL_PORT" in env:
        roads.append(("SSH", int(env["ZQ_TEST_SSH_TUNNEL_PORT"])))
    if "MYSQL_TEST_TLS_PORT" in env:
        roads.append(("TLS", int(env["MYSQL_TEST_TLS_PORT"])))
    return roads


@pytest.mark.parametrize("road,target", write_roads(), ids=[r[0] for r in write_roads()])
def test_a_write_to_a_server_that_stopped_reading_ends_within_the_time_out(server, tmp_path, road, target):
    env = os.environ
    relay_target = (server.host, server.port) if target is None else ("127.0.0.1", target)
    proc = subprocess.Popen([sys.executable, FREEZING_RELAY, relay_target[0], str(relay_target[1])],
                            stdout=subprocess.PIPE, text=True, env=plain_environment())
    try:
        port = int(proc.stdout.readline())
        args = {"host": server.host, "port": server.port, "Connection Timeout": 3}
        if road == "TCP":
            args.update(host="127.0.0.1", port=port)
        elif road == "CONNECT proxy":
            args.update(ProxyHostname="127.0.0.1", ProxyPort=port)
        elif road == "SSH":
            args.update({"Use SSH": True, "SSH Host Name": "127.0.0.1", "SSH Port": port,
                         "SSH User Name": env["ZQ_TEST_SSH_USER"], "SSH Password": env["ZQ_TEST_SSH_PASSWORD"],
                         "SSH Storage Path": str(tmp_path)})
        else:
            args.update(host="127.0.0.1", port=port, user=env["MYSQL_TEST_TLS_USER"],
                        password=env["MYSQL_TEST_TLS_PASSWORD"], database=env["MYSQL_TEST_TLS_DATABASE"],
                        **{"Use SSL": True, "SSL CA Cert": os.path.join(env["MYSQL_TEST_TLS_CERTS"], "ca.pem")})
        # Set-up through the relay on a loaded machine (the TLS and SSH
        # handshakes under the sanitizers): a connect that lapses is tried
        # again; the time-out bounds the write after the stop.
        for attempt in range(3):
            try:
                conn = connect(server, **args)
                cur = conn.cursor()
                cur.execute("SELECT 1")
                assert cur.fetchone()[0] == 1
                break
            except mysql.OperationalError as e:
                if attempt == 2 or e.error_code != "2013":
                    raise
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        start = time.monotonic()
        with pytest.raises(mysql.OperationalError):
            cur.execute("SELECT LENGTH(:p)", {"p": b"x" * (64 * 1024 * 1024)})
        # One time-out (3 s) after the buffers fill, with room for a loaded
        # machine (and the sanitizer build's slow encryption of the bytes
        # that fill them); a write that never ends is what this catches.
        assert time.monotonic() - start < 3 + 10
        try:
            conn.close()
        except mysql.Error:
            pass
    finally:
        proc.kill()
        proc.wait()
