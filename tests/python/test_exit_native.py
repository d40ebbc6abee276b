"""Process exit while a daemon thread is inside the module's native code, on
each of its paths (reading a result, connecting, TLS, SSH, closing a
cursor, the pool), over many runs: the process always ends with the status
the program asked for, a fresh interpreter or a child forked from one that
only imported the module. A forked child leaves through sys.exit or an
exception after forking from a signal handler in a wait, and exit with
autocommit off and no close is quiet."""
import concurrent.futures
import os
import signal
import subprocess
import sys

import pytest

from helpers import MODULE_DIR, forked_runs

# Daemon threads loop on one path (more of them where each spends less of
# its time in native code; results large enough that a round is mostly
# spent reading them); the main thread ends at a random moment once
# they all went round, while they are somewhere in that path: within the
# time their first round took (at most 0.3 s), since the path repeats.
# A program does several runs: all but the last in children it forks one
# after the other (it has imported the module and has no other thread, so
# each child starts as a fresh interpreter would, without paying for the
# start and the import again: most of a run under the sanitizers), and the
# last in the program itself. It prints each child's exit status.
PROGRAM = r'''
import os, random, signal, sys, threading, time
import mysql
path, kw, n, runs = sys.argv[1], eval(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
if path == "pool":
    mysql.connection_pool.enabled = True

def work(started):
    if path == "fetch":
        c = mysql.connect(**kw)
        cur = c.cursor()
        while True:
            cur.execute("SELECT seq, REPEAT('x', 40) FROM seq_1_to_20000")
            started.release()
            cur.fetchall()
    elif path == "close":
        c = mysql.connect(**kw)
        while True:
            cur = c.cursor()
            cur.execute("SELECT seq, REPEAT('x', 40) FROM seq_1_to_20000")
            started.release()
            cur.close()
    else:
        while True:
            c = mysql.connect(**kw)
            started.release()
            cur = c.cursor()
            cur.execute("SELECT seq FROM seq_1_to_1000")
            cur.fetchall()
            c.close()

def run():
    started = threading.Semaphore(0)
    threads = [threading.Thread(target=work, args=(started,), daemon=True) for _ in range(n)]
    begin = time.monotonic()
    for t in threads:
        t.start()
    for _ in threads:
        assert started.acquire(timeout=60), "a thread never went round"
    time.sleep(random.uniform(0, min(0.3, time.monotonic() - begin)))
    sys.exit(0)

''' + forked_runs("runs", 120)

RUNS = 50
THREADS = {"fetch": 2, "close": 2, "ssh": 2, "connect": 4, "tls": 4, "pool": 4}
CONCURRENT = 8


def path_keys(server, path, tmp_path):
    base = dict(host=server.host, port=server.port, user=server.user, password=server.password,
                database=server.database)
    env = os.environ
    if path == "tls":
        if "MYSQL_TEST_TLS_PORT" not in env:
            pytest.skip("no TLS test server: MYSQL_TEST_TLS_* not set (run through scripts/test.sh)")
        return {"host": "127.0.0.1", "port": int(env["MYSQL_TEST_TLS_PORT"]),
                "user": env["MYSQL_TEST_TLS_SSL_USER"], "password": env["MYSQL_TEST_TLS_SSL_PASSWORD"],
                "database": env["MYSQL_TEST_TLS_DATABASE"], "Use SSL": True,
                "SSL CA Cert": os.path.join(env["MYSQL_TEST_TLS_CERTS"], "ca.pem")}
    if path == "ssh":
        if "ZQ_TEST_SSH_TUNNEL_PORT" not in env:
            pytest.skip("no tunnel sshd: ZQ_TEST_SSH_* not set (run through scripts/test.sh)")
        store = tmp_path / "ssh-store"
        store.mkdir()
        base.update({"Use SSH": True, "SSH Host Name": "127.0.0.1", "SSH Port": int(env["ZQ_TEST_SSH_TUNNEL_PORT"]),
                     "SSH User Name": env["ZQ_TEST_SSH_USER"], "SSH Password": env["ZQ_TEST_SSH_PASSWORD"],
                     "SSH Storage Path": str(store)})
    return base


def run_child(args, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    proc = subprocess.run([sys.executable, "-c"] + args, env=env, capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stderr, proc.stdout


@pytest.mark.parametrize("path", ["fetch", "connect", "tls", "ssh", "close", "pool"])
def test_exit_with_a_daemon_thread_in_native_work_ends_with_the_asked_status(server, path, tmp_path):
    kw = repr(path_keys(server, path, tmp_path))
    # Several programs at a time: the runs load the machine themselves, and
    # the moment of the exit falls at many different places of the path.
    shares = [RUNS // CONCURRENT + (i < RUNS % CONCURRENT) for i in range(CONCURRENT)]
    with concurrent.futures.ThreadPoolExecutor(CONCURRENT) as pool:
        results = list(pool.map(lambda runs: run_child([PROGRAM, path, kw, str(THREADS[path]), str(runs)],
                                                       timeout=600), shares))
    failed = [(rc, err[-1500:]) for rc, err, _ in results if rc != 0]
    failed += [(line, err[-1500:]) for _, err, out in results for line in out.splitlines() if line != "child 0"]
    assert not failed, (len(failed), failed[:3])
    # Every run reported: the forked ones by their program, the last by its
    # own status.
    assert sum(len(out.splitlines()) + 1 for _, _, out in results) == RUNS


# The main thread waits inside the module (a statement the server runs for
# a while) when a signal handler forks; in the child the handler leaves by
# sys.exit or by an exception, which ends the wait, and the child exits,
# though the connection's lock was held at the fork (by that very thread,
# whose identity the child's thread no longer shares).
FORKED = r'''
import os, signal, sys, time
import mysql
how, kw = sys.argv[1], eval(sys.argv[2])
conn = mysql.connect(**kw)

def handler(signum, frame):
    pid = os.fork()
    if pid == 0:
        if how == "exit":
            sys.exit(7)
        raise RuntimeError("the child leaves")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child", os.waitstatus_to_exitcode(status), flush=True)
            return
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print("child hung", flush=True)

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
cur = conn.cursor()
cur.execute("SELECT SLEEP(1)")
print("parent", cur.fetchall()[0][0], flush=True)
'''


@pytest.mark.parametrize("how,status", [("exit", 7), ("raise", 1)])
def test_a_child_forked_from_a_signal_handler_in_a_wait_exits(server, how, status):
    kw = repr(dict(host=server.host, port=server.port, user=server.user, password=server.password,
                   database=server.database))
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    proc = subprocess.run([sys.executable, "-c", FORKED, how, kw], env=env, capture_output=True, text=True,
                          timeout=180)
    lines = proc.stdout.splitlines()
    assert "child %d" % status in lines, (proc.stdout, proc.stderr[-2000:])
    assert proc.returncode == 0, proc.stderr[-2000:]


# A transaction left open when the program ends, with its last result read
# or not: the connection's finalizer rolls it back (and the cursor's reads
# the rest) at interpreter shutdown, which is no interrupt.
QUIET = r'''
import sys
import mysql
kw, unread = eval(sys.argv[1]), sys.argv[2] == "unread"
c = mysql.connect(autocommit=False, **kw)
cur = c.cursor()
cur.execute("CREATE TEMPORARY TABLE t (a INT)")
cur.execute("INSERT INTO t VALUES (1)")
if unread:
    cur.execute("SELECT seq FROM seq_1_to_300000")
    cur.fetchone()
else:
    cur.execute("SELECT COUNT(*) FROM t")
    cur.fetchall()
'''


@pytest.mark.parametrize("result", ["read", "unread"])
def test_exit_with_autocommit_off_and_no_close_is_quiet(server, result):
    kw = repr(dict(host=server.host, port=server.port, user=server.user, password=server.password,
                   database=server.database))
    rc, err, _ = run_child([QUIET, kw, result])
    assert rc == 0 and err == "", err
