"""The embedded server (libmariadbd, loaded at run time) within one process:
a connection works from any thread, one at a time; the server starts once
and connections come and go while it runs; a forked child neither uses nor
ends its parent's server, and ends promptly with the status it asked for.
Each program runs in a child process with a data folder of its own and goes
through its cases on one start of the server; afterwards a second process
counts the rows and has the server check the tables (CHECK TABLE ...
EXTENDED)."""
import ctypes
import json
import os
import subprocess
import sys

import pytest

from helpers import MODULE_DIR

try:
    ctypes.CDLL("libmariadbd.so.19")
except OSError:
    pytestmark = pytest.mark.skip(reason="libmariadbd19 is not installed")

# Shared by the programs: a table pair (InnoDB and MyISAM) per case, rows
# written to both and committed, and the rows of the InnoDB one.
COMMON = r"""
import os, sys, threading
import mysql

def tables(case):
    return ["zq.%s_%s" % (case, engine) for engine in ("innodb", "myisam")]

def make(c, case):
    cur = c.cursor()
    cur.execute("CREATE DATABASE IF NOT EXISTS zq")
    for table, engine in zip(tables(case), ("InnoDB", "MyISAM")):
        cur.execute("CREATE TABLE %s (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(20)) ENGINE=%s"
                    % (table, engine))

def write(c, case, rows):
    cur = c.cursor()
    for table in tables(case):
        for _ in range(rows):
            cur.execute("INSERT INTO %s (v) VALUES ('x')" % table)
    c.commit()

def count(c, case):
    cur = c.cursor()
    cur.execute("SELECT COUNT(*) FROM %s" % tables(case)[0])
    return cur.fetchall()[0][0]
"""

# A connection opened in one thread and used by another, for each case the
# arguments name, in their order: the opening thread is alive meanwhile or
# has ended, the main thread uses the connection or only closes it, or
# leaves it open at exit.
THREADS = COMMON + r"""
for case in sys.argv[1:]:
    opened, release = threading.Event(), threading.Event()
    kept = []

    def opener():
        c = mysql.connect(Embedded=True, autocommit=False)
        make(c, case)
        write(c, case, 5)
        kept.append(c)
        opened.set()
        if case == "live":
            release.wait(60)

    t = threading.Thread(target=opener)
    t.start()
    assert opened.wait(60)
    if case != "live":
        t.join()
    c = kept[0]
    if case in ("live", "ended"):
        write(c, case, 3)
        print(case, count(c, case), flush=True)
    if case != "exit":
        c.close()
    release.set()
    t.join()
print("done", flush=True)
sys.exit(0)
"""

# Connections that come and go: one after the other, then from two threads
# at once.
CYCLES = COMMON + r"""
c = mysql.connect(Embedded=True)
make(c, "sequential")
make(c, "threaded")
c.close()

def cycles(case, n):
    for _ in range(n):
        c = mysql.connect(Embedded=True, autocommit=False)
        write(c, case, 1)
        c.close()

for case in sys.argv[1:]:
    if case == "sequential":
        cycles(case, 3)
    else:
        workers = [threading.Thread(target=cycles, args=(case, 4)) for _ in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    print(case, flush=True)
print("done", flush=True)
"""

# Forks while the server runs, one child for each case the arguments name.
# The parent writes, forks, waits (a bounded time) for the child, writes
# again. The child does what the case says and reports on the stdout it
# shares with the parent.
FORK = COMMON + r"""
import time
print("parent", os.getpid())
c = mysql.connect(Embedded=True, autocommit=False)
make(c, "fork")
write(c, "fork", 4)
for case in sys.argv[1:]:
    if case == "inherited":
        # The child inherits a transaction in progress and a result not yet
        # read, which its closes leave to the parent.
        for table in tables("fork"):
            c.cursor().execute("INSERT INTO %s (v) VALUES ('open')" % table)
        pending = c.cursor()
        pending.execute("SELECT * FROM %s" % tables("fork")[0])
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        print("child")  # not flushed: the child's exit writes it out
        if case == "sys.exit":
            sys.exit(7)
        elif case == "os._exit":
            sys.stdout.flush()
            os._exit(5)
        elif case == "Embedded=True":
            try:
                d = mysql.connect(Embedded=True, autocommit=False)
                print("connected")
                write(d, "fork", 3)
            except mysql.Error as e:
                print("refused", type(e).__name__, e)
            sys.exit(3)
        elif case == "inherited":
            for statement in ("INSERT INTO %s (v) VALUES ('child')" % tables("fork")[1], "SELECT 1"):
                try:
                    c.cursor().execute(statement)
                    print("ran")
                except mysql.Error as e:
                    print("refused", type(e).__name__, e)
            pending.close()
            c.close()
            print("closed")
            sys.exit(4)
        # "end of script": the child runs off the end of the program.
        break
    # A child that waits on the parent's server never ends: the bound only
    # turns that into a result, with room for a loaded machine.
    deadline = time.monotonic() + 60
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            print("status", os.waitstatus_to_exitcode(status), flush=True)
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("hung", flush=True)
            break
        time.sleep(0.02)
    if case == "inherited":
        pending.close()
    write(c, "fork", 2)
else:
    print(count(c, "fork"))
    # The server's own threads take no signal meant for the process (Ctrl-C
    # goes to the program's threads): SIGINT is blocked in each.
    python = {t.native_id for t in threading.enumerate()}
    taking = 0
    for task in os.listdir("/proc/self/task"):
        # A thread that ends meanwhile counts for nothing: its status may be
        # gone, or read as it was being torn down (alive after, it counts).
        try:
            with open("/proc/self/task/%s/status" % task) as f:
                blocked = [int(line.split()[1], 16) for line in f if line.startswith("SigBlk:")][0]
        except (OSError, IndexError):
            continue
        if not os.path.exists("/proc/self/task/%s" % task):
            continue
        taking += int(task) not in python and not blocked & (1 << (2 - 1))
    print("taking SIGINT", taking)
    c.close()
    print("done", flush=True)
"""

# Counts each table's rows and checks it; one JSON line.
CHECKER = r"""
import json, sys
import mysql
c = mysql.connect(Embedded=True)
cur = c.cursor()
found = {}
for table in sys.argv[1:]:
    cur.execute("SELECT COUNT(*) FROM %s" % table)
    rows = cur.fetchall()[0][0]
    cur.execute("CHECK TABLE %s EXTENDED" % table)
    found[table] = [rows, sorted({str(r[3]) for r in cur.fetchall()})]
c.close()
print(json.dumps(found))
"""


def folder(tmp_path):
    """A data folder of its own for the program (a new folder costs the
    server's start no more than a used one)."""
    (tmp_path / "data").mkdir()
    (tmp_path / "tmp").mkdir()
    (tmp_path / ".my.cnf").write_text("[embedded]\ndatadir=%s/data\ntmpdir=%s/tmp\ninnodb-buffer-pool-size=16M\n"
                                      "innodb-log-file-size=4M\nskip-grant-tables\n" % (tmp_path, tmp_path))
    return tmp_path


def run(home, code, *args, **kw):
    """Runs code with the embedded server's data folder in home; its return
    code, stdout and stderr (a crash is a negative code)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    # The embedded server reads its options from the home folder's .my.cnf.
    env["HOME"] = str(home)
    try:
        proc = subprocess.run([sys.executable, "-c", code] + list(args), env=env, capture_output=True,
                              text=True, timeout=180, **kw)
    except subprocess.TimeoutExpired as e:
        return "timed out", (e.stdout or b"").decode(errors="replace"), (e.stderr or b"").decode(errors="replace")
    return proc.returncode, proc.stdout, proc.stderr


def check_tables(home, tables):
    """The tables hold the rows expected and the server finds them sound."""
    rc, out, err = run(home, CHECKER, *tables)
    assert rc == 0, (rc, out, err[-3000:])
    assert json.loads(out) == {t: [rows, ["OK"]] for t, rows in tables.items()}, (out, err[-3000:])


def check(home, expected):
    """Each case's two tables hold the rows expected and the server finds
    them sound."""
    check_tables(home, {"zq.%s_%s" % (case, engine): rows for case, rows in expected.items()
                        for engine in ("innodb", "myisam")})


def test_connection_used_from_another_thread(tmp_path):
    # The opening thread alive, then ended; the main thread only closing the
    # connection; the connection left open at exit, its thread ended.
    home = folder(tmp_path)
    rc, out, err = run(home, THREADS, "live", "ended", "closed", "exit")
    assert (rc, out.splitlines(), err) == (0, ["live 8", "ended 8", "done"], ""), (rc, out, err[-3000:])
    check(home, {"live": 8, "ended": 8, "closed": 5, "exit": 5})


def test_connections_come_and_go(tmp_path):
    home = folder(tmp_path)
    rc, out, err = run(home, CYCLES, "sequential", "threaded")
    assert (rc, out.splitlines(), err) == (0, ["sequential", "threaded", "done"], ""), (rc, out, err[-3000:])
    check(home, {"sequential": 3, "threaded": 8})


def test_forked_child_leaves_the_parents_server_alone(tmp_path):
    home = folder(tmp_path)
    cases = ["sys.exit", "end of script", "os._exit", "Embedded=True", "inherited"]
    rc, out, err = run(home, FORK, *cases)
    lines = out.splitlines()
    # A refusal names the parent's process.
    parent = lines.pop(0) if lines and lines[0].startswith("parent ") else ""
    refused = ("refused MyOperationalError The embedded server belongs to process %s: a forked child cannot use it"
               % parent[len("parent "):])
    lines = ["refused" if line == refused else line for line in lines]
    assert (rc, lines, err) == (0, ["child", "status 7", "child", "status 0", "child", "status 5",
                                    "child", "refused", "status 3",
                                    "child", "refused", "refused", "closed", "status 4", "15",
                                    "taking SIGINT 0", "done"], ""), \
        (rc, out, err[-3000:])
    check(home, {"fork": 15})
