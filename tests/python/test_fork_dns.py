"""Forks while threads of the module resolve names.

A fork while a thread waits on a name server that never answers: the fork
does not wait for the look-up, and the child resolves names (from the hosts
file, and numeric ones) and connects. And Ctrl-C during such a look-up,
with no time-out, ends the connect at once.

A fork while threads resolve names from the hosts file, with the resolver's
configuration slow to read (a pipe that a feeder fills now and then, read
while the C library holds its configuration lock): the fork waits for that
local work, and no child inherits the lock; each child resolves and
connects, with a Connection Timeout far longer than its deadline.

The name server is a UDP socket on a loopback address that takes queries
and never answers. The machine's resolver configuration is not touched:
the scenarios run in a private mount namespace (unshare -m, as root, the
way CI runs) where a resolv.conf and a hosts file are bound over the real
ones. Where such a namespace cannot be made the tests are skipped."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

from helpers import CHECKED_SESSION, MODULE_DIR

# The start of every scenario: the test server's keys, and forks of a
# child() that each scenario defines, at most 8 running at once; a child
# still running at its deadline is killed and counted as hung.
START = r"""
import json
import os
import signal
import socket
import sys
import threading
import time
import mysql

config = json.loads(sys.argv[1])
server = dict(config["server"])
login = dict(port=server["port"], user=server["user"], password=server["password"],
             database=server["database"])
""" + CHECKED_SESSION + r"""
counts = {"forks": 0, "hung": 0, "exited 0": 0, "failed": 0}
waits = []
running = {}  # pid -> deadline
def reap():
    for pid, deadline in list(running.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            counts["exited 0" if os.waitstatus_to_exitcode(status) == 0 else "failed"] += 1
            del running[pid]
        elif time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            counts["hung"] += 1
            del running[pid]

def fork(times):
    for _ in range(times):
        while len(running) >= 8:
            reap()
            time.sleep(0.005)
        started = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                child()
                code = 0
            except BaseException as e:
                sys.stderr.write("child: %r\n" % (e,))
            os._exit(code)
        waits.append(time.perf_counter() - started)
        counts["forks"] += 1
        running[pid] = time.monotonic() + config["deadline"]

def wait_for_children():
    while running:
        reap()
        time.sleep(0.005)
    counts["fork ms"] = sorted(round(w * 1000, 2) for w in waits)
"""

# The silent name server, bound before the module resolves anything.
SILENT_NAME_SERVER = START + r"""
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
silent.bind((config["name server"], 53))
silent.settimeout(20)
"""


# Runs in the namespace, in an interpreter of its own. The silent name
# server is bound before the module resolves anything; a thread connects
# by a name only the name server could know, with a 1 s Connection Timeout.
# Once the first query has arrived the main thread forks: half the forks at
# once, the rest when that connect has given up while its look-up goes on.
# Prints the counts and the forks' own times as JSON.
SCENARIO = SILENT_NAME_SERVER + r"""

given_up = []
def connect_by_the_silent_name():
    started = time.monotonic()
    try:
        mysql.connect(host=config["silent name"], port=server["port"], user=server["user"],
                      password=server["password"], ConnectionTimeout=1).close()
        given_up.append("connected")
    except mysql.Error as e:
        given_up.append(round(time.monotonic() - started, 1))

threading.Thread(target=connect_by_the_silent_name, daemon=True).start()
deadline_of_connect = time.monotonic() + 15
silent.recvfrom(512)  # the look-up is under way (the query is never answered)

def child():
    # Names from the hosts file (one that only the namespace's file holds,
    # and "localhost") and a numeric host, each connected and queried.
    for host in (config["hosts name"], "localhost", server["host"]):
        session(host=host, **login)

fork(config["forks"] // 2)
while not given_up and time.monotonic() < deadline_of_connect:
    time.sleep(0.01)
fork(config["forks"] - config["forks"] // 2)
wait_for_children()
counts["connect gave up after"] = given_up
print(json.dumps(counts), flush=True)
# The thread still waits on the name server: leave without waiting for it.
os._exit(0)
"""


# Runs in the namespace: the main thread connects by the silent name with
# no time-out; a thread sends SIGINT once the query has arrived. Prints how
# the connect ended and the seconds from the signal to its end.
CTRL_C_SCENARIO = SILENT_NAME_SERVER + r"""
sent = []

def interrupt_once_asked():
    silent.recvfrom(512)
    time.sleep(0.2)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_once_asked, daemon=True).start()
try:
    mysql.connect(host=config["silent name"], port=server["port"], user=server["user"],
                  password=server["password"], ConnectionTimeout=0).close()
    outcome = "connected"
except KeyboardInterrupt:
    outcome = "interrupted"
except Exception as e:
    outcome = "error: %s" % (e,)
ended = time.monotonic()
print(json.dumps({"outcome": outcome, "after signal": round(ended - sent[0], 2) if sent else None}), flush=True)
os._exit(0)
"""


# Runs in the namespace, whose resolv.conf is a pipe that the test fills now
# and then: the C library reads it at every look-up, holding its
# configuration lock until the pipe has given it the text. Four threads
# connect by "localhost" without pause while the main thread forks; each
# child connects by "localhost" with a Connection Timeout far longer than
# its deadline, so a child whose look-up waits on an inherited lock is
# killed at its deadline and counted as hung.
SLOW_CONFIGURATION_SCENARIO = START + r"""
stop = threading.Event()
rounds = [0]
failures = []

def connect_by_name():
    while not stop.is_set():
        try:
            session(host="localhost", ConnectionTimeout=30, **login)
            rounds[0] += 1
        except Exception as e:
            failures.append(repr(e))
            return

def child():
    session(host="localhost", ConnectionTimeout=3600, **login)

threads = [threading.Thread(target=connect_by_name) for _ in range(4)]
for t in threads:
    t.start()
while rounds[0] < len(threads) and not failures:
    time.sleep(0.01)
fork(config["forks"])
wait_for_children()
stop.set()
for t in threads:
    t.join()
counts["parent failures"] = failures
print(json.dumps(counts), flush=True)
os._exit(0)
"""


def feed(fifo, text, stop):
    """Hands text to each reader of the pipe fifo, one opening every 30 ms,
    until stop is set."""
    while not stop.is_set():
        fd = os.open(fifo, os.O_WRONLY)  # waits for a reader
        try:
            os.write(fd, text)
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)
        stop.wait(0.03)


def namespace_ready():
    """Why a private mount namespace cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root, for a private mount namespace and a name server on port 53"
    if not shutil.which("unshare") or not shutil.which("mount"):
        return "unshare(1) or mount(8) is missing"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "no private mount namespace: " + probe.stderr.strip()
    return None


def run_scenario(server, forks, resolver_options, scenario=SCENARIO, fed=False):
    """Runs a scenario in a namespace of its own; returns its report. With
    fed, resolv.conf is a pipe that feed() fills meanwhile."""
    reason = namespace_ready()
    if reason:
        pytest.skip(reason)
    with tempfile.TemporaryDirectory() as tmp:
        name_server = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        resolv_conf = os.path.join(tmp, "resolv.conf")
        text = "nameserver %s\noptions %s\n" % (name_server, resolver_options)
        stop_feeding = threading.Event()
        feeder = None
        if fed:
            os.mkfifo(resolv_conf)
            feeder = threading.Thread(target=feed, args=(resolv_conf, text.encode(), stop_feeding))
            feeder.start()
        else:
            with open(resolv_conf, "w") as f:
                f.write(text)
        hosts = os.path.join(tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost zq-fork-child.test\n::1 localhost ip6-localhost\n")
        config = {
            "name server": name_server, "silent name": "zq-silent-name.invalid",
            "hosts name": "zq-fork-child.test", "forks": forks, "deadline": 20,
            "server": dict(host=server.host, port=server.port, user=server.user, password=server.password,
                           database=server.database),
        }
        env = dict(os.environ)
        env["PYTHONPATH"] = MODULE_DIR
        shell = 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"'
        try:
            proc = subprocess.run(["unshare", "-m", "sh", "-c", shell, "sh", resolv_conf, hosts,
                                   sys.executable, "-c", scenario, json.dumps(config)],
                                  env=env, capture_output=True, text=True, timeout=120)
        finally:
            if feeder:
                stop_feeding.set()
                os.close(os.open(resolv_conf, os.O_RDONLY | os.O_NONBLOCK))  # ends a wait for a reader
                feeder.join()
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])


def test_forks_do_not_wait_for_a_silent_name_server_and_children_resolve(server):
    # The look-up waits 30 s (the longest the resolver allows) for an
    # answer that never comes; 35 forks come meanwhile, and every child
    # resolves its names and exits 0 within its deadline.
    forks = 35
    counts = run_scenario(server, forks, "timeout:30 attempts:1")
    assert counts["forks"] == forks, counts
    assert counts["hung"] == 0, counts
    assert counts["exited 0"] == forks, counts
    # The connect gave up at its own time-out, not at the look-up's end.
    assert counts["connect gave up after"] and counts["connect gave up after"][0] != "connected", counts
    assert counts["connect gave up after"][0] < 1 + 5, counts
    # Not a timing bound: a fork that waited for the look-up would take the
    # name server's whole 30 s time-out.
    assert max(counts["fork ms"]) < 5000, counts


def test_ctrl_c_ends_a_look_up_that_has_no_time_out(server):
    # The name server never answers and the resolver would wait 30 s; the
    # connect has no time-out of its own. SIGINT ends it at once.
    report = run_scenario(server, 0, "timeout:30 attempts:1", CTRL_C_SCENARIO)
    assert report["outcome"] == "interrupted", report
    # Not a timing bound: a look-up on the caller's thread would end only
    # with the name server's 30 s.
    assert report["after signal"] < 5, report


# The sanitizer runtime's allocator takes no care of fork(): a child forked
# while another thread is inside it waits on the allocator's own lock for
# good. The parent's threads here allocate without pause, so this test runs
# on the plain build (as the fork storms do).
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not safe across fork()")
def test_forks_wait_for_look_ups_that_read_a_slow_configuration(server):
    # Each look-up of the parent's four threads holds the C library's
    # configuration lock until the pipe gives it the text, tens of
    # milliseconds at a time. Every fork waits for that local work, and
    # every child resolves "localhost" and connects within its deadline,
    # though its Connection Timeout would let it wait an hour.
    forks = 24
    counts = run_scenario(server, forks, "attempts:1", SLOW_CONFIGURATION_SCENARIO, fed=True)
    print(counts)
    assert counts["parent failures"] == [], counts
    assert counts["forks"] == forks, counts
    assert counts["hung"] == 0, counts
    assert counts["exited 0"] == forks, counts
