"""System calls of a point query, counted by strace beside mysqlclient.

A query on the main thread stays interruptible and bounded by its time-outs;
on any thread it must not cost more system calls than mysqlclient's. The
counts come from two runs of one child, N and 2N queries, so that connect
and start-up cancel out; strace counts exactly, whatever the machine's load.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from helpers import MODULE_DIR

CHILD = r"""
import os, sys, threading
driver, n, where = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = os.environ
if driver == "mysqlclient":
    import MySQLdb
    conn = MySQLdb.connect(host=env["MYSQL_TEST_HOST"], port=int(env["MYSQL_TEST_PORT"]),
                           user=env["MYSQL_TEST_USER"], passwd=env["MYSQL_TEST_PASSWORD"],
                           db=env["MYSQL_TEST_DATABASE"], charset="utf8mb4")
    sql = "SELECT id, v FROM fast_path WHERE id = %s"
else:
    sys.path.insert(0, driver)
    import mysql
    conn = mysql.connect(host=env["MYSQL_TEST_HOST"], port=int(env["MYSQL_TEST_PORT"]),
                         user=env["MYSQL_TEST_USER"], password=env["MYSQL_TEST_PASSWORD"],
                         database=env["MYSQL_TEST_DATABASE"])
    sql = "SELECT id, v FROM fast_path WHERE id = :id"
cur = conn.cursor()

def run():
    for i in range(n):
        cur.execute(sql, (i % 50 + 1,))
        assert cur.fetchall()[0][0] == i % 50 + 1

if where == "main":
    run()
else:
    t = threading.Thread(target=run)
    t.start()
    t.join()
conn.close()
"""

CALLS = ("getpid", "gettid", "poll", "recvfrom", "sendto")


def counts(driver, n, where, script):
    """System calls of one child run, by name."""
    # A preloaded sanitizer runtime goes to the child only, not to strace.
    env = dict(os.environ)
    preload = env.pop("LD_PRELOAD", "")
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-c", "-o", out.name, "-e", "trace=" + ",".join(CALLS)]
                       + (["-E", "LD_PRELOAD=" + preload] if preload else [])
                       + [sys.executable, script, driver, str(n), where],
                       check=True, stdout=subprocess.DEVNULL, env=env, timeout=300)
        found = dict.fromkeys(CALLS, 0)
        for line in out.read().splitlines():
            fields = line.split()
            if fields and fields[-1] in found:
                # % time, seconds, usecs/call, calls, [errors,] name
                found[fields[-1]] = int(fields[3])
        return found


def per_query(driver, where, script, n=200):
    one, two = counts(driver, n, where, script), counts(driver, 2 * n, where, script)
    return {k: (two[k] - one[k]) / n for k in CALLS}


@pytest.fixture(scope="module")
def script(server):
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    try:
        subprocess.run(["strace", "-o", os.devnull, "true"], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
        pytest.skip("strace cannot trace here")
    from helpers import connect
    c = connect(server)
    cur = c.cursor()
    cur.execute("DROP TABLE IF EXISTS fast_path")
    cur.execute("CREATE TABLE fast_path (id INT PRIMARY KEY, v VARCHAR(20))")
    cur.executemany("INSERT INTO fast_path VALUES (:id, :v)", [(i, "v%d" % i) for i in range(1, 51)])
    c.commit()
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(CHILD)
    yield f.name
    os.unlink(f.name)
    cur.execute("DROP TABLE fast_path")
    c.close()


@pytest.mark.parametrize("where", ["main", "thread"])
def test_a_point_query_costs_no_more_system_calls_than_mysqlclient(script, where):
    ours = per_query(MODULE_DIR, where, script)
    # No thread identity asked of the kernel, no wait before the receive.
    assert ours["getpid"] == 0 and ours["gettid"] == 0, ours
    assert ours["poll"] < 0.05, ours
    pytest.importorskip("MySQLdb")
    theirs = per_query("mysqlclient", where, script)
    total = lambda c: c["poll"] + c["recvfrom"] + c["sendto"]
    assert total(ours) <= max(total(theirs), 2.05), (ours, theirs)


FORKED = r"""
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import mysql
env = os.environ


def connect():
    return mysql.connect(host=env["MYSQL_TEST_HOST"], port=int(env["MYSQL_TEST_PORT"]),
                         user=env["MYSQL_TEST_USER"], password=env["MYSQL_TEST_PASSWORD"],
                         database=env["MYSQL_TEST_DATABASE"])


class Alarm(Exception):
    pass


def handler(signum, frame):
    raise Alarm()


def body():
    # A query on this thread: the module now knows it is not the first.
    c = connect()
    c.cursor().execute("SELECT 1")
    c.close()
    pid = os.fork()
    if pid == 0:
        # The child's only thread, and so its first: Python runs its
        # signal handlers here, and the module's waits must end for them.
        signal.signal(signal.SIGALRM, handler)
        c = connect()
        cur = c.cursor()
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.monotonic()
        try:
            cur.execute("SELECT SLEEP(10)")
            code = 1
        except Alarm:
            code = 0 if time.monotonic() - start < 5 else 2
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))


t = threading.Thread(target=body)
t.start()
t.join()
"""


def test_the_thread_a_fork_child_keeps_is_its_first(server):
    # The answer to "is this the first thread?" is kept per thread; a child
    # of fork() made on another thread must not keep the parent's "no".
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", FORKED, MODULE_DIR], env=env, stdout=subprocess.PIPE,
                         text=True, timeout=120)
    assert out.stdout.strip() == "0", out
