"""A fork while other threads work inside the module: the child of
os.fork() never waits on a lock that a thread of its parent held at the
fork. Threads connect (plain, pooled, over TLS) without pause while the
main thread forks; each child connects (plain, TLS, pooled, or not at all)
and exits through sys.exit(0), so the module's clean-up at exit runs in it
too. Every child has a deadline: one still running after it is killed and
counted as hung. The C++ tests hold each process-wide lock in turn across
a fork; these show the same from Python, against the real servers."""
import json
import os

import pytest

from helpers import CHECKED_SESSION, run_python
from test_tls import tls  # noqa: F401 (the TLS server's fixture)

# The sanitizer runtime's allocator takes no care of fork(): a child forked
# while another thread is inside it waits on the allocator's own lock for
# good, whatever that thread runs. Children of a parent whose threads
# allocate without pause meet that lock often, so these tests run on the
# plain build; the C++ tests hold each of the module's locks across a fork
# under the sanitizers.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
pytestmark = pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not safe across fork()")

# Runs in an interpreter of its own: the children leave through sys.exit,
# which inside the test process would be pytest's SystemExit. Prints the
# storm's counts as JSON.
STORM = r"""
import json
import os
import signal
import sys
import threading
import time
import mysql

config = json.loads(%(config)r)
plain = dict(config["plain"])
named = dict(plain, host="localhost")
tls = dict(config["tls"])
system = dict(config["system"])
mysql.connection_pool.enabled = True
for pool_id in (31, 32, 33):
    mysql.connection_pool[pool_id].max_size = 4

""" + CHECKED_SESSION + r"""
def refused_by_system_roots():
    # No CA file: the chain is checked against the system's stores, which
    # do not know the test CA, so the connect is refused after the check.
    try:
        mysql.connect(**system).close()
    except mysql.OperationalError as e:
        if "not trusted" in str(e):
            return
        raise
    raise AssertionError("connected without a trusted chain")

# What the parent's threads do, round after round, until the storm is over.
WORK = {
    "plain": lambda: session(disable_pooling=True, **plain),
    "pooled": lambda: session(pool_id=31, **plain),
    "plain by name": lambda: session(disable_pooling=True, **named),
    "tls": lambda: session(disable_pooling=True, **tls),
    "pooled tls": lambda: session(pool_id=32, **tls),
    "system roots": refused_by_system_roots,
}
# What a child does before it exits; its first use of the module in its
# own process, with whatever its parent's threads were doing at the fork.
CHILD = {
    "exit": lambda: None,
    "plain": WORK["plain"],
    "plain by name": WORK["plain by name"],
    "tls": WORK["tls"],
    "pooled": lambda: session(pool_id=33, **plain),
    "system roots": refused_by_system_roots,
    "all": lambda: [WORK["plain"](), WORK["tls"](), session(pool_id=33, **plain)],
}

stop = threading.Event()
rounds = [0]
failures = []

def busy(kind):
    while not stop.is_set():
        try:
            WORK[kind]()
            rounds[0] += 1
        except Exception as e:
            failures.append("%%s: %%r" %% (kind, e))
            return

threads = [threading.Thread(target=busy, args=(kind,)) for kind in config["threads"]]
for t in threads:
    t.start()
while rounds[0] < len(threads) and not failures:
    time.sleep(0.01)

started = time.monotonic()
running = {}  # pid -> deadline
counts = {"forks": 0, "hung": 0, "exited 0": 0, "failed": 0, "failed statuses": []}
kinds = config["children"]

def reap(block):
    for pid, deadline in list(running.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if not done and time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            counts["hung"] += 1
            del running[pid]
        elif done:
            code = os.waitstatus_to_exitcode(status)
            counts["exited 0" if code == 0 else "failed"] += 1
            if code != 0:
                counts["failed statuses"].append(code)
            del running[pid]
    if block:
        time.sleep(0.005)

for i in range(config["forks"]):
    while len(running) >= config["at once"]:
        reap(True)
    kind = kinds[i %% len(kinds)]
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            CHILD[kind]()
            code = 0
        except BaseException as e:
            sys.stderr.write("child (%%s): %%r\n" %% (kind, e))
        sys.exit(code)
    counts["forks"] += 1
    running[pid] = time.monotonic() + config["deadline"]
while running:
    reap(True)
counts["seconds"] = round(time.monotonic() - started, 1)
stop.set()
for t in threads:
    t.join()
counts["parent rounds"] = rounds[0]
counts["parent failures"] = failures
print(json.dumps(counts))
"""


def storm(server, tls, forks, children, threads, at_once=8, deadline=60):
    """Runs a storm in a fresh interpreter and returns its counts."""
    # Hundreds of connects at once on a loaded machine may wait past the
    # usual time-out for the server; each still ends within the child's
    # deadline, which is what finds a hung child.
    waits = {"Connection Timeout": deadline * 3 // 4}
    config = {
        "plain": dict(host=server.host, port=server.port, user=server.user, password=server.password,
                      database=server.database, **waits),
        "tls": dict(host="localhost", port=tls["port"], user=tls["ssl_user"], password=tls["ssl_password"],
                    database=tls["database"], **{"SSL CA Cert": tls["ca"]}, **waits),
        "system": dict(host="localhost", port=tls["port"], user=tls["ssl_user"], password=tls["ssl_password"],
                       database=tls["database"], **{"Use SSL": True}, **waits),
        "forks": forks, "children": children, "threads": threads, "at once": at_once, "deadline": deadline,
    }
    # A child that crashes says where, in Python terms, before it dies. Each
    # child's own deadline finds a hung one; the run as a whole (hundreds of
    # forks that connect) gets what a heavily loaded machine may need.
    out, err = run_python(STORM % {"config": json.dumps(config)}, env={"PYTHONFAULTHANDLER": "1"},
                          with_stderr=True, timeout=max(120, 2 * deadline + forks))
    counts = json.loads(out.strip().splitlines()[-1])
    # What a child that failed said (an exception it caught, or the C
    # library's and the fault handler's words when it died of a signal), for
    # the assertion's message.
    counts["child errors"] = [line for line in err.splitlines() if line.strip()][:40]
    return counts


def assert_no_child_hung(counts, forks):
    assert counts["parent failures"] == [], counts
    assert counts["forks"] == forks, counts
    assert counts["hung"] == 0, counts
    assert counts["exited 0"] == forks, counts


def test_children_connect_every_way_while_threads_connect(server, tls):
    # Each child connects plain, over TLS and through a pool of its own,
    # then exits, while two threads of each kind connect in the parent.
    forks = 24
    counts = storm(server, tls, forks, ["all"], ["plain", "pooled", "tls", "pooled tls"] * 2)
    assert_no_child_hung(counts, forks)


def test_a_storm_of_forks_beside_pooled_and_tls_connects(server, tls):
    # 300 forks beside six threads that connect pooled and over TLS; the
    # children take turns: exit at once, connect plain, over TLS, pooled.
    forks = 300
    counts = storm(server, tls, forks, ["exit", "plain", "tls", "pooled"],
                   ["pooled", "pooled", "tls", "tls", "pooled tls", "pooled tls"])
    assert_no_child_hung(counts, forks)


def test_children_check_chains_against_the_system_stores_threads_check_against(server, tls):
    # Without a CA file a server's chain is checked against the system's
    # certificate stores, which every connection of the process shares.
    # Threads keep checking against them while the main thread forks; each
    # child checks against them too, and is refused, not kept waiting.
    forks = 40
    counts = storm(server, tls, forks, ["system roots"], ["system roots"] * 4)
    assert_no_child_hung(counts, forks)


def test_children_start_threads_while_threads_of_the_parent_start_theirs(server, tls):
    # A connect by host name waits for its TCP connect on a thread of its
    # own, so the parent's threads start threads without pause, and so does
    # each child at its first connect. The C library hands a new thread the
    # stack of one that ended; a child must never inherit such a stack half
    # handed over, whose thread-local blocks its own first thread would then
    # free a second time.
    forks = 100
    counts = storm(server, tls, forks, ["plain by name"], ["plain by name"] * 4)
    assert_no_child_hung(counts, forks)
